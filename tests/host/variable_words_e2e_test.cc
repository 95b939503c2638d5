// A variable may be named like any word of a procedure's grammar, and like
// the words of the host's variable lists: wherever the grammar reads a
// variable, a step with a variable so named gives what the step with the
// variable renamed gives. The places and the words come from the grammar
// files themselves (tests/host/grammar_places.h).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/grammar_places.h"
#include "tests/lib/qor_run.h"

namespace {

using namespace qor::test::grammar_places;

// The grammar files of the source tree, each as folder/file.
std::vector<std::string> grammar_files() {
  std::vector<std::string> out;
  for (const GrammarFile& g : grammars()) out.push_back(g.file);
  return out;
}

// Makes two reports alike but for the names: every name (a run of
// letters, digits and underscores, in any case) that is one of `names`
// becomes its new name, and so does every name a procedure made by joining
// them to the other names of the statements (an effect V1*A's parameter
// V1A).
class Renamer {
 public:
  Renamer(const std::vector<std::pair<std::string, std::string>>& names, const std::vector<std::string>& others) {
    // The new names in any case are the new names as given: a procedure
    // that writes a name in upper case does so in both reports.
    for (const auto& [from, to] : names) to_[upper(to)] = to;
    for (const auto& [from, to] : names) to_[upper(from)] = to;
    for (const std::string& o : others) others_.insert(upper(o));
  }
  std::string operator()(const std::string& text) {
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t j = i;
      while (j < text.size() && ident(text[j])) ++j;
      if (j == i) {
        out += text[i++];
        continue;
      }
      out += name(text.substr(i, j - i));
      i = j;
    }
    return out;
  }

 private:
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::string name(const std::string& n) {
    if (auto it = seen_.find(n); it != seen_.end()) return it->second;
    const std::string u = upper(n);
    std::string result = n;
    if (auto it = to_.find(u); it != to_.end()) {
      result = it->second;
    } else {
      // Pieces of names joined: at least one of the other names and one of
      // the renamed.
      std::vector<int> from(u.size() + 1, -1);  // length of the piece ending there, -1 none
      from[0] = 0;
      for (size_t e = 0; e < u.size(); ++e) {
        if (from[e] < 0) continue;
        for (size_t len = 1; e + len <= u.size() && len <= 32; ++len) {
          const std::string piece = u.substr(e, len);
          if ((to_.count(piece) || others_.count(piece)) && from[e + len] < 0) from[e + len] = static_cast<int>(len);
        }
      }
      if (from[u.size()] > 0) {
        std::vector<std::string> pieces;
        for (size_t e = u.size(); e > 0; e -= static_cast<size_t>(from[e])) pieces.push_back(n.substr(e - from[e], from[e]));
        bool other = false, renamed = false;
        std::string joined;
        for (auto k = pieces.rbegin(); k != pieces.rend(); ++k) {
          const auto it = to_.find(upper(*k));
          other = other || others_.count(upper(*k)) != 0;
          renamed = renamed || it != to_.end();
          joined += it != to_.end() ? it->second : *k;
        }
        if (other && renamed) result = joined;
      }
    }
    seen_.emplace(n, result);
    return result;
  }
  std::map<std::string, std::string> to_;
  std::set<std::string> others_;
  std::map<std::string, std::string> seen_;
};

// Places and words where the grammar or the host makes the word more than
// a name, so that a variable of that name is not read there: the grammar
// (empty: every grammar), the statement (empty: any), the word, and why.
struct WordException {
  const char* grammar;
  const char* statement;
  const char* word;
  const char* reason;
};
constexpr WordException kWordExceptions[] = {
    {"", "", "_ALL_", "the list of all variables wherever a variable list or an effect stands"},
    {"", "", "_NUMERIC_", "the list of the numeric variables wherever a variable list or an effect stands"},
    {"", "", "_CHARACTER_", "the list of the character variables wherever a variable list or an effect stands"},
    {"", "", "_CHAR_", "the list of the character variables wherever a variable list or an effect stands"},
    {"", "BY", "NOTSORTED", "BY's option wherever it stands in the list (a variable so named is read after "
                            "DESCENDING)"},
    {"tabfit/tabfit.grammar", "", "_RESPONSE_", "the response design in TABFIT's effects"},
    {"tabfit/tabfit.grammar", "MODEL", "_F_", "MODEL's response is the response functions by this keyword"},
    {"tabfit/tabfit.grammar", "CONTRAST", "INTERCEPT", "a term of CONTRAST is the intercept by this keyword"},
    {"tabfit/tabfit.grammar", "CONTRAST", "ALL_PARMS", "a term of CONTRAST is every parameter by this keyword"},
    {"lmf/lmf.grammar", "CONTRAST", "INTERCEPT", "a term of CONTRAST is the intercept by this keyword"},
    {"lmf/lmf.grammar", "ESTIMATE", "INTERCEPT", "a term of ESTIMATE is the intercept by this keyword"},
    {"lmf/lmf.grammar", "MANOVA", "INTERCEPT", "MANOVA H= names the intercept by this keyword"},
    {"lmf/jovra.grammar", "MANOVA", "INTERCEPT", "MANOVA H= names the intercept by this keyword"},
    {"famlin/famlin.grammar", "CONTRAST", "INTERCEPT", "a term of CONTRAST is the intercept by this keyword"},
    {"famlin/famlin.grammar", "ESTIMATE", "INTERCEPT", "a term of ESTIMATE is the intercept by this keyword"},
};

// REMLA reads INT, INTERCEPT, RESID, RESIDUAL and DIAG as the variable of
// that name when there is one, also where the place's statements write the
// word as the keyword: such a place compares two different statements.
bool remla_writes_word(const std::string& grammar, const std::string& statements, const std::string& word) {
  static const std::set<std::string> words = {"INT", "INTERCEPT", "RESID", "RESIDUAL", "DIAG"};
  if (grammar != "remla/remla.grammar" || !words.count(word)) return false;
  std::istringstream in(statements);
  for (std::string token; in >> token;)
    if (token == word) return true;
  return false;
}

class variable_words_e2e : public qor::test::QorRun, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    std::string file = GetParam();
    std::replace(file.begin(), file.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("qor_run_" + std::to_string(::getpid()) + "_variable_words_" + file);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
};

// A variable may be named like any word of the procedure's grammar and like
// NUMERIC, CHAR and CHARACTER (words of the host's variable lists): where a
// variable is read, the step with variables so named gives what the step
// with the variables renamed gives (every table, note and log line, the
// names aside), unless the grammar makes the word a keyword there (the
// exceptions above). The places are the grammar's own: every production
// that reads a variable's name after routine 9 or leads to one, and every
// other name, reached by the shortest statements. A place in a list of
// names is given every word, up to fifty at once (the names of the
// procedure's tables, columns and effects meet the variables' there), but
// a word the parser reads as a keyword after a name, given alone; a place
// that takes one name is given every word, word by word, when it is the
// first of its statement's list; every place is given, word by word, each word the parser could
// take there as a keyword (every prediction of the nonterminals it meets),
// the host's words (NUMERIC, CHAR, CHARACTER, INTERCEPT, INTERCEPTS) and
// the list forms.
TEST_P(variable_words_e2e, AVariableNamedLikeAWordIsTheVariable) {
  GrammarFile g;
  for (GrammarFile& f : grammars())
    if (f.file == GetParam()) g = std::move(f);
  ASSERT_FALSE(g.file.empty());
  const GrammarSlots gs(g.tables, g.file);
  // The places: every production that reads a variable or leads to one,
  // and every other name of the grammar that names no data set and stands
  // for no value (the names of a name list: ID, CONTROL, a parameter, a
  // MODEL's response or an output variable), in its shortest statements.
  std::vector<Slot> places = gs.variable_slots();
  for (Slot& slot : gs.slots()) {
    const bool known = std::any_of(places.begin(), places.end(),
                                   [&](const Slot& p) { return p.symbols == slot.symbols; });
    if (slot.kind == SlotKind::kName && !known) places.push_back(std::move(slot));
  }
  ASSERT_FALSE(places.empty()) << "a place that reads a variable";
  std::vector<std::string> words = gs.words();
  const std::vector<std::string> host_words = {"NUMERIC", "CHAR", "CHARACTER", "INTERCEPT", "INTERCEPTS",
                                               "_ALL_", "_NUMERIC_", "_CHARACTER_", "_CHAR_"};
  for (const std::string& w : host_words)
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  std::sort(words.begin(), words.end());
  auto lower = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  };
  auto excepted = [&](const Slot& place, const std::string& w) {
    const std::string list = gs.list_of(place), statement = list.substr(0, list.find('/'));
    if (remla_writes_word(g.file, gs.text(place, "W", "v1", "dd"), w)) return true;
    for (const WordException& e : kWordExceptions)
      if ((e.grammar[0] == '\0' || g.file == e.grammar) && (e.statement[0] == '\0' || statement == e.statement) &&
          w == e.word)
        return true;
    return false;
  };
  // The renamed variables: names of the words' lengths (so that every
  // column of every table and message stays) that are no word of the
  // grammar and no other variable; of one length, in the words' order. A
  // word alone is renamed "qqq...".
  std::map<size_t, std::vector<std::string>> names_of_length;
  auto names_of = [&](size_t n) -> const std::vector<std::string>& {
    std::vector<std::string>& out = names_of_length[n];
    if (!out.empty()) return out;
    static const std::string letters = "abcdefghijklmnopqrstuvwxyz", first = "jkqxz",
                             rest = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto add = [&](const std::string& name) {
      std::string up = name;
      for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!std::binary_search(words.begin(), words.end(), up) && up != "V1" && up != "V2" && up != "V3")
        out.push_back(name);
    };
    if (n == 1)
      for (char ch : letters) add(std::string(1, ch));
    for (size_t code = 0; n > 1 && out.size() < 1000; ++code) {
      std::string name(n, ' ');
      size_t x = code;
      for (size_t i = n; i-- > 1;) name[i] = rest[x % rest.size()], x /= rest.size();
      if (x >= first.size()) break;
      name[0] = first[x];
      add(name);
    }
    return out;
  };
  // The cases: a place with one word, or with every word at once.
  struct Case {
    size_t place;
    std::vector<std::string> words;  // upper case
  };
  std::vector<Case> cases;
  std::set<std::string> lists;
  size_t every_word = 0;
  for (size_t p = 0; p < places.size(); ++p) {
    std::set<std::string> chosen;
    const bool first = lists.insert(gs.list_of(places[p])).second;
    // A place the prediction table does not lead to by itself (a name
    // routine 63 takes as text where the grammar reads an argument) is
    // given every word too.
    const bool reached = gs.keywords_at(places[p], &chosen);
    if (gs.parses(places[p], 2)) {
      // Words the parser could take as keywords after a name of the list
      // (BY's DESCENDING, an option that ends the list) are given alone.
      // As many cases as the new names of a length need (few names of one
      // letter are no word), of at most 50 words (REMLA's RANDOM with every
      // word fits as many variances).
      std::vector<Case> all;
      for (const std::string& w : words) {
        const bool between = gs.keyword_after_name(places[p], w);
        if (between) chosen.insert(w);
        if (between || excepted(places[p], w)) continue;
        auto room = std::find_if(all.begin(), all.end(), [&](const Case& c) {
          return c.words.size() < 50 && static_cast<size_t>(std::count_if(c.words.begin(), c.words.end(), [&](const std::string& x) {
                   return x.size() == w.size();
                 })) < names_of(w.size()).size();
        });
        if (room == all.end()) room = all.insert(all.end(), Case{p, {}});
        room->words.push_back(w);
      }
      cases.insert(cases.end(), all.begin(), all.end());
      ++every_word;
    } else if (first || !reached) {
      chosen.insert(words.begin(), words.end());
      ++every_word;
    }
    chosen.insert(host_words.begin(), host_words.end());
    for (const std::string& w : chosen)
      if (!excepted(places[p], w)) cases.push_back({p, {w}});
  }
  EXPECT_GE(every_word, lists.size()) << "every list given every word";
  auto plain = [&](const Case& c, size_t k) {
    const size_t n = c.words[k].size();
    if (c.words.size() == 1)
      for (char ch : {'q', 'z', 'j', 'k'}) {
        const std::string up(n, static_cast<char>(std::toupper(ch)));
        if (!std::binary_search(words.begin(), words.end(), up)) return std::string(n, ch);
      }
    size_t rank = 0;
    for (size_t j = 0; j < k; ++j) rank += c.words[j].size() == n ? 1 : 0;
    return names_of(n).at(rank);
  };
  // Three groups of four records, sorted by the variables under test (BY
  // variables), whose values serve as CLASS levels, weights, counts and
  // responses alike.
  auto step = [&](const Case& c, bool renamed) {
    std::string data = "data dd; input v1 v2 v3 @@;", names;
    for (size_t k = 0; k < c.words.size(); ++k) {
      const std::string name = renamed ? plain(c, k) : lower(c.words[k]);
      data += " " + name + " = v3;";
      names += (k > 0 ? " " : "") + name;
    }
    return data +
           " datalines;\n3.1 1 1 4.5 0 1 2.2 1 1 6.7 1 1 5.0 0 2 7.9 1 2 4.4 0 2 8.8 1 2 6.1 1 3 9.5 0 3 7.2 1 3 "
           "10.3 1 3\n;\nrun;\nproc " +
           gs.text(places[c.place], names, "v1", "dd") + "\nrun;\nquit;\n";
  };
  // Runs the cases in programs of a few thousand steps; the report of each
  // procedure step, the host's notes of time and memory left out and the
  // places of the messages made alike.
  auto run = [&](bool renamed, std::vector<std::string>* reports) {
    reports->clear();
    for (size_t from = 0; from < cases.size(); from += 2000) {
      std::string program;
      const size_t to = std::min(cases.size(), from + 2000);
      for (size_t k = from; k < to; ++k) program += step(cases[k], renamed);
      Run(program);
      const auto& all = json_["steps"];
      ASSERT_TRUE(all.is_array()) << Log().substr(0, 2000);
      for (const auto& report : all) {
        if (report["proc"] == "DATA") continue;
        nlohmann::json copy = report;
        nlohmann::json log = nlohmann::json::array();
        for (const auto& e : report["log"])
          if (!(e["set"] == 100 && (e["number"] == 1 || e["number"] == 5))) log.push_back(e);
        copy["log"] = log;
        std::string text = copy.dump();
        for (const char* place : {"Line ", "column "})
          for (size_t at = text.find(place); at != std::string::npos; at = text.find(place, at + 1)) {
            const size_t digits = at + std::strlen(place);
            size_t e = digits;
            while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
            text.erase(digits, e - digits);
          }
        reports->push_back(std::move(text));
      }
      ASSERT_EQ(reports->size(), to) << "a report of every procedure step";
    }
  };
  std::vector<std::string> named, renamed;
  ASSERT_NO_FATAL_FAILURE(run(false, &named));
  ASSERT_NO_FATAL_FAILURE(run(true, &renamed));
  std::vector<std::string> faults;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t w = 0; w < c.words.size(); ++w) names.emplace_back(c.words[w], plain(c, w));
    Renamer alike(names, {"v1", "v2", "v3"});
    std::string a = alike(named[k]), b = alike(renamed[k]);
    // A name cut short in a label ("A(B C...)") is compared by its length.
    for (std::string* text : {&a, &b})
      for (size_t at = text->find("..."); at != std::string::npos; at = text->find("...", at + 3))
        for (size_t i = at; i > 0 && (std::isalnum(static_cast<unsigned char>((*text)[i - 1])) || (*text)[i - 1] == '_'); --i)
          (*text)[i - 1] = '#';
    if (a == b) continue;
    size_t d = 0;
    while (d < a.size() && d < b.size() && a[d] == b[d]) ++d;
    const size_t from = d > 100 ? d - 100 : 0;
    const std::string what = c.words.size() == 1 ? lower(c.words[0]) : "every word";
    faults.push_back(places[c.place].where + " " + what + ": proc " +
                     gs.text(places[c.place], c.words.size() == 1 ? what : "W...", "v1", "dd") +
                     "\n    named:   ..." + a.substr(from, 260) + "\n    renamed: ..." + b.substr(from, 260));
  }
  std::string shown;
  for (size_t k = 0; k < faults.size() && k < 200; ++k) shown += faults[k] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << cases.size() << " places and words differ:\n" << shown;
  std::cout << g.file << ": " << places.size() << " places, " << lists.size() << " lists, " << cases.size()
            << " steps\n";
}

INSTANTIATE_TEST_SUITE_P(grammars, variable_words_e2e, ::testing::ValuesIn(grammar_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(info.param.find('/') + 1);
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
