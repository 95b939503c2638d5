// Method dispatch through class records: buckets, chains, parents, and the
// status of a method no class has.
#include "frame/wobmth.h"

#include <vector>

#include "host/exit.h"
#include "host/log.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

// Each operation returns its own tag plus what it was called with, so a test
// sees which entry ran and that the arguments passed through.
struct Call {
  void* object;
  void* data;
  void* extra;
  int count;
  OtbArgument* args;
};
Call g_last;

int Record(void* object, void* data, void* extra, int count, OtbArgument* args) {
  g_last = {object, data, extra, count, args};
  return static_cast<int>(reinterpret_cast<intptr_t>(extra));
}

MethodDescriptor kTag1{Record, nullptr, reinterpret_cast<void*>(1)};
MethodDescriptor kTag2{Record, nullptr, reinterpret_cast<void*>(2)};
MethodDescriptor kTag3{Record, nullptr, reinterpret_cast<void*>(3)};

// Parent: method 300 in bucket 300 & 7 = 4. Child: methods 5 and 13 share
// bucket 5 (mask 7), bucket 4 is empty, method 21 in bucket 5 too but absent.
struct Classes {
  MethodEntry parent_300{nullptr, reinterpret_cast<void*>(0x30), &kTag3, 300};
  MethodEntry* parent_buckets[8] = {};
  ObjectClass parent{};
  MethodEntry child_5{nullptr, reinterpret_cast<void*>(0x5), &kTag1, 5};
  MethodEntry child_13{&child_5, reinterpret_cast<void*>(0x13), &kTag2, 13};
  MethodEntry* child_buckets[8] = {};
  ObjectClass child{};
  Classes() {
    parent_buckets[300 & 7] = &parent_300;
    parent.buckets = parent_buckets;
    parent.mask = 7;
    child_buckets[5] = &child_13;
    child.buckets = child_buckets;
    child.mask = 7;
    child.parent = &parent;
  }
};

struct Obj {
  const ObjectClass* cls;
  int payload;
};

TEST(wobmth, FindsEachMethodOfASharedBucketByItsNumber) {
  Classes c;
  Obj obj{&c.child, 7};
  OtbArgument args[2] = {otb_int(103, 5), otb_int(272, 12)};
  EXPECT_EQ(wobmth(&obj, nullptr, 5, 2, args), 1);
  EXPECT_EQ(g_last.object, &obj);
  EXPECT_EQ(g_last.data, reinterpret_cast<void*>(0x5));
  EXPECT_EQ(g_last.count, 2);
  EXPECT_EQ(g_last.args, args);
  EXPECT_EQ(wobmth(&obj, nullptr, 13, 0, nullptr), 2);
  EXPECT_EQ(g_last.data, reinterpret_cast<void*>(0x13));
}

TEST(wobmth, EmptyBucketAndMissedChainPassToTheParent) {
  Classes c;
  Obj obj{&c.child, 0};
  // Bucket 4 of the child is empty: the parent's method 300 runs.
  EXPECT_EQ(wobmth(&obj, nullptr, 300, 0, nullptr), 3);
  EXPECT_EQ(g_last.data, reinterpret_cast<void*>(0x30));
  // A class without any buckets passes every search on.
  ObjectClass bare{};
  bare.parent = &c.child;
  Obj plain{&bare, 0};
  EXPECT_EQ(wobmth(&plain, nullptr, 13, 0, nullptr), 2);
}

TEST(wobmth, MethodInNoClassGivesNoMethodStatus) {
  Classes c;
  Obj obj{&c.child, 0};
  // 21 lands in the child's occupied bucket 5 and the parent's empty one.
  EXPECT_EQ(static_cast<uint32_t>(wobmth(&obj, nullptr, 21, 0, nullptr)), 0x80008001u);
  EXPECT_EQ(static_cast<uint32_t>(wobmth(&obj, nullptr, 4, 0, nullptr)), 0x80008001u);
}

TEST(wobmth, GivenClassIsSearchedInsteadOfTheObjects) {
  Classes c;
  Obj obj{&c.child, 0};
  EXPECT_EQ(wobmth(&obj, &c.parent, 300, 0, nullptr), 3);
  EXPECT_EQ(static_cast<uint32_t>(wobmth(&obj, &c.parent, 5, 0, nullptr)), 0x80008001u);
}

TEST(wobmth, CyclicParentChainEnds) {
  ObjectClass a{}, b{};
  a.parent = &b;
  b.parent = &a;
  Obj obj{&a, 0};
  EXPECT_EQ(static_cast<uint32_t>(wobmth(&obj, nullptr, 1, 0, nullptr)), 0x80008001u);
}

class WobmthCall : public qor::test::HostTest {
 protected:
  void SetUp() override { qor::host::set_log_stream(nullptr); }
  void TearDown() override { qor::host::set_log_stream(stderr); }
};

TEST_F(WobmthCall, FailureEndsTheStepWithANumberedMessage) {
  Classes c;
  Obj obj{&c.child, 0};
  qor::host::StepReport report;
  bool after = false;
  auto r = qor::host::run_step(report, [&]() -> int {
    qor_otb_call(&obj, 999, 0, nullptr);
    after = true;
    return 0;
  });
  EXPECT_FALSE(after);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(static_cast<uint32_t>(r.code), 0x80008001u);
  ASSERT_FALSE(report.log.empty());
  EXPECT_EQ(report.log.back().set, 100);
  EXPECT_EQ(report.log.back().number, 11);
  EXPECT_NE(report.log.back().text.find("0x80008001"), std::string::npos);
}

}  // namespace
