// Reader of grammar files: turns the text into rules, one per alternative,
// and reports every malformed place with its line. Checks on the grammar as
// a whole (undefined or unused nonterminals, conflicts) are build_tables'.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "tools/grammargen/grammar.h"

namespace qor::grammargen {
namespace {

// Cursor over the text with one character of lookahead. at_end, peek and integer first skip blanks
// and comments; advance, identifier and quoted act at the exact position, so a name or quote is
// reached through peek. The text, file and errors are not copied and must outlive the scanner.
class Scanner {
 public:
  Scanner(std::string_view text, const std::string& file, std::string& errors)
      : text_(text), file_(file), errors_(errors) {}

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // May step past the end, as when read_action consumes the '\0' that peek gave for the end of
  // text; the bounds tests therefore use < and >=, not equality.
  void advance() { ++pos_; }
  int line() const { return line_; }

  // May return an empty string, as for a '%' followed by a blank. The caller checks the first
  // character, since a digit would be accepted here.
  std::string identifier() {
    size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // A quoted text; the opening quote is current.
  bool quoted(std::string& out) {
    ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\n') ++pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      error("unterminated quoted terminal");
      return false;
    }
    out = std::string(text_.substr(start, pos_ - start));
    ++pos_;
    if (out.empty()) {
      error("empty quoted terminal");
      return false;
    }
    // build_tables stores the length of a terminal in one byte of symtbl, so 255 is the longest
    // that fits.
    if (out.size() > 255) {
      error("terminal text longer than 255 bytes");
      return false;
    }
    return true;
  }

  // An optionally signed decimal integer in the int16 range.
  bool integer(int& out) {
    skip_space();
    size_t start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
    size_t digits = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // The sign is not counted. At most six digits keep strtol within long even where long has 32
    // bits: 99999 passes here and fails the range test below, while 0000007 is refused for its
    // length.
    if (pos_ == digits || pos_ - digits > 6) {
      error("expected an integer");
      return false;
    }
    long v = std::strtol(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr, 10);
    if (v < INT16_MIN || v > INT16_MAX) {
      error("integer outside the 16-bit range");
      return false;
    }
    out = static_cast<int>(v);
    return true;
  }

  void error(const std::string& what) {
    errors_ += file_ + ":" + std::to_string(line_) + ": " + what + "\n";
  }

 private:
  std::string_view text_;
  const std::string& file_;
  std::string& errors_;
  size_t pos_ = 0;
  int line_ = 1;
};

bool is_token_kind(const std::string& s) {
  return std::find(kTokenKinds.begin(), kTokenKinds.end(), s) != kTokenKinds.end();
}

bool starts_lower(const std::string& s) {
  return !s.empty() && std::islower(static_cast<unsigned char>(s[0]));
}

// Reads "@r" or "@r(a, b)"; the '@' has been consumed.
bool read_action(Scanner& sc, Item& item) {
  // args holds the routine first and its arguments after it: @5(1, 2) gives {5, 1, 2}.
  // build_tables relies on this order when it splits them and compares whole actions.
  item.kind = Item::kAction;
  int routine = 0;
  if (!sc.integer(routine)) return false;
  if (routine <= 0) {
    sc.error("semantic routine numbers are positive");
    return false;
  }
  item.args.push_back(routine);
  if (sc.peek() != '(') return true;
  sc.advance();
  for (;;) {
    int v = 0;
    if (!sc.integer(v)) return false;
    item.args.push_back(v);
    char c = sc.peek();
    sc.advance();
    if (c == ')') return true;
    if (c != ',') {
      sc.error("expected ',' or ')' in the arguments of @" + std::to_string(routine));
      return false;
    }
  }
}

// Skips to just after the next ';' outside quotes, to go on after an error.
void recover(Scanner& sc) {
  // at_end and peek pass over comments, and quoted takes a complete terminal at once, so a ';'
  // inside either does not end the skipping.
  while (!sc.at_end()) {
    char c = sc.peek();
    if (c == '"') {
      std::string ignored;
      if (!sc.quoted(ignored)) sc.advance();
      continue;
    }
    sc.advance();
    if (c == ';') return;
  }
}

}  // namespace

bool read_grammar(std::string_view text, const std::string& file, Grammar& g,
                  std::string& errors) {
  g.file = file;
  g.rules.clear();
  // errors may already hold messages from earlier work, so success is judged by whether it has
  // grown, not by whether it is empty.
  size_t errors_before = errors.size();
  Scanner sc(text, file, errors);
  while (!sc.at_end()) {
    char c = sc.peek();
    if (!std::islower(static_cast<unsigned char>(c))) {
      sc.error("a rule begins with a lower-case nonterminal name");
      recover(sc);
      continue;
    }
    std::string lhs = sc.identifier();
    if (sc.peek() != ':') {
      sc.error("expected ':' after " + lhs);
      recover(sc);
      continue;
    }
    sc.advance();
    Rule rule{lhs, {}, sc.line()};
    // seen_symbol: a terminal or nonterminal in this alternative; %empty
    // allows semantic actions around it but no symbols.
    bool seen_item = false, seen_symbol = false, explicit_empty = false, ok = true;
    for (;;) {
      c = sc.peek();
      if (c == '\0') {
        sc.error("rule " + lhs + " has no closing ';'");
        ok = false;
        break;
      }
      // Both marks close an alternative, which is stored with whatever it holds: "a : INT | ;"
      // gives two rules for a, the second with an empty right-hand side, the same as writing
      // %empty. Alternatives stored before a later error stay in g.rules, so the list is complete
      // only when the function returns true.
      if (c == ';' || c == '|') {
        sc.advance();
        g.rules.push_back(rule);
        if (c == ';') break;
        rule = Rule{lhs, {}, sc.line()};
        seen_item = seen_symbol = explicit_empty = false;
        continue;
      }
      // The rule takes the line of its first item or %empty, in place of the line of the ':' or
      // '|' before it. build_tables cites this line in its messages.
      if (!seen_item && !explicit_empty) rule.line = sc.line();
      Item item{Item::kTerminal, {}, {}};
      if (c == '"') {
        if (!sc.quoted(item.text)) { ok = false; break; }
        // build_tables adds this text as the last terminal and looks codes up by text, so a
        // terminal spelled the same would be taken for the end of input.
        if (item.text == "$$$") {
          sc.error("\"$$$\" is the end marker the generator adds");
          ok = false;
          break;
        }
      } else if (c == '@') {
        sc.advance();
        if (!read_action(sc, item)) { ok = false; break; }
      } else if (c == '%') {
        sc.advance();
        std::string word = sc.identifier();
        // This catches a symbol before %empty; the test after the item is read catches one behind
        // it. Actions may stand on both sides: "@1 %empty @2" stores two actions.
        if (word != "empty" || seen_symbol) {
          sc.error(word == "empty" ? "%empty in a non-empty alternative"
                                   : "unknown directive %" + word);
          ok = false;
          break;
        }
        explicit_empty = true;
        continue;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        item.text = sc.identifier();
        if (starts_lower(item.text)) {
          item.kind = Item::kNonterminal;
        } else if (is_token_kind(item.text)) {
          item.kind = Item::kTokenKind;
        } else {
          sc.error("unknown token kind " + item.text + " (keywords are quoted)");
          ok = false;
          break;
        }
      } else {
        sc.error(std::string("unexpected character '") + c + "'");
        ok = false;
        break;
      }
      if (item.kind != Item::kAction) {
        if (explicit_empty) {
          sc.error("%empty in a non-empty alternative");
          ok = false;
          break;
        }
        seen_symbol = true;
      }
      seen_item = true;
      rule.rhs.push_back(std::move(item));
    }
    // The broken alternative has not been stored. Reading goes on with a later rule, so one run
    // can report several errors.
    if (!ok) recover(sc);
  }
  if (g.rules.empty() && errors.size() == errors_before)
    errors += file + ": the grammar has no rules\n";
  return errors.size() == errors_before;
}

}  // namespace qor::grammargen
