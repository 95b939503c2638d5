// The procedure main of SEMRA: start-up, the parse and set-up of the run,
// the BY-group loop of the moment step, and clean-up. The run ends through
// xexit with the largest code any step recorded.
//
// After the moment step of a group the estimation runs (METHOD=NONE: a note
// tells what was formed); the modification indices follow each fit; OUTRAM=
// gets the group's model and estimates.
#include "semra/cosmain.h"

#include <cstring>
#include <memory>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zbugi.h"
#include "frame/zbysync.h"
#include "frame/zprlzm.h"
#include "host/cmp.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The records of the main's frame.
struct Frame {
  SemraRun run;
  NlpProblem nlp{};
  NlpReportSpec report{};
  void* program = nullptr;  // the compiler's program cell
  int32_t errors = 0, warnings = 0, status = 0;
};

void call(SemraRun& run, void* object, int method, int count, OtbArgument* args) {
  const int r = wobmth(object, nullptr, method, count, args);
  if (r < 0) otb_failed(run, r);
}

void* open_group(SemraRun& run, const char* name, int label) {
  OtbArgument g[] = {otb_address(144, kOtbObject, nullptr), otb_bool(435, false),
                     otb_address(138, kOtbHandle, otbtxt(name, -1)), otb_address(296, kOtbHandle, otbmsg(kSet, label))};
  call(run, run.otb_manager, kOtbGroup, 4, g);
  return g[0].value.address;
}

void close_group(SemraRun& run, void* group) {
  if (group == nullptr) return;
  const ObjectClass* cls = *static_cast<const ObjectClass* const*>(group);
  if (cls == nullptr || cls->release == nullptr) return;
  const int r = cls->release->release(group, cls->release_data, 4, 0, nullptr);
  if (r < 0) otb_failed(run, r);
}

const char* method_name(int m) {
  static const char* kNames[] = {"", "NONE", "ULS", "GLS", "ML", "LSGLS", "LSML", "WLS", "DWLS", "LSWLS", "LSDWLS"};
  return m >= 1 && m <= 10 ? kNames[m] : "";
}

// What the moment step of a group without estimation (METHOD=NONE) formed.
void moment_note(const SemraRun& run) {
  const std::string method = method_name(run.method_group);
  xpmlog(kSet, 990, run.n, run.nobs_used, static_cast<int>(method.size()), method.data());
}

}  // namespace

void cosmain() {
  // 1. Start-up; the records of the frame.
  xinit();
  auto frame = std::make_unique<Frame>();
  SemraRun& run = frame->run;
  run.elapsed = wzdttme();
  run.nlp = &frame->nlp;
  run.nlp_report = &frame->report;
  run.compiler = &frame->program;
  frame->nlp.user = &run;
  frame->nlp.rspec = &frame->report;
  // 2. The message pool.
  zmsgsav(-1, -1, nullptr, 0);
  run.rc = 0;
  // 3. The statement compiler; 4, the root object; 5, the manager.
  wiinstl(0x7008B, "QORCMPA ", 1);
  xobinit(&run.otb_root, 0);
  {
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7), otb_address(144, kOtbObject, nullptr),
                        otb_int(383, kSet)};
    const int r = wobmth(run.otb_root, nullptr, kOtbCreate, 4, mk);
    if (r < 0) xexit(r, 0);
    run.otb_manager = mk[2].value.address;
  }
  // 6. Title.
  call(run, run.otb_manager, kOtbSection, 0, nullptr);
  {
    OtbArgument t[] = {otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1),
                       otb_address(577, kOtbHandle, otbmsg(kSet, 539))};
    call(run, run.otb_manager, kOtbTitle, 4, t);
  }
  // 7. The compiler.
  CmpInitBlock block{&frame->errors, &frame->warnings, &frame->status, nullptr, run.otb_manager};
  if (cmpinit(&block, run.compiler) != 0) xexit(kExitSetup, 0);
  // 8. Set-up.
  {
    OtbArgument b[] = {otb_int(433, 1)};
    call(run, run.otb_manager, kOtbBatch, 1, b);
  }
  cosinit(run);
  cosxinp(run, 0);
  const bool dump = zbugi("semrarun") != 0;
  if (dump) cosdump(run, false);
  {
    OtbArgument b[] = {otb_int(433, 0)};
    call(run, run.otb_manager, kOtbBatch, 1, b);
  }
  // 9. The BY groups.
  bool first = true;
  while (xbynext(run.ds_data) > 0) {
    if (run.inram_given && !first && zbysync(run.ds_data, run.ds_inram, run.bysync_mode) != 0)
      xpmlog(kSet, 1, 6, "INRAM=", 6, "INRAM=");
    if (run.inwgt_given && zbysync(run.ds_data, run.ds_inwgt, run.bysync_mode) != 0)
      xpmlog(kSet, 1, 6, "INWGT=", 6, "INWGT=");
    if (run.inest_given && zbysync(run.ds_data, run.ds_inest, run.bysync_mode) != 0)
      xpmlog(kSet, 1, 6, "INEST=", 6, "INEST=");
    if (!first) cosxinp(run, 1);
    if (run.group_modeling == nullptr) run.group_modeling = open_group(run, "ModelingStat", 720);
    const int code = coscorr(run);
    if (dump && code == 0) cosdump(run, true);
    close_group(run, run.group_modeling);
    run.group_modeling = nullptr;
    if (code == 0 && run.nobs_used > 0) {
      if (run.method == kMethodNone) {
        moment_note(run);
      } else {
        cosmini(run);
      }
      cosoram(run, first ? 1 : 0);
    }
    zmsgsav(0, 0, nullptr, 0);
    first = false;
  }
  // No BY group could be estimated: the step analysed nothing.
  if (run.groups_unestimated > 0 && run.groups_estimated == 0) xpmlog(kSet, 51);
  // 10-11. Elapsed time; the work files.
  run.elapsed = wzdttme() - run.elapsed;
  for (void** uf : {&run.uf_work1, &run.uf_work2, &run.uf_state, &run.uf_work5, &run.uf_work4, &run.uf_work3,
                    &run.uf_constraints, &run.uf_inest, &run.uf_inest2}) {
    if (*uf == nullptr) continue;
    const int r = xcclose(*uf, 1);
    *uf = nullptr;
    if (r != 0) {
      xprrlog(0, r);
      xexit(kExitUtilIo, 0);
    }
  }
  // 12. PUNDOC.
  if (run.pundoc) xpmlog(kSet, 3, run.elapsed);
  // 13. The end.
  for (void* wl : {run.wr_outstat, run.wr_outwgt, run.wr_outram, run.wr_outest})
    if (wl != nullptr) xvputt(wl);
  run.pool_weights.reset();
  const int rc = run.rc;
  frame.reset();
  xexit(rc, 0);
}

}  // namespace qor::semra
