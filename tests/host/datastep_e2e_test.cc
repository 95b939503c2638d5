// The DATA step end to end: its statements in the order written, PUT's
// columns, FILE, list words, names like statement words and the data-set
// options of the DATA statement.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/lib/qor_run.h"

namespace fs = std::filesystem;

namespace {

class datastep_e2e : public qor::test::QorRun {
 protected:
  // The plain lines (PUT's) of the step's log.
  std::vector<std::string> Lines(int step = -1) const {
    std::vector<std::string> lines;
    const auto& s = Step(step);
    if (s.contains("log"))
      for (const auto& e : s["log"])
        if (e["set"] == 0) lines.push_back(e["text"].get<std::string>());
    return lines;
  }
};

// The statements run in the order written, once per pass; each INPUT
// statement reads when it is reached: a retained value read by a later
// INPUT is the previous record's, INPUT statements in turn read lines in
// turn, INPUT inside a DO loop with @@ reads several values in one pass,
// INPUT replaces values assigned before it, @ holds the line for the next
// INPUT. An INPUT that finds no more data ends the step without writing
// the pass. The data sets are R's (tests/reference/datastep_order.R).
TEST_F(datastep_e2e, StatementsRunInTheOrderWritten) {
  const struct {
    const char* what;
    const char* statements;
    const char* data;
    const char* csv;
  } cases[] = {
      {"a retained lag", "retain x; prev = x; input x; d = x - prev;", "10.5\n13.25\n19\n7.75\n",
       "x,prev,d\n10.5,.,.\n13.25,10.5,2.75\n19,13.25,5.75\n7.75,19,-11.25\n"},
      {"several INPUT statements", "input a; input b c; t = a * b + c;", "2\n3 4\n5\n6 7.5\n8\n",
       "a,b,c,t\n2,3,4,10\n5,6,7.5,37.5\n"},
      {"INPUT inside DO with @@", "do i = 1 to 3; input x @@; s = sum(s, x); end;",
       "1.5 2 3\n4 5.25\n6 7 8 9 10\n", "x,i,s\n3,4,6.5\n6,4,15.25\n9,4,24\n"},
      {"assignments before and after INPUT", "w = 1; x = 0; input x w; z = x * w + 1; w = w + 1;",
       "5 2\n7 .\n-1 3\n", "x,w,z\n5,3,11\n7,.,.\n-1,4,-2\n"},
      {"a line held by @", "input kind $ @; if kind = 'p' then input x y; else input x;", "p 1 2\nq 3\np 4 5\n",
       "kind,x,y\np,1,2\nq,3,.\np,4,5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "work");
    ASSERT_EQ(Run(std::string("data p; ") + c.statements + "\ndatalines;\n" + c.data + ";\nrun;\n"), 0) << Log();
    EXPECT_EQ(Work("p.csv"), c.csv) << Log();
  }
}

}  // namespace
