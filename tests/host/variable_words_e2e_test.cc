// A variable may be named like any word of a procedure's grammar, and like
// the words of the host's variable lists: wherever the grammar reads a
// variable, a step with a variable so named gives what the step with the
// variable renamed gives. The places and the words come from the grammar
// files themselves (tests/host/grammar_places.h).
#include <algorithm>
#include <cctype>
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

// `text` with every name that is `word` become `by` (letters in any case; a
// name is a run of letters, digits and underscores), and so every name a
// procedure made by joining `word` to the other names (an effect V1*A's
// parameter V1A).
std::string replace_word(const std::string& text, const std::string& word, const std::string& by,
                         const std::vector<std::string>& others) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto same = [](const std::string& t, size_t at, const std::string& w) {
    if (at + w.size() > t.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(t[at + k])) != std::toupper(static_cast<unsigned char>(w[k])))
        return false;
    return true;
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!ident(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && ident(text[j])) ++j;
    const std::string name = text.substr(i, j - i);
    i = j;
    // The name as pieces: `word` and the other names, joined.
    std::vector<int> from(name.size() + 1, -2);  // piece ending at each end (-1 word), -2 none
    from[0] = -3;
    for (size_t e = 0; e < name.size(); ++e) {
      if (from[e] == -2) continue;
      if (same(name, e, word) && from[e + word.size()] == -2) from[e + word.size()] = -1;
      for (size_t k = 0; k < others.size(); ++k)
        if (same(name, e, others[k]) && from[e + others[k].size()] == -2) from[e + others[k].size()] = static_cast<int>(k);
    }
    bool has_word = false;
    std::vector<int> pieces;
    for (size_t e = name.size(); from[name.size()] != -2 && e > 0;) {
      const int k = from[e];
      pieces.push_back(k);
      has_word = has_word || k == -1;
      e -= k == -1 ? word.size() : others[static_cast<size_t>(k)].size();
    }
    if (from[name.size()] == -2 || !has_word) {
      out += name;
      continue;
    }
    size_t at = 0;
    for (auto k = pieces.rbegin(); k != pieces.rend(); ++k) {
      const size_t n = *k == -1 ? word.size() : others[static_cast<size_t>(*k)].size();
      out += *k == -1 ? by : name.substr(at, n);
      at += n;
    }
  }
  return out;
}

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
// variable is read, the step with a variable so named gives what the step
// with the variable renamed gives (every table, note and log line, the name
// aside), unless the grammar makes the word a keyword there (the
// exceptions above). The places are the grammar's own: every production
// that reads a variable's name after routine 9 or leads to one, reached by
// the shortest statements. The first place of each list of each statement
// is given every word (the names of the procedure's tables and columns
// meet the variable's there); every other place the words the parser could
// take there as keywords (every prediction of the nonterminals it meets),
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
  // The words of each place.
  std::vector<std::vector<std::string>> place_words(places.size());
  std::set<std::string> lists;
  size_t all_words = 0;
  for (size_t p = 0; p < places.size(); ++p) {
    const std::string statements = gs.text(places[p], "W", "v1", "dd");
    std::set<std::string> chosen;
    // A place the prediction table does not lead to by itself (a name
    // routine 63 takes as text where the grammar reads an argument) is
    // given every word too.
    if (lists.insert(gs.list_of(places[p])).second || !gs.keywords_at(places[p], &chosen)) {
      chosen.insert(words.begin(), words.end());
      ++all_words;
    } else {
      chosen.insert(host_words.begin(), host_words.end());
    }
    for (const std::string& w : chosen) {
      bool excepted = remla_writes_word(g.file, statements, w);
      const std::string statement = gs.list_of(places[p]).substr(0, gs.list_of(places[p]).find('/'));
      for (const WordException& e : kWordExceptions)
        excepted = excepted || ((e.grammar[0] == '\0' || g.file == e.grammar) &&
                                (e.statement[0] == '\0' || statement == e.statement) && w == e.word);
      if (!excepted) place_words[p].push_back(w);
    }
  }
  // The renamed variable: a name of the same length (so that every column
  // of every message stays) that is no word of the grammar.
  auto plain = [&](size_t n) {
    for (char c : {'q', 'z', 'j', 'k'}) {
      std::string up(n, static_cast<char>(std::toupper(c)));
      if (std::find(words.begin(), words.end(), up) == words.end()) return std::string(n, c);
    }
    return std::string();
  };
  // Three groups of four records, sorted by the variable under test (a BY
  // variable), whose values serve as CLASS levels, weights, counts and
  // responses alike.
  auto data = [](const std::string& name) {
    return "data dd; input v1 v2 v3 @@; " + name +
           " = v3; datalines;\n"
           "3.1 1 1 4.5 0 1 2.2 1 1 6.7 1 1 5.0 0 2 7.9 1 2 4.4 0 2 8.8 1 2 6.1 1 3 9.5 0 3 7.2 1 3 10.3 1 3\n;\nrun;\n";
  };
  struct Case {
    size_t place;
    std::string name;  // as the data set spells it
  };
  // Runs the cases in programs of a few thousand steps; the report of each
  // procedure step, the host's notes of time and memory left out and the
  // lines of the messages made alike.
  auto run = [&](const std::vector<Case>& cases, std::vector<std::string>* reports) {
    reports->clear();
    for (size_t from = 0; from < cases.size(); from += 3000) {
      std::string program;
      const size_t to = std::min(cases.size(), from + 3000);
      for (size_t k = from; k < to; ++k)
        program += data(cases[k].name) + "proc " + gs.text(places[cases[k].place], cases[k].name, "v1", "dd") +
                   "\nrun;\nquit;\n";
      Run(program);
      const auto& all = json_["steps"];
      ASSERT_TRUE(all.is_array()) << Log().substr(0, 2000);
      for (const auto& step : all) {
        if (step["proc"] == "DATA") continue;
        nlohmann::json copy = step;
        nlohmann::json log = nlohmann::json::array();
        for (const auto& e : step["log"])
          if (!(e["set"] == 100 && (e["number"] == 1 || e["number"] == 5))) log.push_back(e);
        copy["log"] = log;
        std::string text = copy.dump();
        for (size_t at = text.find("Line "); at != std::string::npos; at = text.find("Line ", at + 5)) {
          size_t e = at + 5;
          while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
          text.erase(at + 5, e - at - 5);
        }
        reports->push_back(std::move(text));
      }
      ASSERT_EQ(reports->size(), to) << "a report of every procedure step";
    }
  };
  // The renamed variable's steps: one name of each length at every place.
  std::map<size_t, size_t> renamed;  // length to the first of its reports
  std::vector<Case> cases;
  for (const std::string& w : words)
    if (!renamed.count(w.size())) {
      renamed[w.size()] = cases.size();
      for (size_t p = 0; p < places.size(); ++p) cases.push_back({p, plain(w.size())});
    }
  std::vector<std::string> plain_reports;
  ASSERT_NO_FATAL_FAILURE(run(cases, &plain_reports));
  // The named variable's steps.
  cases.clear();
  for (size_t p = 0; p < places.size(); ++p)
    for (const std::string& w : place_words[p]) {
      std::string lower = w;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cases.push_back({p, lower});
    }
  std::vector<std::string> reports;
  ASSERT_NO_FATAL_FAILURE(run(cases, &reports));
  std::vector<std::string> faults;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const std::string other = plain(c.name.size());
    const std::vector<std::string> others = {"v1", "v2", "v3"};
    const std::string a = replace_word(reports[k], c.name, other, others);
    const std::string b = replace_word(plain_reports[renamed[c.name.size()] + c.place], c.name, other, others);
    if (a == b) continue;
    size_t d = 0;
    while (d < a.size() && d < b.size() && a[d] == b[d]) ++d;
    const size_t from = d > 100 ? d - 100 : 0;
    faults.push_back(places[c.place].where + " " + c.name + ": proc " + gs.text(places[c.place], c.name, "v1", "dd") +
                     "\n    named:   ..." + a.substr(from, 260) + "\n    renamed: ..." + b.substr(from, 260));
  }
  std::string shown;
  for (size_t k = 0; k < faults.size() && k < 200; ++k) shown += faults[k] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << cases.size() << " places and words differ:\n" << shown;
  // Every place was tried, the first of each list with every word.
  EXPECT_GE(all_words, lists.size());
  std::cout << g.file << ": " << places.size() << " places, " << lists.size() << " lists, " << cases.size()
            << " steps\n";
}

INSTANTIATE_TEST_SUITE_P(grammars, variable_words_e2e, ::testing::ValuesIn(grammar_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(info.param.find('/') + 1);
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
