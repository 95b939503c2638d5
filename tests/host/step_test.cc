// The step lifecycle: xexit unwinds to the host with its code and location,
// and the step's pools, handler blocks and resources are gone afterwards.
#include "host/step.h"

#include <sstream>
#include <vector>

#include "frame/module.h"
#include "host/exit.h"
#include "host/log.h"
#include "host/memory.h"
#include "host/options.h"
#include "host/print_file.h"
#include "tests/lib/test_host.h"

namespace {

using qor::host::memory_stats;

class Step : public qor::test::HostTest {
 protected:
  void SetUp() override { qor::host::set_log_stream(nullptr); }
  void TearDown() override {
    qor::host::reset_options();
    qor::host::set_log_stream(stderr);
  }
};

struct Tracker : qor::host::Resource {
  static inline int released = 0;
  ~Tracker() override { ++released; }
};

// Takes memory at every level, then ends the run from the deepest one.
[[noreturn]] void Deep(int level, HostMemHandler* pool) {
  HostControlBlock* gcb = v_global_gcb_anchor;
  void* a = gcb->task_handler->alloc(gcb->task_handler, 64, 0x1002);
  void* b = pool->alloc(pool, 128, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  if (level == 0) xexit(kExitMemory, 900);
  Deep(level - 1, pool);
}

TEST_F(Step, XexitReturnsCodeAndLocationAndFreesEverything) {
  const auto before = memory_stats();
  qor::host::StepReport report;
  Tracker::released = 0;
  auto r = qor::host::run_step(report, []() -> int {
    qor::host::current_step().state<Tracker>();
    HostMemHandler* pool = xmpoolc(0, 1024, 0x1006);
    EXPECT_NE(pool, nullptr);
    xmpoolc(0, 1024, 0);  // never freed by the module
    Deep(5, pool);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1016);
  EXPECT_EQ(r.location, 900);
  EXPECT_EQ(report.exit, 1016);
  EXPECT_EQ(Tracker::released, 1);
  EXPECT_EQ(qor::host::current_step_or_null(), nullptr);
  const auto after = memory_stats();
  EXPECT_EQ(after.live_blocks, before.live_blocks);
  EXPECT_EQ(after.live_pools, before.live_pools);
  EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
}

TEST_F(Step, ReturnAndHostExceptionsEndTheStep) {
  qor::host::StepReport ok, bad;
  EXPECT_EQ(qor::host::run_step(ok, [] { return 7; }).code, 7);
  auto r = qor::host::run_step(bad, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.code, kExitInternal);
  ASSERT_EQ(bad.log.size(), 1u);
  EXPECT_EQ(bad.log[0].number, 12);
  auto e = qor::host::catch_exit([] { xexit(2000, 204); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, 2000);
  EXPECT_EQ(e->location, 204);
}

// A module that marks its results questionable ends a good step with the
// warnings code (the results are still committed); a failure keeps its own code.
TEST_F(Step, QuestionableResultsEndWithTheWarningsCode) {
  qor::host::StepReport good, marked, failed;
  EXPECT_EQ(qor::host::run_step(good, [] { return 0; }).code, 0);
  EXPECT_EQ(qor::host::run_step(marked, [] { xwarnrc(); return 0; }).code, qor::host::kStepWarnings);
  EXPECT_TRUE(qor::host::step_succeeded(marked));
  EXPECT_EQ(qor::host::run_step(failed, []() -> int { xwarnrc(); xexit(2000, 1); }).code, 2000);
  EXPECT_FALSE(qor::host::step_succeeded(failed));
}

// ERRORs logged within a statement the procedure took back (interactive
// mode) went with the statement: they do not fail the step. An ERROR logged
// after the take-back does, also when the first was taken back twice.
TEST_F(Step, ErrorsOfATakenBackStatementDoNotFailTheStep) {
  qor::host::StepReport back, later;
  EXPECT_EQ(qor::host::run_step(back, [] {
              const int mark = qor::host::step_errors_logged();
              qor::host::log_message(100, 2, "X", 1, 0);
              qor::host::step_errors_taken_back(mark);
              return 0;
            }).code,
            0);
  EXPECT_TRUE(qor::host::step_succeeded(back));
  EXPECT_EQ(qor::host::run_step(later, [] {
              const int mark = qor::host::step_errors_logged();
              qor::host::log_message(100, 2, "X", 1, 0);
              qor::host::step_errors_taken_back(mark);
              qor::host::log_message(100, 2, "Y", 1, 0);
              return 0;
            }).code,
            2000);
  // An ERROR set aside twice (its statement, then its RUN group) is set
  // aside once: a later ERROR still fails the step.
  qor::host::StepReport twice;
  EXPECT_EQ(qor::host::run_step(twice, [] {
              const int group = qor::host::step_errors_logged();
              const int mark = qor::host::step_errors_logged();
              qor::host::log_message(100, 2, "X", 1, 0);
              qor::host::step_errors_taken_back(mark);
              qor::host::step_errors_taken_back(group);
              qor::host::log_message(100, 2, "Y", 1, 0);
              return 0;
            }).code,
            2000);
  EXPECT_FALSE(qor::host::step_succeeded(twice));
}

TEST_F(Step, HandlersHonourZeroFillAndOwnership) {
  HostControlBlock* gcb = host_.gcb();
  HostMemHandler* h = gcb->startup_handler;
  auto* p = static_cast<unsigned char*>(h->alloc(h, 4096, 0x1006));
  ASSERT_NE(p, nullptr);
  int nonzero = 0;
  for (int i = 0; i < 4096; ++i) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0);
  // A block is freed only through its own handler, and only once.
  EXPECT_EQ(gcb->task_handler->free(gcb->task_handler, p, 0, 4), qor::host::kFreeNotOwned);
  EXPECT_EQ(h->free(h, p, 0, 4), 0);
  EXPECT_EQ(h->free(h, p, 0, 4), qor::host::kFreeNotOwned);
}

// A pool holding many blocks finds each of them however they come and go:
// blocks freed in a scrambled order, with new ones taken between the frees,
// are each freed once (a second free is refused), and the counts and bytes
// come back to where they were.
TEST_F(Step, PoolsFindEveryBlockAsBlocksComeAndGo) {
  struct Case {
    int blocks;     // taken first
    int stride;     // frees go through the blocks in steps of this (prime to `blocks`)
    int refill;     // a new block is taken after every `refill` frees (0: none)
  };
  const Case cases[] = {{1, 1, 0}, {17, 5, 2}, {300, 7, 3}, {5000, 2003, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const auto before = memory_stats();
    HostMemHandler* pool = qor::host::make_pool(true);
    std::vector<void*> taken;
    for (int i = 0; i < c.blocks; ++i) taken.push_back(pool->alloc(pool, 8 + i % 40, 0));
    EXPECT_EQ(qor::host::pool_blocks(pool), c.blocks);
    std::vector<void*> later;
    for (int k = 0; k < c.blocks; ++k) {
      void* b = taken[static_cast<size_t>(k) * c.stride % c.blocks];
      ASSERT_EQ(pool->free(pool, b, 0, 0), 0) << "free " << k;
      EXPECT_EQ(pool->free(pool, b, 0, 0), qor::host::kFreeNotOwned);
      if (c.refill > 0 && k % c.refill == 0) later.push_back(pool->alloc(pool, 24, 0));
    }
    EXPECT_EQ(qor::host::pool_blocks(pool), static_cast<long>(later.size()));
    for (size_t k = 0; k < later.size(); k += 2) EXPECT_EQ(pool->free(pool, later[k], 0, 0), 0);
    // Releasing frees what is left, and the pool takes blocks again.
    qor::host::release_blocks(pool);
    EXPECT_EQ(qor::host::pool_blocks(pool), 0);
    void* again = pool->alloc(pool, 16, 0);
    EXPECT_EQ(qor::host::pool_blocks(pool), 1);
    EXPECT_EQ(pool->free(pool, again, 0, 0), 0);
    qor::host::destroy_pool(pool);
    EXPECT_EQ(memory_stats().live_blocks, before.live_blocks);
    EXPECT_EQ(memory_stats().bytes_in_use, before.bytes_in_use);
  }
}

TEST_F(Step, BudgetMakesMemoryShort) {
  ASSERT_TRUE(qor::host::set_option_logged("memsize", "1K"));
  EXPECT_EQ(qor::host::memory_budget(), 1024u);
  HostMemHandler* pool = xmpoolc(0, 1024, 0);
  ASSERT_NE(pool, nullptr);
  void* a = pool->alloc(pool, 1000, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(pool->alloc(pool, 100, 0), nullptr);
  EXPECT_EQ(pool->alloc(pool, static_cast<size_t>(-1), 0), nullptr);
  EXPECT_EQ(xmpoold(pool), 0);
  EXPECT_EQ(qor::host::memory_stats().live_pools, 0);
  qor::host::reset_options();
  EXPECT_EQ(qor::host::memory_budget(), 0u);
}

TEST_F(Step, OptionsValidateTheirValues) {
  const struct {
    const char* name;
    const char* value;
    qor::host::OptionStatus status;
    const char* stored;
  } cases[] = {
      {"probsig", "2", qor::host::OptionStatus::kSet, "2"},
      {"PROBSIG", "3", qor::host::OptionStatus::kBadValue, "2"},
      {"validvarname", "any", qor::host::OptionStatus::kSet, "ANY"},
      {"VALIDVARNAME", "V9", qor::host::OptionStatus::kBadValue, "ANY"},
      {"debug", "syn Sem", qor::host::OptionStatus::kSet, "syn Sem"},
      {"SORTSIZE", "-3", qor::host::OptionStatus::kBadValue, "268435456"},
      // SORTSEQ: ASCII or a collating table the sort finds, by its first 8
      // characters in any case (NORWEGIA and FINNISH by a neighbour's).
      {"sortseq", "danish", qor::host::OptionStatus::kSet, "DANISH"},
      {"SORTSEQ", "bogus", qor::host::OptionStatus::kBadValue, "DANISH"},
      {"SORTSEQ", "Norwegian", qor::host::OptionStatus::kSet, "NORWEGIAN"},
      {"SORTSEQ", "ebcdic", qor::host::OptionStatus::kBadValue, "NORWEGIAN"},
      {"SORTSEQ", "finnish", qor::host::OptionStatus::kSet, "FINNISH"},
      {"SORTSEQ", "swedishx", qor::host::OptionStatus::kBadValue, "FINNISH"},
      {"SORTSEQ", "ASCIIX", qor::host::OptionStatus::kBadValue, "FINNISH"},
      {"SORTSEQ", "", qor::host::OptionStatus::kBadValue, "FINNISH"},
      {"SORTSEQ", "ascii", qor::host::OptionStatus::kSet, "ASCII"},
      {"MEMSIZE", "2M", qor::host::OptionStatus::kSet, "2097152"},
      {"generic", "1", qor::host::OptionStatus::kSet, "1"},
      {"GENERIC", "yes", qor::host::OptionStatus::kBadValue, "1"},
      {"NOSUCH", "1", qor::host::OptionStatus::kUnknown, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(qor::host::set_option(c.name, c.value), c.status);
    const std::string* v = qor::host::option_text(c.name);
    if (c.stored == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.stored);
    }
  }
  int status = 0;
  EXPECT_STREQ(xoptcgt("NOSUCH", &status), "");
  EXPECT_EQ(status, qor::host::kOptionUnknown);
  EXPECT_EQ(xoptigt("PROBSIG"), 2);
}

}  // namespace

// The start-up destination a module selects in xinit (-2) and 0 and 2 print
// into the listing; 1 and -1 send print lines to the log; 100 only asks.
TEST_F(Step, PrintGoesToTheListingUnlessTheLogIsChosen) {
  std::ostringstream listing;
  qor::host::print_file().set_stream(&listing);
  qor::host::print_file().reset(80, 60);
  const struct {
    int destination;
    bool listed;
  } cases[] = {{-2, true}, {0, true}, {2, true}, {1, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    xpselec(0, c.destination);
    EXPECT_EQ(xpselec(0, 100), c.destination);
    listing.str("");
    qor::host::print_file().write_line("a line");
    EXPECT_EQ(listing.str().find("a line") != std::string::npos, c.listed);
  }
  xpselec(0, 0);
  qor::host::print_file().set_stream(nullptr);
}
