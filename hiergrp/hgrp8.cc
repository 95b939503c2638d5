// How each join is reported: a row of the ClusterHistory table and two
// observations of the OUTTREE= data set (the two joined clusters, each with
// its new parent). hgrp8 defines the table; hgrp_stats loads the output
// values from a cluster's row, hgrp_out writes one tree observation with the
// cluster means turned back into the input scale.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/wobmth.h"
#include "hiergrp/hgrpint.h"
#include "hiergrp/zccc.h"
#include "frame/dsserv.h"
#include "frame/otbreq.h"
#include "frame/wzclchr.h"

namespace {

// Cut-offs for snapping in hgrp_rsq: within about 1.1e-13 of 0 or 1, an R-squared is taken as
// rounding noise around the exact value.
constexpr double kRsqLow = 1.110223024625157e-13;
constexpr double kRsqHigh = 0.999999999999889;

// Message number of the label of the Distance column.
int distance_label(const HgrpControl* c) {
  // Where a is added, the normalised label directly follows the plain one: average linkage on
  // squared distances gives 279, or 280 with normflag. Ward ignores a because hgrp8 creates no
  // Distance column for normalised Ward.
  const int a = c->normflag ? 1 : 0;
  switch (c->method) {
    case kAverage: return (c->squared ? 279 : 283) + a;
    case kCentroid: return c->nosquare ? (c->coords ? 325 : 327) + a : 287 + a;
    case kComplete: return 291 + a;
    case kFlexible: return 306 + a;
    case kMcquitty: return 310 + a;
    case kMedian: return c->nosquare ? (c->coords ? 329 : 331) + a : 314 + a;
    case kSingle: return 318 + a;
    case kWard: return c->coords && c->nosquare ? 333 : 322;
    default: return 195 + a;
  }
}

// Binds a column to the address of a control-block field, not to a value. Rows are emitted without
// arguments, so the field must hold its value before hgrp_emit_history runs. A label of 0 leaves
// the label argument out.
void column(void* t, const char* name, double* cell, int label = 0) {
  OtbArgument a[4] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(285, kOtbCell, cell)};
  int n = 3;
  if (label > 0) a[n++] = otb_address(296, kOtbHandle, otbmsg(kSet, label));
  qor_otb_call(t, kOtbColumn, n, a);
}

}  // namespace

// A w slightly above t would give a negative result, which becomes 0. The snap to exactly 1
// matters to hgrp_stats, which tests for R-squared below 1 before dividing by 1 minus it.
double hgrp_rsq(double w, double t) {
  double r = 1 - w / t;
  if (r < kRsqLow) r = 0;
  if (r > kRsqHigh) r = 1;
  return r;
}

void hgrp_note(void* text, char align) {
  HgrpControl* c = hgrp();
  if (c->manager == nullptr) return;
  OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_char(273, align)};
  qor_otb_call(c->manager, kOtbNote, 2, a);
}

void hgrp_name(char* field, const char* prefix, int32_t n) {
  // The digits come from the integer field text, then the prefix goes in
  // front of them and the name is blank-padded to its field.
  char digits[12];
  // Eleven characters hold any 32-bit integer with its sign. The number is right-justified, so the
  // digits run from the first non-blank to position 11.
  wzclchr(n, digits, 11);
  int first = 0;
  while (first < 11 && digits[first] == ' ') ++first;
  const int len = hgrp()->namelen;
  std::memset(field, ' ', static_cast<size_t>(len));
  const int plen = static_cast<int>(std::strlen(prefix));
  const int dlen = 11 - first;
  // In a narrow field the prefix gives way before the digits, since the number is what makes the
  // name unique. With prefix CL and n = 12, a length of 8 gives "CL12" plus four blanks, and a
  // length of 3 gives "C12".
  const int keep = std::max(0, std::min(plen, len - dlen));
  std::memcpy(field, prefix, static_cast<size_t>(keep));
  std::memcpy(field + keep, digits + first, static_cast<size_t>(std::min(dlen, len - keep)));
}

// A joined cluster's row is reused for the new cluster, so the ID and copied values left in it
// belong to one former member and must be blanked. Numeric fields get a missing value, character
// fields blanks.
void hgrp_clear_id(char* row) {
  HgrpControl* c = hgrp();
  if (c->idlen > 0) {
    if (c->idtype == 1) {
      const double m = qor_missing_value('.');
      std::memcpy(row + c->off_id, &m, 8);
    } else {
      std::memset(row + c->off_id, ' ', static_cast<size_t>(c->idlen));
    }
  }
  for (int j = 0; j < c->ncopy; ++j) {
    char* at = row + c->off_copy + c->copyoffs[j];
    // copyoffs needs ncopy + 1 entries, the last one marking the end of the final variable.
    const int len = c->copyoffs[j + 1] - c->copyoffs[j];
    if (c->copytypes[j] == 1) {
      const double m = qor_missing_value('.');
      std::memcpy(at, &m, 8);
    } else {
      std::memset(at, ' ', static_cast<size_t>(len));
    }
  }
}

// Needs a non-null manager, which hgrp_open_history checks. The column choices here must agree
// with the fields that hgrp_stats fills for the same method.
void hgrp8() {
  HgrpControl* c = hgrp();
  c->out_height = 0;
  c->out_rmsstd = 0;
  void* t = lmfotb::create_table(c->manager, "ClusterHistory", otbmsg(kSet, 13));
  c->histdata = t;
  column(t, "NumberOfClusters", &c->out_ncl, 44);
  if (c->printid) {
    lmfotb::text_column(t, "Idj1", c->idbuf1, c->namelen);
    lmfotb::text_column(t, "Idj2", c->idbuf2, c->namelen);
  }
  column(t, "FreqOfNewCluster", &c->freq, 45);
  if (c->rmsstd) column(t, "RmsStdOfNewCluster", &c->out_rmsstd, 70);
  if (c->rsquare) {
    column(t, "SemipartialRSq", &c->out_sprsq, 71);
    column(t, "RSquared", &c->out_rsq, 72);
  }
  if (c->ccc) {
    column(t, "ApproxExpectedRSq", &c->out_ersq, 75);
    column(t, "CubicClusCrit", &c->out_ccc, 76);
  }
  if (c->pseudo) {
    column(t, "PseudoF", &c->out_psf, 73);
    column(t, "PseudoTSq", &c->out_pst2, 74);
  }
  const int m = c->method;
  if (m == kDensity || m == kTwostage) {
    column(t, "Distance", &c->out_height, 195 + (c->normflag ? 1 : 0));
    if (m == kDensity) lmfotb::text_column(t, "Flag", &c->out_flag, 1);
    column(t, "LDensity", &c->out_ldens);
    column(t, "GDensity", &c->out_gdens);
  } else if (m == kEml) {
    column(t, "LogLikelihoodRatio", &c->out_lnlr, 79);
    column(t, "LogLikelihood", &c->out_loglik);
  } else if (!(m == kWard && c->normflag)) {
    column(t, "Distance", &c->out_height, distance_label(c));
  }
  if (c->tiecheck) lmfotb::text_column(t, "Tie", &c->out_tie, 1);
}

void hgrp_open_history() {
  HgrpControl* c = hgrp();
  // Cleared before the manager test, so that without a manager the later emit and close calls do
  // nothing.
  c->histdata = nullptr;
  c->histopen = nullptr;
  if (c->manager == nullptr) return;
  hgrp8();
  c->histopen = lmfotb::open_table(c->manager, c->histdata, "stat.hiergrp.ClusterHistory");
}

void hgrp_close_history() {
  HgrpControl* c = hgrp();
  if (c->histopen == nullptr) return;
  lmfotb::close_table(c->manager, c->histdata, c->histopen);
  c->histopen = nullptr;
  c->histdata = nullptr;
}

void hgrp_emit_history() {
  HgrpControl* c = hgrp();
  if (c->histopen != nullptr) lmfotb::emit_row(c->histdata);
}

void hgrp_stats(int32_t i, const char* rowc) {
  HgrpControl* c = hgrp();
  char* row = const_cast<char*>(rowc);
  const double miss = qor_missing_value('.');
  const double T = c->totss;
  // The frequency comes from the slot, not the row, so a joined cluster must be reported before
  // its slot's freqs entry is replaced by the sum.
  c->freq = c->freqs[i];
  c->out_ncl = row_i(row, c->off_ncl);
  const double height = row_d(row, c->off_height);
  // When this is false, the fit statistics below keep their earlier values.
  const bool stats = c->entry == 6 ? c->coords != 0 : c->sqstats != 0;
  if (stats) {
    const double wss = row_d(row, c->off_wss);
    const double f = c->freq;
    // A single record has no within spread, and the test also avoids dividing by zero. With wss =
    // 24, nvar = 2 and f = 4 the result is sqrt(24 / 6) = 2.
    if (c->entry == 4) c->out_rmsstd = f > 1 ? std::sqrt(wss / (c->nvar * (f - 1))) : 0;
    else c->out_rmsstd = f > 1 ? std::sqrt(std::max(0.0, wss) / (c->dim * (f - 1))) : 0;
    c->out_sprsq = row_d(row, c->off_bss) / T;
    c->out_rsq = hgrp_rsq(row_d(row, c->off_pooledwss), T);
    c->out_psf = row_d(row, c->off_psf);
    c->out_pst2 = row_d(row, c->off_pst2);
  }
  switch (c->entry) {
    case 4: {
      c->out_avlink = height;
      c->out_dist = row_d(row, c->off_dist);
      if (c->iseml) {
        c->out_loglik = row_d(row, c->off_emlll);
        c->out_lnlr = row_d(row, c->off_emllr);
        c->out_height = c->out_loglik;
      } else if (c->isward) {
        c->out_height = c->normflag ? c->out_sprsq : row_d(row, c->off_bss);
      } else if (c->isaverage) {
        c->out_height = c->out_avlink;
      } else {
        c->out_height = c->out_dist;
      }
      break;
    }
    case 5: {
      double h;
      if (c->method == kWard) {
        // The stored Ward height is twice the reported one: 10 becomes 5, and with normflag and T
        // = 50 it becomes 0.1.
        h = height / 2;
        if (c->normflag) h /= T;
      } else if (c->method == kDensity) {
        h = height > 0 ? 1 / height : miss;
      } else {
        // The scale applies to the squared height, so it is divided out before the root: 50 with a
        // scale of 2 gives 25, then 5.
        h = height / c->distscale;
        if (c->squared) h = std::sqrt(std::max(0.0, h));
      }
      c->out_height = h;
      break;
    }
    default:
      // Here the stored height is an edge weight, an inverse density, so the reported height falls
      // as weights grow. With densc = 0.02, a weight of 0.08 gives 0.25. A weight of zero has no
      // finite inverse and is reported as missing.
      c->out_height = height > 0 ? c->densc / height : miss;
      break;
  }
  if (c->coords) {
    c->out_ersq = row_d(row, c->off_ersq);
    if (qor_is_missing(c->out_ersq)) {
      c->out_ratio = c->out_logr = c->out_ccc = miss;
    } else {
      if (c->out_rsq < 1) {
        c->out_ratio = (1 - c->out_ersq) / (1 - c->out_rsq);
        c->out_logr = c->out_ratio > 0 ? std::log(c->out_ratio) : miss;
      } else {
        c->out_ratio = c->out_logr = miss;
      }
      c->out_ccc = row_d(row, c->off_ccc);
    }
  }
}

void hgrp_out(int32_t i, char* row) {
  hgrp_stats(i, row);
  hgrp_write(i, row);
}

void hgrp_out_pair(int32_t ncl, int32_t a, char* ra, int32_t b, char* rb) {
  HgrpControl* c = hgrp();
  // Both tree observations carry the new cluster as parent, so its name must be in parentbuf
  // before the first is written.
  hgrp_name(c->parentbuf, "CL", ncl);
  std::memcpy(c->idbuf1, ra + c->off_name, static_cast<size_t>(c->namelen));
  hgrp_out(a, ra);
  std::memcpy(c->idbuf2, rb + c->off_name, static_cast<size_t>(c->namelen));
  hgrp_out(b, rb);
}

void hgrp_write(int32_t i, char* row) {
  HgrpControl* c = hgrp();
  if (c->treeset == nullptr || c->writelist == nullptr) return;
  char* buf = c->rowbuf;
  // If the caller's row already is the output buffer, the fields are in place and copying them
  // onto themselves is skipped.
  if (row != buf) {
    std::memcpy(buf + c->off_name, row + c->off_name, static_cast<size_t>(c->namelen));
    if (c->idlen > 0) std::memcpy(buf + c->off_id, row + c->off_id, static_cast<size_t>(c->idlen));
    if (c->copylen > 0) std::memcpy(buf + c->off_copy, row + c->off_copy, static_cast<size_t>(c->copylen));
  }
  // For entry 6 the engine sets out_dens itself before calling, and loading it from the row would
  // overwrite that.
  if (c->density && c->entry != 6) c->out_dens = row_d(row, c->off_ldens);
  if (c->coords) {
    double* x = row_coords(buf);
    const double* from = row_coords(row);
    for (int j = 0; j < c->nvar; ++j) {
      const double v = from[j];
      // Undoes the standardisation: 1.5 with a standard deviation of 2 and a mean of 10 becomes
      // 13. If row is the output buffer, its coordinates are converted in place, so it must not be
      // written twice or used for another join afterwards.
      x[j] = qor_is_missing(v) ? v : v * (c->standard ? c->stddev[j] : 1.0) + c->mean[j];
    }
  }
  int rc = xyvput(c->writelist, 0);
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(c->treeset);
  rq.code = kDsAdd;
  if (rc == 0) rc = xoreq(&rq);
  if (rc != 0) {
    // A tree that lost an observation is not a tree: report and stop.
    xofprc(&rq, rc, 4);
    xexit(kExitUtilIo, 0);
  }
}

// Expected R-squared and criterion of the row's R-squared (coordinates).
void hgrp_ccc(char* row, int32_t ncl, double rsq) {
  HgrpControl* c = hgrp();
  if (!c->coords) return;
  double ersq = 0, ccc = 0;
  int ps = 0;
  double u[1];
  // The work area is the part of scale after its first nvar entries, so that array must be
  // allocated with the extra room. A single variable uses the local element instead.
  double* work = c->nvar <= 1 ? u : c->scale + c->nvar;
  zccc(c->sumfreq, ncl, c->nvar, c->scale, work, rsq, &ersq, &ccc, &ps);
  // Kept in the row, not in the output fields, so that hgrp_stats can load them whenever the
  // cluster is reported.
  row_d(row, c->off_ersq) = ersq;
  row_d(row, c->off_ccc) = ccc;
}
