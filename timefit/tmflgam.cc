// The log-gamma distribution: the shape record, the tails of G by the
// power series of the lower tail or the continued fraction of the upper
// tail with their derivatives in the gamma shape carried along, and the
// negative log probabilities with their derivatives in w (midpoint and
// half-width for an interval) and in the shape k.
#include "timefit/tmflgam.h"

#include <cmath>

#include "numeric/zdigama.h"
#include "numeric/zferf.h"
#include "numeric/zlgamma.h"

namespace {

constexpr double kSmallShape = 1.0 / 64;
constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kMaxKz = 354.891356446695;     // e^(kz) squared stays finite
constexpr double kTiny = 1e-36;                 // G below this has upper tail 1
constexpr double kScaleUp = 1.3407807929943e154;
constexpr double kScaleDown = 1.491668147e-154;
constexpr int kMaxTerms = 20000;

// The lower tail of G by its power series at a, x (x <= a + 0.9):
// P = x^a e^-x / Gamma(a + 1) * sum of t_n, t_n = prod x / (a + i).
bool lower_series(double a, double x, double lnx, const double* rec, bool deriv, double* out) {
  double t = 1, s = 1, c = 0, d = 0, s1 = 0, s2 = 0;
  bool done = false;
  for (int n = 1; n <= kMaxTerms; ++n) {
    const double inv = 1 / (a + n);
    t *= x * inv;
    c -= inv;
    d += inv * inv;
    s += t;
    if (deriv) {
      s1 += t * c;
      s2 += t * (c * c + d);
    }
    if (t <= 1e-17 * s) {
      done = true;
      break;
    }
  }
  if (!done) return false;
  out[1] = out[0] + lnx - std::log(a) + std::log(s);
  if (deriv) {
    const double r1 = s1 / s;
    out[2] = lnx - rec[3] - 1 / a + r1;
    out[3] = -rec[4] + 1 / (a * a) + s2 / s - r1 * r1;
  }
  return true;
}

// The upper tail of G by the continued fraction
// Q = x^a e^-x / Gamma(a) * 1/(x + 1 - a - 1(1 - a)/(x + 3 - a - 2(2 - a)/...)),
// its convergents and their derivatives in a by the three-term recurrence.
bool upper_fraction(double a, double x, double lnx, const double* rec, bool deriv, double* out) {
  double A2 = 1, A1 = 0, B2 = 0, B1 = 1;          // n - 2 and n - 1
  double dA2 = 0, dA1 = 0, dB2 = 0, dB1 = 0;
  double eA2 = 0, eA1 = 0, eB2 = 0, eB1 = 0;      // second derivatives
  double prev = 0, prevD = 0, prevE = 0;
  int settled = 0;
  bool done = false;
  double A = 0, B = 1, dA = 0, dB = 0, eA = 0, eB = 0;
  for (int n = 1; n <= kMaxTerms; ++n) {
    const double an = n == 1 ? 1.0 : -(n - 1.0) * ((n - 1.0) - a);
    const double dan = n == 1 ? 0.0 : n - 1.0;
    const double bn = x + 2.0 * n - 1.0 - a;
    A = bn * A1 + an * A2;
    B = bn * B1 + an * B2;
    if (deriv) {
      dA = -A1 + bn * dA1 + dan * A2 + an * dA2;
      dB = -B1 + bn * dB1 + dan * B2 + an * dB2;
      eA = -2 * dA1 + bn * eA1 + 2 * dan * dA2 + an * eA2;
      eB = -2 * dB1 + bn * eB1 + 2 * dan * dB2 + an * eB2;
    }
    A2 = A1, A1 = A, B2 = B1, B1 = B;
    dA2 = dA1, dA1 = dA, dB2 = dB1, dB1 = dB;
    eA2 = eA1, eA1 = eA, eB2 = eB1, eB1 = eB;
    if (std::fabs(B) > kScaleUp) {
      A2 *= kScaleDown, A1 *= kScaleDown, B2 *= kScaleDown, B1 *= kScaleDown;
      dA2 *= kScaleDown, dA1 *= kScaleDown, dB2 *= kScaleDown, dB1 *= kScaleDown;
      eA2 *= kScaleDown, eA1 *= kScaleDown, eB2 *= kScaleDown, eB1 *= kScaleDown;
      A = A1, B = B1, dA = dA1, dB = dB1, eA = eA1, eB = eB1;
    }
    if (B == 0) continue;
    const double f = A / B;
    const double fd = deriv && A != 0 ? dA / A - dB / B : 0.0;
    const double fe = deriv && A != 0 ? eA / A - eB / B : 0.0;
    // The value and its first derivative settle first; the second
    // derivative gets up to 500 more terms to settle too.
    if (n > 2 && std::fabs(f - prev) <= 1e-15 * std::fabs(f) && std::fabs(fd - prevD) <= 1e-14 * (1 + std::fabs(fd))) {
      if (settled == 0) settled = n;
      if (std::fabs(fe - prevE) <= 1e-13 * (1 + std::fabs(fe)) || n >= settled + 500) {
        done = true;
        break;
      }
    }
    prev = f;
    prevD = fd;
    prevE = fe;
  }
  if (!done || !(A / B > 0)) return false;
  out[1] = out[0] + lnx + std::log(A / B);
  if (deriv) {
    const double ra = dA / A, rb = dB / B;
    out[2] = lnx - rec[3] + ra - rb;
    out[3] = -rec[4] + eA / A - ra * ra - eB / B + rb * rb;
  }
  return true;
}

// ln Phi(u) and ln phi(u), the former from the side where it keeps its
// precision.
void log_normal_lower(double u, double* lower, double* density) {
  double up = 0;
  if (zlognrm(u, lower, &up, density) != 0) *lower = *density - std::log(-u);
}

// The derivative terms of one tail of W at w.
struct WTail {
  double l = 0;          // ln T
  double lw = 0, lww = 0, lk = 0, lwk = 0, lkk = 0;
  double logf = 0;       // ln f_W(w) (the small-shape form: ln(phi(u) u_w))
  double dlogf = 0;      // d ln f_W / dw
  double klogf = 0;      // d ln f_W / dk
};

// The small-shape form: T = Phi(u) (lower) or Phi(-u) (upper).
bool small_tail(double w, double k, bool upper, WTail* t) {
  const double kw = k * w;
  const double u = w + k / 3 + (k * w * w / 6) * (1 + kw / 9);
  const double uw = 1 + kw / 3 + kw * kw / 18;
  const double uww = (k / 3) * (1 + kw / 3);
  const double uk = (1 + w * w * (0.5 + kw / 9)) / 3;
  const double uwk = (w / 3) * (1 + kw / 3);
  const double ukk = w * w * w / 27;
  const double s = upper ? -1.0 : 1.0;
  const double v = s * u;
  double lphi = 0;
  log_normal_lower(v, &t->l, &lphi);
  const double r = std::exp(lphi - t->l);
  t->lw = s * r * uw;
  t->lk = s * r * uk;
  t->lww = s * r * uww - r * (v + r) * uw * uw;
  t->lwk = s * r * uwk - r * (v + r) * uw * uk;
  t->lkk = s * r * ukk - r * (v + r) * uk * uk;
  t->logf = lphi + std::log(uw);
  t->dlogf = -u * uw + uww / uw;
  t->klogf = -u * uk + uwk / uw;
  return uw > 0;
}

// The tail of W (upper or lower) at w with its derivatives in w and k.
bool w_tail(double w, const double* rec, bool upper, bool deriv, WTail* t) {
  const double k = rec[0];
  if (std::fabs(k) < kSmallShape) return small_tail(w, k, upper, t);
  double out[4];
  const int which = dergam(w, rec, deriv, false, out);
  if (which < 0) return false;
  const bool wantLowerG = upper ? k < 0 : k > 0;
  if ((which == 1) != wantLowerG) {
    if (!(out[1] < 0)) return false;
    swapder(out + 1);
  }
  const double q = rec[1], kw = k * w;
  t->l = out[1];
  t->logf = q * std::log(q) + q * (kw - std::exp(kw)) - rec[2] + std::log(std::fabs(k));
  if (!deriv) return std::isfinite(t->l);
  const double e = std::exp(kw);
  const double lnx = std::log(q) + kw, x = q * e;
  t->dlogf = -(e - 1) / k;
  t->klogf = -(rec[6] + 2 * q * (kw + 1 - e) / k - (1 - e) * w * q);
  const double sW = upper ? -1.0 : 1.0;
  t->lw = sW * std::exp(t->logf - t->l);
  t->lww = t->lw * t->dlogf - t->lw * t->lw;
  const double la = out[2], laa = out[3];
  const double g1 = t->lw / k;   // x d ln T / dx
  const double ak = -2 * q / k, akk = 6 * q * q, wk = w - 2 / k;
  t->lk = la * ak + g1 * wk;
  t->lwk = t->lw * (t->klogf - t->lk);
  t->lkk = laa * ak * ak + 2 * ak * g1 * (lnx - rec[3] - la) * wk + (g1 * (q - x) - g1 * g1) * wk * wk + la * akk +
           g1 * 2 / (k * k);
  return std::isfinite(t->l) && std::isfinite(t->lkk);
}

// The interval (m - h, m + h) from the two ends' tails on the side of m.
struct Interval {
  WTail a, b;
  bool upper = false;
  double logp = 0;
};

bool interval(double m, double h, const double* rec, bool deriv, Interval* iv) {
  iv->upper = m > 0;
  if (!w_tail(m + h, rec, iv->upper, deriv, &iv->a) || !w_tail(m - h, rec, iv->upper, deriv, &iv->b)) return false;
  const double hi = iv->upper ? iv->b.l : iv->a.l, lo = iv->upper ? iv->a.l : iv->b.l;
  if (!(hi > lo)) return false;
  iv->logp = hi + std::log1p(-std::exp(lo - hi));
  return std::isfinite(iv->logp);
}

}  // namespace

void swapder(double* record) {
  const double p = std::exp(record[0]);
  const double r = p / (1 - p);
  const double d = record[1];
  record[0] = std::log1p(-p);
  record[1] = -d * r;
  record[2] = -r * (record[2] + d * d / (1 - p));
}

int32_t zprbpgm(const double* k, double* record) {
  record[0] = *k;
  if (std::fabs(*k) < kSmallShape) return 0;
  const double kk = *k, q = 1 / (kk * kk);
  record[1] = q;
  record[2] = zlgamma(q);
  double psi = 0;
  zdigama(q, &psi);
  int32_t err = 0;
  const double tri = ztigama(q, &err);
  record[3] = psi;
  record[4] = tri;
  record[5] = -(q - 0.5) * std::log(q) + q + record[2];
  record[6] = (kk * kk / 2 - std::log(q) + psi) * (-2 * q / kk);
  record[7] = (4 * q * q / (kk * kk)) * (tri - kk * kk * (kk * kk / 2 + 1)) - 3 * record[6] / kk;
  return 0;
}

int dergam(double w, const double* record, bool derivatives, bool small, double* out) {
  const double k = record[0];
  if (small) {
    const double kw = k * w;
    double u = w + k / 3 + (k * w * w / 6) * (1 + kw / 9);
    double u1 = (1 + w * w * (0.5 + kw / 9)) / 3, u2 = w * w * w / 27;
    if (k < 0) u = -u, u1 = -u1, u2 = -u2;
    int result = 1;
    if (u > 0) {
      u = -u, u1 = -u1, u2 = -u2;
      result = 0;
    }
    log_normal_lower(u, &out[1], &out[0]);
    const double r = std::exp(out[0] - out[1]);
    out[2] = r * u1;
    out[3] = r * u2 - r * (u + r) * u1 * u1;
    return result;
  }
  const double q = record[1];
  if (!(q > 0)) return -1;
  const double kw = k * w;
  const double x = q * std::exp(kw);
  if (!(x >= 0) || !std::isfinite(x)) return -1;
  out[0] = out[1] = out[2] = out[3] = 0;
  if (x < kTiny) return 0;
  const double a = q, lnx = std::log(q) + kw;
  out[0] = (a - 1) * lnx - x - record[2];
  if (x <= a + 0.9) return lower_series(a, x, lnx, record, derivatives, out) ? 1 : -1;
  return upper_fraction(a, x, lnx, record, derivatives, out) ? 0 : -1;
}

int32_t zprblgm(int32_t request, const double* x, const void* record, double* out) {
  const auto* rec = static_cast<const double*>(record);
  const double k = rec[0], z = x[0];
  if (request == 0) {
    const double kz = k * z;
    if (std::fabs(k) < kSmallShape) {
      *out = (1 + kz * (kz / 4 + 1) / 3) * z * z / 2 + k * k / 12 + kLnSqrt2Pi;
      return 0;
    }
    if (!(kz < kMaxKz)) return 1;
    *out = rec[5] - (kz + 1 - std::exp(kz)) * rec[1];
    return 0;
  }
  if (request == -1 || request == -2) {
    WTail t;
    if (!w_tail(z, rec, request == -1, false, &t)) return 1;
    *out = -t.l;
    return 0;
  }
  if (request == -3) {
    Interval iv;
    if (!interval(x[0], x[1], rec, false, &iv)) return 1;
    *out = -iv.logp;
    return 0;
  }
  return 0;
}

int32_t zprbwgm(int32_t request, const double* x, const void* record, double* out) {
  const auto* rec = static_cast<const double*>(record);
  const double k = rec[0], z = x[0];
  for (int i = 5; i < 9; ++i) out[i] = 0;
  if (request == 0) {
    const double kz = k * z;
    if (std::fabs(k) < kSmallShape) {
      out[0] = z * (1 + kz * (0.5 + kz / 6));
      out[1] = 1 + kz * (1 + kz / 2);
      out[5] = k / 6 + (1 + kz / 2) * z * z * z / 6;
      out[6] = z * z * (0.5 + kz / 3);
      out[8] = (1 + z * z * z * z / 2) / 6;
      return 0;
    }
    if (!(kz < kMaxKz)) return 1;
    const double e = std::exp(kz), q = rec[1];
    out[0] = (e - 1) / k;
    out[1] = e;
    out[5] = rec[6] + 2 * q * (kz + 1 - e) / k - (1 - e) * z * q;
    out[6] = (e * z - out[0]) / k;
    out[8] = rec[7] + e * z * z * q - 6 * q * q * (kz + 1 - e) - 4 * z * q * out[0];
    return 0;
  }
  if (request == -1 || request == -2) {
    WTail t;
    if (!w_tail(z, rec, request == -1, true, &t)) return 1;
    out[0] = -t.lw;
    out[1] = -t.lww;
    out[5] = -t.lk;
    out[6] = -t.lwk;
    out[8] = -t.lkk;
    return 0;
  }
  if (request == -3) {
    Interval iv;
    if (!interval(x[0], x[1], rec, true, &iv)) return 1;
    const WTail &A = iv.a, &B = iv.b;
    const double fa = std::exp(A.logf - iv.logp), fb = std::exp(B.logf - iv.logp);  // f / P
    const double ta = std::exp(A.l - iv.logp), tb = std::exp(B.l - iv.logp);        // T / P
    const double sg = iv.upper ? -1.0 : 1.0;
    const double pm = fa - fb, ph = fa + fb;
    const double dfa = fa * A.dlogf, dfb = fb * B.dlogf;
    const double pmm = dfa - dfb, pmh = dfa + dfb, phh = dfa - dfb;
    const double pk = sg * (ta * A.lk - tb * B.lk);
    const double kfa = fa * A.klogf, kfb = fb * B.klogf;
    const double pmk = kfa - kfb, phk = kfa + kfb;
    const double pkk = sg * (ta * (A.lkk + A.lk * A.lk) - tb * (B.lkk + B.lk * B.lk));
    out[0] = -pm;
    out[1] = -pmm + pm * pm;
    out[2] = -ph;
    out[3] = -pmh + pm * ph;
    out[4] = -phh + ph * ph;
    out[5] = -pk;
    out[6] = -pmk + pm * pk;
    out[7] = -phk + ph * pk;
    out[8] = -pkk + pk * pk;
    return 0;
  }
  return 0;
}
