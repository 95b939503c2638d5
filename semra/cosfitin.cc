// The input summaries of a BY group, after its moment step: the title of
// the analysis, the counts of the model, the simple statistics of the
// variables (with skewness and kurtosis under KURTOSIS), the multivariate
// kurtosis statistics with the observations that contribute most to
// Mardia's coefficient, and the analysed moment matrix.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "semra/cosbase.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// The requests of cospcor; the first failing one is reported and ends the
// summaries.
struct Requests {
  SemraRun& run;
  int failed = 0;
  // Once a request has failed, the later ones return false without being sent, so a caller may
  // issue a series of them and test failed once at the end. Return codes above zero count as
  // success.
  bool call(void* object, int method, int count, OtbArgument* args) {
    if (failed != 0) return false;
    const int r = wobmth(object, nullptr, method, count, args);
    if (r < 0) {
      failed = r;
      xprrlog(0, r);
      return false;
    }
    return true;
  }
  // The address of the new object comes back in mk[2], which goes in as null, so it is read from
  // there after the call. The result is nullptr when this or an earlier request failed.
  void* create(const char* kind, const char* name, int label, const char* templ) {
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, kind, static_cast<int>(std::strlen(kind))),
                        otb_address(144, kOtbObject, nullptr), otb_int(148, -1),
                        otb_address(339, kOtbHandle, otbtxt(templ, -1)), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                        otb_address(296, kOtbHandle, otbmsg(kSet, label))};
    return call(run.otb_manager, kOtbCreate, 7, mk) ? mk[2].value.address : nullptr;
  }
  // The indent argument (376) must stay last in the array: it is left out simply by passing a
  // count of 4 instead of 5.
  void entry(void* factoid, int label, double value, int width, int decimals, bool indent = false) {
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, label)), otb_double(287, value),
                       otb_int(272, width), otb_int(270, decimals), otb_int(376, 2)};
    call(factoid, kOtbAddFactoid, indent ? 5 : 4, e);
  }
  // With printing off the note is dropped, which does not count as a failure.
  void note(void* text) {
    if (!run.print_on) return;
    OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_int(280, 1), otb_int(371, 1), otb_char(273, 'l')};
    call(run.otb_manager, kOtbNote, 4, a);
  }
  void end_factoid(void* factoid) {
    if (call(factoid, kOtbEndRows, 0, nullptr)) release_object(factoid);
  }
};

}  // namespace

void cospcor(SemraRun& run, int n_partial) {
  Requests rq{run};
  // 1. The title of the analysis by the method requested.
  int title = 285 + run.method;
  // A covariance analysis by WLS or LSWLS has a title of its own when no INWGT= is given, in place
  // of the one at 285 + method.
  if (run.cov && !run.inwgt_given && run.method == kMethodWls) title = 296;
  if (run.cov && !run.inwgt_given && run.method == kMethodLswls) title = 297;
  {
    const std::string text = msg_text(title);
    OtbArgument t[] = {otb_int(440, 2), otb_int(148, -1), otb_address(577, kOtbHandle, otbmsgs(kSet, 77, text.c_str()))};
    if (!rq.call(run.otb_manager, kOtbTitle, 3, t)) return;
  }
  const SemraModel& md = run.model;
  if (run.simple) {
    // 2. The counts of the model.
    if (!rq.call(run.otb_manager, kOtbSection, 0, nullptr)) return;
    void* info = rq.create("factoid", "RovIzeInfo", 731, "Zoru.Semra.RovIzeInfo");
    if (info == nullptr) return;
    // vardef is compared as eight blank-padded bytes, so DF must carry its six trailing blanks.
    const bool df = std::memcmp(run.vardef, "DF      ", 8) == 0;
    // Under DF the argument n_partial is added to the count: nobs_used 97 with n_partial 3 shows
    // 100 here, while row 306 below shows the plain 97.
    rq.entry(info, 300, run.nobs_used + (df ? n_partial : 0), 8, 0);
    rq.entry(info, 301, run.n, 8, 0);
    if (run.n_partial > 0) rq.entry(info, 302, run.n_partial, 8, 0);
    rq.entry(info, 303, static_cast<double>(run.n_moments), 8, 0);
    rq.entry(info, 304, md.n_term, 8, 0, true);
    rq.entry(info, 305, md.n_mat, 8, 0, true);
    if (run.n_partial > 0) rq.entry(info, 306, run.nobs_used, 8, 0, true);
    rq.entry(info, 307, run.n_parms, 8, 0, true);
    rq.end_factoid(info);
    if (rq.failed != 0) return;

    // 3. The simple statistics of the variables read.
    const int rows = (run.augment ? 1 : 0) + run.n_all;
    const int width = std::max(run.max_name_len, 2);
    const bool labels = !run.var_labels.empty() && run.max_label_len > 0;
    // The columns are given the addresses of these buffers and of the four doubles, and kOtbRow is
    // sent without arguments. So the buffers must not be resized while the table is open, and must
    // hold the values of a row before its kOtbRow. The label buffer has at least one byte even
    // without labels.
    std::vector<char> name(static_cast<size_t>(width)), label(static_cast<size_t>(std::max(run.max_label_len, 1)));
    double mean = 0, sd = 0, skew = 0, kurt = 0;
    OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                        otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("SimpleStatistics", -1)),
                        otb_address(296, kOtbHandle, otbmsg(kSet, 721))};
    if (!rq.call(run.otb_manager, kOtbCreate, 6, mk)) return;
    void* t = mk[2].value.address;
    OtbArgument v[] = {otb_address(311, kOtbHandle, otbtxt("title", -1)),
                       otb_address(287, kOtbHandle, otbmsg(kSet, run.noint == 0 ? 311 : 309))};
    rq.call(t, kOtbTemplateVars, 2, v);
    auto column = [&](const char* col, int type, void* cell, int w) {
      OtbArgument c[] = {otb_int(103, type), otb_address(138, kOtbHandle, otbtxt(col, -1)),
                         otb_address(285, kOtbCell, cell), otb_int(289, w)};
      rq.call(t, kOtbColumn, w > 0 ? 4 : 3, c);
    };
    column("Variable", kOtbString, name.data(), width);
    if (labels) column("Label", kOtbString, label.data(), run.max_label_len);
    column("Mean", kOtbDouble, &mean, 0);
    column("StD", kOtbDouble, &sd, 0);
    if (run.kurtosis) {
      column("Skewness", kOtbDouble, &skew, 0);
      column("Kurtosis", kOtbDouble, &kurt, 0);
    }
    rq.call(t, kOtbEndColumns, 0, nullptr);
    // Opening returns an address in o[0], which the kOtbClose request below hands back.
    OtbArgument o[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, t),
                       otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.SimpleStatistics", -1))};
    if (!rq.call(run.otb_manager, kOtbOpen, 3, o)) return;
    for (int i = 0; i < rows && rq.failed == 0; ++i) {
      const auto u = static_cast<size_t>(i);
      set_field(name.data(), width, run.var_name(i));
      // Labels lie back to back in fields of max_label_len bytes: with a length of 40, row 2
      // starts at byte 80. var_labels must therefore cover all the rows, including the additional
      // one under augment.
      if (labels)
        std::memcpy(label.data(), run.var_labels.data() + u * static_cast<size_t>(run.max_label_len),
                    static_cast<size_t>(run.max_label_len));
      // Moments read without means show no means (the analysis takes them as 0).
      mean = u < run.means.size() && !(run.means_unknown && i < run.n_var) ? run.means[u] : missing();
      // A row past the end of a statistics vector prints as missing, so an empty vector gives a
      // column of missing values instead of a read out of range.
      sd = u < run.stds.size() ? run.stds[u] : missing();
      skew = u < run.skew.size() ? run.skew[u] : missing();
      kurt = u < run.kurt.size() ? run.kurt[u] : missing();
      rq.call(t, kOtbRow, 0, nullptr);
    }
    rq.call(t, kOtbEndRows, 0, nullptr);
    OtbArgument cl[] = {otb_address(0, kOtbObject, o[0].value.address)};
    if (!rq.call(run.otb_manager, kOtbClose, 1, cl)) return;

    // 4. Kurtosis.
    if (run.kurtosis) {
      // A negative noint gives the constant variable counted from 1: -3 means index 2. Zero or a
      // positive value gives -1, no constant variable.
      const int constant = run.noint < 0 ? -run.noint - 1 : -1;
      if (constant >= 0) {
        const std::string cname = run.var_name(constant);
        rq.note(otbmsgs(kSet, 312, static_cast<int>(cname.size()), cname.data()));
      }
      void* k = rq.create("factoid", "Kurtosis", 722, "Zoru.Semra.Kurtosis");
      if (k == nullptr) return;
      // The rows follow the print order and not the slots: slot 3 comes before slot 2.
      const double* mv = run.mv_kurtosis;
      rq.entry(k, 313, mv[0], 10, 4);
      rq.entry(k, 510, mv[1], 10, 4);
      rq.entry(k, 511, mv[3], 10, 4);
      rq.entry(k, 512, mv[2], 10, 4);
      rq.entry(k, 314, mv[4], 10, 4);
      rq.entry(k, 513, mv[5], 10, 4);
      // Both rows appear as soon as one of the values is known, so the other may print as missing.
      if (!is_missing(mv[6]) || !is_missing(mv[7])) {
        rq.entry(k, 315, mv[6], 10, 4);
        rq.entry(k, 514, mv[7], 10, 4);
      }
      rq.end_factoid(k);
      if (rq.failed != 0) return;
      // p is a double because an integer division in the bound would cut it to 0. A constant among
      // the first n_var variables is not counted: 4 variables give -2/6 = -0.3333, and with one of
      // them constant -2/5 = -0.4.
      const double p = run.n_var - (constant >= 0 && constant < run.n_var ? 1 : 0);
      const double bound = -2 / (p + 2);
      if (!is_missing(mv[2]) && mv[2] < bound) rq.note(otbmsgs(kSet, 316, bound));
      if (!is_missing(mv[4]) && mv[4] < bound) rq.note(otbmsgs(kSet, 317, bound));
      if (run.n_top > 0) {
        // Column names: the observation numbers right-aligned in 7 of 8 bytes.
        std::vector<char> names(static_cast<size_t>(8 * run.n_top), ' ');
        // Observation 1234 fills bytes 3 to 6, bytes 0 to 2 stay blank and byte 7 ends the string.
        // Zero leaves the field blank, and a number above 9999999 keeps its last seven digits.
        for (int c = 0; c < run.n_top; ++c) {
          char* field = names.data() + 8 * c;
          field[7] = '\0';
          int obs = run.top_obs[c];
          for (int at = 6; obs > 0 && at >= 0; --at, obs /= 10) field[at] = static_cast<char>('0' + obs % 10);
        }
        // Argument 391 repeats the number of name fields and 400 their size of 8 bytes, so both
        // must change together with the buffer above.
        OtbArgument a[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.Semra.ContKurtosis", -1)),
                           otb_address(138, kOtbHandle, otbtxt("ContKurtosis", -1)),
                           otb_address(296, kOtbHandle, otbmsg(kSet, 723)),
                           otb_address(389, kOtbDoubles, run.top_contrib),
                           otb_int(390, 1),
                           otb_int(391, run.n_top),
                           otb_address(399, kOtbCharRef, names.data()),
                           otb_int(400, 8),
                           otb_string(105, "rf", 2),
                           otb_int(278, 9),
                           otb_int(393, 98),
                           otb_int(280, 1),
                           otb_int(371, 1)};
        if (!rq.call(run.otb_manager, kOtbMatrix, static_cast<int>(std::size(a)), a)) return;
      }
    }
  }
  // 5. The analysed moment matrix.
  if (run.pcorr) {
    // symatrix_input outranks cov in the choice of name and label. The width of 7 is for the
    // correlation case alone.
    const char* name = run.symatrix_input ? "InSymmetric" : run.cov ? "InCov" : "InCorr";
    const int label = run.symatrix_input ? 724 : run.cov ? 725 : 726;
    const int width = run.cov || run.symatrix_input ? 0 : 7;
    const int r = matrix_table(run, (std::string("Zoru.Semra.") + name).c_str(), name, otbmsg(kSet, label),
                               run.raw_moments.data(), run.n, "sc", false, width);
    if (r < 0) xprrlog(0, r);
  }
}

}  // namespace qor::semra
