// The OUTEST= data set of TIMEFIT and DOSRES: per BY group one PARMS
// observation with the estimates and, with COVOUT, one COV observation per
// parameter with its row of the covariance. The variables are defined once
// from the run's model, whose parameters cover every BY group; a group's
// parameters are matched to them by name (which carries the level), so a
// level a group lacks stays missing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/dsappend.h"
#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/stmtrec.h"
#include "frame/xinit.h"
#include "timefit/tmfint.h"
#include "timefit/tmfstmt.h"

namespace {

// Defines the variables of an estimates data set once per run, then appends rows to it for each BY
// group. setest binds the variables to fixed buffers in proc and its TmfOutest; tmfrest only
// refills those buffers and appends, so setest must have run first and the buffers must stay where
// they are. Both index the shared values array alike: slot 0 for the response variable, slots 1 to
// P for the run's parameters, then the remaining parameters. Group parameters reach their slots
// through a map that tmfrest rebuilds on each call.
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }


// The cast to unsigned char is needed because toupper is undefined for negative char values, which
// bytes above 127 can be.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pads with blanks and writes no terminator; longer text is cut at width. In an 8-byte field COV
// becomes COV and five blanks, so nothing of a longer previous value remains.
void fill(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

namespace tmf {

void add_observation(void* ds, void* wl) { qor_ds_append(ds, wl); }

// The variables' names and labels live as long as the run (task pool).
const char* keep(const std::string& s) {
  // The extra byte holds the terminator: tmfrest compares these copies with strcmp, while callers
  // may pass a temporary string that is gone after the call.
  auto* p = static_cast<char*>(vmalcp_handler(v_global_gcb_anchor->task_handler, s.size() + 1, 0x1006));
  if (p == nullptr) xexit(kExitMemory, 0);
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Adds one variable and ties it to buffer. Appending passes no values, so whatever buffer holds at
// that moment goes into the row; it must therefore outlive the output.
void define_variable(void* wl, const std::string& name, int type, int length, const std::string& label,
                     void* buffer) {
  HostVarDescriptor d{};
  xvnamei(&d);
  d.name = keep(name);
  d.name_length = static_cast<int16_t>(name.size());
  d.type = static_cast<uint8_t>(type);
  d.length = length;
  d.label = keep(label);
  // Only the length is capped, at 40; the kept copy of the label stays whole.
  d.label_length = static_cast<int16_t>(std::min<size_t>(label.size(), 40));
  const int rc = xvputd(wl, &d, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

}  // namespace tmf

// Sets up the output in a fixed order: storage and kept names, the output record, the data set's
// label and type, the variables, the BY variables, and xvpute to finish the definition. Without
// OUTEST= it returns before proc->outest is set, and tmfrest writes nothing when that is null.
void setest(TmfProc* proc) {
  if (proc->outestSet == nullptr) return;
  TmfOutest* o = static_cast<TmfOutest*>(vmalcp_handler(v_global_gcb_anchor->task_handler, sizeof(TmfOutest), 0x1006));
  if (o == nullptr) xexit(kExitMemory, 0);
  *o = TmfOutest{};
  proc->outest = o;
  const LevModel* lev = proc->levModel;
  const int P = lev->n_columns;
  const bool classResponse = proc->responseForm == kFormClass;
  const int k = classResponse ? proc->responseLevels : 0;
  // Response levels beyond the second add one parameter each: k = 4 gives 2. The test matters
  // because k is 0 for other response forms, where k - 2 would take two off parmCount.
  const int extra = k >= 3 ? k - 2 : 0;
  const bool timefit = proc->procKind == kTmfTimefit;
  o->hasScale = timefit && proc->ancillaryCount >= 1;
  o->hasShape = timefit && proc->ancillaryCount >= 2 && !proc->noShape1;
  o->parmCount = P + proc->thresholdCount + (o->hasScale ? 1 : 0) + (o->hasShape ? 1 : 0) + extra;
  // One element more than parmCount, for the response in slot 0. With P = 3, no thresholds and k =
  // 4, parmCount is 5: the columns use slots 1 to 3 and the extra parameters slots 4 and 5.
  o->values = static_cast<double*>(
      vmalcp_handler(v_global_gcb_anchor->task_handler, sizeof(double) * (static_cast<size_t>(o->parmCount) + 1), 0x1006));
  if (o->values == nullptr) xexit(kExitMemory, 0);
  auto names = [&]() {
    auto** v = static_cast<const char**>(
        vmalcp_handler(v_global_gcb_anchor->task_handler, sizeof(char*) * (static_cast<size_t>(P) + 1), 0x1006));
    if (v == nullptr) xexit(kExitMemory, 0);
    return v;
  };
  o->names = names();
  o->labels = names();
  o->varNames = names();
  for (int j = 0; j < P; ++j) {
    // A column without a name gets one from its position: Intercept for j = 0, Prm3 for j = 2.
    o->names[j] = tmf::keep(lev->parm_names != nullptr && lev->parm_names[j] != nullptr
                           ? std::string(lev->parm_names[j])
                           : (j == 0 ? std::string("Intercept") : "Prm" + std::to_string(j + 1)));
    o->labels[j] = tmf::keep(lev->parm_labels != nullptr && lev->parm_labels[j] != nullptr ? lev->parm_labels[j] : "");
  }

  void* ds = proc->outestSet;
  const ParsedStatement* st = proc->procStatement;
  const int nBy = stmtslot::count(st, tmfstmt::kProcBy);
  if (xvputi(ds, o->parmCount + nBy + 10, 0x20, &o->write) < 0 || o->write == nullptr) xexit(kExitSetup, 0);
  DataSetCountedText label{};
  const std::string dsLabel = tmf::text_of(proc->procKind == kTmfDosres ? 100 : 101);
  label.length = static_cast<int16_t>(std::min<size_t>(dsLabel.size(), sizeof label.text));
  std::memset(label.text, ' ', sizeof label.text);
  std::memcpy(label.text, dsLabel.data(), static_cast<size_t>(label.length));
  xoinfo(ds, kDsItemSetLabel, &label);
  xoinfo(ds, kDsItemSetType, const_cast<char*>("EST     "));
  // Every value goes under a name of its own. The BY variables, which come
  // last, keep theirs; a parameter or statistic whose name is taken (a
  // covariate named Intercept or _SCALE_, names cut alike under
  // VALIDVARNAME=V6) gets the next free one with a number, and a note.
  std::vector<std::string> byNames;
  // The BY names are collected now because the variables themselves are added last, so a clash
  // with them cannot be found in the output record yet.
  const int16_t* byVars = stmtslot::list<int16_t>(st, tmfstmt::kProcBy);
  for (int i = 0; i < nBy; ++i) {
    void* p = nullptr;
    xvname(proc->dataSet, byVars[i], &p);
    if (const auto* d = static_cast<const HostVarDescriptor*>(p); d != nullptr)
      byNames.push_back(upper(std::string(d->name, static_cast<size_t>(d->name_length))));
  }
  int32_t longest = 32;
  xoinfo(ds, kDsItemNameLength, &longest);
  auto own_name = [&](const std::string& wanted) {
    auto made_from = [&](const std::string& base) {
      std::string made(base);
      // The name is changed in place, so eight spare bytes leave room for it to grow; the returned
      // length then cuts the string back, with a negative one giving an empty name.
      made.resize(made.size() + 8, ' ');
      const int len = xvnamuq(o->write, made.data(), static_cast<int>(made.size()));
      made.resize(static_cast<size_t>(std::max(len, 0)));
      return made;
    };
    auto by_name = [&](const std::string& n) {
      return std::find(byNames.begin(), byNames.end(), upper(n)) != byNames.end();
    };
    std::string made = made_from(wanted);
    for (int k = 2; by_name(made) && k < 100000; ++k) {
      const std::string digits = std::to_string(k);
      // The base is shortened so that the number fits within the longest name. With a limit of 8,
      // TREATMENT becomes TREATME2, and at k = 10 TREATM10. Each try starts from the wanted name,
      // so digits do not pile up.
      const size_t room = static_cast<size_t>(std::max<int32_t>(longest - static_cast<int32_t>(digits.size()), 1));
      made = made_from(wanted.substr(0, std::min(wanted.size(), room)) + digits);
    }
    // A change of case alone is not worth a note.
    if (upper(made) != upper(wanted))
      xpmlog(kTmfSet, 915, static_cast<int>(wanted.size()), wanted.c_str(), static_cast<int>(made.size()), made.c_str());
    return made;
  };
  // Each name is defined as soon as it is made, so that the search for the next one sees it as
  // taken.
  auto define_own = [&](const std::string& wanted, int type, int length, const std::string& text, void* buffer) {
    const std::string made = own_name(wanted);
    tmf::define_variable(o->write, made, type, length, text, buffer);
    return made;
  };
  define_own("_MODEL_", 2, 32, tmf::text_of(89), proc->modelLabel);
  define_own("_NAME_", 2, 32, tmf::text_of(90), o->name);
  define_own("_TYPE_", 2, 8, tmf::text_of(91), o->type);
  define_own("_DIST_", 2, 12, tmf::text_of(92), proc->distLabel);
  define_own("_STATUS_", 2, 12, tmf::text_of(98), proc->statusText);
  define_own("_LNLIKE_", 1, 8, tmf::text_of(93), &proc->logLikelihood);
  const HostVarDescriptor* r = proc->responseDesc;
  // The response's own variable holds -1 in the PARMS row and the parameter's estimate in a COV
  // row.
  define_own(std::string(r->name, static_cast<size_t>(r->name_length)), 1, 8,
             std::string(r->label != nullptr ? r->label : "", static_cast<size_t>(r->label_length)), &o->values[0]);
  auto level_text = [&](int j) {
    // The levels of the parameter's CLASS variables, as ParmInfo shows them.
    std::string text;
    for (int e = 0; e < lev->n_effects; ++e) {
      const LevEffect& eff = lev->effects[e];
      if (j < eff.first_column || j >= eff.first_column + eff.n_columns || eff.combos == nullptr) continue;
      for (int v = 0; v < eff.n_class; ++v) {
        const LevVar& var = lev->class_vars[eff.class_vars[v]];
        // Level texts are 16 bytes each, blank padded, and combos holds n_class level numbers per
        // column. For column 5 of an effect starting at 4 with two CLASS variables, entries 2 and
        // 3 are read; levels A and High give the label "A High".
        std::string l(var.levels + 16 * eff.combos[(j - eff.first_column) * eff.n_class + v], 16);
        while (!l.empty() && l.back() == ' ') l.pop_back();
        text += (text.empty() ? "" : " ") + l;
      }
    }
    return text.empty() ? std::string(o->names[j]) : text;
  };
  auto parameter_variable = [&](int j) {
    // The name actually given is kept as well, since it can differ from the model's name and COV
    // rows must refer to the variable as stored.
    o->varNames[j] = tmf::keep(define_own(o->names[j], 1, 8, level_text(j), &o->values[j + 1]));
  };
  if (P > 0) parameter_variable(0);
  // The extra response parameters follow the first column and precede the others; tmfrest writes
  // its COV rows in the same order.
  for (int i = 2; i <= k - 1; ++i)
    define_own(tmf::text_of(501, i), 1, 8, tmf::text_of(502, i), &o->values[P + proc->thresholdCount + i - 1]);
  for (int j = 1; j < P; ++j) parameter_variable(j);
  if (o->hasScale) define_own("_SCALE_", 1, 8, tmf::text_of(96), &o->values[P + 1]);
  if (o->hasShape) define_own("_SHAPE1_", 1, 8, tmf::text_of(97), &o->values[P + 2]);
  // Slot P + 1 is shared with _SCALE_ without conflict, as hasScale requires TIMEFIT and this
  // variable requires DOSRES.
  if (proc->procKind == kTmfDosres && proc->estimateC) define_own("_C_", 1, 8, tmf::text_of(95), &o->values[P + 1]);
  if (nBy > 0) {
    const int rc = xvputcv(o->write, proc->dataSet, byVars, nBy, 0);
    if (rc < 0) qor_service_failed(rc);
  }
  const int rc = xvpute(o->write);
  if (rc < 0) qor_service_failed(rc);
}

// Maps the group's parameter positions to output slots, then writes the PARMS row and, for a
// fitted model with COVOUT, the COV rows. The hessian array is read as the covariance, so it must
// hold that by now.
void tmfrest(TmfProc* proc) {
  TmfOutest* o = proc->outest;
  if (o == nullptr || o->write == nullptr) return;
  const LevModel* group = proc->groupModel;
  const int p = group->n_columns;
  const int P = proc->levModel->n_columns;
  const int thr = proc->thresholdCount;
  const bool classResponse = proc->responseForm == kFormClass;
  const int k = classResponse ? proc->responseLevels : 0;
  const double* b = proc->estimates;
  const double* V = proc->hessian;
  const double miss = proc->missingValue;

  // The OUTEST= slot of each of the group's parameter positions (-1 none).
  const int pc = proc->parmCount;
  std::vector<int> slot(static_cast<size_t>(pc), -1);
  std::vector<std::string> rowName(static_cast<size_t>(pc));
  std::vector<char> taken(static_cast<size_t>(P), 0);
  // If the run has Intercept, A, B and C and the group lacks B, its three positions map to slots
  // 1, 2 and 4; slot 3 is never filled and stays missing.
  for (int i = 0; i < p; ++i) {
    const char* name = group->parm_names != nullptr ? group->parm_names[i] : nullptr;
    const char* label = group->parm_labels != nullptr ? group->parm_labels[i] : nullptr;
    // Names cut short may fall together: the label tells them apart. Two
    // parameters of one name and label (a covariate named Intercept) take
    // the model's parameters of that name in their order.
    for (int j = 0; j < P && name != nullptr; ++j)
      if (!taken[static_cast<size_t>(j)] && std::strcmp(o->names[j], name) == 0 &&
          (label == nullptr || proc->levModel->parm_labels == nullptr || std::strcmp(o->labels[j], label) == 0)) {
        taken[static_cast<size_t>(j)] = 1;
        slot[static_cast<size_t>(i)] = j + 1;
        rowName[static_cast<size_t>(i)] = o->varNames[j];
        break;
      }
  }
  if (classResponse) {
    if (proc->estimateC && p < pc) slot[static_cast<size_t>(p)] = P + 1, rowName[static_cast<size_t>(p)] = "_C_";
    for (int i = 0; i < k - 2; ++i) {
      // Positions count from the group's p columns, slots from the run's P, plus one for the
      // response. With p = 3, P = 4 and thr = 1, position 4 goes to slot 6.
      slot[static_cast<size_t>(p + thr + i)] = P + thr + i + 1;
      rowName[static_cast<size_t>(p + thr + i)] = tmf::text_of(501, i + 2);
    }
  } else if (p < pc) {
    // When neither applies, position p keeps -1: its value is left out of every row and it gets no
    // COV row.
    if (proc->estimateC || o->hasScale) {
      slot[static_cast<size_t>(p)] = P + 1;
      rowName[static_cast<size_t>(p)] = proc->estimateC ? "_C_" : "Scale";
    }
    if (o->hasShape && p + 1 < pc) slot[static_cast<size_t>(p + 1)] = P + 2, rowName[static_cast<size_t>(p + 1)] = "Shape1";
  }
  // The row's values under the mapping.
  auto emit = [&](const char* type, const std::string& name, double response, const double* row, int r) {
    // The buffer is shared by all rows and groups, so it is cleared first; otherwise a level this
    // group lacks would show an earlier group's value.
    std::fill(o->values, o->values + o->parmCount + 1, miss);
    fill(o->type, sizeof o->type, type);
    fill(o->name, sizeof o->name, name);
    o->values[0] = response;
    // A negative r takes the values from row, otherwise row r of the packed symmetric matrix is
    // read; pk(1, 3) and pk(3, 1) both give 7. With no row and a negative r all parameters stay
    // missing.
    for (int q = 0; q < pc && (row != nullptr || r >= 0); ++q)
      if (slot[static_cast<size_t>(q)] >= 0) o->values[slot[static_cast<size_t>(q)]] = r < 0 ? row[q] : V[pk(r, q)];
    tmf::add_observation(proc->outestSet, o->write);
  };
  // The BY variables' values come from the group's first observation.
  if (proc->byCount > 0) {
    // setest linked the BY variables to the input data set, so an observation of the group has to
    // be read before the first append.
    xbyrwnd(proc->dataSet, 'B');
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(proc->dataSet);
    rq.code = kDsNext;
    xybyget(&rq);
  }
  const HostVarDescriptor* r = proc->responseDesc;
  // A model that was not fitted has no estimates and no log likelihood: its
  // row carries the status and missing values.
  const double logLikelihood = proc->logLikelihood;
  // _LNLIKE_ is bound to this very field, so the missing value is put there for the append and the
  // real one restored afterwards.
  if (!proc->modelFitted) proc->logLikelihood = miss;
  emit("PARMS", std::string(r->name, static_cast<size_t>(r->name_length)), -1, proc->modelFitted ? b : nullptr, -1);
  proc->logLikelihood = logLikelihood;
  if (!proc->covOut || !proc->modelFitted) return;
  std::vector<int> order;
  if (p > 0) order.push_back(0);
  for (int i = 0; i < k - 2; ++i) order.push_back(p + thr + i);
  // Starts at 1 because position 0 was placed ahead of the extra response parameters.
  for (int q = 1; q < p + proc->ancThreshCount; ++q) order.push_back(q);
  for (int row : order)
    if (slot[static_cast<size_t>(row)] >= 0) emit("COV", rowName[static_cast<size_t>(row)], b[row], nullptr, row);
}
