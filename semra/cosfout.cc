// The rows of OUTSTAT= (the moment matrix with its simple statistics) and
// OUTWGT= (the weight matrix before its inversion) for the current BY group.
// Both are matrix data sets in the layouts the readers take back: OUTSTAT=
// as DATA=, OUTWGT= as INWGT=.
#include <algorithm>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Each row is built in buffers of the run that every row shares: the group values, the name and
// type fields and the numeric columns are set first, then emit_row writes them out. A value left
// in a buffer goes out again with the next row, so each field must be set or blanked before the
// write. With which equal to 1 cosfout writes statistics and moments; otherwise it copies
// run.weights as they stand, so that call belongs before their inversion.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

void put_name(char* field, int16_t* len, const std::string& text) {
  set_field(field, 32, text);
  *len = static_cast<int16_t>(text.empty() ? 8 : std::min<size_t>(text.size(), 32));
}

}  // namespace

// Moves the bound fields into an observation and writes it; a failed write
// is reported and the next row follows.
void emit_row(void* ds, void* wl, DataSetRequest* rq) {
  // The wl output goes first, and the data set add is skipped if it fails, so one status covers
  // both.
  int status = wl != nullptr ? xyvput(wl, 0) : 0;
  if (status == 0 && ds != nullptr) {
    DataSetRequest add{};
    add.handle = static_cast<HostDataSet*>(ds);
    add.code = kDsAdd;
    status = xoreq(&add);
    rq->status = add.status;
  }
  if (status != 0) xofprc(rq, status, 4);
}

void cosfout_row(SemraRun& run, const char* type, const std::string& name, const double* values) {
  current_group_row(run);
  put_name(run.name_buf, &run.name_buf_len, name);
  // The caller's array is read only up to run.n; columns past that are set to missing.
  for (int i = 0; i < run.n_var; ++i) run.obs_values[static_cast<size_t>(i)] = i < run.n ? values[i] : missing();
  set_field(run.type_buf, 8, type);
  emit_row(run.ds_outstat, run.wr_outstat, &run.req_outstat);
}

void cosfout(SemraRun& run, int which) {
  current_group_row(run);
  const int p = run.n;
  const int nv = run.n_var;
  double* x = run.obs_values.data();
  // Blanks the name, since the statistics rows describe no single variable and the buffer may
  // still hold an earlier one.
  put_name(run.name_buf, &run.name_buf_len, "");
  auto fill_values = [&](const double* v) {
    for (int i = 0; i < nv; ++i) x[i] = v[i];
  };
  auto fill_all = [&](double v) {
    for (int i = 0; i < nv; ++i) x[i] = v;
  };
  if (which == 1) {
    void* ds = run.ds_outstat;
    void* wl = run.wr_outstat;
    DataSetRequest* rq = &run.req_outstat;
    auto row = [&](const char* type) {
      set_field(run.type_buf, 8, type);
      emit_row(ds, wl, rq);
    };
    fill_values(run.means.data());
    row("MEAN");
    if (!run.cov) {
      fill_values(run.stds.data());
      row(run.noint != 0 ? "USTD" : "STD");
    }
    if (run.raw_data && run.kurtosis) {
      fill_values(run.skew.data());
      row("SKEWNESS");
      fill_values(run.kurt.data());
      row("KURTOSIS");
    }
    fill_all(run.nobs_used);
    row("N");
    if (run.sum_weights != run.nobs_used) {
      fill_all(run.sum_weights);
      row("SUMWGT");
    }
    // The first flag that holds decides, so ucorr together with cov gives UCORR.
    const char* type = run.symatrix_input ? "SYMATRIX" : run.ucorr ? "UCORR" : run.ucov ? "UCOV" : run.cov ? "COV" : "CORR";
    for (int i = 0; i < p; ++i) {
      put_name(run.name_buf, &run.name_buf_len, run.var_name(i));
      // pk accepts the indices in either order, so full rows come from the stored triangle: (0,2)
      // and (2,0) both read element 3.
      for (int j = 0; j < nv; ++j) x[j] = run.raw_moments[static_cast<size_t>(pk(i, j))];
      row(type);
    }
    return;
  }
  void* ds = run.ds_outwgt;
  void* wl = run.wr_outwgt;
  DataSetRequest* rq = &run.req_outwgt;
  set_field(run.type_buf, 8, "WEIGHT");
  const int m = run.method;
  const double* w = run.weights;
  // Methods in neither branch write no weight rows.
  if (m == kMethodGls || m == kMethodLsgls || m == kMethodDwls || m == kMethodLsdwls) {
    for (int i = 0; i < p; ++i) {
      put_name(run.name_buf, &run.name_buf_len, run.var_name(i));
      for (int j = 0; j < nv; ++j) x[j] = w[pk(i, j)];
      emit_row(ds, wl, rq);
    }
  } else if (m == kMethodWls || m == kMethodLswls) {
    int64_t at = 0;  // walks the packed store from its first element
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= a; ++c) {
          put_name(run.name_buf, &run.name_buf_len, run.var_name(a));
          put_name(run.nam2_buf, &run.nam2_len, run.var_name(b));
          put_name(run.nam3_buf, &run.nam3_len, run.var_name(c));
          // Row (a,b) of the packed weights ends at its own diagonal, column pair (a,b). For a=1,
          // b=0 the passes c=0 and c=1 take one value each, two in all.
          const int last = c < a ? c : b;
          for (int i = 0; i < nv; ++i) x[i] = missing();
          for (int i = 0; i <= last; ++i) {
            // The position advances even when the column is not kept, or later rows would read
            // shifted weights.
            const double v = w[at++];
            if (i < nv) x[i] = v;
          }
          emit_row(ds, wl, rq);
        }
  }
}

}  // namespace qor::semra
