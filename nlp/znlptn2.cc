// The second Nelder-Mead simplex technique (NMSIM2) under bounds. Each
// vertex row carries its value beside its coordinates and only the nfree + 1
// vertices are kept. A replacement step reflects the worst vertex, tries two
// expansion lengths after a reflected point better than the best, contracts
// on the reflected side or the worst side, or shrinks every vertex but the
// best towards it (a shrink that does not make the simplex clearly smaller
// ends the run). Every evaluation projects the point onto the bounds it
// nearly touches and sets the bound statuses; vertices whose evaluation set
// new statuses are tested for degeneracy after each reported iteration, and
// the simplex is rebuilt when new activations pile up. The measures for the
// termination test: the smallest vertex value in f, the largest in fdrv, the
// standard deviation of the values in tstate1, the size factor in prevstep
// and the simplex size in gmax.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpsimp.h"
#include "nlp/znlpt.h"

using namespace nlp;

namespace {

struct Nm2 {
  NlpProblem* p;
  int n;
  bool hasbc;
  double tol = 0;
  int nb = 0, nfree = 0, nv = 0;
  std::vector<double> V{};     // nv rows of n + 1 values: coordinates, then the value
  std::vector<double> h{};     // edge lengths
  std::vector<double> mean{};  // mean of the vertices at the last centroid pass
  std::vector<double> c{};     // centroid of the vertices other than the worst
  std::vector<double> R{};     // the reflected point
  std::vector<int> list{};     // rows + 1 of vertices that set new bound statuses
  int activations = 0;

  double* row(int k) { return V.data() + static_cast<size_t>(k) * (n + 1); }
  double& val(int k) { return row(k)[n]; }
  bool coord(int i) const { return nb == 0 || p->bstat[i] != 2; }
  void note(int k) {
    if (p->nactchg == 0) return;
    if (static_cast<int>(list.size()) < n) list.push_back(k + 1);
    activations += p->nactchg;
  }
};

bool has_lb(double v) { return v > -kDblMax; }
bool has_ub(double v) { return v < kDblMax; }

// Projects x onto the bounds it nearly touches, sets the statuses (nactb the
// count, nactchg the new ones) and evaluates: true when the evaluation
// succeeded with a finite value.
bool bcfun(Nm2& s) {
  NlpProblem* p = s.p;
  int cnt = 0, chg = 0;
  if (s.hasbc) {
    for (int i = 0; i < s.n; ++i) {
      if (p->bstat[i] == 2) {
        ++cnt;
        continue;
      }
      const double lb = p->lower[i], ub = p->upper[i];
      int st = 0;
      if (has_lb(lb) && p->x[i] - lb <= (std::fabs(lb) + 1.0) * s.tol) {
        p->x[i] = lb, st = 1;
      } else if (has_ub(ub) && ub - p->x[i] <= (std::fabs(ub) + 1.0) * s.tol) {
        p->x[i] = ub, st = -1;
      }
      if (st != 0) {
        ++cnt;
        if (p->bstat[i] != st) ++chg;
      }
      p->bstat[i] = st;
    }
  }
  p->nactb = cnt;
  p->nactchg = chg;
  p->evalkind = 1;
  return p->objfn(p) == 0 && p->evalfail == 0.0 && std::isfinite(p->f);
}

// The simplex size: the mean over the vertices other than the best of their
// distances to it in units of the edges.
double size_of(Nm2& s, int best) {
  if (s.nfree == 0) return 1.0;
  const double* b = s.row(best);
  double sum = 0.0;
  for (int i = 0; i < s.n; ++i) {
    if (!s.coord(i)) continue;
    double d = 0.0;
    for (int k = 0; k < s.nv; ++k)
      if (k != best) d += std::fabs(s.row(k)[i] - b[i]);
    sum += simplex::size_term(d, s.h[i]);
  }
  return sum / s.nfree;
}

// Smallest and largest vertex value (row 0 first, strict comparisons) and
// the standard deviation of the values; best receives the smallest's row.
double spread(Nm2& s, int* best, double* lo, double* hi) {
  int b = 0;
  double mx = s.val(0), sum = 0.0;
  for (int k = 1; k < s.nv; ++k) {
    if (s.val(k) < s.val(b)) b = k;
    if (s.val(k) > mx) mx = s.val(k);
  }
  for (int k = 0; k < s.nv; ++k) sum += s.val(k);
  const double m = sum / s.nv;
  double ss = 0.0;
  for (int k = 0; k < s.nv; ++k) ss += (s.val(k) - m) * (s.val(k) - m);
  *best = b, *lo = s.val(b), *hi = mx;
  return std::sqrt(ss / s.nv);
}

// Degeneracy test of vertex row j.
int tstangl(Nm2& s, int j, double limit) {
  return simplex::angle_test(
      s.n, s.nfree, s.nv, j, s.row(j), [&s](int k) -> const double* { return s.row(k); }, s.mean.data(),
      [&s](int i) { return s.coord(i); }, limit);
}

enum class Step { B, L, G, R, N, E, F, X };

}  // namespace

extern "C" int znlpnm2(NlpProblem* p) {
  const int n = p->n;
  Nm2 s{p, n, p->bounds != 0 && p->bstat != nullptr};
  s.tol = p->lceps;
  for (int k = 0; k < p->lcepsexp; ++k) s.tol *= 10.0;
  double* x = p->x;
  auto copy_to_x = [&](int k) { std::copy(s.row(k), s.row(k) + n, x); };

  // Start.
  const double xtol = simplex::size_tolerance(p);
  p->iters = 0.0, p->iter = 0, p->nrestart = 0, p->nfcall = 0;
  double sf = 1.0;
  int stepcnt = 5;
  s.h.assign(n, 0.0);
  for (int i = 0; i < n; ++i) s.h[i] = std::fmax(p->instep, x[i] * 2.225073858507202e-308);
  if (s.hasbc) {
    s.nb = simplex::place_in_bounds(p, s.tol);
    if (s.nb == n) return kNlpAllFixed;
  }
  if (!bcfun(s)) {
    p->f = missing();
    return kNlpStartFailed;
  }
  s.nfree = n - s.nb;
  s.nv = s.nfree + 1;
  s.V.assign(static_cast<size_t>(s.nv) * (n + 1), 0.0);
  s.mean.assign(n, 0.0), s.c.assign(n, 0.0), s.R.assign(n, 0.0);
  std::copy(x, x + n, s.row(0));
  s.val(0) = p->f;
  double fbest = p->f, fworst = p->f, size = 1.0;
  int best = 0, worst = 0, rc = 0;
  std::copy(x, x + n, p->x0);
  rc = p->termfn(p, 10);
  Step st = (rc == kNlpMoved || rc == 0) ? Step::B : Step::X;
  if (st == Step::B) rc = 0;

  for (;;) {
    switch (st) {
      case Step::B: {
        if (p->iters != 0.0) p->nrestart += 1;
        if (sf <= p->singular) {
          p->termfn(p, -11);
          rc = kNlpStepFailed;
          st = Step::X;
          break;
        }
        s.list.clear();
        s.activations = 0;
        if (best != 0) std::copy(s.row(best), s.row(best) + n, s.row(0));
        s.val(0) = fbest;
        best = 0;
        const double t = std::fmin(sf, size);
        st = Step::L;
        int k = 0;
        for (int i = 0; i < n && k < s.nfree; ++i) {
          if (!s.coord(i)) continue;
          ++k;
          std::copy(x, x + n, s.row(k));
          const double keep = x[i];
          x[i] += t * s.h[i];
          const bool ok = bcfun(s);
          s.row(k)[i] = x[i];
          x[i] = keep;
          if (!ok) {
            st = Step::F;
            break;
          }
          s.note(k);
          s.val(k) = p->f;
        }
        break;
      }
      case Step::L: {
        best = worst = 0;
        for (int k = 1; k < s.nv; ++k) {
          if (s.val(k) < s.val(best)) best = k;
          if (s.val(k) > s.val(worst)) worst = k;
        }
        fbest = s.val(best), fworst = s.val(worst);
        std::copy(s.row(worst), s.row(worst) + n, p->x0);
        size = size_of(s, best);
        const double* w = s.row(worst);
        for (int i = 0; i < n; ++i) {
          double S = 0.0;
          for (int k = 0; k < s.nv; ++k) S += s.row(k)[i];
          s.mean[i] = S / s.nv;
          s.c[i] = s.nfree > 0 ? (S - w[i]) / s.nfree : S;
        }
        st = simplex::flat(fbest, fworst) ? Step::G : Step::N;
        break;
      }
      case Step::G: {
        if (!(size > simplex::kFlatSize)) {
          st = Step::R;
          break;
        }
        std::copy(s.mean.begin(), s.mean.end(), x);
        if (bcfun(s) && p->f < fbest * 0.9999999999999999) {
          std::copy(x, x + n, s.row(best));
          fbest = p->f;
          sf *= 0.001;
          if (sf > xtol) {
            st = Step::B;
            break;
          }
        }
        sf *= 0.001;
        st = sf > xtol ? Step::B : Step::R;
        break;
      }
      case Step::R: {
        double lo, hi;
        p->tstate1 = spread(s, &best, &lo, &hi);
        fbest = lo;
        p->f = lo, p->fdrv = hi, p->prevstep = sf, p->gmax = size;
        copy_to_x(best);
        const int r = p->termfn(p, 1);
        if (r == 0 || r == kNlpMoved) {
          sf *= 0.1;
          st = Step::B;
        } else {
          rc = r;
          st = Step::X;
        }
        break;
      }
      case Step::N: {
        double* w = s.row(worst);
        std::vector<double>& R = s.R;
        auto take = [&](bool recorded) {
          std::copy(x, x + n, w);
          s.val(worst) = p->f;
          if (recorded) s.note(worst);
        };
        for (int i = 0; i < n; ++i)
          if (s.coord(i)) x[i] = 2.0 * s.c[i] - w[i];
        if (!bcfun(s)) {
          st = Step::F;
          break;
        }
        const double fR = p->f;
        std::copy(x, x + n, R.begin());
        bool fail = false;
        auto trial = [&](auto point) {
          for (int i = 0; i < n; ++i)
            if (s.coord(i)) x[i] = point(i);
          fail = !bcfun(s);
          return !fail;
        };
        if (fR < fworst) {
          take(false);
          if (fR < fbest) {
            if (!trial([&](int i) { return R[i] + 2.0 * (R[i] - s.c[i]); })) {
              st = Step::F;
              break;
            }
            if (p->f < fR) {
              take(true);
            } else {
              if (!trial([&](int i) { return R[i] + 1.4 * (R[i] - s.c[i]); })) {
                st = Step::F;
                break;
              }
              if (p->f < fR) take(true);
            }
          } else {
            int above = 0;
            for (int k = 0; k < s.nv; ++k)
              if (k != worst && s.val(k) > fR) ++above;
            if (above == 0) {
              if (!trial([&](int i) { return 0.5 * R[i] + 0.5 * s.c[i]; })) {
                st = Step::F;
                break;
              }
              if (!(p->f > fR)) take(true);
            }
          }
        } else {
          if (!trial([&](int i) { return 0.5 * w[i] + 0.5 * s.c[i]; })) {
            st = Step::F;
            break;
          }
          if (p->f < fworst) {
            take(true);
          } else {
            // Shrink every vertex but the best halfway towards it (not a
            // step); a shrink that does not make the simplex clearly
            // smaller ends the run.
            const double* b = s.row(best);
            double d0 = 0.0, d1 = 0.0;
            size = 0.0;
            st = Step::L;
            for (int k = 0; k < s.nv; ++k) {
              if (k == best) continue;
              double* v = s.row(k);
              for (int i = 0; i < n; ++i) {
                if (!s.coord(i)) continue;
                d0 += std::fabs(v[i] - b[i]);
                v[i] = b[i] + 0.5 * (v[i] - b[i]);
                const double dd = std::fabs(v[i] - b[i]);
                d1 += dd;
                size += dd / s.h[i];
              }
              std::copy(v, v + n, x);
              const bool ok = bcfun(s);
              std::copy(x, x + n, v);
              if (!ok) {
                st = Step::F;
                break;
              }
              s.note(k);
              s.val(k) = p->f;
            }
            // (A simplex collapsed onto the best vertex, d0 = 0, cannot
            // shrink either.)
            if (st == Step::L && !(d1 < 0.75 * d0)) {
              p->termfn(p, -11);
              rc = kNlpStepFailed;
              st = Step::X;
            }
            break;
          }
        }
        if (s.val(worst) < fbest) best = worst, fbest = s.val(worst);
        st = --stepcnt > 0 ? Step::L : Step::E;
        break;
      }
      case Step::E: {
        stepcnt = 5;
        double lo, hi;
        const double sd = spread(s, &best, &lo, &hi);
        size = size_of(s, best);
        p->iters += 1.0, p->iter += 1;
        p->tstate1 = sd;
        p->f = lo, p->fdrv = hi, p->prevstep = sf, p->gmax = size;
        copy_to_x(best);
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) {
          fbest = p->f;
          sf *= 0.001;
          st = Step::B;
          break;
        }
        if (r != 0) {
          rc = r;
          st = Step::X;
          break;
        }
        st = Step::L;
        for (int e : s.list)
          if (tstangl(s, e - 1, 5.0) != 0) {
            sf *= 0.1;
            st = Step::B;
            break;
          }
        if (st == Step::B) break;
        sf = std::fmin(10.0 * sf, 1.0);
        if (p->nrestart < s.activations / std::fmin(40.0, 4.0 * n)) st = Step::B;
        break;
      }
      case Step::F: {
        sf *= 0.1;
        copy_to_x(best);
        if (simplex::xdis(n, sf, x, s.h.data()) > xtol) {
          st = Step::B;
          break;
        }
        p->f = missing();
        const int r = p->termfn(p, -3);
        if (r == kNlpMoved) {
          st = Step::B;
        } else {
          rc = r;
          st = Step::X;
        }
        break;
      }
      case Step::X: {
        p->f = fbest;
        copy_to_x(best);
        if (s.hasbc) {
          int cnt = 0;
          for (int i = 0; i < n; ++i) {
            if (p->bstat[i] == 2) {
              ++cnt;
              continue;
            }
            int stt = 0;
            if (has_lb(p->lower[i]) && x[i] <= p->lower[i]) stt = 1, x[i] = p->lower[i];
            else if (has_ub(p->upper[i]) && x[i] >= p->upper[i]) stt = -1, x[i] = p->upper[i];
            if (stt != 0) ++cnt;
            p->bstat[i] = stt;
          }
          p->nactb = cnt;
        }
        if (rc >= 0) {
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail != 0.0 || !std::isfinite(p->f)) {
            rc = kNlpStartFailed;
            p->f = missing();
          }
        }
        return rc;
      }
    }
  }
}
