// BY-group synchronisation of a secondary data set: aligned groups, a group
// the secondary lacks (message 153/5, processing goes on), data sets that
// cannot be matched (code 1008), and the rewind-only modes.
#include "frame/zbysync.h"

#include "frame/services.h"
#include "host/exit.h"
#include "tests/host/dsfixture.h"

namespace {

using qor::test::DataSetTest;

class zbysync_test : public DataSetTest {
 protected:
  // The z values of the secondary's current group.
  static std::vector<double> group_z(HostDataSet* sec) {
    DataSetRequest rq{};
    rq.handle = sec;
    rq.code = kDsNext;
    std::vector<double> z;
    double v;
    while (xybyget(&rq) == 0 && rq.present) {
      xvget1f(sec, 1, &v);
      z.push_back(v);
    }
    return z;
  }
  HostDataSet* main_ = nullptr;
  HostDataSet* sec_ = nullptr;
  void SetUp() override {
    DataSetTest::SetUp();
    commit("ZMAIN", {N("a", {1, 2, 2, 3})});
    commit("ZSEC", {N("z", {10, 30, 31}), N("a", {1, 3, 3})});
    main_ = open_in("zmain");
    sec_ = open_in("zsec");
    std::string error;
    ASSERT_TRUE(qor::host::set_by_variables(main_, {{"a", false}}, false, &error));
  }
};

TEST_F(zbysync_test, FollowsTheMainGroups) {
  const std::vector<std::vector<double>> expect = {{10}, {}, {30, 31}};
  const std::vector<int> rc = {0, 1, 0};
  int g = 0;
  while (xbynext(main_) > 0) {
    SCOPED_TRACE(g);
    const size_t before = logged(153).size();
    EXPECT_EQ(zbysync(main_, sec_, 0), rc[g]);
    EXPECT_EQ(group_z(sec_), expect[g]);
    EXPECT_EQ(logged(153).size(), before + (rc[g] ? 1 : 0));
    ++g;
  }
  EXPECT_EQ(g, 3);
  EXPECT_EQ(zbysync(nullptr, sec_, 0), 0);
}

TEST_F(zbysync_test, RewindModesNeverSynchronise) {
  ASSERT_EQ(xbynext(main_), 1);
  ASSERT_EQ(xbynext(main_), 2);
  ASSERT_EQ(zbysync(main_, sec_, 0), 1);
  // Mode 2 only rewinds: the secondary reads its first group, not the
  // (absent) group of the main data set's a=2.
  EXPECT_EQ(zbysync(main_, sec_, 2), 0);
  EXPECT_EQ(group_z(sec_), std::vector<double>{10});
}

TEST_F(zbysync_test, UnmatchableOrInvalidEndsTheRun) {
  commit("ZNOA", {N("z", {1})});
  HostDataSet* noa = open_in("znoa");
  ASSERT_EQ(xbynext(main_), 1);
  auto r = qor::host::catch_exit([&] { zbysync(main_, noa, 0); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 1008);
  EXPECT_EQ(logged(153), std::vector<int>{5});
  // The names read library.member, without the library's padding.
  for (const auto& e : report_->log)
    if (e.set == 153) {
      EXPECT_NE(e.text.find(" WORK.ZMAIN "), std::string::npos) << e.text;
      EXPECT_NE(e.text.find(" WORK.ZNOA."), std::string::npos) << e.text;
    }
  r = qor::host::catch_exit([&] { zbysync(main_, sec_, 3); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 9999);
}

}  // namespace
