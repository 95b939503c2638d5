// Every place of every procedure's grammar where the user writes a name
// keeps to the host's rule on names: a name longer than the rule allows is
// refused with 100/73 (a data-set name with 100/75) and never cut, so that
// it can never be taken for another name that agrees with it in its first
// 32 characters. The places are found in the grammar files themselves, not
// listed by hand: each name token of each production, and each argument of
// routine 63 (a name taken as text), reached by the shortest statements
// that lead to it. Names that stand for values (a level after "=" in an
// effect, texts of routine 7 kind 3, names of routine 19 standing for a
// value, keyword texts of routine 6 kind 3) are no names of the rule and
// are left out.
#include <cctype>
#include <string>
#include <vector>

#include "tests/host/grammar_places.h"
#include "tests/lib/qor_run.h"

namespace {

using namespace qor::test::grammar_places;

class name_slots_e2e : public qor::test::QorRun {};

TEST_F(name_slots_e2e, EveryNamePlaceOfEveryGrammarRefusesALongNameWhole) {
  const std::vector<GrammarFile> files = grammars();
  ASSERT_GE(files.size(), 11u) << "every procedure's grammar";
  struct Place {
    std::string where;
    SlotKind kind;
    std::string text;  // filled per case
  };
  const std::string p32 = "p" + std::string("2345678901234567890123456789012");
  const struct {
    const char* what;
    std::string options, variables;  // OPTIONS and the data set's variables
    std::string name, other;         // the name at the place, the other names
  } cases[] = {
      {"a name of 33 characters", "", "v1 v2", "q23456789012345678901234567890123", "v1"},
      {"two names alike in their first 32", "", "v1 v2 " + p32, p32 + "x", p32},
      {"a name of 9 characters under VALIDVARNAME=V6", "options validvarname=v6;\n", "v1 v2", "n23456789", "v1"},
  };
  size_t places = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string program = c.options + "data dd; input " + c.variables + "; datalines;\n" +
                          std::string("1 2 3\n4 5 6\n7 8 9\n") + ";\nrun;\n";
    std::vector<Place> steps;
    for (const GrammarFile& g : files) {
      const GrammarSlots gs(g.tables, g.file);
      for (const Slot& slot : gs.slots()) {
        steps.push_back({slot.where, slot.kind, gs.text(slot, c.name, c.other, "dd")});
        program += "proc " + steps.back().text + "\nrun;\nquit;\n";
      }
    }
    places = steps.size();
    ASSERT_GT(places, 150u) << "the name places of the grammars";
    Run(program);
    const auto& all = json_["steps"];
    ASSERT_TRUE(all.is_array());
    const size_t first = all.size() - steps.size();
    ASSERT_GE(all.size(), steps.size());
    const bool v6 = !c.options.empty();
    const size_t most = v6 ? 8 : 32;
    for (size_t k = 0; k < steps.size(); ++k) {
      const Place& place = steps[k];
      const auto& step = all[first + k];
      SCOPED_TRACE(place.where + ": proc " + place.text);
      bool refused = false, cut = false;
      for (const auto& e : step["log"]) {
        const std::string text = e["text"].get<std::string>();
        const int number = e["number"].get<int>();
        if (e["set"] == 100 && (number == 73 || number == 75) && text.find(c.name) != std::string::npos) refused = true;
        // The name as written, or not at all: never its first characters
        // standing alone.
        const std::string head = c.name.substr(0, most);
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
          const size_t end = at + head.size();
          const bool whole = text.compare(at, c.name.size(), c.name) == 0;
          const bool other = c.other == head && (end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end])));
          if (!whole && !other) cut = true;
        }
      }
      const bool rule_applies = place.kind == SlotKind::kName || !v6;
      if (rule_applies) {
        EXPECT_TRUE(refused) << "no refusal (100/73 or 100/75) naming " << c.name;
        EXPECT_NE(step["exit"].get<int>(), 0);
      } else {
        EXPECT_FALSE(refused) << "a data-set name of 9 characters is valid under V6";
      }
      EXPECT_FALSE(cut) << "the name was cut";
    }
  }
}


}  // namespace
