// The output data sets of KURV: OUTEST= (one row per grid point, DUD start
// point and iteration, the final estimates and the covariance rows) and the
// OUTPUT statements' copies of the input data with predicted values,
// residuals, standard errors, limits and leverages.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "classlib/zprbf.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/zprlzm.h"
#include "frame/dsappend.h"
#include "frame/dsserv.h"
#include "kurv/kurvint.h"

namespace qor::kurv {
namespace {

constexpr double kHuge = 1.3407807929942597e+152;

std::vector<int16_t> by_variables(const Kurv& k) {
  std::vector<int16_t> out;
  const OptionSlot& s = k.proc->slots[0];
  const auto* p = static_cast<const int16_t*>(s.list);
  for (int i = 0; p != nullptr && s.kind == kSlotVariables && i < slot_count(s); ++i) out.push_back(p[i]);
  return out;
}

// Defines one variable of a write list: type 1 numeric, 2 character; named
// is set for a statistic the OUTPUT statement names.
void putd(void* wl, const char* name, int namelen, int type, int length, const char* label, void* buffer,
          bool named = false) {
  HostVarDescriptor d{};
  xvnamei(&d);
  d.name = name;
  d.name_length = static_cast<int16_t>(namelen < 0 ? std::strlen(name) : static_cast<size_t>(namelen));
  d.type = static_cast<uint8_t>(type);
  d.length = length;
  d.label = label != nullptr ? label : "";
  d.label_length = static_cast<int16_t>(label != nullptr ? std::strlen(label) : 0);
  d.named_by_user = named ? 1 : 0;
  const int rc = xvputd(wl, &d, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

void set_label_type(void* ds, const char* label, const char* type) {
  DataSetCountedText l{};
  l.length = 40;
  std::memset(l.text, ' ', sizeof l.text);
  std::memcpy(l.text, label, std::strlen(label));
  xoinfo(ds, kDsItemSetLabel, &l);
  xoinfo(ds, kDsItemSetType, const_cast<char*>(type));
}

void fill(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The first name of an OUTPUT option's list, or empty.
std::string option_name(const ParsedStatement* s, int slot) {
  const OptionSlot& o = s->slots[slot];
  if (o.kind != kSlotTexts || slot_count(o) <= 0 || o.list == nullptr) return {};
  std::string n(static_cast<const char*>(o.list), static_cast<size_t>(o.width > 0 ? o.width : 32));
  while (!n.empty() && n.back() == ' ') n.pop_back();
  return n;
}

const char* label_or_null(const std::vector<std::string>& labels, size_t j) {
  return j < labels.size() && !labels[j].empty() ? labels[j].c_str() : nullptr;
}

}  // namespace

std::string program_label(Kurv& k, const CmpSymbol* s) {
  if (s == nullptr) return {};
  char text[256];
  const int n = cmplabl(s, text, sizeof text, k.model.program_cell());
  return std::string(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text))));
}

int krvesti(Kurv& k) {
  const OptionSlot& slot = k.proc->slots[10];
  if (slot_handle(slot) == 0 || slot.list == nullptr) return 0;
  k.outest = slot.list;
  const auto by = by_variables(k);
  const size_t n = k.parms.size();
  if (xvputi(k.outest, static_cast<int>(by.size() + n + 5), 0x20, &k.outest_write) < 0 ||
      k.outest_write == nullptr) {
    xpmlog(kSet, 8);
    return 1;
  }
  set_label_type(k.outest, "KURV PARAMETER ESTIMATES", "EST     ");
  if (!by.empty()) {
    const int rc = xvputcv(k.outest_write, k.data, by.data(), static_cast<int>(by.size()), 0);
    if (rc < 0) qor_service_failed(rc);
  }
  k.row_parms.assign(n, 0.0);
  putd(k.outest_write, "_TYPE_", -1, 2, 8, "Type of output", k.type_text);
  putd(k.outest_write, "_STATUS_", -1, 2, 12, "Convergence Status", k.status_text);
  putd(k.outest_write, "_NAME_", -1, 2, 32, "Parameter name", k.name_text);
  putd(k.outest_write, "_ITER_", -1, 1, 8, "Iteration number", &k.iter_var);
  putd(k.outest_write, "_SSE_", -1, 1, 8, "Error Sums of Squares", &k.sse);
  for (size_t j = 0; j < n; ++j)
    putd(k.outest_write, k.parms[j].c_str(), -1, 1, 8, label_or_null(k.parm_labels, j), &k.row_parms[j]);
  const int rc = xvpute(k.outest_write);
  if (rc < 0) qor_service_failed(rc);
  zmsgsav(kSet, 75, k.status_text, sizeof k.status_text);
  return 0;
}

void krvoest(Kurv& k, const char* type, int status, const std::string& name, double iter, double sse,
             const double* parms) {
  if (k.outest_write == nullptr) return;
  fill(k.type_text, sizeof k.type_text, type);
  zmsgsav(kSet, status, k.status_text, sizeof k.status_text);
  fill(k.name_text, sizeof k.name_text, name);
  k.iter_var = iter;
  k.sse = sse;
  std::copy(parms, parms + k.row_parms.size(), k.row_parms.begin());
  qor_ds_append(k.outest, k.outest_write);
}

bool krvfinal_row(const Kurv& k, const KrvFit& fit) {
  if (fit.converged) return true;
  if (!k.opt.save) return false;
  return k.method != 'D' || fit.stop == kStopMaxIter;
}

void krvoest_fit(Kurv& k, const KrvFit& fit, const KrvStats* stats) {
  if (k.outest_write == nullptr) return;
  for (const auto& h : fit.history) {
    if (h.parms.size() != k.row_parms.size()) continue;
    if (h.iter < 0) krvoest(k, "DUD", 76, "", h.iter, h.sse, h.parms.data());
    else krvoest(k, "ITER", 78, "", h.iter, h.sse, h.parms.data());
  }
  // The end of the fit: FINAL when it converged (or with SAVE), else the
  // last iteration's row again with the status of a failed fit. DUD's last
  // ITER row already holds the estimates of a fit that stopped (a failed
  // step goes back to them): it repeats none, and with SAVE only the
  // iteration limit ends in a FINAL row, still with the status of a fit
  // that did not converge.
  if (krvfinal_row(k, fit))
    krvoest(k, "FINAL", fit.converged ? 74 : 79, "", qor_missing_value(), fit.sse, fit.parms.data());
  else if (k.method != 'D')
    krvoest(k, "ITER", 79, "", fit.iterations, fit.sse, fit.parms.data());
  if (stats == nullptr) return;
  // Covariance rows: C sigma^2, missing for a dependent parameter.
  const size_t n = k.row_parms.size();
  const double s2 = qor_is_missing(k.sigsq) ? stats->mse : k.sigsq;
  std::vector<double> row(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const bool dep = stats->status.size() == n && (stats->status[i] == '0' || stats->status[j] == '0');
      row[j] = dep || qor_is_missing(s2) ? qor_missing_value() : fit.cov_factor[i * n + j] * s2;
    }
    if (!qor_is_missing(row[i]) && row[i] < 0) std::fill(row.begin(), row.end(), qor_missing_value());
    krvoest(k, "COVB", fit.converged ? 74 : 79, k.parms[i], qor_missing_value(), fit.sse, row.data());
  }
}

int krvouti(Kurv& k) {
  const size_t n = k.parms.size();
  k.out_parms.assign(n, qor_missing_value());
  int32_t nvars = 0;
  xoinfo(k.data, kDsItemNvars4, &nvars);
  for (auto* s = k.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "OUTPUT", 6) != 0) continue;
    Kurv::Output o{s, nullptr, nullptr};
    const OptionSlot& out = s->slots[15];
    if (slot_handle(out) == 0 || out.list == nullptr) continue;
    o.data = out.list;
    if (xvputi(o.data, nvars + static_cast<int>(k.ids.size() + 14 + n), 0, &o.write) < 0 || o.write == nullptr) {
      xpmlog(kSet, 16);
      return 1;
    }
    set_label_type(o.data, "KURV OUTPUT DATASET", "DATA    ");
    int rc = xvputcv(o.write, k.data, nullptr, nvars, 0);
    if (rc < 0) qor_service_failed(rc);
    // The ID variables the program computes: numbers, or texts of the
    // length the program gives them, with the program's labels.
    for (Kurv::IdVar& v : k.ids) {
      const bool text = v.sym->type == '$';
      if (text) v.text.assign(static_cast<size_t>(std::max(1, v.sym->length)), ' ');
      const std::string label = program_label(k, v.sym);
      putd(o.write, v.name.c_str(), static_cast<int>(v.name.size()), text ? 2 : 1,
           text ? static_cast<int>(v.text.size()) : 8, label.c_str(),
           text ? static_cast<void*>(v.text.data()) : static_cast<void*>(&v.number));
    }
    // The statistics P= to STUDENT= on buffer entries 0 to 8.
    static const int kFirst[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int e = 0; e < 9; ++e) {
      const std::string name = option_name(s, kFirst[e]);
      if (!name.empty()) putd(o.write, name.c_str(), static_cast<int>(name.size()), 1, 8, nullptr, &k.out_values[e], true);
    }
    // PARMS=: the parameter values, at most one name per parameter.
    {
      const OptionSlot& ps = s->slots[10];
      const int count = ps.kind == kSlotTexts ? std::min<int>(slot_count(ps), static_cast<int>(n)) : 0;
      const int w = ps.width > 0 ? ps.width : 32;
      for (int j = 0; j < count; ++j) {
        std::string name(static_cast<const char*>(ps.list) + static_cast<size_t>(j) * w, static_cast<size_t>(w));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        putd(o.write, name.c_str(), static_cast<int>(name.size()), 1, 8,
             label_or_null(k.parm_labels, static_cast<size_t>(j)), &k.out_parms[static_cast<size_t>(j)], true);
      }
    }
    const std::string h = option_name(s, 11), sse = option_name(s, 12), wt = option_name(s, 13),
                      stdi = option_name(s, 14);
    if (!h.empty()) putd(o.write, h.c_str(), static_cast<int>(h.size()), 1, 8, "h Variable", &k.out_values[9], true);
    if (!sse.empty()) putd(o.write, sse.c_str(), static_cast<int>(sse.size()), 1, 8, "Error Sums of Squares", &k.sse, true);
    if (!wt.empty()) putd(o.write, wt.c_str(), static_cast<int>(wt.size()), 1, 8, "Weight Variable", &k.weight, true);
    if (!stdi.empty()) putd(o.write, stdi.c_str(), static_cast<int>(stdi.size()), 1, 8, "STDI Variable", &k.out_values[10], true);
    rc = xvpute(o.write);
    if (rc < 0) qor_service_failed(rc);
    k.outputs.push_back(o);
  }
  return 0;
}

int krvout(Kurv& k, const KrvFit* fit, const KrvStats* stats) {
  if (k.outputs.empty()) return 0;
  const int n = k.model.nparm();
  const double miss = qor_missing_value();
  double t = miss;
  if (stats != nullptr && stats->df_error > 0 && zqt(0.975, stats->df_error, &t) != 0) t = miss;
  const double s2 = stats == nullptr ? miss : qor_is_missing(k.sigsq) ? stats->mse : k.sigsq;
  k.sse = fit != nullptr ? fit->sse : miss;
  k.weight = 1.0;
  if (fit != nullptr && !fit->parms.empty()) std::copy(fit->parms.begin(), fit->parms.end(), k.model.parms());
  std::vector<double> d(static_cast<size_t>(n));
  xbyrwnd(k.data, 'B');
  // The program's own variables are in their cells only when each
  // observation is run alone.
  if (!k.ids.empty()) k.model.set_blocks(false);
  k.model.start_pass();
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(k.data);
  rq.code = kDsNext;
  int i = 0;
  for (; xybyget(&rq) == 0 && rq.present; ++i) {
    std::fill(std::begin(k.out_values), std::end(k.out_values), miss);
    double p = miss, y = miss;
    const bool ran = fit != nullptr && i < k.model.nobs();
    const int rc = ran ? k.model.run(i, &p, &y, d.data()) : 4;
    k.weight = rc == 0 ? k.model.weight() : miss;
    // PARMS=: the parameters as the run left them; a group not fitted has
    // no estimates.
    for (size_t j = 0; j < k.out_parms.size(); ++j)
      k.out_parms[j] = fit != nullptr && j < static_cast<size_t>(n) ? k.model.parms()[j] : miss;
    // The ID variables as the run left them (also when it failed: what it
    // computed before); missing (blank) when the observation was not run.
    for (Kurv::IdVar& v : k.ids) {
      const bool got = ran && v.sym->value != nullptr;
      if (v.text.empty()) {
        v.number = got ? *v.sym->value : miss;
      } else {
        std::fill(v.text.begin(), v.text.end(), ' ');
        if (got)
          std::memcpy(v.text.data(), v.sym->value,
                      std::min(v.text.size(), static_cast<size_t>(std::max(0, v.sym->length))));
      }
    }
    if (rc == 0 && !qor_is_missing(p)) {
      double* v = k.out_values;
      v[0] = p;
      if (k.model.has_resid()) v[6] = k.model.resid();
      else if (!qor_is_missing(y)) v[6] = y - p;
      // Leverage from the inverse crossproducts; no standard errors with DUD.
      bool ok = true;
      for (double di : d) ok = ok && !qor_is_missing(di) && std::fabs(di) < kHuge;
      if (ok && k.method != 'D' && fit->cov_factor.size() == static_cast<size_t>(n) * n) {
        double h = 0;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) h += d[static_cast<size_t>(a)] * fit->cov_factor[static_cast<size_t>(a * n + b)] * d[static_cast<size_t>(b)];
        if (!qor_is_missing(s2)) {
          v[1] = s2 > 0 && h > 0 ? std::sqrt(h * s2) : 0;
          if (!qor_is_missing(t)) {
            v[2] = p - t * v[1];
            v[3] = p + t * v[1];
          }
          const double w = k.weight;
          if (!qor_is_missing(w) && w > 0) {
            v[10] = h < 0 ? 0 : std::sqrt((1 / w + h) * s2);
            if (!qor_is_missing(t)) {
              v[4] = p - t * v[10];
              v[5] = p + t * v[10];
            }
            // The residual's standard error and the studentized residual
            // only for an observation with a residual.
            const double r = 1 / w - h;
            const double stdr = r > 0 ? std::sqrt(r * s2) : 0;
            if (stdr > 0 && !qor_is_missing(v[6])) {
              v[7] = stdr;
              v[8] = v[6] / stdr;
            }
            v[9] = h * w;
          }
        }
      }
    }
    for (auto& o : k.outputs) qor_ds_append(o.data, o.write);
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(k.data);
    rq.code = kDsNext;
  }
  if (!k.ids.empty()) k.model.set_blocks(true);
  return i;
}

}  // namespace qor::kurv
