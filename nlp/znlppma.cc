// The optimizer's matrix tables: one table per parameter-indexed block
// (znlppmt), and the matrix printer (znlppma) that the driver calls after the
// start pass and after the run. The printer reads the matrices the
// covariance hook kept in the utility file (Hessian, crossproduct Jacobian,
// their Lagrangian forms and projections, the covariance matrix), prints
// each with a summary of its determinant and the signs of its eigenvalues,
// and writes a summary it had to compute back into the block's header so a
// later pass need not factor the matrix again. The matrices the report
// record asks for also go, as stored, to the caller's receiver (outfn),
// printed or not; a quadratic objective's Hessian is shown once at the
// start, with its linear term.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/nlpotb.h"

using namespace nlp;

namespace {

constexpr int kDirWords = 13;

// The default names X1, X2, ... for every parameter.
std::vector<NlpParmName> default_names(int n) {
  std::vector<NlpParmName> v(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    std::memset(v[i].name, ' ', sizeof v[i].name);
    const std::string s = "X" + std::to_string(i + 1);
    std::memcpy(v[i].name, s.data(), s.size());
    v[i].len = static_cast<int16_t>(s.size());
  }
  return v;
}

size_t packed(int k) { return static_cast<size_t>(k) * (static_cast<size_t>(k) + 1) / 2; }

}  // namespace

extern "C" void znlppmt(void* otb, const char* name, int kind, int n, const double* data,
                        const NlpParmName* names, int note, int label, const NlpParmName* rownames) {
  if (otb == nullptr || kind < -3) return;
  std::vector<NlpParmName> own;
  if (names == nullptr && n > 0) {
    own = default_names(n);
    names = own.data();
  }
  static const NlpParmName kRows[2] = {{5, "Parms"}, {4, "Grad"}};
  const std::string path = std::string("Base.NLP.") + name;
  int rows = n, cols = n;
  const char* layout = "sb";
  const void* rowlabels = names;
  if (kind >= 1) {
    rows = kind, layout = "rb", rowlabels = rownames;
  } else if (kind == -3 || kind == -2) {
    rows = kind == -3 ? 1 : 2, layout = "rb", rowlabels = kRows;
  } else if (kind == -1) {
    layout = "db";
  }
  OtbArgument a[12];
  int k = 0;
  a[k++] = otb_address(339, kOtbHandle, otbtxt(path.c_str(), -1));
  a[k++] = otb_address(138, kOtbHandle, otbtxt(name, -1));
  a[k++] = otb_address(296, kOtbHandle, otbmsg(549, label));
  a[k++] = otb_address(267, kOtbHandle, note != 0 ? otbmsg(549, note) : nullptr);
  a[k++] = otb_address(389, kOtbDoubles, const_cast<double*>(data));
  a[k++] = otb_int(390, rows);
  a[k++] = otb_int(391, cols);
  a[k++] = otb_address(402, kOtbArray, const_cast<NlpParmName*>(names));
  if (rowlabels != nullptr) a[k++] = otb_address(412, kOtbArray, const_cast<void*>(rowlabels));
  a[k++] = otb_string(105, layout, 2);
  a[k++] = otb_int(280, 1);
  a[k++] = otb_int(371, 1);
  const int rc = wobmth(otb, nullptr, kOtbMatrix, k, a);
  if (rc < 0) xprrlog(0, rc);
}

namespace {

// Matrix kinds of the printer.
enum Kind { kHess = 1, kHessP, kCrpj, kCrpjP, kCov, kLagH, kLagHP, kLagC, kLagCP };

// The determinant record of the matrix handed to the caller's receiver, in
// the caller's dethdr (mantissa, power of ten, positive, negative and
// negligible pivots; a negative count of negative pivots: not computed).
void give_det(NlpProblem* p, const DetInfo& d) {
  if (p->dethdr == nullptr) return;
  p->dethdr[0] = d.mantissa, p->dethdr[1] = d.exponent, p->dethdr[2] = d.positive;
  p->dethdr[3] = d.negative, p->dethdr[4] = d.negligible;
}

struct Printer {
  NlpProblem* p;
  NlpReportSpec* R;
  int mode;
  int n, nf;
  bool G;  // projections onto the null space of active general constraints
  bool show;  // tables go to the output manager
  DetInfo det{};
  const double* lin = nullptr;  // the linear term printed after a quadratic objective's Hessian

  bool projected(int kind) const { return kind == kHessP || kind == kCrpjP || kind == kLagHP || kind == kLagCP; }
  int dim(int kind) const { return projected(kind) ? nf : n; }
  // Storage code of a kind: 2 a diagonal, else packed.
  int store(int kind) const {
    switch (kind) {
      case kHess: return R->hessform;
      case kHessP: return G ? 0 : R->hessform;
      case kCrpj: return R->crpjform;
      case kCrpjP: return G ? 0 : R->crpjform;
      case kCov: return R->covform;
      default: return 0;
    }
  }
  size_t size(int kind) const { return store(kind) == 2 ? static_cast<size_t>(dim(kind)) : packed(dim(kind)); }
  bool cross(int kind) const { return kind == kCrpj || kind == kCrpjP; }
  bool crossgroup(int kind) const { return kind == kCrpj || kind == kCrpjP || kind == kLagC || kind == kLagCP; }
  bool prt(int kind) const {
    if (!show) return false;
    if (kind == kCov) return R->prtcov != 0;
    return (crossgroup(kind) ? R->prtcrpj : R->prthess) != 0;
  }
  // The caller's receiver takes the kind when its switch is set.
  bool out(int kind) const {
    if (R->outfn == nullptr) return false;
    return kind == kCov || (crossgroup(kind) ? R->outcrpj : R->outhess) != 0;
  }
  int outcode(int kind) const {
    static const int kCode[10] = {0, 3, 5, 2, 4, 6, 7, 8, 11, 12};
    return kCode[kind];
  }
  void* otb() const { return p->otb; }
  const NlpParmName* names(int kind) const {
    if (projected(kind) || p->parmnamelen <= 0) return nullptr;
    return p->parmnames;
  }

  bool note(void* text) const { return otb::note(otb(), text, 'c'); }

  // The summary of the determinant and the eigenvalue signs: computed into
  // det (destroying the matrix) when not yet known, printed when asked.
  void pridetm(int kind, bool print, double* a) {
    if (R->nodetsum != 0) return;
    const int d = dim(kind);
    if (d < 1) return;
    const bool computed = det.negative >= 0.0;
    if (!computed && d == 1) {
      const double v = a[0];
      det = DetInfo{};
      if (std::fabs(v) <= kDblMin) {
        det.exponent = 1.0, det.negligible = 1.0;
      } else {
        double m = v, e = 0.0;
        while (std::fabs(m) >= 10.0) m /= 10.0, e += 1.0;
        while (std::fabs(m) < 1.0) m *= 10.0, e -= 1.0;
        det.mantissa = m, det.exponent = e;
        (v > 0.0 ? det.positive : det.negative) = 1.0;
      }
      return;
    }
    if (!computed) {
      std::vector<double> sd(static_cast<size_t>(d)), tol(static_cast<size_t>(d));
      std::vector<int> piv(static_cast<size_t>(d));
      zcovinv(1, store(kind), d, R->covtol1, R->covtol2, R->covtol3, a, &det, sd.data(), tol.data(), piv.data());
    }
    int pos = static_cast<int>(det.positive), neg = static_cast<int>(det.negative),
        zero = static_cast<int>(det.negligible);
    if (!print) return;
    void* text;
    if (det.exponent < 308.0)
      text = otbmsgs(549, 212, zero > 0 ? 0.0 : det.mantissa * std::pow(10.0, det.exponent));
    else
      text = otbmsgs(549, 213, det.mantissa, det.exponent);
    if (!otb::note(otb(), text, 'c')) return;
    if (cross(kind)) zero += neg, neg = 0;
    if (p->maxim == 0 || cross(kind)) {
      if (neg != 0 && zero != 0) text = otbmsgs(549, 214, neg, zero);
      else if (neg != 0) text = otbmsgs(549, 216, neg);
      else if (zero != 0) text = otbmsgs(549, 218, zero);
      else text = otbmsg(549, 220);
    } else {
      if (pos != 0 && zero != 0) text = otbmsgs(549, 215, pos, zero);
      else if (pos != 0) text = otbmsgs(549, 217, pos);
      else if (zero != 0) text = otbmsgs(549, 218, zero);
      else text = otbmsg(549, 219);
    }
    if (!note(text)) return;
    if (p->nlcon == 0 && (kind == kHessP || (kind == kHess && nf == n))) {
      const int c = p->maxim != 0 ? pos : neg;
      if (c >= 1) note(otbmsg(549, mode == 0 ? 252 : 221));
    }
  }

  void primat(int kind, double* a) {
    static const int kNote[10] = {0, 194, 195, 196, 197, 0, 225, 249, 250, 251};
    static const int kLabel[10] = {0, 718, 718, 196, 197, 0, 718, 718, 717, 717};
    const int sk = store(kind) == 2 ? -1 : 0;
    if (kind != kCov) {
      znlppmt(otb(), cross(kind) ? "CrossJacobian" : "HessianMat", sk, dim(kind), a, names(kind), kNote[kind],
              kLabel[kind]);
      pridetm(kind, true, a);
      if (kind == kHess && lin != nullptr) znlppmt(otb(), "LinearTerm", 1, n, lin, names(kind), 211, 211);
      return;
    }
    const int c = R->covtype;
    int msg = 247;
    if (p->lsq != 0) {
      static const int kLsq[7] = {247, 198, 199, 200, 238, 239, 240};
      if (c >= 1 && c <= 6) msg = kLsq[c];
    } else if (c != 0) {
      msg = 240 + c;
    }
    znlppmt(otb(), "CovMat", sk, n, a, names(kind), msg, 867);
    if (!otb::note(otb(), otbmsgs(549, 210, R->covscale), 'c')) return;
    {
      // The summary on a copy: the covariance stays as printed.
      std::vector<double> copy(a, a + size(kind));
      pridetm(kind, true, copy.data());
    }
    if (store(kind) == 2) return;
    std::vector<double> d(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double di = a[packed(i) + i];
      d[i] = di;
      const double dd = di <= kDblMin ? 0.0 : di;
      for (int j = 0; j < i; ++j) {
        const double q = dd * d[j];
        const double f = q > kDblMin ? 1.0 / std::sqrt(q) : 0.0;
        double& e = a[packed(i) + j];
        e = f <= kDblMin ? 0.0 : e * f;
      }
      a[packed(i) + i] = 1.0;
    }
    det = DetInfo{0.0, 0.0, 0.0, -1.0, 0.0};
    znlppmt(otb(), "CorrParm", 0, n, a, names(kind), 248, 884);
    pridetm(kind, true, a);
  }

  // One stored block: read, print (or only summarise), keep a computed
  // summary in the file, and hand the matrix as stored (read again when
  // the summary's factorization destroyed it) to the caller's receiver.
  // extra doubles behind the matrix (a quadratic objective's linear term)
  // go to the receiver with it.
  void record(int kind, int32_t at, std::vector<double>& buf, const double* extra = nullptr) {
    void* h = R->utilfile;
    const size_t k = size(kind);
    const size_t ne = extra != nullptr ? static_cast<size_t>(n) : 0;
    buf.assign(std::max<size_t>(k + ne, 1), 0.0);
    const bool flip = p->maxim != 0 && !cross(kind);
    auto read_matrix = [&]() {
      util_read(h, buf.data(), static_cast<int64_t>(8 * k));
      for (size_t i = 0; i < ne; ++i) buf[k + i] = extra[i];
      if (flip)
        for (size_t i = 0; i < k + ne; ++i) buf[i] = -buf[i];
    };
    util_seek(h, at);
    util_read(h, &det, sizeof det);
    read_matrix();
    lin = ne > 0 ? buf.data() + k : nullptr;
    const bool computed = det.negative >= 0.0;
    if (computed && flip) std::swap(det.positive, det.negative);
    if (prt(kind))
      primat(kind, buf.data());
    else if (!computed)
      pridetm(kind, false, buf.data());
    lin = nullptr;
    if (!computed && R->nodetsum == 0 && dim(kind) >= 1) {
      DetInfo keep = det;
      if (flip) std::swap(keep.positive, keep.negative);
      util_seek(h, at);
      util_write(h, &keep, sizeof keep);
      util_seek(h, at + static_cast<double>(sizeof keep));
      read_matrix();
    }
    if (out(kind)) {
      give_det(p, det);
      R->outfn(p, outcode(kind), buf.data());
    }
  }
};

}  // namespace

namespace {

// The Jacobian of the active nonlinear constraints: one row per active
// constraint in constraint order, labelled with its own name and holding
// its own gradient (from nlcjac, row k at k n).
void prijnc(NlpProblem* p) {
  const int n = p->n;
  std::vector<int> rows;
  for (int k = 0; k < p->nnlc; ++k)
    for (int e = 0; e < p->nactc; ++e)
      if (p->actlist[e] == p->nlc + k) {
        rows.push_back(k);
        break;
      }
  if (rows.empty()) return;
  const char* path = "Base.NLP.Jacobian";
  void* t = otb::create(p->otb, "Jacobian", otbmsg(549, 717), path);
  if (t == nullptr || !otb::variable(t, "TitleText", 224)) return;
  const auto* cn = static_cast<const NlpParmName*>(p->connames);
  int w = 8;
  if (cn != nullptr)
    for (int k : rows) w = std::max<int>(w, cn[k].len);
  std::vector<char> name(static_cast<size_t>(w));
  std::vector<double> cell(static_cast<size_t>(n));
  bool ok = otb::column(t, kOtbCharRef, "Variable", name.data(), w);
  for (int j = 0; j < n && ok; ++j) {
    const std::string col = p->parmnamelen > 0 && p->parmnames != nullptr
                                ? std::string(p->parmnames[j].name, static_cast<size_t>(std::min<int>(p->parmnames[j].len, 32)))
                                : "X" + std::to_string(j + 1);
    ok = otb::column_t(t, kOtbDouble, col.c_str(), "Mat", &cell[j], 0, 12);
  }
  void* opened = ok ? otb::open(p->otb, t, path) : nullptr;
  if (opened == nullptr) return;
  for (int k : rows) {
    std::memset(name.data(), ' ', name.size());
    if (cn != nullptr) {
      std::memcpy(name.data(), cn[k].name, static_cast<size_t>(std::min<int>(cn[k].len, w)));
    } else {
      const std::string s = "C" + std::to_string(k + 1);
      std::memcpy(name.data(), s.data(), s.size());
    }
    for (int j = 0; j < n; ++j) cell[j] = p->nlcjac[static_cast<size_t>(k) * n + j];
    if (!otb::row(t)) return;
  }
  otb::close(p->otb, t, opened);
}

}  // namespace

extern "C" void znlppma(NlpProblem* p, int mode) {
  NlpReportSpec* R = p->rspec;
  if (R == nullptr) return;
  const bool show = p->print != 0.0 && p->otb != nullptr;
  NlpMatOutFn outfn = R->outfn;
  if (!show && outfn == nullptr) return;
  const bool techrule = mode != 0 || p->tech != kNlpNone;
  if (outfn != nullptr && techrule) outfn(p, mode == -1 ? 10 : (mode == 1 ? 0 : -1), nullptr);
  if (mode == -1 || R->utilfile == nullptr) return;
  Printer P{p, R, mode, p->n, p->n - p->nactb - p->nactc, false, show};
  int32_t dir[kDirWords];
  util_seek(R->utilfile, 0.0);
  util_read(R->utilfile, dir, sizeof dir);
  const bool hasout = outfn != nullptr;
  const bool J = techrule && dir[10] >= 0 && ((show && R->prtjac != 0) || (hasout && R->outjac != 0));
  const bool K = techrule && p->nlcon != 0 && ((show && R->prtjnlc != 0) || (hasout && R->outjnlc != 0));
  const bool C = techrule && dir[6] >= 0 && ((show && R->prtcrpj != 0) || (hasout && R->outcrpj != 0));
  const bool H = techrule && dir[0] >= 0 && ((show && R->prthess != 0) || (hasout && R->outhess != 0));
  const bool V = mode != 0 && dir[11] >= 0 && ((show && R->prtcov != 0) || hasout);
  const int nact = p->nactb + p->nactc;
  bool Pj = p->feasmode != 2 && nact > 0 && nact < P.n;
  P.G = Pj && (p->lincon != 0 || p->nlcon != 0);
  if (p->feasmode == 0 && P.G) Pj = P.G = false;
  if (P.n <= nact) {
    if (R->prthess != 0) xpmlog(549, 237, "Hessian");
    if (R->prtcrpj != 0) xpmlog(549, 237, "Cross Product Jacobian");
  }
  std::vector<double> buf;
  if (p->quad == 0) {
    if (J) {
      const int m = p->nfun, n = p->n;
      std::vector<double> jac(static_cast<size_t>(m) * n + 1);
      znlpjrd(p, jac.data());
      if (p->maxim != 0)
        for (double& v : jac) v = -v;
      if (show && R->prtjac != 0)
        znlppmt(p->otb, "JacobianMat", m, n, jac.data(), p->parmnamelen > 0 ? p->parmnames : nullptr, 223, 717,
                p->funnamelen > 0 ? p->funnames : nullptr);
      if (hasout && R->outjac != 0) outfn(p, 1, jac.data());
    }
    if (K) {
      if (show && R->prtjnlc != 0 && p->nlcjac != nullptr && p->actlist != nullptr) prijnc(p);
      if (hasout && R->outjnlc != 0) outfn(p, 9, nullptr);
    }
    if (C && dir[6] > 0) P.record(kCrpj, dir[6], buf);
    if (C && Pj && dir[7] > 0) P.record(kCrpjP, dir[7], buf);
    if (C && Pj && dir[4] > 0) {
      P.record(kLagC, dir[4], buf);
      if (dir[5] > 0) P.record(kLagCP, dir[5], buf);
    }
    if (H && dir[0] > 0) P.record(kHess, dir[0], buf);
    if (H && Pj && dir[1] > 0) P.record(kHessP, dir[1], buf);
    if (H && Pj && dir[2] > 0) {
      P.record(kLagH, dir[2], buf);
      if (dir[3] > 0) P.record(kLagHP, dir[3], buf);
    }
  } else if (H) {
    // A quadratic objective: its constant Hessian with the linear term once
    // at the start, the projection on the active constraints afterwards.
    if (mode == 0 && dir[0] > 0) {
      P.record(kHess, dir[0], buf, p->qlin);
    } else if (mode != 0 && Pj && dir[1] > 0) {
      P.record(kHessP, dir[1], buf);
    }
  }
  if (V) {
    const size_t k = P.size(kCov);
    buf.assign(std::max<size_t>(k, 1), 0.0);
    auto read = [&]() {
      util_seek(R->utilfile, dir[11]);
      util_read(R->utilfile, &P.det, sizeof P.det);
      util_read(R->utilfile, buf.data(), static_cast<int64_t>(8 * k));
    };
    read();
    if (show && R->prtcov != 0) P.primat(kCov, buf.data());
    if (hasout) {
      read();
      give_det(p, P.det);
      outfn(p, 6, buf.data());
    }
  }
}
