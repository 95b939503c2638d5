// The iteration history as a quasi-Newton run reports it: the start
// factoid, then a row for each report with code 1 or a negative code and
// none for codes 0 and 2; the maximised objective shows its true sign.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/wobmth.h"
#include "host/log.h"
#include "host/print_file.h"
#include "host/step.h"
#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

using nlp_test::manager;

class History : public nlp_test::ListingTest {};

TEST_F(History, QuasiNewtonRowsAtTheirCodes) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = 2;
    o.value = [](const double*, double* f) { return *f = 0.0, true; };
    Harness h(o);
    NlpProblem* p = h.p();
    p->otb = manager();
    p->print = 2;
    p->tech = kNlpQuanew;
    p->maxim = 1;
    p->f = -10.0, p->gmax = 4.0, p->nfcall = 1;
    prihist(p, 10, 21, 23);
    struct Step {
      int code;
      double f, fold, slope, step, gmax;
      int hessmod, dropcode;
    } steps[] = {{1, -6.0, -10.0, -5.0, 0.5, 2.0, 1, 0},
                 {0, -6.0, -6.0, -1.0, 0.0, 2.0, 0, 0},  // limits only: no row
                 {2, -5.5, -6.0, -1.0, 1.0, 1.0, 0, 0},  // no row
                 {1, -5.0, -5.5, -0.75, 1.0, 0.25, 0, 1},
                 {-5, -5.0, -5.0, -0.01, 0.0, 0.25, 0, -1}};
    int it = 0;
    for (const Step& s : steps) {
      if (s.code != 0) ++it;
      p->iters = it, p->nfcall += 2;
      p->f = s.f, p->fdrv = s.fold, p->tstate1 = -s.slope, p->prevstep = s.step, p->gmax = s.gmax;
      p->hessmod = s.hessmod, p->dropcode = s.dropcode;
      prihist(p, s.code, 21, 23);
    }
    znlpptm(p, 3, 1);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  if (std::getenv("NLP_REGEN") != nullptr) std::ofstream(QOR_SOURCE_DIR "/tests/nlp/data/hist_listing.txt") << listing_.str();
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/hist_listing.txt");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(listing_.str(), want.str());
  if (std::getenv("NLP_SHOW") != nullptr) std::fputs(listing_.str().c_str(), stdout);
}

}  // namespace
