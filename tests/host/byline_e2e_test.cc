// Output of a step that reads its input by BY groups says which group it
// belongs to: the listing heads each group's output (and every block of
// titles within it) with the BY line, and each table of the report carries
// the group's values. Tables written before the first group carry none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

class byline_e2e : public qor::test::QorRun {};

const char* kData =
    "data a; input g $ k x y; format k 5.1; datalines;\n"
    "A 1 1 2\nA 1 2 3.9\nA 1 3 6.2\nA 1 4 7.7\n"
    "B 1 1 1\nB 1 2 1.8\nB 1 3 3.3\nB 1 4 3.9\nB 1 5 5.2\n"
    "B 2 1 4\nB 2 2 4.1\nB 2 3 6.6\n;\n";

// The BY values of every table of the last step, in order.
std::vector<std::string> ByValues(const nlohmann::json& step) {
  std::vector<std::string> out;
  for (const auto& t : step["tables"]) out.push_back(t.contains("by") ? t["by"].get<std::string>() : "");
  return out;
}

TEST_F(byline_e2e, EachGroupsTablesCarryItsValues) {
  struct Case {
    const char* proc;
    const char* program;
  };
  const Case cases[] = {
      {"LMF", "proc lmf data=a; by g k; model y = x; run;\n"},
      {"KURV", "proc kurv data=a; by g k; parms b0=0 b1=1; model y = b0 + b1*x; run;\n"},
      {"HIERGRP", "proc hiergrp data=a method=average; by g k; var x y; run;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    ASSERT_EQ(Run(std::string(kData) + c.program), 0) << Log();
    const std::vector<std::string> by = ByValues(Step());
    ASSERT_FALSE(by.empty());
    // Groups in the data's order, each table in exactly one, none skipped.
    const std::vector<std::string> groups = {"g=A k=1.0", "g=B k=1.0", "g=B k=2.0"};
    size_t at = 0;
    for (const std::string& v : by) {
      while (at < groups.size() && v != groups[at]) ++at;
      ASSERT_LT(at, groups.size()) << "table outside the groups: '" << v << "'";
    }
    EXPECT_EQ(by.front(), groups.front());
    EXPECT_EQ(by.back(), groups.back());
    // The listing prints each group's line before its output, in order.
    const std::string listing = Listing();
    size_t pos = 0;
    for (const std::string& g : groups) {
      const size_t p = listing.find("- " + g + " -", pos);
      ASSERT_NE(p, std::string::npos) << g << "\n" << listing;
      pos = p + 1;
    }
  }
}

TEST_F(byline_e2e, WithoutBySomeTableCarriesNoValues) {
  ASSERT_EQ(Run(std::string(kData) + "proc lmf data=a; model y = x; run;\n"), 0) << Log();
  for (const std::string& v : ByValues(Step())) EXPECT_EQ(v, "");
  EXPECT_EQ(Listing().find("- g="), std::string::npos);
}

}  // namespace
