// The procedure main of TIMEFIT and DOSRES and its statement pass: the
// grammar of the procedure named, the statement callbacks, the input data
// set and the INEST= and XDATA= data sets, the MODEL, OUTPUT and plot
// statements, the scratch file, then one model per BY group. The run ends
// with the largest code a BY group returned.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "classlib/zefprsi.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/utilfile.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "timefit/tmfg.h"
#include "timefit/tmfint.h"
#include "timefit/tmfplot.h"
#include "timefit/tmfstmt.h"

using namespace tmfstmt;
using stmtslot::count;
using stmtslot::data_set;
using stmtslot::flag;
using stmtslot::given;
using stmtslot::list;
using stmtslot::number;

namespace {

int32_t g_parseError = 0;
StatementHooks g_hooks;

HostMemHandler* task_pool() { return v_global_gcb_anchor->task_handler; }

void* task_block(size_t bytes) {
  void* p = vmalcp_handler(task_pool(), bytes, 0x1006);
  if (p == nullptr) {
    xmemmsg(static_cast<double>(bytes));
    xexit(kExitMemory, 0);
  }
  return p;
}

[[noreturn]] void stop(int number, int code) {
  xpmlog(kTmfSet, number);
  xexit(code, 0);
}

// Called by the parser before each statement: a failed statement ends the
// run; MODEL and VAR statements get a fresh effect list that follows
// NAMELEN=.
int check() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0 || g_parseError != 0) xexit(kExitStatements, 0);
  const auto* token = static_cast<const TokenRecord*>(xttkcur(xtanch()));
  const char* keyword = token != nullptr && token->text != nullptr ? token->text : "";
  if (std::strncmp(keyword, "VAR", 3) == 0 || std::strncmp(keyword, "MODEL", 5) == 0) {
    const auto* proc = static_cast<const ParsedStatement*>(ctx->stmt_list);
    zefprsi(static_cast<int>(number(proc, kProcNameLen, 20)), 1);
  }
  return 0;
}

// Called after each statement: keeps a statement's error code.
int checkerr() {
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code != 0) g_parseError = ctx->parse_code;
  return 0;
}

bool keyword_is(const ParsedStatement* st, const char* word, size_t n) {
  return std::strncmp(st->keyword, word, n) == 0;
}

// The eight name prefixes of the plot statements.
bool is_plot(const ParsedStatement* st) {
  return keyword_is(st, "PREDP", 5) || keyword_is(st, "IPPPLOT", 7) || keyword_is(st, "INVPPPLO", 8) ||
         keyword_is(st, "LPREDPLO", 8) || keyword_is(st, "LINEARPR", 8) || keyword_is(st, "CDFPLOT", 7) ||
         keyword_is(st, "PPLOT", 5) || keyword_is(st, "PROBPLOT", 8);
}

HostVarDescriptor* variable_number(void* ds, int number) {
  void* desc = nullptr;
  xvname(ds, number, &desc);
  return static_cast<HostVarDescriptor*>(desc);
}

// QUANTILES= kept sorted, strictly between 0 and 1 and without repeats; an
// absent or emptied list becomes 0.5.
void clean_quantiles(ParsedStatement* st) {
  OptionSlot& slot = st->slots[kOutQuantiles];
  const int n = slot_count(slot);
  const double* values = static_cast<const double*>(slot.list);
  std::vector<double> kept;
  for (int i = 0; i < n; ++i)
    if (values[i] > 0 && values[i] < 1) kept.push_back(values[i]);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (n > 0 && static_cast<int>(kept.size()) != n) xpmlog(kTmfSet, 5);
  if (kept.empty()) kept.push_back(0.5);
  auto* block = static_cast<double*>(task_block(sizeof(double) * kept.size()));
  std::copy(kept.begin(), kept.end(), block);
  slot.list = block;
  set_slot_count(slot, static_cast<int16_t>(kept.size()));
  // Marked given only when the statement gave a list (the OUTPUT
  // variables tell a list the response cannot use).
  slot.state = n > 0 ? 1 : 0;
}

// INEST= or XDATA=: a data set that must be readable and share the BY
// variables of DATA=.
void check_secondary(TmfProc* proc, void* ds, int notReady, int failed, int byMismatch) {
  int32_t ready = 0;
  xoinfo(ds, kDsItemReady, &ready);
  if (ready == 0) stop(notReady, kExitSetup);
  if (ready != 1) stop(failed, kExitSetup);
  const int rc = xbylist(proc->dataSet, ds);
  if (rc == 0) return;
  if (rc == 2) xpmlog(kTmfSet, byMismatch);
  xexit(kExitSetup, 0);
}

void parse(TmfProc* proc) {
  void* info = nullptr;
  const char* name = "";
  if (wtinfo(1, &info) == 0 && info != nullptr && static_cast<TaskInfo*>(info)->procedure != nullptr)
    name = static_cast<TaskInfo*>(info)->procedure;
  proc->procKind = name[0] == 'T' ? kTmfTimefit : name[0] == 'D' ? kTmfDosres : kTmfUnknown;
  g_parseError = 0;
  zefprsi(20, 1);
  g_hooks = StatementHooks{};
  g_hooks.after_statement = &checkerr;
  g_hooks.statement_begins = &check;
  const int rc = xsparse(proc->procKind == kTmfDosres ? dosresg() : tmfere0(), &g_hooks);
  ModuleContext* ctx = qor_module_context();
  auto* st = static_cast<ParsedStatement*>(ctx->stmt_list);
  if (st == nullptr || rc != 0 || ctx->parse_code != 0 || g_parseError != 0)
    xexit(std::max({rc, static_cast<int>(ctx->parse_code), static_cast<int>(g_parseError),
                    st == nullptr ? static_cast<int>(kExitStatement) : 0}),
          0);
  proc->procStatement = st;
  proc->dataSet = data_set(st, kProcData);
  if (proc->dataSet == nullptr) stop(4, kExitStatement);
  void* ds = proc->dataSet;
  xvallv(ds);
  xvsele(ds);
  proc->tablesOn = !flag(st, kFlagNoPrint);
  int32_t ready = 0;
  xoinfo(ds, kDsItemReady, &ready);
  if (ready != 1) xexit(kExitStatement, 0);
  DataSetDescription desc{};
  if (xoinfo(ds, kDsItemDescription, &desc) != 0) xexit(kExitOption, 0);
  proc->variableCount = desc.nvars;
  std::memcpy(proc->dataSetLabel, desc.label, std::min<size_t>(desc.label_length, 256));
  DataSetCountedText dsName{};
  xoinfo(ds, kDsItemName, &dsName);
  std::memcpy(proc->dataSetName, dsName.text, std::min<size_t>(dsName.length, 256));
  proc->orderCode = static_cast<int32_t>(number(st, kProcOrder, 2));
  proc->nameLen = static_cast<int32_t>(number(st, kProcNameLen, 20));
  if (proc->procKind == kTmfDosres) {
    double c = number(st, kProcC, proc->missingValue);
    if (!qor_is_missing(c) && c >= 1) c = 0.999;
    if (!qor_is_missing(c) && c < 0) c = 0;
    proc->naturalRate = c;
  }
  proc->byCount = count(st, kProcBy);
  proc->weightCount = std::min(count(st, kProcWeight), 1);
  if (proc->weightCount > 0) proc->weightDesc = variable_number(ds, list<int16_t>(st, kProcWeight)[0]);
  proc->outestSet = data_set(st, kProcOutest);
  if (void* inest = data_set(st, kProcInest); inest != nullptr) {
    proc->inestRecord = static_cast<TmfInest*>(task_block(sizeof(TmfInest)));
    *proc->inestRecord = TmfInest{};
    proc->inestRecord->ds = inest;
    proc->inestRecord->nVars = desc.nvars;
    DataSetDescription idesc{};
    if (xoinfo(inest, kDsItemDescription, &idesc) == 0) proc->inestRecord->nVars = idesc.nvars;
    check_secondary(proc, inest, 127, 126, 128);
  }
  if (void* xdata = data_set(st, kProcXdata); xdata != nullptr) {
    proc->xdataSet = xdata;
    check_secondary(proc, xdata, 252, 251, 253);
  }
  // VAR is a MODEL statement; every MODEL statement carries the PROC flags.
  for (ParsedStatement* s = st->next; s != nullptr; s = s->next) {
    if (s->keyword[0] == 'V') std::memcpy(s->keyword, "MODEL   ", 8);
    if (s->keyword[0] == 'M')
      for (size_t b = 0; b < sizeof s->flags; ++b) s->flags[b] |= st->flags[b];
    if (keyword_is(s, "OUTPUT", 6)) {
      ++proc->outputCount;
      clean_quantiles(s);
    }
  }
  proc->ancillaryParms = static_cast<TmfAncillary*>(task_block(5 * sizeof(TmfAncillary)));
  UtilFileOpenBlock block{};
  block.flags = 0x80000008;
  if (qor_status(xcopen(&proc->scratchFile, &block)) != kUtilOpened || proc->scratchFile == nullptr)
    stop(6, kExitStatement);
}

// The read list of the model's variables and the checks of the response.
void setin(TmfProc* proc, ParsedStatement* model) {
  void* ds = proc->dataSet;
  if (count(model, kModelResponse) == 0) stop(42, kExitOption);
  proc->responseForm = static_cast<uint8_t>(static_cast<int>(number(model, kModelForm, 0)));
  const ParsedStatement* st = proc->procStatement;
  const int nClass = count(st, kProcClass);
  const int16_t* classes = list<int16_t>(st, kProcClass);
  auto class_position = [&](int var) {
    for (int k = 0; k < nClass; ++k)
      if (classes[k] == var) return k;
    return -1;
  };
  if (proc->procKind == kTmfTimefit) {
    proc->offsetCount = std::min(count(model, kModelOffset), 1);
    proc->offsetPresent = proc->offsetCount > 0;
    if (proc->offsetPresent && class_position(list<int16_t>(model, kModelOffset)[0]) >= 0)
      xpslog("%2zThe offset variable is in the class variable list.");
  }
  const int response = list<int16_t>(model, kModelResponse)[0];
  const int second = count(model, kModelSecond) > 0 ? list<int16_t>(model, kModelSecond)[0] : 0;
  int at = class_position(response);
  if (at < 0 && second > 0) at = class_position(second);
  const HostVarDescriptor* desc = variable_number(ds, response);
  if (at >= 0) {
    if (proc->responseForm != kFormSingle || proc->procKind == kTmfTimefit) stop(43, kExitOption);
    proc->responseForm = kFormClass;
    set_slot_number(model->slots[kModelForm], 4.0);
    proc->responseClassIndex = at;
  } else {
    if (proc->procKind == kTmfDosres && proc->responseForm == kFormSingle) stop(71, kExitOption);
    if (desc != nullptr && desc->type != 1) stop(43, kExitOption);
  }
  if (second > 0 && desc != nullptr && desc->type != 1) stop(43, kExitOption);
  if (second > 0) {
    const HostVarDescriptor* d2 = variable_number(ds, second);
    if (d2 != nullptr && d2->type != 1) stop(43, kExitOption);
  }
  if (count(model, kModelCensor) > 0) {
    const HostVarDescriptor* dc = variable_number(ds, list<int16_t>(model, kModelCensor)[0]);
    if (dc != nullptr && dc->type != 1) stop(43, kExitOption);
  }
  if (proc->weightDesc != nullptr && proc->weightDesc->type != 1) stop(43, kExitOption);
}

void titles(TmfProc* proc) {
  const int title = proc->procKind == kTmfTimefit ? 1 : proc->procKind == kTmfDosres ? 2 : 99;
  if (xobinit(&proc->otbRoot, 0) < 0) xexit(kExitSetup, 0);
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                      otb_address(144, kOtbObject, nullptr), otb_int(383, kTmfSet)};
  qor_otb_call(proc->otbRoot, kOtbCreate, 4, mk);
  proc->otbManager = mk[2].value.address;
  OtbArgument t[] = {otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1), otb_int(280, 1),
                     otb_address(577, kOtbHandle, otbmsg(0, title))};
  qor_otb_call(proc->otbManager, kOtbTitle, 5, t);
  qor_otb_call(proc->otbManager, kOtbSection, 0, nullptr);
}

}  // namespace

int tmfrint(TmfProc* proc) {
  *proc = TmfProc{};
  proc->missingValue = qor_missing_value('.');
  proc->naturalRate = proc->missingValue;
  parse(proc);
  if (proc->tablesOn) titles(proc);
  // The statements: the last MODEL statement is fitted; OUTPUT and plot
  // statements count only after it.
  ParsedStatement* model = nullptr;
  int models = 0;
  for (ParsedStatement* s = proc->procStatement->next; s != nullptr; s = s->next) {
    if (s->keyword[0] == 'M') {
      ++models;
      model = s;
    } else if (keyword_is(s, "OUTPUT", 6)) {
      if (model == nullptr) xpmlog(kTmfSet, 48);
    } else if (is_plot(s)) {
      if (model == nullptr) xpmlog(kTmfSet, 120);
    }
  }
  if (model == nullptr) stop(448, kExitSetup);
  if (models > 1) xpmlog(kTmfSet, proc->procKind == kTmfDosres ? 255 : 449);
  proc->modelStatement = model;
  proc->modelCount = models;
  setin(proc, model);
  bool annotate = false;
  for (ParsedStatement* s = model->next; s != nullptr; s = s->next) {
    if (is_plot(s)) {
      ++proc->plotCount;
      const OptionSlot& label = s->slots[kPlotLabel];
      if (label.state != 0 && slot_count(label) > 0) proc->plotLabelGiven = true;
      if (data_set(s, kPlotAnnotate) != nullptr) annotate = true;
    }
  }
  // The graphics start once for the plots of the run; a failed start ends
  // the run with its code.
  if (proc->plotCount > 0) {
    if (const int rc = tmf_plots_start(proc, annotate); rc != 0) return rc;
    proc->plotsOn = true;
  }
  if (proc->procKind == kTmfTimefit && proc->plotCount == 0 && proc->xdataSet != nullptr) {
    xpslog("%3zNo Probability Plot statement is specified, %s", "the XDATA= option is ignored.");
    proc->xdataSet = nullptr;
  }
  proc->xdataGiven = proc->xdataSet != nullptr;
  return 0;
}

int tmfrmod(TmfProc* proc, ParsedStatement* model) {
  if (proc->groupPool != nullptr) xmpoold(proc->groupPool);
  proc->groupPool = xmpoolc(0, 8192, 4);
  if (proc->groupPool == nullptr) xexit(kExitMemory, 0);
  proc->centredHessian = proc->centredGradient = proc->centredCov = proc->centredEstimates = nullptr;
  if (const int rc = tmfrdta(proc, model); rc != 0 || proc->stopFlag) return rc != 0 ? rc : 1;
  if (tmfrfit(proc) != 0) return 1;
  tmfrxup(proc);
  if (proc->tablesOn) tmfrhan(proc);
  tmfrcov(proc);
  if (proc->outest != nullptr) tmfrest(proc);
  if (proc->tablesOn) tmfrprt(proc);
  if (proc->tablesOn && proc->procKind == kTmfDosres) tmfrpro(proc);
  return 0;
}

namespace {

// The plot statement's keyword as the program spells it: the record keeps
// its first 8 characters, which tell the statements apart.
std::string plot_statement_name(const ParsedStatement* s) {
  std::string key(s->keyword, strnlen(s->keyword, sizeof s->keyword));
  key.erase(key.find_last_not_of(' ') + 1);
  static const char* const kFull[] = {"PREDPPLOT", "PREDPROBPLOT", "INVPPPLOT", "LPREDPLOT", "LINEARPREDPLOT"};
  for (const char* full : kFull)
    if (key.size() == sizeof s->keyword && std::string(full).compare(0, key.size(), key) == 0) return full;
  return key;
}

// The plots of the group after its OUTPUT data: each plot statement after
// the model in order; a plot that fails is named in the log and the
// largest code is kept.
int plot_group(TmfProc* proc) {
  int rc = 0;
  for (ParsedStatement* s = proc->modelStatement->next; s != nullptr; s = s->next) {
    if (!is_plot(s)) continue;
    const int one = tmfrpdr(proc, s);
    if (one == 0) continue;
    const std::string name = plot_statement_name(s);
    xpmlog(kTmfSet, 264, static_cast<int>(name.size()), name.c_str(), one);
    rc = std::max(rc, one);
  }
  return rc;
}

}  // namespace

void tmfmain() {
  xinit();
  TmfProc proc;
  int finalCode = tmfrint(&proc);
  if (finalCode == 0) {
    tmfrprm(&proc, proc.modelStatement);
    if (!proc.stopFlag) {
      setest(&proc);
      setout(&proc);
    }
    if (!proc.stopFlag) {
      xbyrwnd(proc.dataSet, 'F');
      int analysed = 0;
      while (xbynext(proc.dataSet) > 0) {
        proc.outputIndex = -1;
        // A group that cannot be analysed says why and the groups after it
        // still run: one without a usable observation in an ERROR with its
        // code, which the step keeps (the largest); one whose class response
        // has a single level is set aside with a WARNING.
        const int rc = tmfrmod(&proc, proc.modelStatement);
        if (!proc.groupSkipped) finalCode = std::max(finalCode, rc);
        if (rc == 0 && !proc.groupSkipped) {
          ++analysed;
          for (int i = 0; i < proc.outputDefined; ++i) {
            ++proc.outputIndex;
            finalCode = std::max(finalCode, tmfrout(&proc, &proc.outputs[i]));
          }
          if (proc.plotsOn) finalCode = std::max(finalCode, plot_group(&proc));
        }
        proc.stopFlag = false;
        proc.groupSkipped = false;
      }
      // A step that fitted no model at all fails, whatever each group said.
      if (analysed == 0) {
        xpmlog(kTmfSet, 9);
        if (finalCode == 0) finalCode = kExitStatement;
      }
    }
  }
  if (proc.plotsOn) tmf_plots_stop();
  if (proc.groupPool != nullptr) xmpoold(proc.groupPool);
  proc.groupPool = nullptr;
  if (proc.otbManager != nullptr) qor_otb_release(proc.otbManager);
  if (proc.scratchFile != nullptr) xcclose(proc.scratchFile, 1);
  xexit(finalCode, 0);
}
