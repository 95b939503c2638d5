// What the MCMC sampler reads and writes besides its chain: the MCMC
// statement's options, the COVDATA= proposal covariance, the OUT= data set
// of the chain and the MCMCSpecifications and AcceptanceRates tables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/dsserv.h"
#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "numeric/zchol.h"
#include "rancurv/rcvmcmc.h"
#include "rancurv/rcvrows.h"

namespace qor::rancurv {
namespace {

// Message set behind the log messages, table titles, column labels and row descriptions here; the
// message numbers passed below mean something only together with it.
constexpr int kSet = 503;
constexpr int kExitSetup = 1012;

// Slots and flags of the MCMC statement (rancurv/rancurv.grammar).
enum : int {
  kSlotOut = 1, kSlotNsamp = 2, kSlotNburn = 3, kSlotLognote = 5, kSlotAdjscale = 6, kSlotAdjincr = 7,
  kSlotMaxbviol = 8, kSlotCovdata = 9, kFlagNointegrate = 2, kFlagSingle = 3,
};

// The fraction is cut off, so 2.9 gives 2. Values from 2147483647 up are held at that number
// because casting a larger double to int is undefined: 3e9 becomes 2147483647. The default is
// handed to the slot lookup as its fallback.
int int_option(const ParsedStatement* s, int k, int dflt) {
  const double v = stmtslot::number(s, k, dflt);
  return v >= 2147483647.0 ? 2147483647 : static_cast<int>(std::trunc(v));
}

// Logs the message and leaves the procedure. Since it does not return, the checks in
// rcv_mcmc_covdata need no error path after the call, but whatever has to be released must be
// released before it.
[[noreturn]] void covdata_error(int msg, const char* name) {
  xpmlog(kSet, msg, name);
  xexit(kExitSetup, 0);
}

[[noreturn]] void covdata_error(int msg, int a, const char* name) {
  xpmlog(kSet, msg, a, name);
  xexit(kExitSetup, 0);
}

// Adds one numeric eight-byte variable to the write list and ties it to buffer. Values are put
// into the buffer later, row by row, so its address must stay valid for as long as rows are
// written. A null label is passed as an empty text of length 0.
void putd(void* wl, const std::string& name, const char* label, double* buffer) {
  HostVarDescriptor d{};
  xvnamei(&d);
  d.name = name.c_str();
  d.name_length = static_cast<int16_t>(name.size());
  d.type = 1;
  d.length = 8;
  d.label = label != nullptr ? label : "";
  d.label_length = static_cast<int16_t>(label != nullptr ? std::strlen(label) : 0);
  const int rc = xvputd(wl, &d, 0, buffer, 0, 0, 0);
  if (rc < 0) qor_service_failed(rc);
}

// Columns labelled with a message of the set (label 0: none); rates
// are shown with four decimals.
void double_column(void* t, const char* name, int label, double* cell) {
  // With label 0 the heading is the column's own name, which is how the parameter columns of
  // rcv_mcmc_rates get theirs. The count passed to qor_otb_call has to match the number of entries
  // in this array.
  OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt(name, -1)), otb_int(272, 8),
                     otb_int(270, 4), otb_address(285, kOtbCell, cell),
                     lmfotb::handle(296, label > 0 ? otbmsg(kSet, label) : otbtxt(name, -1))};
  qor_otb_call(t, kOtbColumn, 6, c);
}

// The cell belongs to the caller and is filled again before each emit_row, so it must live until
// the table is closed.
void text_column(void* t, const char* name, int label, char* cell, int width) {
  OtbArgument c[] = {otb_int(103, kOtbString), lmfotb::handle(138, otbtxt(name, -1)),
                     lmfotb::handle(296, otbmsg(kSet, label)), otb_address(285, kOtbCell, cell), otb_int(289, width)};
  qor_otb_call(t, kOtbColumn, 5, c);
}

std::string message(int msg) {
  char buf[128];
  zmsgsav(kSet, msg, buf, -static_cast<int>(sizeof buf));
  return buf;
}

}  // namespace

// The defaults live in the member initialisers of RcvMcmcOptions: each numeric member passes its
// own initial value as the fallback, so a default is changed in the struct and not here.
RcvMcmcOptions rcv_mcmc_options(const ParsedStatement* s) {
  RcvMcmcOptions o;
  o.nsamp = int_option(s, kSlotNsamp, o.nsamp);
  o.nburn = int_option(s, kSlotNburn, o.nburn);
  o.lognote = int_option(s, kSlotLognote, o.lognote);
  o.adjscale = int_option(s, kSlotAdjscale, o.adjscale);
  o.adjincr = int_option(s, kSlotAdjincr, o.adjincr);
  o.maxbviol = int_option(s, kSlotMaxbviol, o.maxbviol);
  o.out = stmtslot::data_set(s, kSlotOut);
  o.covdata = stmtslot::data_set(s, kSlotCovdata);
  o.nointegrate = stmtslot::flag(s, kFlagNointegrate);
  o.single = stmtslot::flag(s, kFlagSingle);
  return o;
}

void rcv_mcmc_covdata(void* ds, const std::vector<std::string>& parms, double* p) {
  const int n = static_cast<int>(parms.size());
  // The parameters' variables, and the parameters in the order of their
  // variables in the data set.
  std::vector<int> var(static_cast<size_t>(n)), order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string& name = parms[static_cast<size_t>(i)];
    int number = 0;
    if (xvfind(ds, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0 || number <= 0)
      covdata_error(314, name.c_str());
    void* d = nullptr;
    xvname(ds, number, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    if (desc != nullptr && desc->type != 1) covdata_error(320, name.c_str());
    var[static_cast<size_t>(i)] = number;
    order[static_cast<size_t>(i)] = i;
  }
  // Observation k describes the parameter whose variable comes k-th in the data set. With
  // parameters a and b stored as variables 5 and 2, order becomes {1, 0}: the first observation is
  // the row of b, the second the row of a.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return var[static_cast<size_t>(a)] < var[static_cast<size_t>(b)]; });
  std::vector<double> row(static_cast<size_t>(n));
  xvsele(ds);
  void* rl = nullptr;
  xvgeti(ds, n, &rl);
  // The slots of row follow the parameter order whatever the order of the variables, so row[j] is
  // the covariance with parameter j.
  for (int i = 0; i < n; ++i) xvgetd(rl, var[static_cast<size_t>(i)], &row[static_cast<size_t>(i)], 0, 8, 8, 0, 0);
  xvgete(rl);
  // Every BY group reads the data set from its start.
  const int r = rcv_read_rows(ds, rl, n, [&](int k) {
    const int pr = order[static_cast<size_t>(k)];
    // Just the lower triangle is taken, columns 0 to pr. A missing value to the right of the
    // diagonal is therefore not looked at, and symmetry is not compared.
    for (int j = 0; j <= pr; ++j) {
      const double v = row[static_cast<size_t>(j)];
      if (qor_is_missing(v) || !std::isfinite(v)) {
        // The read list is ended here as well, since covdata_error does not come back to the call
        // after the loop.
        xvgett(rl);
        covdata_error(316, k + 1, parms[static_cast<size_t>(j)].c_str());
      }
      p[zisub(pr, j)] = v;
    }
  });
  xvgett(rl);
  if (r < n) covdata_error(315, r, std::to_string(n).c_str());
  // The factor is scratch: the factorization serves here to find a row with a negative pivot,
  // which names the parameter in the message.
  std::vector<double> l(static_cast<size_t>(n) * (n + 1) / 2);
  const int bad = rcv_mcmc_factor(n, p, 1.110223024625157e-12, l.data());
  if (bad >= 0) covdata_error(317, parms[static_cast<size_t>(bad)].c_str());
}

void rcv_mcmc_define_out(RcvMcmcRun& run, const RcvMcmcOptions& o, int q, int nsubj) {
  if (o.out == nullptr) return;
  if (!run.by.empty()) {
    // The rows take their BY values from the input's current record: the
    // group's first, read again (an output pass before the chain, such as
    // RANDOM OUT=, may have read past the group's end).
    xbyrwnd(run.data, 'B');
    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(run.data);
    rq.code = kDsNext;
    if (const int rc = xybyget(&rq); rc != 0) qor_service_failed(rc);
  }
  // Later BY groups stop here. They have had their first record read above, but the columns stay
  // as the first group defined them.
  if (run.out_write != nullptr) return;
  const int n = static_cast<int>(run.parms.size());
  run.out_effects = q * nsubj;
  // Sized once, before the variables are bound, because putd hands out addresses into it; resizing
  // it later would leave the write list with stale pointers. Three parameters, two effects and
  // four subjects give 3 + 8 + 2 = 13 cells.
  run.out_row.assign(static_cast<size_t>(n + run.out_effects + 2), 0.0);
  const int nby = static_cast<int>(run.by.size());
  if (xvputi(o.out, nby + n + run.out_effects + 2, 1, &run.out_write) < 0 || run.out_write == nullptr) {
    run.out_write = nullptr;
    qor_service_failed(-1);
  }
  if (nby > 0) {
    const int rc = xvputcv(run.out_write, run.data, run.by.data(), nby, 0);
    if (rc < 0) qor_service_failed(rc);
  }
  size_t k = 0;
  auto label = [](const std::vector<std::string>& labels, int i) {
    return static_cast<size_t>(i) < labels.size() && !labels[static_cast<size_t>(i)].empty()
               ? labels[static_cast<size_t>(i)].c_str()
               : nullptr;
  };
  for (int i = 0; i < n; ++i)
    putd(run.out_write, run.parms[static_cast<size_t>(i)], label(run.parm_labels, i), &run.out_row[k++]);
  // Effects vary fastest within a subject, so effect j of subject s (from 0) sits at n + s * q +
  // j. rcv_mcmc_write copies u straight through and so expects the same layout.
  for (int s = 0; s < nsubj; ++s)
    for (int j = 0; j < q; ++j)
      putd(run.out_write, run.effects[static_cast<size_t>(j)] + "_" + std::to_string(s + 1), label(run.effect_labels, j),
           &run.out_row[k++]);
  static const std::string kLogPost = "LogPost", kSample = "Sample";
  putd(run.out_write, kLogPost, "Log Posterior", &run.out_row[k++]);
  putd(run.out_write, kSample, "Sample", &run.out_row[k]);
  const int rc = xvpute(run.out_write);
  if (rc < 0) qor_service_failed(rc);
}

void rcv_mcmc_write(RcvMcmcRun& run, const RcvMcmcOptions& o, const double* x, int n, const double* u, int nu,
                    double logpost, double sample) {
  if (o.out == nullptr || run.out_write == nullptr) return;
  double* row = run.out_row.data();
  std::copy(x, x + n, row);
  // A group with more subjects than the first keeps the first group's
  // columns; one with fewer leaves the others missing.
  for (int k = 0; k < run.out_effects; ++k) row[n + k] = k < nu ? u[k] : qor_missing_value();
  // The last two cells follow the fixed number of effect columns, not nu, so their place does not
  // shift with the size of the group.
  row[n + run.out_effects] = logpost;
  row[n + run.out_effects + 1] = sample;
  // The record is added only if the bound values were taken over without error; a failure of
  // either step goes to xofprc.
  int rc = xyvput(run.out_write, 0);
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(o.out);
  rq.code = kDsAdd;
  if (rc == 0) rc = xoreq(&rq);
  if (rc != 0) xofprc(&rq, rc, 4);
}

void rcv_mcmc_specifications(const RcvMcmcRun& run, const RcvMcmcOptions& o) {
  char descr[41], value[41];
  void* t = lmfotb::create_table(run.manager, "MCMCSpecifications", otbmsg(kSet, 186));
  text_column(t, "Descr", 31, descr, 40);
  text_column(t, "Value", 32, value, 40);
  void* opened = lmfotb::open_table(run.manager, t, "Zoru.RCV.MCMC");
  auto row = [&](int msg, const std::string& v) {
    // The cells are fixed fields of 40 characters. They are blanked first so that a short text
    // leaves nothing of the previous row behind, and longer texts are cut at 40.
    std::memset(descr, ' ', 40);
    std::memset(value, ' ', 40);
    descr[40] = value[40] = '\0';
    const std::string d = message(msg);
    std::memcpy(descr, d.data(), std::min<size_t>(40, d.size()));
    std::memcpy(value, v.data(), std::min<size_t>(40, v.size()));
    lmfotb::emit_row(t);
  };
  if (o.out != nullptr) {
    DataSetCountedText name{};
    std::string ds;
    if (xoinfo(o.out, kDsItemName, &name) == 0) ds.assign(name.text, name.length);
    row(180, ds);
  }
  row(181, std::to_string(o.adjscale));
  row(185, std::to_string(o.adjincr));
  row(182, std::to_string(o.nburn));
  row(183, std::to_string(o.nsamp));
  // This is the generator state at the moment of the call, and run.seed must not be null. As draws
  // advance the state, the number shown depends on whether the table is made before or after the
  // chain.
  row(184, std::to_string(*run.seed));
  lmfotb::close_table(run.manager, t, opened);
}

void rcv_mcmc_rates(const RcvMcmcRun& run, const RcvMcmcOptions& o, int q, double boundary,
                    const std::vector<double>& parm_rates, double random_rate) {
  const int n = static_cast<int>(run.parms.size());
  // The columns need writable addresses, so the rates are copied into locals that live until the
  // row is emitted and the table closed.
  std::vector<double> cells(parm_rates);
  double bcell = boundary, rcell = random_rate;
  void* t = lmfotb::create_table(run.manager, "AcceptanceRates", otbmsg(kSet, 318));
  if (n > 0) {
    double_column(t, "Boundary", 311, &bcell);
    if (o.single) {
      for (int i = 0; i < n; ++i) double_column(t, run.parms[static_cast<size_t>(i)].c_str(), 0, &cells[static_cast<size_t>(i)]);
    } else {
      // The joint step has one rate, taken from the first entry, so parm_rates must not be empty
      // when there are parameters. With SINGLE it needs one entry per parameter.
      double_column(t, "Sampling", 312, &cells[0]);
    }
  }
  if (q > 0) double_column(t, "Random", 313, &rcell);
  void* opened = lmfotb::open_table(run.manager, t, "Zoru.RCV.AcceptanceRates");
  lmfotb::emit_row(t);
  lmfotb::close_table(run.manager, t, opened);
}

}  // namespace qor::rancurv
