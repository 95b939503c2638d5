// Start-up: the ModuleContext, the line descriptors and the DEBUG switches.
#include "frame/xinit.h"

#include <string>
#include <vector>

#include "frame/services.h"
#include "host/memory.h"
#include "host/options.h"
#include "tests/lib/test_host.h"

namespace {

// Passes every request on to the host's start-up handler and records it.
struct Recorder {
  // Must stay the first member: the callbacks receive a HostMemHandler pointer and cast it back to
  // the Recorder that holds it.
  HostMemHandler handler;
  HostMemHandler* inner;
  std::vector<size_t> sizes;
  std::vector<int> flags;
  int frees = 0;
  long live = 0;

  // Requests are logged before they are passed on, so a failed one still appears in sizes and
  // flags but does not count as live.
  static void* Alloc(HostMemHandler* self, size_t size, int flags) {
    auto* r = reinterpret_cast<Recorder*>(self);
    r->sizes.push_back(size);
    r->flags.push_back(flags);
    void* p = r->inner->alloc(r->inner, size, flags);
    if (p != nullptr) ++r->live;
    return p;
  }
  // Block and both extra arguments go to the inner handler unchanged, because it owns the memory.
  static int Free(HostMemHandler* self, void* block, int a, int b) {
    auto* r = reinterpret_cast<Recorder*>(self);
    ++r->frees;
    --r->live;
    return r->inner->free(r->inner, block, a, b);
  }
};

class Xinit : public qor::test::HostTest {
 protected:
  // Resetting the options keeps a DEBUG text set here from reaching later tests.
  void TearDown() override {
    host_.end_procedure();
    qor::host::reset_options();
  }
};

// Words match by their first three letters in either case, as "xsyntax" and "Sem syn" show, even
// inside a longer word. The long texts straddle the point where a second block is needed: 197 + 3
// = 200 characters take none, 247 + 3 = 250 take one of 250 bytes.
TEST_F(Xinit, DebugSwitches) {
  const struct {
    std::string debug;
    int syn, sem;
    size_t extra_block;  // size of the second block taken, 0 for none
  } cases[] = {
      {"", 0, 0, 0},
      {"   ", 0, 0, 0},
      {"xsyntax", 1, 0, 0},
      {"Sem syn", 1, 1, 0},
      {std::string(197, 'x') + "sem", 0, 1, 0},
      {std::string(247, 'x') + "SYN", 1, 0, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.size());
    ASSERT_EQ(qor::host::set_option("DEBUG", c.debug), qor::host::OptionStatus::kSet);
    Recorder rec{{&Recorder::Alloc, &Recorder::Free}, host_.gcb()->startup_handler, {}, {}, 0, 0};
    // Installed only around xinit, so the recorded sizes are its requests alone.
    host_.gcb()->startup_handler = &rec.handler;
    xinit();
    // rec dies at the end of this round, so the host must get its own handler back before that.
    host_.gcb()->startup_handler = rec.inner;

    ModuleContext* ctx = host_.proc()->module_context;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx, qor_module_context());
    EXPECT_EQ(ctx->debug_syn, c.syn);
    EXPECT_EQ(ctx->debug_sem, c.sem);
    EXPECT_EQ(ctx->print_line, xpprnl(0));
    EXPECT_EQ(ctx->log_line, xplogl(0));
    EXPECT_EQ(ctx->msg_line, xpmsgl(0));
    ASSERT_GE(rec.sizes.size(), 1u);
    EXPECT_EQ(rec.sizes[0], sizeof(ModuleContext));
    EXPECT_EQ(rec.flags[0], 0x1006);
    if (c.extra_block == 0) {
      EXPECT_EQ(rec.sizes.size(), 1u);
    } else {
      // Stops here if the second request is absent, since sizes[1] would then be read out of
      // range.
      ASSERT_EQ(rec.sizes.size(), 2u);
      EXPECT_EQ(rec.sizes[1], c.extra_block);
      EXPECT_EQ(rec.frees, 1);
    }
    EXPECT_EQ(rec.live, 1) << "only the ModuleContext stays";
    // Each round ends its procedure, so the next xinit starts without the context of this one.
    host_.end_procedure();
  }
}

// The pool count goes from 1 back to 0, which shows that both wrappers reach the handler they are
// given.
TEST_F(Xinit, ContextIsZeroFilledAndWrappersPassThrough) {
  xinit();
  ModuleContext* ctx = host_.proc()->module_context;
  EXPECT_EQ(ctx->stmt_list, nullptr);
  EXPECT_EQ(ctx->exit_trace, 0);
  HostMemHandler* h = host_.gcb()->task_handler;
  void* p = vmalcp_handler(h, 24, 0x1002);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(qor::host::pool_blocks(h), 1);
  EXPECT_EQ(vmfree_handler(h, p, -1, 4), 0);
  EXPECT_EQ(qor::host::pool_blocks(h), 0);
}

}  // namespace
