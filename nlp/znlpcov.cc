// The covariance of the estimates: the hook that evaluates the derivative
// matrices and keeps them as blocks of the optimizer's utility file under a
// fixed directory (znlpcma), and the covariance matrix with its standard
// errors computed from those blocks (znlpcov).
//
// File layout: a directory of 20 int32 block offsets (-1 absent) at byte 0,
// then blocks of a 40-byte DetInfo header and the matrix. Slots: 0 Hessian,
// 1 reduced, 2/3 Hessian of the Lagrangian, 4/5 crossproduct of the
// Lagrangian, 6/7 crossproduct Jacobian, 8/9 alternative crossproduct, 10 the
// Jacobian was evaluated, 11 covariance, 12 standard errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "numeric/zchol.h"

using namespace nlp;

namespace {

constexpr int kDirWords = 20;
using Mat = std::vector<double>;

size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }
// Doubles of a matrix of order k: its diagonal (form 2) or packed triangle.
size_t msize(int form, int k) {
  return form == 2 ? static_cast<size_t>(k) : static_cast<size_t>(k) * (static_cast<size_t>(k) + 1) / 2;
}

void* cov_file(NlpReportSpec* r) {
  if (r->utilfile == nullptr) r->utilfile = util_open();
  return r->utilfile;
}

// Writes a block (fresh header 0, 0, 0, -1, 0, then k doubles) at pos;
// returns the block's offset and advances pos.
int32_t write_block(void* h, double* pos, const double* data, size_t k) {
  const double hdr[5] = {0.0, 0.0, 0.0, -1.0, 0.0};
  const int32_t at = static_cast<int32_t>(*pos);
  util_seek(h, *pos);
  util_write(h, hdr, sizeof hdr);
  util_write(h, data, static_cast<int64_t>(8 * k));
  *pos += 40.0 + 8.0 * static_cast<double>(k);
  return at;
}

void read_block(void* h, int32_t at, double* hdr, double* data, size_t k) {
  util_seek(h, at);
  double tmp[5];
  util_read(h, hdr != nullptr ? hdr : tmp, 40);
  util_read(h, data, static_cast<int64_t>(8 * k));
}

void write_header(void* h, int32_t at, const DetInfo& det) {
  util_seek(h, at);
  util_write(h, &det, sizeof det);
}

void read_dir(void* h, int32_t* dir) {
  util_seek(h, 0.0);
  util_read(h, dir, 4 * kDirWords);
}

// Unfolds a packed (or diagonal) matrix of order k into a dense one.
Mat dense(const double* a, int form, int k) {
  Mat d(static_cast<size_t>(k) * k, 0.0);
  for (int i = 0; i < k; ++i) {
    if (form == 2) {
      d[static_cast<size_t>(i) * k + i] = a[i];
      continue;
    }
    for (int j = 0; j <= i; ++j) d[static_cast<size_t>(i) * k + j] = d[static_cast<size_t>(j) * k + i] = a[pk(i, j)];
  }
  return d;
}

// out = b a b for symmetric a and b of order k (the four quadratic forms);
// out is diagonal when both are, packed otherwise.
void quaform(const double* a, int aform, const double* b, int bform, int k, double* out) {
  if (aform == 2 && bform == 2) {
    for (int i = 0; i < k; ++i) out[i] = b[i] * a[i] * b[i];
    return;
  }
  const Mat A = dense(a, aform, k), B = dense(b, bform, k);
  Mat T(static_cast<size_t>(k) * k, 0.0);
  for (int i = 0; i < k; ++i)
    for (int l = 0; l < k; ++l) {
      double s = 0.0;
      for (int m = 0; m < k; ++m) s += B[static_cast<size_t>(i) * k + m] * A[static_cast<size_t>(m) * k + l];
      T[static_cast<size_t>(i) * k + l] = s;
    }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) s += T[static_cast<size_t>(i) * k + l] * B[static_cast<size_t>(l) * k + j];
      out[pk(i, j)] = s;
    }
}

// Reduces the matrix a (form, order n) to the free subspace of the active
// set: the rows and columns of bound-active parameters are dropped (in the
// order of freeidx) and, with active linear constraints, the rest is
// projected onto their null space through zbasis. Returns the order.
int reduce(const NlpProblem* p, int form, const double* a, Mat* out) {
  const int n = p->n, nb = n - p->nactb, r = nb - p->nactc;
  const int* fi = p->freeidx;
  if (p->nactc == 0) {
    out->assign(msize(form, nb), 0.0);
    for (int i = 0; i < nb; ++i) {
      if (form == 2) {
        (*out)[i] = a[fi[i]];
        continue;
      }
      for (int j = 0; j <= i; ++j) {
        const int u = std::max(fi[i], fi[j]), v = std::min(fi[i], fi[j]);
        (*out)[pk(i, j)] = a[pk(u, v)];
      }
    }
    return nb;
  }
  const Mat A = dense(a, form, n);
  out->assign(msize(0, r), 0.0);
  Mat own;
  const double* z = act_basis(p, &own, nullptr);
  for (int k = 0; k < r; ++k)
    for (int l = 0; l <= k; ++l) {
      double s = 0.0;
      for (int i = 0; i < nb; ++i)
        for (int j = 0; j < nb; ++j)
          s += z[static_cast<size_t>(i) * n + k] * A[static_cast<size_t>(fi[i]) * n + fi[j]] *
               z[static_cast<size_t>(j) * n + l];
      (*out)[pk(k, l)] = s;
    }
  return r;
}

int cov_type(const NlpProblem* p) {
  const NlpReportSpec* r = p->rspec;
  if (r->covtype != 0) return r->covtype;
  return r->covreq != 0 ? 2 + (p->lsq != 0 ? 1 : 0) : 0;
}

}  // namespace

extern "C" void znlpcma(NlpProblem* p, int mode) {
  NlpReportSpec* R = p->rspec;
  if (R == nullptr) return;
  void* h = cov_file(R);
  int32_t dir[kDirWords];
  std::fill(dir, dir + kDirWords, -1);
  util_seek(h, 0.0);
  util_write(h, dir, sizeof dir);
  double pos = 80.0;
  if (R->reqjac == 0 && R->reqcrpj == 0 && R->reqhess == 0 && R->covreq == 0) return;
  const int c = cov_type(p);
  auto due = [&](uint16_t prt, uint16_t prt0) {
    return mode == 1 || (p->tech != kNlpNone && (prt != 0 || prt0 != 0));
  };
  const bool wantJ = R->reqjac != 0 && due(R->prtjac, R->prtjac0);
  const bool wantC = R->reqcrpj != 0 && due(R->prtcrpj, R->prtcrpj0);
  const bool wantH = R->reqhess != 0 && due(R->prthess, R->prthess0);
  const bool lsqA = c == 1 || c == 5 || c == 6, genA = c == 3 || c == 4 || c == 6;
  const bool wantA = mode == 1 && c >= 1 && c <= 6 && R->reqcrpj != 0 && (p->lsq != 0 ? lsqA : genA);
  if (!wantJ && !wantC && !wantH && !wantA && c == 0) return;
  const int n = p->n, nact = p->nactb + p->nactc;
  bool red = p->feasmode != 2 && nact > 0 && nact < n;
  bool lagr = p->feasmode != 2 && red && (p->lincon != 0 || p->nlcon != 0);
  if (p->feasmode != 1 && lagr) red = lagr = false;
  const bool doLag = (mode == 1 || p->tstate7 < p->lceps) && lagr && p->nlcon != 0;

  double* savedHess = p->hess;
  const int savedLin = p->lincon, savedNl = p->nlcon;
  if (!lagr) p->lincon = p->nlcon = 0;
  const double f0 = p->f;
  p->phase = mode == 0 ? kNlpPhaseStart : kNlpPhaseFinal;
  Mat buf(static_cast<size_t>(std::max(p->nn, p->utilmode == 1 ? p->qnnz : 0)) + 1, 0.0), redm;
  p->hess = buf.data();

  auto evaluate = [&](int kind, NlpFn fn) {
    p->evalkind = 1;
    NlpFn obj = R->objfn2 != nullptr ? R->objfn2 : p->objfn;
    if (obj(p) != 0 || p->evalfail != 0.0) return false;
    p->evalkind = kind;
    return fn != nullptr && fn(p) == 0 && p->evalfail == 0.0;
  };
  // Stores the matrix in buf (form) at slot and, when asked, its reduction
  // at slot + 1; with active nonlinear constraints also the Lagrangian's
  // matrix (the stored one less the multipliers times the constraints'
  // difference Hessians, always packed) at lagslot and its reduction at
  // lagslot + 1.
  auto store = [&](int slot, int form, int lagslot) {
    dir[slot] = write_block(h, &pos, buf.data(), msize(form, n));
    if (red) {
      const int k = reduce(p, lagr ? 0 : form, buf.data(), &redm);
      dir[slot + 1] = write_block(h, &pos, redm.data(), msize(lagr ? 0 : form, k));
    }
    if (!doLag) return;
    // The block as written, a diagonal spread onto a zeroed packed matrix.
    Mat lag(msize(0, n), 0.0);
    if (form == 2) {
      for (int i = 0; i < n; ++i) lag[pk(i, i)] = buf[i];
    } else {
      std::copy(buf.begin(), buf.begin() + static_cast<long>(msize(0, n)), lag.begin());
    }
    p->evalkind = 1;
    NlpFn obj = R->objfn2 != nullptr ? R->objfn2 : p->objfn;
    const bool fok = obj(p) == 0 && p->evalfail == 0.0;
    p->evalkind = 3;
    if (!fok || p->conjacfn == nullptr || znlphlf(p, lag.data(), pos) != 0) {
      xpmlog(549, 229);
      return;
    }
    dir[lagslot] = write_block(h, &pos, lag.data(), msize(0, n));
    const int k = reduce(p, 0, lag.data(), &redm);
    dir[lagslot + 1] = write_block(h, &pos, redm.data(), msize(0, k));
  };
  if (p->quad != 0 && wantH) {
    // A quadratic objective: its constant second-order matrix, reread from
    // the quadratic data file when the record keeps it there, else from the
    // caller's second-derivative callback or as it stands, with the linear
    // term behind it. A sparse matrix is kept packed.
    bool ok = true;
    if (p->qfile != nullptr && p->quadform[0] == 0) {
      znlphlo(p);
    } else if (R->hessfn2 != nullptr) {
      ok = evaluate(3, R->hessfn2);
      if (!ok) xpmlog(549, 193);
    } else {
      std::copy(savedHess, savedHess + (p->utilmode == 1 ? p->qnnz : (p->utilmode == 2 ? n : p->nn)), buf.begin());
    }
    const int form = p->utilmode == 2 ? 2 : 0;
    std::vector<double> packed;
    const double* m = p->utilmode == 1 ? hform_packed(p, packed) : buf.data();
    Mat block(m, m + msize(form, n));
    for (int i = 0; i < n; ++i) block.push_back(p->qlin != nullptr ? p->qlin[i] : 0.0);
    if (ok) dir[0] = write_block(h, &pos, block.data(), block.size());
    if (ok && red) {
      const int k = reduce(p, form, block.data(), &redm);
      dir[1] = write_block(h, &pos, redm.data(), msize(form, k));
    }
  } else {
  if (wantJ) {
    if (evaluate(2, R->jacfn2))
      dir[10] = 0;
    else
      xpmlog(549, 192);
  }
  if (wantC) {
    if (evaluate(3, R->crpjfn2))
      store(6, R->crpjform, 4);
    else
      xpmlog(549, 192);
  }
  if (wantH) {
    if (evaluate(3, R->hessfn2))
      store(0, R->hessform, 2);
    else
      xpmlog(549, 193);
  }
  if (wantA) {
    const int saved = p->altcrp;
    p->altcrp = 1;
    const bool ok = evaluate(3, R->crpjfn2);
    p->altcrp = saved;
    if (ok) {
      dir[8] = write_block(h, &pos, buf.data(), msize(R->crpjform, n));
      if (red) {
        const int k = reduce(p, lagr ? 0 : R->crpjform, buf.data(), &redm);
        dir[9] = write_block(h, &pos, redm.data(), msize(lagr ? 0 : R->crpjform, k));
      }
    } else {
      xpmlog(549, 192);
    }
  }
  }
  util_seek(h, 0.0);
  util_write(h, dir, 13 * 4);
  p->hess = savedHess;
  p->lincon = savedLin;
  p->nlcon = savedNl;
  p->f = f0;
  if (mode == 1 && c != 0) {
    const double miss = missing();
    for (int i = 0; i < n; ++i) p->stderr_[i] = miss;
    znlpcov(p, static_cast<int>(pos));
  }
  if (mode == 1 && red) znlpgmx(p, 0, nullptr);
}

namespace {

struct CovRun {
  NlpProblem* p;
  NlpReportSpec* R;
  void* h;
  int32_t dir[kDirWords];
  int n, nact;
  bool lsq;
};

// Reads the block at slot into target in the order the call asks for:
// plain reads the stored matrix (order n - nact, or n when bordered);
// !plain builds the bordered matrix [G B'; B 0] of order n + nact.
int seth(CovRun& cr, int slot, int form, bool plain, bool bordered, Mat* target, DetInfo* hdr) {
  const int n = cr.n, nact = cr.nact;
  const int k = (bordered && nact > 0) ? n : n - nact;
  const int32_t at = cr.dir[slot];
  target->assign(msize(form, k), 0.0);
  double h5[5];
  read_block(cr.h, at, h5, target->data(), target->size());
  if (hdr != nullptr) std::memcpy(hdr, h5, sizeof h5);
  if (plain) return k;
  // Bordered: spread a diagonal, then append a row per active bound and per
  // active linear constraint.
  const int K = n + nact;
  Mat b(msize(0, K), 0.0);
  for (int i = 0; i < n; ++i) {
    if (form == 2) {
      b[pk(i, i)] = (*target)[i];
      continue;
    }
    for (int j = 0; j <= i; ++j) b[pk(i, j)] = (*target)[pk(i, j)];
  }
  int row = n;
  for (int j = 0; j < cr.p->nactb; ++j, ++row) b[pk(row, cr.p->freeidx[n - cr.p->nactb + j])] = 1.0;
  std::vector<double> coef(static_cast<size_t>(n));
  for (int i = 0; i < cr.p->nactc; ++i, ++row) {
    std::fill(coef.begin(), coef.end(), 0.0);
    if (cr.p->lcrowfn != nullptr) cr.p->lcrowfn(cr.p->lswork, cr.p->actlist[i], coef.data());
    for (int j = 0; j < n; ++j) b[pk(row, j)] = coef[j];
  }
  *target = std::move(b);
  return K;
}

bool log_note(NlpProblem* p, int number) { return note(p, number, true); }

// Inverts the block of slot into target with the fall-backs for a singular
// matrix: 0 done, 1 retry with the bordered matrix, 2 retry for the
// generalized inverse, negative failed.
int comih(CovRun& cr, int slot, int* form, bool* retry, int* rank, Mat* target) {
  NlpProblem* p = cr.p;
  NlpReportSpec* R = cr.R;
  const int n = cr.n, nact = cr.nact;
  std::vector<double> sd, t, z, e;
  auto dependency = [&](int k) {
    sd.assign(static_cast<size_t>(k), 0.0), t.assign(static_cast<size_t>(k), 0.0);
    std::vector<double> ref(static_cast<size_t>(k));
    std::vector<char> status(static_cast<size_t>(k));
    zcovlid(0, *form, k, R->covtol1, R->covtol2, R->covtol3, p->parmnames, p->x, target->data(),
            ref.data(), sd.data(), t.data(), status.data(), p->otb);
    log_note(p, 189);
    return 0;
  };
  auto ginverse = [&](int k) {
    sd.assign(static_cast<size_t>(k), 0.0), e.assign(static_cast<size_t>(k), 0.0);
    z.assign(static_cast<size_t>(k) * k, 0.0);
    const int rc = zcovgiv(R->prtlindep != 0 ? 4 : 0, *form, k, *rank, R->covtol4, target->data(),
                           sd.data(), z.data(), e.data(), p->otb);
    if (rc < 0) {
      log_note(p, 190);
      return -1;
    }
    log_note(p, 191);
    return 0;
  };
  if (!*retry) {
    const int k = seth(cr, slot, *form, true, false, target, nullptr);
    sd.assign(static_cast<size_t>(k), 0.0), t.assign(static_cast<size_t>(k), 0.0);
    std::vector<int> ipvt(static_cast<size_t>(k) + 1);
    DetInfo det{};
    if (zcovinv(0, *form, k, R->covtol1, R->covtol2, R->covtol3, target->data(), &det, sd.data(),
                t.data(), ipvt.data()) < 0 &&
        *form != 2)
      return -1;
    write_header(cr.h, cr.dir[slot], det);
    // A Hessian (of the objective or of the Lagrange function) with a
    // negative pivot where a technique ended: the point is no minimum,
    // whatever the criterion said (without a technique nothing was
    // optimized).
    if (slot <= 3 && det.negative > 0.0 && p->tech != kNlpNone) log_note(p, 145);
    const int zc = static_cast<int>(det.negligible + 0.5);
    if (zc <= 0) return 0;
    *rank = zc;
    *retry = true;
    if (nact > 0) return 1;
    if (*form == 2) {
      seth(cr, slot, *form, true, true, target, nullptr);
      return ginverse(k);
    }
    if (n <= R->ginvmax) return 2;
    seth(cr, slot, *form, true, true, target, nullptr);
    return dependency(k);
  }
  if (nact > 0) *form = 0;
  const int k = seth(cr, slot, *form, nact == 0, true, target, nullptr);
  if (n > R->ginvmax) return dependency(k);
  return ginverse(k);
}

// Maps a reduced covariance of order n - nact to all n parameters.
void expand(const NlpProblem* p, int form, Mat* C) {
  const int n = p->n, nb = n - p->nactb, r = nb - p->nactc;
  const int* fi = p->freeidx;
  if (p->nactc > 0) {
    Mat out(msize(0, n), 0.0);
    const Mat Cd = dense(C->data(), 0, r);
    Mat own;
    const double* z = act_basis(p, &own, nullptr);
    for (int i = 0; i < nb; ++i)
      for (int j = 0; j < nb; ++j) {
        double s = 0.0;
        for (int k = 0; k < r; ++k)
          for (int l = 0; l < r; ++l)
            s += z[static_cast<size_t>(i) * n + k] * Cd[static_cast<size_t>(k) * r + l] *
                 z[static_cast<size_t>(j) * n + l];
        const int u = std::max(fi[i], fi[j]), v = std::min(fi[i], fi[j]);
        out[pk(u, v)] = s;
      }
    *C = std::move(out);
    return;
  }
  Mat out(msize(form, n), 0.0);
  for (int i = 0; i < nb; ++i) {
    if (form == 2) {
      out[fi[i]] = (*C)[i];
      continue;
    }
    for (int j = 0; j <= i; ++j) {
      const int u = std::max(fi[i], fi[j]), v = std::min(fi[i], fi[j]);
      out[pk(u, v)] = (*C)[pk(i, j)];
    }
  }
  *C = std::move(out);
}

}  // namespace

extern "C" int znlpcov(NlpProblem* p, int position) {
  NlpReportSpec* R = p->rspec;
  if (p->feasmode == 2) xexit(9999, 0);
  const int c = cov_type(p);
  if (c < 1 || c > 6) xexit(9999, 0);
  CovRun cr{p, R, cov_file(R), {}, p->n, p->nactb + p->nactc, p->lsq != 0};
  const int n = cr.n, nact = cr.nact;
  if (n <= nact) {
    log_note(p, 187);
    return 0;
  }
  // Scale s and divisor d.
  const double N = R->nobsp != nullptr ? *R->nobsp : 0.0;
  const double np = is_missing(R->covnparm) ? n - nact : R->covnparm - nact;
  char vardef[8];
  std::memcpy(vardef, R->vardef, 8);
  if (vardef[0] == '\0' || vardef[0] == ' ') std::memcpy(vardef, "DF      ", 8);
  const double d = std::max(1.0, zvardiv(vardef, N, np, N));
  double s;
  bool nOverD = false;
  if (!is_missing(R->covsc) && R->covsc != 0.0) {
    s = R->covsc;
  } else if (!cr.lsq) {
    s = (c == 3 || c == 4) ? 1.0 / d : N / d;
    nOverD = true;
  } else if (c == 1 || c == 6) {
    s = N / d;
    nOverD = true;
  } else if (c == 5) {
    s = 1.0 / d;
    nOverD = true;
  } else {
    s = is_missing(R->sigsq) ? std::fabs(2.0 * p->f) / d : std::fabs(N * R->sigsq) / d;
  }
  if (nOverD && !is_missing(R->sigsq)) xpmlog(549, 184);
  R->covdiv = d;
  R->covscale = s;
  read_dir(cr.h, cr.dir);
  const int hform0 = p->nactc == 0 ? R->hessform : 0;
  const int cform0 = p->nactc == 0 ? R->crpjform : 0;
  int hform = hform0, cform = cform0;
  const bool needH = c == 1 || c == 2 || c == 4;
  const bool needM = cr.lsq ? (c == 3 || c == 4 || c == 6) : (c == 1 || c == 5 || c == 6);
  const bool needA = cr.lsq ? (c == 1 || c == 5 || c == 6) : (c == 3 || c == 4 || c == 6);
  {
    bool diag = p->nactc == 0;
    if (needH) diag = diag && hform == 2;
    if (needM || needA) diag = diag && cform == 2;
    R->covform = diag ? 2 : 0;
  }
  const bool sandwich = c == 1 || c == 4 || c == 6;
  bool retry = false;
  int rank = 0, L = 0;
  Mat inv, mid, result;
  int outer = -1, oform = 0, middle = -1, mform = 0;
  bool done = false, middleScaled = false;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && nact > 0) {
      hform = R->hessform, cform = R->crpjform;
      R->covform = 0;
    }
    const bool full = nact == 0 || pass == 1;
    auto pick = [&](int lag, int plain) {
      return (R->covlagr == 0 && cr.dir[lag] >= 0) ? lag : plain;
    };
    const int hs = full ? pick(2, 0) : pick(3, 1);
    const int ms = full ? pick(4, 6) : pick(5, 7);
    const int as = full ? 8 : 9;
    if ((needH && cr.dir[hs] < 0) || (needM && cr.dir[ms] < 0) || (needA && cr.dir[as] < 0)) {
      log_note(p, 186);
      return -1;
    }
    if (c == 1 || c == 2 || c == 4) {
      outer = hs, oform = hform;
    } else if (c == 6 || c == 3) {
      outer = cr.lsq ? ms : as, oform = cform;
    } else {
      outer = cr.lsq ? as : ms, oform = cform;
    }
    if (c == 1) middle = cr.lsq ? as : ms;
    if (c == 4) middle = cr.lsq ? ms : as;
    if (c == 6) middle = cr.lsq ? as : ms;
    mform = cform;
    L = (hs == 2 || hs == 3) ? 1 : 0;
    const int crossUsed = sandwich ? middle : outer;
    if (crossUsed == 4 || crossUsed == 5 || outer == 4 || outer == 5) L += 2;
    const int rc = comih(cr, outer, &oform, &retry, &rank, &inv);
    if (rc < 0) {
      log_note(p, 186);
      return 0;
    }
    if (rc > 0) continue;
    done = true;
    const bool bord = retry && nact > 0;
    if (sandwich) {
      seth(cr, middle, mform, true, retry, &mid, nullptr);
      if (std::fabs(s) < 1.0) {
        for (double& v : mid) v *= s;
        middleScaled = true;
      }
      const int k = bord ? n : n - nact;
      Mat lead;
      const double* ip = inv.data();
      if (bord) {
        lead.assign(msize(0, n), 0.0);
        for (int i = 0; i < n; ++i)
          for (int j = 0; j <= i; ++j) lead[pk(i, j)] = inv[pk(i, j)];
        ip = lead.data();
        oform = 0;
      }
      result.assign(msize(oform == 2 && mform == 2 ? 2 : 0, k), 0.0);
      quaform(mid.data(), mform, ip, oform, k, result.data());
      if (!(oform == 2 && mform == 2)) oform = 0;
    } else if (bord) {
      const int sform = outer <= 3 ? hform : cform;
      seth(cr, outer, sform, true, true, &mid, nullptr);
      if (std::fabs(s) < 1.0) {
        for (double& v : mid) v *= s;
        middleScaled = true;
      }
      Mat lead(msize(0, n), 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) lead[pk(i, j)] = inv[pk(i, j)];
      result.assign(msize(0, n), 0.0);
      quaform(mid.data(), sform, lead.data(), 0, n, result.data());
    } else {
      result = inv;
    }
    break;
  }
  if (!done) {
    log_note(p, 186);
    return 0;
  }
  const int rform = R->covform == 2 ? 2 : 0;
  if (nact > 0 && !retry) expand(p, rform, &result);
  if (!middleScaled)
    for (double& v : result) v *= s;
  if (result.size() != msize(rform, n)) result.resize(msize(rform, n), 0.0);
  // Covariance and standard-error blocks.
  double pos = position;
  cr.dir[11] = write_block(cr.h, &pos, result.data(), result.size());
  const double miss = missing();
  for (int i = 0; i < n; ++i) {
    const double v = rform == 2 ? result[i] : result[pk(i, i)];
    p->stderr_[i] = v < 0.0 ? miss : std::sqrt(v);
  }
  cr.dir[12] = static_cast<int32_t>(pos);
  util_seek(cr.h, pos);
  util_write(cr.h, p->stderr_, 8 * static_cast<int64_t>(n));
  util_seek(cr.h, 44.0);
  util_write(cr.h, &cr.dir[11], 8);
  // Pivot counts of the covariance matrix itself.
  Mat tmp = result;
  std::vector<double> sd(static_cast<size_t>(n));
  std::vector<int> ipvt(static_cast<size_t>(n) + 1);
  DetInfo det{};
  zcovinv(1, rform, n, R->covtol1, R->covtol2, R->covtol3, tmp.data(), &det, sd.data(), sd.data(),
          ipvt.data());
  write_header(cr.h, cr.dir[11], det);
  if (det.negligible > 0.0 && R->prtlindep != 0) {
    tmp = result;
    std::vector<double> ref(static_cast<size_t>(n)), t(static_cast<size_t>(n));
    std::vector<char> status(static_cast<size_t>(n));
    zcovlid(4, rform, n, R->covtol1, R->covtol2, R->covtol3, p->parmnames, p->x, tmp.data(),
            ref.data(), sd.data(), t.data(), status.data(), p->otb);
  }
  if (L == 1) xpmlog(549, 185);
  if (L == 2) xpmlog(549, 255);
  if (L >= 3) xpmlog(549, 256);
  return 0;
}
