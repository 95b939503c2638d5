// The covariance (COVB) and correlation (CORRB) matrices of the estimates
// and the OUTEST= data set: a row of estimates and one covariance row per
// parameter. Intercept positions that a model without intercept never
// estimates are left out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"

namespace {

// A matrix table of the shown parameters: rows labelled by the parameter
// names when they exist, else by number.
void matrix_table(TbfProc* t, const std::vector<double>& full, int p, int k0, const char* name, int label,
                  int heading, const char* path, void* footnote) {
  const TbfModel& m = t->m;
  // The arguments are gathered in a vector because the label arguments depend on which names
  // exist; its size is passed as the argument count.
  std::vector<OtbArgument> a = {otb_address(144, kOtbObject, nullptr),
                                otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                otb_address(296, kOtbHandle, otbmsg(0, label)),
                                otb_address(267, kOtbHandle, otbmsg(0, heading)),
                                otb_address(339, kOtbHandle, otbtxt(path, -1)),
                                otb_int(366, 1), otb_int(280, 1), otb_int(278, 10),
                                otb_address(389, kOtbDoubles, full.data()), otb_int(390, p), otb_int(391, p),
                                otb_string(105, "ru", 2)};
  if (m.parmNames != nullptr) {
    // The left-out intercept positions lead the parameters, so the names start k0 entries in.
    a.push_back(otb_address(409, kOtbCharRef, m.parmNames + static_cast<size_t>(k0) * m.parmNameWidth));
    a.push_back(otb_int(410, m.parmNameWidth));
    a.push_back(otb_int(411, m.parmNameWidth));
  } else if (m.labels != nullptr && m.labelCount >= p) {
    // Labels are taken from their first entry and used just when there are at least p of them, so
    // the table never reads past their end.
    a.push_back(otb_address(409, kOtbCharRef, m.labels));
    a.push_back(otb_int(410, m.labelWidth));
    a.push_back(otb_int(411, 5));
  }
  if (m.labels != nullptr && m.labelCount >= p) {
    a.push_back(otb_address(399, kOtbCharRef, m.labels));
    a.push_back(otb_int(400, m.labelWidth));
    a.push_back(otb_int(401, 5));
  }
  tbf_call(t->manager, kOtbMatrix, static_cast<int>(a.size()), a.data());
  if (footnote != nullptr) {
    OtbArgument note[] = {otb_int(371, 1), otb_address(577, kOtbHandle, footnote), otb_char(273, 'c')};
    tbf_call(t->manager, kOtbNote, 3, note);
  }
}

}  // namespace

// Writes the OUTEST= rows first, whether or not anything is printed, and then the requested
// matrices. It reads m.A as the fit left it and does not change it.
void tbfbeta(TbfProc* t) {
  TbfModel& m = t->m;
  const int P = m.P;
  // Number of leading intercept positions to skip: max(gInt, 1) with shared columns, else q. With
  // P = 8, q = 2 and separate columns, a model without intercept skips 2 and shows the 6
  // parameters at positions 2 to 7.
  const int k0 = !t->intercept && !m.directDesign ? (m.sharedColumns ? std::max(m.gInt, 1) : m.q) : 0;
  const int p = P - k0;
  if (p <= 0) return;
  const double* A = m.A;
  const double* beta = A + static_cast<long>(P) * (P + 1) / 2;
  const bool ml = t->mlInUse;
  // OUTEST=.
  if (m.outestRequested && m.outest != nullptr && m.outest->writer != nullptr) {
    tbf_by_current(t);
    std::memcpy(m.outMethod, ml ? "ML  " : "WLS ", 4);
    std::memcpy(m.outType, "PARMS   ", 8);
    std::memset(m.outName, ' ', sizeof m.outName);
    // Estimates beyond bVars are left out of the row, here and in the covariance rows.
    for (int j = 0; j < p && j < m.bVars; ++j) m.outNumbers[j] = beta[k0 + j];
    tbf_write(m.outest->writer, m.outest->data);
    std::memcpy(m.outType, "COV     ", 8);
    // The PARMS row goes out with the status it was given; the covariance rows carry blanks.
    std::memset(m.outStatus, ' ', sizeof m.outStatus);
    for (int i = 0; i < p; ++i) {
      char name[16];
      // Names count from 1 after the skipped positions, so with k0 = 2 the parameter at position 2
      // is still B1.
      const int len = std::snprintf(name, sizeof name, "B%d", i + 1);
      std::memset(m.outName, ' ', sizeof m.outName);
      std::memcpy(m.outName, name, static_cast<size_t>(std::min<int>(len, sizeof m.outName)));
      // Column j may lie beyond row i: pk is used for both halves, so one stored triangle yields
      // the full row.
      for (int j = 0; j < p && j < m.bVars; ++j) m.outNumbers[j] = A[pk(k0 + i, k0 + j)];
      tbf_write(m.outest->writer, m.outest->data);
    }
  }
  if (!t->printing || t->manager == nullptr || !(t->covb || t->corrb)) return;
  void* footnote = m.responseFootnote ? tbf_response_footnote_text(t) : nullptr;
  // Both tables use this buffer, so the covariances must be handed over before the correlations
  // overwrite them.
  std::vector<double> full(static_cast<size_t>(p) * p);
  if (t->covb) {
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) full[static_cast<size_t>(i) * p + j] = A[pk(k0 + i, k0 + j)];
    matrix_table(t, full, p, k0, "CovB", 158, ml ? 153 : 154, "Zoru.Tabfit.CovB", footnote);
  }
  if (t->corrb) {
    // From a copy: the covariance matrix stays as the fit left it.
    for (int i = 0; i < p; ++i) {
      // A slightly negative variance counts as 0, which keeps the square root defined.
      const double di = std::sqrt(std::max(A[pk(k0 + i, k0 + i)], 0.0));
      for (int j = 0; j < p; ++j) {
        const double dj = std::sqrt(std::max(A[pk(k0 + j, k0 + j)], 0.0));
        // A covariance of 3 with variances 4 and 9 gives 3 / (2 * 3) = 0.5. A parameter with
        // variance 0 gets 0 throughout, its diagonal included.
        full[static_cast<size_t>(i) * p + j] = di * dj > 0 ? A[pk(k0 + i, k0 + j)] / (di * dj) : 0;
      }
    }
    matrix_table(t, full, p, k0, "CorrB", 196, ml ? 155 : 156, "Zoru.Tabfit.CorrB", footnote);
  }
}
