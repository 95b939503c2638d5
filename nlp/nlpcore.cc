// Shared internals of the optimizer's frame: guarded sums, the evaluation
// protocol, the move away from the bounds, utility-file access and note lines.
#include <algorithm>
#include <cstring>
#include <new>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/utilfile.h"
#include "nlp/nlpint.h"

namespace nlp {

// Overflow is only possible when v and the sum share a sign, so opposite signs go straight to the
// addition. The limit is kBig, a hundredth of DBL_MAX, not DBL_MAX itself. Once the sum is pinned
// at DBL_MAX, each further positive v returns 1 again. A NaN fails the comparisons and is added
// with result 0.
int tstsum(double* s, double v) {
  if (v == 0.0) return 0;
  if (v > 0.0 && *s >= 0.0) {
    if (v >= kBig || v >= kBig - *s) {
      *s = kDblMax;
      return 1;
    }
  } else if (v < 0.0 && *s <= 0.0) {
    if (-v >= kBig || -v >= kBig + *s) {
      *s = -kDblMax;
      return -1;
    }
  }
  *s += v;
  return 0;
}

int tstsum2(double* s, double a, double b) {
  // The division runs only when both factors exceed 1 in size, so it cannot overflow; with a
  // factor of 1 or less the product of finite values cannot either. For a = b = 1e200 the quotient
  // is about 1.8e106, below a, so 1 comes back and the sum stays as it was.
  if (std::fabs(a) > 1.0 && std::fabs(b) > 1.0 && std::fabs(a) >= kBig / std::fabs(b)) return 1;
  const double v = a * b;
  const int r = tstsum(s, v);
  return r > 0 ? 2 : r;
}

int hupd(NlpProblem* p, double* s, double a, double b, double c, bool flip) {
  int r;
  if (p->altcrp == 0) {
    r = tstsum2(s, b, c);
  } else if (p->lsq != 0) {
    r = tstsum2(s, a * b, a * c);
  } else {
    const double aa = (flip && p->maxim != 0) ? -a : a;
    double u;
    // Dividing by a value of size 1 or more cannot enlarge the term, so only smaller ones are
    // tested. The term counts as 0 when the function value is negligible beside the objective, or
    // when the quotient would reach kBig; the kTiny floor also catches a zero value when f is 0.
    if (std::fabs(aa) < 1.0 &&
        (std::fabs(aa) <= std::fmax(1.110223024625157e-14 * std::fabs(p->f), kTiny) ||
         std::fabs(b * c) >= std::fabs(aa) * kBig)) {
      u = 0.0;
    } else {
      u = b * c / aa;
    }
    r = tstsum(s, u);
  }
  // The separate overflow results of tstsum2 and tstsum are merged here, so callers test for
  // nonzero only.
  return r != 0 ? -1 : 0;
}

bool eval_obj(NlpProblem* p) {
  p->evalkind = 1;
  const int rc = p->objfn(p);
  // The callback can fail through its result or through evalfail. This routine does not clear
  // evalfail, so a value left nonzero makes the evaluation count as failed.
  return rc == 0 && p->evalfail == 0.0;
}

bool eval_grad(NlpProblem* p) {
  p->evalkind = 2;
  const int rc = p->gradfn(p);
  return rc == 0 && p->evalfail == 0.0;
}

bool eval_con(NlpProblem* p) {
  p->evalkind = 1;
  const int rc = p->confn != nullptr ? p->confn(p) : p->objfn(p);
  return rc == 0 && p->evalfail == 0.0;
}

// The step is sized at the unmoved x. With up = 1, x = 1, unit 1 and eta = 1e-8, t is 2e-8 and x
// becomes 1 - 2e-8, so the forward step ends on the bound. If the re-evaluation fails, x stays
// moved and xsave holds the old point.
int movx(NlpProblem* p, bool reeval, const double* per, bool use_per, bool central, double eta) {
  const int n = p->n;
  double* x = p->x;
  std::memcpy(p->xsave, x, sizeof(double) * static_cast<size_t>(n));
  bool moved = false;
  for (int j = 0; j < n; ++j) {
    if (p->bstat != nullptr && p->bstat[j] == 2) continue;
    double t = (unit_of(p, j) + std::fabs(x[j])) * interval(per, use_per, j, eta);
    const double lo = p->lower[j], up = p->upper[j];
    if (central) {
      t = std::fabs(t);
      if (x[j] + t > up) {
        x[j] = up - t;
        moved = true;
      } else if (x[j] - t < lo) {
        x[j] = lo + t;
        moved = true;
      }
    } else {
      // The sign of t comes from eta and gives the direction of the step, so only the bound on
      // that side matters.
      if (t > 0.0 && x[j] + t > up) {
        x[j] = up - t;
        moved = true;
      }
      if (t < 0.0 && x[j] + t < lo) {
        x[j] = lo - t;
        moved = true;
      }
    }
  }
  if (moved && reeval && !eval_obj(p)) return -1;
  return moved ? 1 : 0;
}

[[noreturn]] static void util_failed(int code) {
  xprrlog(0, code);
  xexit(1020, 0);
}

void* util_open() {
  UtilFileOpenBlock block;
  std::memset(&block, 0, sizeof block);
  std::memcpy(block.library, "WORK    ", 8);
  std::memcpy(block.kind, "UTILITY ", 8);
  block.flags = 0x84000008u;
  void* h = nullptr;
  const int rc = xcopen(&h, &block);
  // A null handle is a failure even when the status is not negative.
  if (rc < 0 || h == nullptr) util_failed(rc < 0 ? rc : -1);
  return h;
}

void util_seek(void* h, double position) {
  const int rc = xcpntd(h, position);
  if (rc < 0) util_failed(rc);
}

double util_tell(void* h) {
  double pos = 0.0;
  const int rc = xcnoted(h, &pos);
  if (rc < 0) util_failed(rc);
  return pos;
}

void util_write(void* h, const void* buf, int64_t bytes) {
  const char* c = static_cast<const char*>(buf);
  while (bytes > 0) {
    // The length argument is an int, so large blocks go in parts of at most 2^30 bytes; 3 GiB
    // takes three calls.
    const int part = static_cast<int>(bytes < (1 << 30) ? bytes : (1 << 30));
    const int rc = xcwrite(h, c, part);
    if (rc != 0) util_failed(rc < 0 ? rc : -1);
    c += part;
    bytes -= part;
  }
}

void util_read(void* h, void* buf, int64_t bytes) {
  char* c = static_cast<char*>(buf);
  while (bytes > 0) {
    const int part = static_cast<int>(bytes < (1 << 30) ? bytes : (1 << 30));
    const int rc = xcread(h, c, part);
    if (rc != 0) util_failed(rc < 0 ? rc : static_cast<int>(0x80000801u));
    c += part;
    bytes -= part;
  }
}

namespace {

// While file is null, len counts the bytes held and pos may stand beyond it after a seek. Once
// file is set, buf is gone and the position is the file's own.
struct JacStore {
  HostMemHandler* pool = nullptr;
  char* buf = nullptr;
  int64_t cap = 0, len = 0, pos = 0;
  void* file = nullptr;  // the utility file once the store has moved there
};

JacStore* jac_store(void* h) { return static_cast<JacStore*>(h); }

// Moves the store's bytes to a utility file; later calls go there.
void jac_spill(JacStore* s) {
  s->file = util_open();
  util_seek(s->file, 0.0);
  util_write(s->file, s->buf, s->len);
  // Writing left the file at the end of the data, so the position is put back for the call that
  // caused the move.
  util_seek(s->file, static_cast<double>(s->pos));
  if (s->buf != nullptr) s->pool->free(s->pool, s->buf, 0, 0);
  s->buf = nullptr, s->cap = 0;
}

}  // namespace

void* jac_open() {
  HostMemHandler* pool = xmpoolc(0, 0, 0);
  void* block = pool != nullptr ? pool->alloc(pool, sizeof(JacStore), 0) : nullptr;
  if (block == nullptr) {
    // Memory is short before the store holds anything: said as such, and
    // the procedure ends as on a utility-file failure.
    if (pool != nullptr) xmpoold(pool);
    xmemmsg(static_cast<double>(sizeof(JacStore)));
    xexit(1020, 0);
  }
  auto* s = new (block) JacStore;
  s->pool = pool;
  return s;
}

void jac_seek(void* h, double position) {
  JacStore* s = jac_store(h);
  if (s->file != nullptr) return util_seek(s->file, position);
  // The negated test also catches NaN, so the cast below sees only values from 0 to kJacMemory.
  if (!(position >= 0.0) || position > static_cast<double>(kJacMemory)) {
    jac_spill(s);
    return util_seek(s->file, position);
  }
  s->pos = static_cast<int64_t>(position);
}

double jac_tell(void* h) {
  JacStore* s = jac_store(h);
  return s->file != nullptr ? util_tell(s->file) : static_cast<double>(s->pos);
}

void jac_write(void* h, const void* buf, int64_t bytes) {
  JacStore* s = jac_store(h);
  if (s->file == nullptr && s->pos + bytes > s->cap) {
    int64_t cap = std::max<int64_t>(s->cap * 2, 4096);
    while (cap < s->pos + bytes) cap *= 2;
    // The limit applies to the bytes needed, not to the doubled capacity. With cap 4096, pos 4000
    // and 10000 bytes, the new capacity is 16384.
    void* grown = s->pos + bytes <= kJacMemory ? s->pool->alloc(s->pool, static_cast<size_t>(cap), 0) : nullptr;
    if (grown == nullptr) {
      jac_spill(s);
    } else {
      if (s->len > 0) std::memcpy(grown, s->buf, static_cast<size_t>(s->len));
      if (s->buf != nullptr) s->pool->free(s->pool, s->buf, 0, 0);
      s->buf = static_cast<char*>(grown), s->cap = cap;
    }
  }
  if (s->file != nullptr) return util_write(s->file, buf, bytes);
  // A seek past the end leaves a gap, which is zeroed so that later reads do not return
  // uninitialized pool memory.
  if (s->pos > s->len) std::memset(s->buf + s->len, 0, static_cast<size_t>(s->pos - s->len));
  std::memcpy(s->buf + s->pos, buf, static_cast<size_t>(bytes));
  s->pos += bytes;
  s->len = std::max(s->len, s->pos);
}

void jac_read(void* h, void* buf, int64_t bytes) {
  JacStore* s = jac_store(h);
  if (s->file != nullptr) return util_read(s->file, buf, bytes);
  // Reading is bounded by what was written, not by the capacity; a longer read ends the procedure.
  if (s->pos + bytes > s->len) util_failed(static_cast<int>(0x80000801u));
  std::memcpy(buf, s->buf + s->pos, static_cast<size_t>(bytes));
  s->pos += bytes;
}

bool note(NlpProblem* p, int number, bool centred, bool log) {
  if (log) xpmlog(549, number);
  // Logging comes first, so the log gets the note even when printing is off; having nothing to
  // print counts as success.
  if (p->print == 0.0 || p->otb == nullptr) return true;
  OtbArgument a[] = {otb_address(577, kOtbHandle, otbmsg(549, number)),
                     otb_int(280, 1), otb_int(371, 1), otb_char(273, centred ? 'c' : 'l')};
  const int rc = wobmth(p->otb, nullptr, kOtbNote, 4, a);
  if (rc < 0) {
    xprrlog(0, rc);
    return false;
  }
  return true;
}

}  // namespace nlp
