// The loader with the test module qortestm: the exported records, xinit's
// DEBUG switches through the real option path, and xexit from deep inside
// the module back to the host with nothing of the run left behind.
#include "host/loader.h"

#include <string>

#include "host/hostcore.h"
#include "host/log.h"
#include "host/memory.h"
#include "host/options.h"
#include "host/step.h"
#include "tests/lib/test_host.h"

namespace {

// Each test starts with qortestm freshly loaded against the fixture's host, and the tests that
// execute it go through Run, which sets DEBUG and then calls the module's main as a host step.
// Options and the log stream are process-wide, so TearDown puts both back for the next test.
class Loader : public qor::test::HostTest {
 protected:
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    std::string why;
    // A fatal failure here makes gtest skip the test body, so no test reads an unfilled mod_.
    ASSERT_TRUE(qor::host::load_module("qortestm", host_, &mod_, &why)) << why;
  }
  void TearDown() override {
    qor::host::reset_options();
    qor::host::set_log_stream(stderr);
  }
  qor::host::StepResult Run(const std::string& debug) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(qor::host::set_option("DEBUG", debug), qor::host::OptionStatus::kSet);
    qor::host::StepReport report;
    return qor::host::run_step(report, mod_.main);
  }
  qor::host::LoadedModule mod_;
};

TEST_F(Loader, ExportedRecordsAndRepeatedEntry) {
  const ImageInformation* image = mod_.image;
  // The marker is 22 characters plus two NULs; the explicit length of 24 keeps std::string from
  // stopping at the first NUL.
  EXPECT_EQ(std::string(image->marker, 24), std::string("QOR_Image_Information=\0\0", 24));
  EXPECT_EQ(image->magic, 0xB0BDEBEDu);
  EXPECT_EQ(image->eight, 8u);
  EXPECT_STREQ(image->version, "001");
  EXPECT_EQ(std::string(image->release_short), "4.10");
  EXPECT_EQ(std::string(image->release_long).size(), 16u);
  EXPECT_EQ(image->build_date[11], '\0');
  EXPECT_EQ(image->pcns[1], nullptr);
  EXPECT_EQ(std::string(mod_.node->name, 8), "qortestm");
  EXPECT_EQ(mod_.node->fifteen, 15u);
  // Every mcn_main call returns the same vi_mcn.
  for (int k = 0; k < 3; ++k) {
    qor::host::LoadedModule again;
    std::string why;
    ASSERT_TRUE(qor::host::load_module("qortestm", host_, &again, &why)) << why;
    EXPECT_EQ(again.image, image);
    EXPECT_EQ(again.main, mod_.main);
  }
}

TEST_F(Loader, MainSeesTheDebugSwitches) {
  const struct {
    std::string debug;
    // "xsemx SYN" gives 1 + 2 = 3: the words count in either case and inside other text.
    int code;  // debug_syn + 2 debug_sem
  } cases[] = {
      {"", 0}, {"syntax", 1}, {"xsemx SYN", 3}, {std::string(200, 'a'), 0},
      {std::string(197, ' ') + "sem", 2}, {std::string(247, 'q') + "SyN", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.size());
    const auto r = Run(c.debug);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.code, c.code);
  }
  EXPECT_EQ(qor::host::pool_blocks(host_.gcb()->startup_handler), 0);
}

TEST_F(Loader, XexitFromDeepInsideReturnsToTheHost) {
  const auto before = qor::host::memory_stats();
  const auto r = Run("EXIT");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1016);
  EXPECT_EQ(r.location, 900);
  const auto after = qor::host::memory_stats();
  // 13 * 600 = 7800 bytes above the start show that the module really allocated before it exited;
  // without this, the equalities below would also hold for a run that took nothing.
  EXPECT_GT(after.peak_bytes, before.bytes_in_use + 13 * 600);
  EXPECT_EQ(after.live_blocks, before.live_blocks);
  EXPECT_EQ(after.live_pools, 0);
  EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
  EXPECT_EQ(host_.proc()->module_context, nullptr);
}

TEST_F(Loader, MemoryShortBeforeThePool) {
  const auto before = qor::host::memory_stats();
  ASSERT_EQ(qor::host::set_option("MEMSIZE", "100"), qor::host::OptionStatus::kSet);
  const auto r = Run("EXIT");
  // The 196-byte ModuleContext alone passes the budget.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1016);
  // The code is 1016 as in the deep exit, so the location, 0 here against 900 there, tells the two
  // apart.
  EXPECT_EQ(r.location, 0);
  EXPECT_EQ(qor::host::memory_stats().live_blocks, before.live_blocks);
}

TEST_F(Loader, RefusesWhatIsNoModule) {
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"qornone", "does not exist"}, {"../x", "not a module name"}, {"", "not a module name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::host::LoadedModule m;
    std::string why;
    EXPECT_FALSE(qor::host::load_module(c.name, host_, &m, &why));
    // Only a fragment of the message has to match, and it separates a well-formed name with no
    // module from a malformed or empty one.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  EXPECT_EQ(qor::host::module_for_procedure("jovra"), "qorlmf");
  // An unknown procedure yields an empty string.
  EXPECT_EQ(qor::host::module_for_procedure("NOSUCH"), "");
}

}  // namespace
