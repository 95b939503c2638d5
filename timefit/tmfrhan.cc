// The description of a BY group's model and data after the fit: the
// ModelInfo factoid (data set, variables, observation counts by censoring
// kind, distribution, log-likelihood), the ClassLevels, ParmInfo and
// ResponseProfile tables, and on ITPRINT the gradient and Hessian of the
// last iteration (LastGrad, LastHess).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/wobmth.h"
#include "timefit/tmfint.h"

namespace {

// Index of element (i, j) of a symmetric matrix kept as its lower triangle, row by row. The larger
// index is taken as the row, so either order reaches the same cell: pk(2, 1) and pk(1, 2) both
// give 2 * 3 / 2 + 1 = 4.
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Names are counted, so the string is built from name_length and not up to a terminator. An absent
// variable (null) gives an empty name.
std::string name_of(const HostVarDescriptor* d) {
  return d == nullptr ? std::string() : std::string(d->name, static_cast<size_t>(d->name_length));
}

std::string trimmed(const char* field, int width) { return ::qor::field_text_trimmed(field, width); }

// An absent variable or an absent label gives an empty string, so callers need no test of their
// own. A negative length is raised to 0, because as a size_t it would become a huge count.
std::string label_of(const HostVarDescriptor* d) {
  return d == nullptr || d->label == nullptr ? std::string()
                                             : std::string(d->label, static_cast<size_t>(std::max<int>(0, d->label_length)));
}

// An empty string is blank too: the search then finds nothing and returns npos.
bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Creates the factoid and adds its lines through the small helpers below. The lines stand in the
// order of the calls, so moving a call moves its line, and each companion() must directly follow
// the line it belongs to.
void model_info(TmfProc* proc) {
  const uint8_t form = proc->responseForm;
  // A second response counts only in the interval and events/trials forms, and only when its
  // descriptor exists; every later use of response2Desc depends on this flag.
  const bool second = (form == kFormInterval || form == kFormEvents) && proc->response2Desc != nullptr;
  const bool offset = proc->offsetPresent && proc->offsetDesc != nullptr;
  const bool weight = proc->weightCount > 0 && proc->weightDesc != nullptr;
  // The variables' labels get a column of their own when any of them (or
  // the data set) has one.
  const std::string dataLabel(proc->dataSetLabel, strnlen(proc->dataSetLabel, sizeof proc->dataSetLabel));
  // Settled before the factoid is created, since both the template and every companion() call
  // depend on it. The second response, weight and offset labels count only if those variables are
  // in use; the censoring variable needs no guard because label_of() accepts null.
  const bool labelled = !blank(dataLabel) || !blank(label_of(proc->responseDesc)) ||
                        (second && !blank(label_of(proc->response2Desc))) ||
                        !blank(label_of(proc->censorDesc)) || (weight && !blank(label_of(proc->weightDesc))) ||
                        (offset && !blank(label_of(proc->offsetDesc)));
  const char* templ = labelled ? "Zoru.Timefit.ModelInfoLabel" : "Zoru.Timefit.ModelInfo";
  OtbArgument mk[] = {otb_string(143, "otb", 3),
                      otb_string(146, "factoid", 7),
                      otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1),
                      lmfotb::handle(339, otbtxt(templ, -1)),
                      lmfotb::handle(138, otbtxt("ModelInfo", -1)),
                      lmfotb::handle(267, otbmsg(kTmfSet, 321)),
                      lmfotb::handle(296, otbmsg(kTmfSet, 321))};
  qor_otb_call(proc->otbManager, kOtbCreate, 8, mk);
  // The new object comes back in the third argument, which went in as null, so it can be read only
  // after the create call.
  void* f = mk[2].value.address;
  // Adds one line: the label is a message number of this procedure's set, the value a text handle
  // already made by the caller.
  auto text = [&](int label, void* value) {
    OtbArgument e[] = {lmfotb::handle(296, otbmsg(kTmfSet, label)), lmfotb::handle(287, value)};
    qor_otb_call(f, kOtbAddFactoid, 2, e);
  };
  // The label column of the line just written: the text, or a blank when
  // `always` asks for an entry without a label.
  auto companion = [&](const std::string& label, bool always) {
    // Does nothing under the template without labels, so callers call it unconditionally.
    if (!labelled || (blank(label) && !always)) return;
    const std::string t = blank(label) ? std::string(" ") : label;
    OtbArgument e[] = {lmfotb::handle(296, otbtxt(" ", 1)), otb_int(376, 2),
                       lmfotb::handle(287, otbtxt(t.c_str(), static_cast<int>(t.size())))};
    qor_otb_call(f, kOtbAddFactoid, 3, e);
  };
  // For whole counts held as doubles: the cast drops any fraction, and the value has to fit in 32
  // bits.
  auto count = [&](int label, double value) {
    OtbArgument e[] = {lmfotb::handle(296, otbmsg(kTmfSet, label)), otb_int(287, static_cast<int32_t>(value))};
    qor_otb_call(f, kOtbAddFactoid, 2, e);
  };
  // Keeps the fraction, which count() would drop; the event and trial totals and the
  // log-likelihood go through here.
  auto real = [&](int label, double value) {
    OtbArgument e[] = {lmfotb::handle(296, otbmsg(kTmfSet, label)), otb_double(287, value)};
    qor_otb_call(f, kOtbAddFactoid, 2, e);
  };
  // A response line. The name goes through a message, 40 for a logged response and 322 otherwise,
  // and a labelled factoid gets its second entry even if this variable has no label.
  auto variable = [&](int label, const HostVarDescriptor* d, bool logged) {
    const std::string n = name_of(d);
    text(label, otbmsgs(kTmfSet, logged ? 40 : 322, static_cast<int>(n.size()), n.c_str()));
    companion(label_of(d), true);
  };
  // As variable(), but with the bare name as the value, and the caller chooses whether a missing
  // label still gets a blank entry.
  auto named = [&](int label, const HostVarDescriptor* d, bool always) {
    const std::string n = name_of(d);
    text(label, otbtxt(n.c_str(), static_cast<int>(n.size())));
    companion(label_of(d), always);
  };
  text(22, otbtxt(proc->dataSetName, -1));
  companion(dataLabel, true);
  // The log form is shown only for the procedure kind kTmfTimefit, even if logResponse is set
  // under another kind.
  const bool logged = proc->logResponse && proc->procKind == kTmfTimefit;
  // Events/trials labels its two variables differently (20 and 21); the two responses of the
  // interval form share label 23.
  variable(form == kFormEvents ? 20 : 23, proc->responseDesc, logged);
  if (second) variable(form == kFormEvents ? 21 : 23, proc->response2Desc, logged);
  if (proc->censorDesc != nullptr) {
    named(24, proc->censorDesc, true);
    // Each censoring value in a field of 5, without its trailing blanks.
    std::string values;
    for (int i = 0; i < proc->censorValueCount; ++i) {
      char v[8];
      std::memset(v, ' ', sizeof v);
      xpfs(proc->censorValues[i], -5, 99, v);
      std::string one(v, 5);
      // For an all-blank field find_last_not_of() returns npos, and npos + 1 wraps to 0, so the
      // whole string is erased. For "0" and four blanks the last non-blank is at 0 and the erase
      // starts at 1, leaving "0".
      one.erase(one.find_last_not_of(' ') + 1);
      values += (i > 0 ? " " : "") + one;
    }
    text(25, otbtxt(values.c_str(), static_cast<int>(values.size())));
    companion(" ", true);
  }
  if (weight) named(26, proc->weightDesc, false);
  if (offset) named(626, proc->offsetDesc, false);
  if (form == kFormEvents) {
    // An events/trials observation makes two records, so recordCount would count it twice; the
    // number of observations is taken from upperTailCount here.
    double n = proc->upperTailCount, e = proc->eventTotal, t = proc->trialTotal;
    // The control group enters the totals under the same two conditions as in goodfit(): its rate
    // is estimated and it has subjects.
    const bool control = proc->estimateC && proc->controlSubjects > 0;
    if (control) {
      n = static_cast<double>(static_cast<int64_t>(n + proc->controlObservations));
      e += proc->controlResponders;
      t += proc->controlSubjects;
    }
    count(46, n);
    real(47, e);
    real(323, t);
    if (control) {
      real(76, proc->controlResponders);
      real(77, proc->controlSubjects);
    }
  } else if (form == kFormClass) {
    // A classification response has no censoring kinds to break the total into.
    count(46, static_cast<double>(proc->recordCount));
  } else {
    count(46, static_cast<double>(proc->recordCount));
    count(27, proc->exactCount);
    count(324, proc->upperTailCount);
    count(41, proc->lowerTailCount);
    count(325, proc->intervalCount);
  }
  // From here on the lines serve every response form; the three exclusion counts appear only when
  // there is something to report.
  if (proc->reversedIntervalCount > 0) count(912, proc->reversedIntervalCount);
  if (proc->missingValueCount > 0) count(28, static_cast<double>(proc->missingValueCount));
  if (proc->observationsRejected > 0) count(29, static_cast<double>(proc->observationsRejected));
  // The label is a field of exactly 12 characters padded with blanks, so it is read by width and
  // the padding is then removed.
  std::string dist(proc->distLabel, 12);
  while (!dist.empty() && dist.back() == ' ') dist.pop_back();
  text(92, otbtxt(dist.c_str(), static_cast<int>(dist.size())));
  real(30, proc->logLikelihood);
  qor_otb_call(f, kOtbEndRows, 0, nullptr);
}

// Two passes over the CLASS variables: the first finds the column widths, the second fills the
// rows. The columns are bound to the addresses of name, levels and values, so these must stay in
// place until the table is closed, and a row is made by changing them before emit_row().
void class_levels(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  int nameWidth = 1, w = 0;
  bool overflow = false;
  for (int v = 0; v < lev->n_class; ++v) {
    const LevVar& var = lev->class_vars[v];
    nameWidth = std::max(nameWidth, static_cast<int>(var.desc->name_length));
    int sum = 0;
    // Each level counts its trimmed length plus one for a separator: "A", "BB" and "C" give 2 + 3
    // + 2 = 7.
    for (int l = 0; l < var.n_levels; ++l) sum += static_cast<int>(trimmed(var.levels + 16 * l, 16).size()) + 1;
    if (sum < 256) {
      w = std::max(w, sum);
    } else {
      w = 256;
      overflow = true;
    }
  }
  // 32 is the size of the name buffer below, which the column must not exceed.
  nameWidth = std::min(nameWidth, 32);
  // Written after the loop, so it appears once however many variables are too long.
  if (overflow) xpslog("%3zThe level list of a CLASS variable is too long to be shown in full.");
  char name[32];
  int32_t levels = 0;
  // At least one byte, even when no variable has a level and w is 0; the Values column is then
  // left out.
  std::vector<char> values(static_cast<size_t>(std::max(w, 1)), ' ');
  void* t = lmfotb::create_table(proc->otbManager, "ClassLevels", otbmsg(0, 353));
  OtbArgument nc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Name", -1)),
                      lmfotb::handle(296, otbmsg(0, 350)), otb_int(289, nameWidth), otb_address(285, kOtbCell, name)};
  qor_otb_call(t, kOtbColumn, 5, nc);
  OtbArgument lc[] = {otb_int(103, kOtbInt), lmfotb::handle(138, otbtxt("Levels", -1)),
                      lmfotb::handle(296, otbmsg(0, 351)), otb_address(285, kOtbCell, &levels)};
  qor_otb_call(t, kOtbColumn, 4, lc);
  if (w > 0) {
    OtbArgument vc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Values", -1)),
                        lmfotb::handle(296, otbmsg(0, 352)), otb_int(289, w),
                        otb_address(285, kOtbCell, values.data())};
    qor_otb_call(t, kOtbColumn, 5, vc);
  }
  // Hands the template a display width of at most 50, while the column itself can hold up to 256
  // characters.
  OtbArgument wd[] = {lmfotb::handle(311, otbtxt("WD", -1)), otb_int(287, std::min(w, 50))};
  qor_otb_call(t, kOtbTemplateVars, 2, wd);
  void* open = lmfotb::open_table(proc->otbManager, t, "Zoru.Timefit.Classlevels");
  for (int v = 0; v < lev->n_class; ++v) {
    const LevVar& var = lev->class_vars[v];
    std::memset(name, ' ', sizeof name);
    // The name is copied without a terminator into a field just cleared to blanks, cut at 32
    // characters.
    std::memcpy(name, var.desc->name, std::min<size_t>(static_cast<size_t>(var.desc->name_length), sizeof name));
    levels = var.n_levels;
    std::fill(values.begin(), values.end(), ' ');
    size_t at = 0;
    for (int l = 0; l < var.n_levels; ++l) {
      const std::string level = trimmed(var.levels + 16 * l, 16);
      // Stops at the first level that would pass 253, keeping room for the dots: with 250 used, a
      // level of 5 gives 256, so "..." goes to positions 250 to 252.
      if (at + level.size() + 1 > 253) {
        if (at + 3 <= values.size()) std::memcpy(values.data() + at, "...", 3);
        break;
      }
      // Only the level's text is copied; the separator is the blank already there from the fill,
      // and the step below skips over it.
      if (at + level.size() <= values.size()) std::memcpy(values.data() + at, level.data(), level.size());
      at += level.size() + 1;
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
}

// One row for each column of the model, with its effect and the CLASS levels that define it. The
// first pass finds the widths and which CLASS variables occur at all, since the table's columns
// must be defined before the first row.
void parm_info(TmfProc* proc) {
  const LevModel* lev = proc->groupModel;
  int parmWidth = 1, effectWidth = 1;
  for (int j = 0; j < lev->n_columns; ++j)
    if (lev->parm_names != nullptr && lev->parm_names[j] != nullptr)
      parmWidth = std::max(parmWidth, static_cast<int>(std::strlen(lev->parm_names[j])));
  // Indexed by the model's CLASS variables; a width still 0 after the pass marks one that no
  // effect uses.
  std::vector<int> varWidth(static_cast<size_t>(lev->n_class), 0);
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    effectWidth = std::max(effectWidth, static_cast<int>(std::strlen(eff.name)));
    for (int c = 0; c < eff.n_columns && eff.combos != nullptr; ++c)
      for (int v = 0; v < eff.n_class; ++v) {
        // An effect numbers its own CLASS variables from 0, and eff.class_vars turns that into the
        // model's number. combos holds n_class level indices for each column: with two variables,
        // column 3 and v = 1 read entry 3 * 2 + 1 = 7.
        const LevVar& var = lev->class_vars[eff.class_vars[v]];
        const int level = eff.combos[c * eff.n_class + v];
        int& width = varWidth[static_cast<size_t>(eff.class_vars[v])];
        // The inner minimum of 1 keeps a variable whose level text is blank apart from an unused
        // one, whose width stays 0.
        width = std::max(width, std::max(1, static_cast<int>(trimmed(var.levels + 16 * level, 16).size())));
      }
  }
  void* parm = nullptr;
  std::vector<char> effect(static_cast<size_t>(effectWidth), ' ');
  // The table columns keep the addresses of these inner buffers, so neither vector may be resized
  // once the columns are defined.
  std::vector<std::vector<char>> cells(static_cast<size_t>(lev->n_class), std::vector<char>(16, ' '));
  void* t = lmfotb::create_table(proc->otbManager, "ParmInfo", otbmsg(0, 354));
  OtbArgument pc[] = {otb_int(103, kOtbHandle), lmfotb::handle(138, otbtxt("Parameter", -1)), otb_int(289, parmWidth),
                      otb_int(272, parmWidth), otb_address(285, kOtbCell, &parm)};
  qor_otb_call(t, kOtbColumn, 5, pc);
  OtbArgument ec[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Effect", -1)), otb_int(289, effectWidth),
                      otb_address(285, kOtbCell, effect.data())};
  qor_otb_call(t, kOtbColumn, 4, ec);
  for (int v = 0; v < lev->n_class; ++v) {
    // A variable outside every effect gets no column; the response of a classification model can
    // be such a one.
    if (varWidth[static_cast<size_t>(v)] == 0) continue;
    const std::string n = name_of(lev->class_vars[v].desc);
    OtbArgument vc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt(n.c_str(), static_cast<int>(n.size()))),
                        otb_int(289, varWidth[static_cast<size_t>(v)]), lmfotb::handle(339, otbtxt("Values", -1)),
                        otb_address(285, kOtbCell, cells[static_cast<size_t>(v)].data())};
    qor_otb_call(t, kOtbColumn, 5, vc);
  }
  void* open = lmfotb::open_table(proc->otbManager, t, "Zoru.Timefit.Parminfo");
  // Runs on across the effects and is not restarted, so the substitute names Prm1, Prm2 and so on
  // stay distinct.
  int k = 1;
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    for (int c = 0; c < eff.n_columns; ++c, ++k) {
      const char* pn = lev->parm_names != nullptr ? lev->parm_names[eff.first_column + c] : nullptr;
      const std::string ptext = pn != nullptr ? pn : "Prm" + std::to_string(k);
      parm = otbtxt(ptext.c_str(), static_cast<int>(ptext.size()));
      std::fill(effect.begin(), effect.end(), ' ');
      std::memcpy(effect.data(), eff.name, std::min(effect.size(), std::strlen(eff.name)));
      // A row fills only the cells of its own effect's variables; without this the others would
      // still show the levels of an earlier row.
      for (auto& cell : cells) std::fill(cell.begin(), cell.end(), ' ');
      for (int v = 0; v < eff.n_class && eff.combos != nullptr; ++v) {
        const LevVar& var = lev->class_vars[eff.class_vars[v]];
        const std::string level = trimmed(var.levels + 16 * eff.combos[c * eff.n_class + v], 16);
        std::memcpy(cells[static_cast<size_t>(eff.class_vars[v])].data(), level.data(), std::min<size_t>(level.size(), 16));
      }
      lmfotb::emit_row(t);
    }
  }
  lmfotb::close_table(proc->otbManager, t, open);
}

// Lists the response levels in the order the model uses, which levelOrder gives as indices into
// the variable's own level list.
void response_profile(TmfProc* proc) {
  const LevVar& var = proc->groupModel->class_vars[proc->responseClassIndex];
  const int k = proc->responseLevels;
  int width = 1;
  for (int i = 0; i < k; ++i)
    width = std::max(width, static_cast<int>(trimmed(var.levels + 16 * proc->levelOrder[i], 16).size()));
  int32_t level = 0;
  char value[16];
  double count = 0;
  const std::string name = name_of(var.desc);
  void* t = lmfotb::create_table(proc->otbManager, "ResponseProfile", otbmsg(0, 355));
  OtbArgument lc[] = {otb_int(103, kOtbInt), lmfotb::handle(138, otbtxt("Level", -1)),
                      lmfotb::handle(296, otbmsg(0, 357)), otb_address(285, kOtbCell, &level)};
  qor_otb_call(t, kOtbColumn, 4, lc);
  OtbArgument vc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Value", -1)),
                      lmfotb::handle(296, otbtxt(name.c_str(), static_cast<int>(name.size()))), otb_int(289, width),
                      otb_address(285, kOtbCell, value)};
  qor_otb_call(t, kOtbColumn, 5, vc);
  OtbArgument cc[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt("Count", -1)),
                      lmfotb::handle(296, otbmsg(0, 358)), otb_address(285, kOtbCell, &count)};
  qor_otb_call(t, kOtbColumn, 4, cc);
  void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.ResponseProfiles");
  for (int i = 0; i < k; ++i) {
    level = i + 1;
    // The whole 16-byte field is copied, trailing blanks included, so nothing of the previous
    // row's value remains.
    std::memcpy(value, var.levels + 16 * proc->levelOrder[i], 16);
    // levelCounts is already in model order, so it takes i directly and not levelOrder[i].
    count = proc->levelCounts[i];
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
  OtbArgument n[] = {otb_int(371, 1), otb_char(273, 'l'),
                     otb_address(577, kOtbHandle, otbmsgs(kTmfSet, 336, static_cast<int>(name.size()), name.c_str()))};
  qor_otb_call(proc->otbManager, kOtbNote, 3, n);
  xpmlog(kTmfSet, 337, static_cast<int>(name.size()), name.c_str());
}

// The gradient is a single row with one column for each parameter, each bound directly to its
// element of proc->gradient, so one emit_row() writes it all. Both displays need the parameter
// name texts to be set up already.
void last_iteration(TmfProc* proc) {
  const std::vector<int> order = tmf::parameter_order(proc);
  const int width = std::max(proc->parmNameWidth, 1);
  {
    void* t = lmfotb::create_table(proc->otbManager, "LastGrad", otbmsg(0, 329));
    for (int pos : order) {
      OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, proc->parmNameTexts[pos]),
                         lmfotb::handle(339, otbtxt("Col", 3)), lmfotb::handle(296, proc->parmNameTexts[pos]),
                         otb_int(272, std::max(width, 12)), otb_int(270, 99),
                         otb_address(285, kOtbCell, &proc->gradient[pos])};
      qor_otb_call(t, kOtbColumn, 7, c);
    }
    // Names of up to 12 characters fit the minimum column width and are set to the right; longer
    // ones widen the column and are set to the left.
    OtbArgument hj[] = {lmfotb::handle(311, otbtxt("Hjust", -1)), otb_char(287, width < 13 ? 'r' : 'l')};
    qor_otb_call(t, kOtbTemplateVars, 2, hj);
    void* open = lmfotb::open_table(proc->otbManager, t, "stat.timefit.LastGrad");
    lmfotb::emit_row(t);
    lmfotb::close_table(proc->otbManager, t, open);
  }
  // The packed triangle that goodfit() multiplies in place under heterogeneity, so the values
  // shown depend on whether that has already run.
  const double* H = proc->hessian;
  tmf::parameter_matrix(proc, "LastHess", otbmsg(0, 331), "stat.timefit.LastHess",
                        [&](int i, int j) { return H[pk(i, j)]; }, otbmsg(kTmfSet, 331));
}

}  // namespace

namespace tmf {

// Display order of the parameters: position 0, then those after the model columns and the
// ancThreshCount positions, then the ones between. With p = 3, ancThreshCount = 1 and parmCount =
// 6, extra0 is 4 and the order is 0, 4, 5, 1, 2, 3.
std::vector<int> parameter_order(const TmfProc* proc) {
  const int pc = proc->parmCount;
  const int p = proc->groupModel->n_columns;
  const int extra0 = p + proc->ancThreshCount;
  std::vector<int> order;
  auto take = [&](int pos) {
    // Drops positions that parmMap marks as negative and those without a name text. The range test
    // must come first, as it guards both array reads.
    if (pos < pc && proc->parmMap[pos] >= 0 && proc->parmNameTexts[pos] != nullptr) order.push_back(pos);
  };
  if (p > 0) take(0);
  for (int pos = extra0; pos < pc; ++pos) take(pos);
  for (int pos = 1; pos < extra0; ++pos) take(pos);
  return order;
}

}  // namespace tmf

// The order of the calls is the order of the displays. The fit must be complete, because the model
// and its results are only read here.
void tmfrhan(TmfProc* proc) {
  model_info(proc);
  if (proc->groupModel->n_class > 0) class_levels(proc);
  // The parameter table is wanted only along with output that refers to parameters: the
  // correlation or covariance matrix, or the iteration displays.
  if (proc->corrB || proc->covB || proc->itPrint) parm_info(proc);
  // response_profile() indexes levelOrder without a test of its own, so the null check belongs
  // here.
  if (proc->responseForm == kFormClass && proc->levelOrder != nullptr) response_profile(proc);
  if (proc->itPrint && proc->estimates != nullptr) last_iteration(proc);
}
