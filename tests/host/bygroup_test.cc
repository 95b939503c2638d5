// BY groups through the module stubs: ascending, descending and NOTSORTED
// grouping, the order check that ends the step, raw and formatted reads, rewinds, and
// synchronising a second data set. Expected groups are worked by hand from
// the small tables below.
#include <cstring>

#include "frame/services.h"
#include "host/exit.h"
#include "tests/host/dsfixture.h"

namespace {

using qor::test::DataSetTest;

class bygroup : public DataSetTest {
 protected:
  // Reads every group of ds; returns the group sizes. *ended gets the
  // step's end code when the reading ended the step, else -1.
  std::vector<int> group_sizes(HostDataSet* ds, int* ended) {
    std::vector<int> sizes;
    *ended = -1;
    // The vector lives outside the lambda, so the sizes gathered before the step ends survive the
    // exit. A size is stored only once its group has been read to the end; an exit during the
    // reads would drop the group being counted.
    auto r = qor::host::catch_exit([&] {
      while (xbynext(ds) > 0) {
        DataSetRequest rq{};
        rq.handle = ds;
        rq.code = kDsNext;
        int n = 0;
        while (xybyget(&rq) == 0 && rq.present) ++n;
        sizes.push_back(n);
      }
    });
    if (r) *ended = r->code;
    return sizes;
  }
};

TEST_F(bygroup, ReadsAscendingGroupsRawAndFormatted) {
  commit("BYA", {N("g", {1, 1, 2, 3, 3, 3}),
                 C("s", {"a", "b", "c", "d", "e", "f"}, 4, ""),
                 N("x", {3.14159, 2, 2.5, -1, 10, 0.125}, "8.2")});
  HostDataSet* ds = open_in("bya");
  std::string error;
  // The data set is opened as "bya" and the variable named "G", though they were created as "BYA"
  // and "g": neither lookup depends on case.
  ASSERT_TRUE(qor::host::set_by_variables(ds, {{"G", false}}, false, &error)) << error;

  double raw = 0;
  char fmt[16];
  char s[4];
  void* rl = nullptr;
  // The list is set up once, before any observation is current: variable 3 goes raw into an 8-byte
  // double and formatted into 16 characters, variable 2 into 4 characters. Each later xyvget fills
  // all three targets, so they must outlive the list.
  ASSERT_EQ(xvgeti(ds, 3, &rl), 0);
  ASSERT_EQ(xvgetd(rl, 3, &raw, 0, 8, 8, 0, 0), 0);
  ASSERT_EQ(xvgetd(rl, 3, fmt, 0, 16, 4, 0, 0), 0);
  ASSERT_EQ(xvgetd(rl, 2, s, 0, 4, 'c', 0, 0), 0);
  ASSERT_EQ(xvgete(rl), 0);

  struct Row {
    int group;
    double raw;
    const char* formatted;  // 16 characters, left-aligned
    char s;
  };
  // Format 8.2 rounds 0.125 to 0.13, while the raw column keeps 0.125.
  const Row expected[] = {{1, 3.14159, "3.14            ", 'a'}, {1, 2, "2.00            ", 'b'},
                          {2, 2.5, "2.50            ", 'c'},     {3, -1, "-1.00           ", 'd'},
                          {3, 10, "10.00           ", 'e'},      {3, 0.125, "0.13            ", 'f'}};
  size_t k = 0;
  int group;
  // xbynext numbers the groups from 1 and returns 0 after the last, which is checked below the
  // loop.
  while ((group = xbynext(ds)) > 0) {
    int len = 0;
    const char* line = xbyline(ds, &len);
    ASSERT_NE(line, nullptr);
    // The group number can stand in for the BY value only because g takes the values 1, 2, 3 in
    // this table.
    EXPECT_EQ(std::string(line, len), "g=" + std::to_string(group));
    DataSetRequest rq{};
    rq.handle = ds;
    rq.code = kDsNext;
    while (xybyget(&rq) == 0 && rq.present) {
      // Must stop the test before expected is indexed, in case more observations arrive than the
      // table has.
      ASSERT_LT(k, std::size(expected));
      SCOPED_TRACE(k);
      ASSERT_EQ(xyvget(rl, 0), 0);
      EXPECT_EQ(group, expected[k].group);
      EXPECT_EQ(raw, expected[k].raw);
      // The strings are built with an explicit length, so fmt needs no terminating null.
      EXPECT_EQ(std::string(fmt, 16), std::string(expected[k].formatted, 16));
      EXPECT_EQ(s[0], expected[k].s);
      EXPECT_EQ(std::string(s + 1, 3), "   ");
      ++k;
    }
    EXPECT_NE(xyvget(rl, 0), 0) << "no observation is current after the group";
  }
  EXPECT_EQ(k, std::size(expected));
  EXPECT_EQ(group, 0);
  EXPECT_EQ(xvgett(rl), 0);
}

TEST_F(bygroup, GroupsInEachOrderAndStopsOnUnsortedData) {
  struct Case {
    const char* name;
    std::vector<double> a;
    std::vector<std::string> b;
    bool desc_a, desc_b, notsorted;
    std::vector<int> sizes;
    bool unsorted;  // 102/1 and the step ends with 1008 after the sizes
  };
  const double A = qor::host::HostCore::missing_value('A');
  const double dot = qor::host::HostCore::missing_value('.');
  // A group ends when either variable changes: ASC reads 1x, 1y, 2x twice, 2y, giving 1, 1, 2, 1.
  // MISSFIRST expects '.' before 'A' before 0, each a group of its own. NOTSRT lets the value 2
  // come back as a new group, so its sizes are 1, 2, 1, where UNSRT with the same kind of return
  // ends the step.
  const Case cases[] = {
      {"ASC", {1, 1, 2, 2, 2}, {"x", "y", "x", "x", "y"}, false, false, false, {1, 1, 2, 1}, false},
      {"DSC", {3, 3, 2, 1, 1}, {"a", "a", "a", "b", "a"}, true, true, false, {2, 1, 1, 1}, false},
      {"MIXED", {1, 1, 2}, {"b", "a", "z"}, false, true, false, {1, 1, 1}, false},
      {"MISSFIRST", {dot, A, 0}, {"a", "a", "a"}, false, false, false, {1, 1, 1}, false},
      {"NOTSRT", {2, 1, 1, 2}, {"a", "a", "a", "a"}, false, false, true, {1, 2, 1}, false},
      {"UNSRT", {1, 1, 2, 1}, {"a", "a", "a", "a"}, false, false, false, {2, 1}, true},
      {"DESCBAD", {1, 2}, {"a", "a"}, true, false, false, {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit(c.name, {N("a", c.a), C("b", c.b, 2, "")});
    HostDataSet* ds = open_in(c.name);
    std::string error;
    ASSERT_TRUE(qor::host::set_by_variables(ds, {{"a", c.desc_a}, {"b", c.desc_b}}, c.notsorted, &error));
    // The log carries over from case to case, so the checks compare with the count taken here.
    const size_t before = logged(102).size();
    int ended = 0;
    // In UNSRT the sizes 2 and 1 are complete before the exit, so the order error comes from the
    // xbynext that would open the third group, not from reading the second.
    EXPECT_EQ(group_sizes(ds, &ended), c.sizes);
    if (c.unsorted) {
      EXPECT_EQ(ended, 1008);
      ASSERT_EQ(logged(102).size(), before + 1);
      EXPECT_EQ(logged(102).back(), 1);
      EXPECT_EQ(xbynext(ds), 0) << "no group after the order error";
    } else {
      EXPECT_EQ(ended, -1);
      EXPECT_EQ(logged(102).size(), before);
    }
  }
}

TEST_F(bygroup, RewindsToGroupStartAndFirstGroup) {
  commit("RWD", {N("g", {1, 1, 2, 2, 2}), N("x", {10, 11, 20, 21, 22})});
  HostDataSet* ds = open_in("rwd");
  std::string error;
  ASSERT_TRUE(qor::host::set_by_variables(ds, {{"g", false}}, false, &error));
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsNext;
  // Reads what is left of the current group through the shared request; a second call without a
  // rewind would return nothing.
  auto read_x = [&] {
    std::vector<double> xs;
    double x;
    while (xybyget(&rq) == 0 && rq.present) {
      EXPECT_EQ(xvget1f(ds, 2, &x), 0);
      xs.push_back(x);
    }
    return xs;
  };
  ASSERT_EQ(xbynext(ds), 1);
  // Group 1 is skipped unread, and group 2 must still start at its own first observation, 20.
  ASSERT_EQ(xbynext(ds), 2);
  EXPECT_EQ(read_x(), (std::vector<double>{20, 21, 22}));
  // 'B' returns to the start of the current group, so reading resumes without another xbynext.
  EXPECT_EQ(xbyrwnd(ds, 'B'), 0);
  EXPECT_EQ(read_x(), (std::vector<double>{20, 21, 22}));
  // 'F' goes back before the first group, so xbynext has to be called again and returns 1.
  EXPECT_EQ(xbyrwnd(ds, 'F'), 0);
  ASSERT_EQ(xbynext(ds), 1);
  EXPECT_EQ(read_x(), (std::vector<double>{10, 11}));
  // xopnt and xoget read across groups from a noted observation.
  rq.code = kDsPosition;
  // Positions count from 1, so 2 is the observation with x = 11, the last of group 1; xoget then
  // runs on through group 2.
  rq.position = 2;
  ASSERT_EQ(xopnt(&rq), 0);
  std::vector<double> across;
  double x;
  while (xoget(&rq) == 0 && rq.present) {
    xvget1f(ds, 2, &x);
    across.push_back(x);
  }
  EXPECT_EQ(across, (std::vector<double>{11, 20, 21, 22}));
}

// Whole columns of a BY group: the values and the order the reads per
// observation give, the rest of a group after a partial read, the count
// alone, and the errors (a character variable, a number out of range).
TEST_F(bygroup, ReadsTheColumnsOfAGroupWhole) {
  const double dot = qor::host::HostCore::missing_value('.');
  commit("COLS", {N("g", {1, 1, 2, 2, 2}), N("x", {10, dot, 20, 21, 22}), C("s", {"a", "b", "c", "d", "e"}, 2, ""),
                  N("y", {-1, -2, -3, -4, -5})});
  HostDataSet* ds = open_in("cols");
  std::string error;
  ASSERT_TRUE(qor::host::set_by_variables(ds, {{"g", false}}, false, &error)) << error;
  // The destinations follow the order of this list, not that of the data set: y (variable 4)
  // first, then x (variable 2).
  const int32_t vars[] = {4, 2};
  double y[8], x[8];
  double* dest[] = {y, x};
  ASSERT_EQ(xbynext(ds), 1);
  EXPECT_EQ(xybycols(ds, 2, vars, nullptr, 0), 2) << "the count left, nothing read";
  ASSERT_EQ(xybycols(ds, 2, vars, dest, 8), 2);
  EXPECT_EQ(y[0], -1);
  EXPECT_EQ(y[1], -2);
  EXPECT_EQ(x[0], 10);
  // Comparing bytes tells one missing code from another and does not rely on == holding for
  // missing values.
  EXPECT_EQ(std::memcmp(&x[1], &dot, sizeof dot), 0) << "a missing value keeps its code";
  EXPECT_EQ(xybycols(ds, 2, vars, dest, 8), 0) << "the group is read";
  ASSERT_EQ(xbynext(ds), 2);
  // One observation by the request, then the rest of the group whole.
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsNext;
  ASSERT_EQ(xybyget(&rq), 0);
  ASSERT_TRUE(rq.present);
  // The request already took 20, so the column read goes on at 21: both ways of reading share one
  // cursor. The next call asks for 8 and gets the single value left, stored again from index 0.
  ASSERT_EQ(xybycols(ds, 2, vars, dest, 1), 1) << "at most max";
  EXPECT_EQ(x[0], 21);
  ASSERT_EQ(xybycols(ds, 2, vars, dest, 8), 1);
  EXPECT_EQ(x[0], 22);
  EXPECT_EQ(y[0], -5);
  EXPECT_FALSE(xybyget(&rq) == 0 && rq.present) << "nothing is left for the reads per observation";
  // After a rewind the group reads again.
  ASSERT_EQ(xbyrwnd(ds, 'B'), 0);
  EXPECT_EQ(xybycols(ds, 2, vars, dest, 8), 3);
  EXPECT_EQ(x[2], 22);
  const int32_t text[] = {3}, beyond[] = {5};
  // With the group rewound there are observations to read, so the negative results below come from
  // the variable numbers and not from an exhausted group.
  ASSERT_EQ(xbyrwnd(ds, 'B'), 0);
  EXPECT_LT(xybycols(ds, 1, text, dest, 8), 0) << "a character variable";
  EXPECT_LT(xybycols(ds, 1, beyond, dest, 8), 0) << "no such variable";
}

// A group's column in place: the group's values from its first, its start
// among the observations (so that a read's position finds its value), the
// cursor left where it was, and the errors.
TEST_F(bygroup, HandsOutAGroupsColumnInPlace) {
  const double dot = qor::host::HostCore::missing_value('.');
  commit("COLP", {N("g", {1, 1, 2, 2, 2}), N("x", {10, dot, 20, 21, 22}), C("s", {"a", "b", "c", "d", "e"}, 2, "")});
  HostDataSet* ds = open_in("colp");
  std::string error;
  ASSERT_TRUE(qor::host::set_by_variables(ds, {{"g", false}}, false, &error)) << error;
  const double* col = nullptr;
  int32_t start = -1;
  ASSERT_EQ(xbynext(ds), 1);
  ASSERT_EQ(xybycolp(ds, 2, &col, &start), 2);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(col[0], 10);
  EXPECT_EQ(std::memcmp(&col[1], &dot, sizeof dot), 0) << "a missing value keeps its code";
  ASSERT_EQ(xbynext(ds), 2);
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsNext;
  ASSERT_EQ(xybyget(&rq), 0);
  ASSERT_EQ(xybycolp(ds, 2, &col, &start), 3) << "the whole group, whatever was read of it";
  EXPECT_EQ(start, 2);
  // Position counts from 1 and start from 0: the first read of group 2 has position 3, and 3 - 1 -
  // 2 gives index 0, the value 20.
  EXPECT_EQ(col[rq.position - 1 - start], 20);
  EXPECT_EQ(col[2], 22);
  ASSERT_EQ(xybyget(&rq), 0);
  ASSERT_TRUE(rq.present) << "the cursor did not move";
  EXPECT_EQ(rq.position, 4);
  double x = 0;
  ASSERT_EQ(xvget1f(ds, 2, &x), 0);
  EXPECT_EQ(x, 21);
  EXPECT_LT(xybycolp(ds, 3, &col, &start), 0) << "a character variable";
  EXPECT_LT(xybycolp(ds, 4, &col, &start), 0) << "no such variable";
  EXPECT_LT(xybycolp(ds, 0, &col, &start), 0) << "no such variable";
  EXPECT_LT(xybycolp(ds, 2, nullptr, &start), 0);
  // Without BY variables the group is the data set.
  HostDataSet* whole = open_in("colp");
  ASSERT_EQ(xybycolp(whole, 2, &col, &start), 5);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(col[4], 22);
}

TEST_F(bygroup, SynchronisesSecondaryDataSet) {
  // The BY variable is first here but second in SSEC, so the two are matched by name and not by
  // position.
  commit("SMAIN", {N("a", {1, 1, 2, 3}), N("y", {0, 0, 0, 0})});
  commit("SSEC", {N("z", {7, 8, 9}), N("a", {1, 3, 3})});
  commit("SNOA", {N("z", {7})});
  HostDataSet* main = open_in("smain");
  HostDataSet* sec = open_in("ssec");
  HostDataSet* noa = open_in("snoa");
  std::string error;
  ASSERT_TRUE(qor::host::set_by_variables(main, {{"a", false}}, false, &error));
  // 0 means that the second data set has the BY variable, 1 that it lacks it.
  EXPECT_EQ(xbylist(main, sec), 0);
  EXPECT_EQ(xbylist(main, noa), 1);

  struct Expect {
    int sync;
    std::vector<double> z;
  };
  // For a = 2 the second data set has no observation: xbysync returns 1 and the reads must yield
  // nothing, rather than the rows of a = 3, which belong to the next group.
  const Expect expect[] = {{0, {7}}, {1, {}}, {0, {8, 9}}};
  int g = 0;
  while (xbynext(main) > 0) {
    SCOPED_TRACE(g);
    ASSERT_LT(g, 3);
    // Has to follow each xbynext on main and come before sec is read, since it places sec on the
    // observations matching main's current group.
    EXPECT_EQ(xbysync(main, sec), expect[g].sync);
    DataSetRequest rq{};
    rq.handle = sec;
    rq.code = kDsNext;
    std::vector<double> z;
    double v;
    while (xybyget(&rq) == 0 && rq.present) {
      xvget1f(sec, 1, &v);
      z.push_back(v);
    }
    EXPECT_EQ(z, expect[g].z);
    // Without the BY variable the answer is 2 in each group, distinct from the 1 for a group that
    // has no match.
    EXPECT_EQ(xbysync(main, noa), 2);
    ++g;
  }
  // Shows that all three groups were visited; the loop's own checks would pass if it ended early.
  EXPECT_EQ(g, 3);
}

}  // namespace
