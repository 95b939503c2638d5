// Reader of special matrix data sets (see zrcorr.h). The group is read
// through a read list of the analysis variables, _TYPE_, _NAME_ and, for
// SSCP data, the intercept column; matrix rows fill a packed matrix, the
// other rows the means, standard deviations, count and sum of weights. When
// the asked-for matrix is absent or incomplete, another matrix type seen in
// the group (CORR, COV, UCORR, UCOV in that order) is read instead. The
// result is then converted to the caller's kind.
#include "frame/zrcorr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/stmtrec.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/dsserv.h"
#include "numeric/zchol.h"

namespace {

// These limits are relative: an element is set to 0 when it is this small beside the quantities it
// was computed from. The limit after a mean correction is ten times wider, because subtracting
// nearly equal numbers loses more digits.
constexpr double kTiny = 1.110223024625157e-13;      // relative zero of converted elements
constexpr double kTinyCorrected = 1.110223024625157e-12;
constexpr double kUnitLow = 0.999999999999889;        // accepted correlation diagonal
constexpr double kUnitHigh = 1.000000000000111;
// The result of a read that logged a WARNING (a NOTE changes nothing).
constexpr int kResultWarning = 4;
constexpr int kResultError = 108;

// The index of a type here is also its bit number in `tried` and `seen`, and the order is the
// order of preference, so reordering the rows changes which matrix is chosen.
const char kFallback[4][9] = {"CORR    ", "COV     ", "UCORR   ", "UCOV    "};

// Index into the lower triangle stored row by row, with either order of subscripts: pk(2, 1) and
// pk(1, 2) both give 3 + 1 = 4. A matrix of n variables takes n(n + 1)/2 elements.
inline int pk(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// `same` of the N and SUMWGT rows: the first non-missing value, the smaller
// one when a later value differs (then false); a negative value becomes 0.
bool same(double* out, const double* row, int n) {
  *out = qor_missing_value('.');
  // The values 50, missing, 48 give 48 and false. When all values are missing the result stays
  // missing and counts as agreement.
  bool agree = true;
  for (int j = 0; j < n; ++j) {
    if (qor_is_missing(row[j])) continue;
    if (qor_is_missing(*out)) {
      *out = row[j];
    } else if (row[j] != *out) {
      if (row[j] < *out) *out = row[j];
      agree = false;
    }
  }
  if (!qor_is_missing(*out) && *out < 0) *out = 0;
  return agree;
}

int trimmed_length(const char* s, int n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// State of one call.
struct Reader {
  // name() must run before the first log(), since each message carries the library and member. The
  // result starts at 0 and is raised only by the negative-diagonal warning in step 10.
  void* ds = nullptr;
  char library[8];
  DataSetCountedText member;
  int result = 0;

  void name() {
    std::memset(library, ' ', sizeof library);
    member.length = 0;
    xoinfo(ds, kDsItemLibrary, library);
    xoinfo(ds, kDsItemMember, &member);
  }
  void log(int number) { xpmlog(230, number, trimmed_length(library, 8), library, static_cast<int>(member.length), member.text); }
  void log(int number, const char* a) {
    xpmlog(230, number, trimmed_length(library, 8), library, static_cast<int>(member.length), member.text, a);
  }
  void log(int number, const char* a, const char* b) {
    xpmlog(230, number, trimmed_length(library, 8), library, static_cast<int>(member.length), member.text, a, b);
  }
  void log(int number, double g) { xpmlog(230, number, trimmed_length(library, 8), library, static_cast<int>(member.length), member.text, g); }
};

// NUL-terminated text of an 8-character type label without its trailing blanks.
void type_text(const char* t8, char* out) {
  // The output needs 9 bytes: up to 8 characters and the NUL.
  const int n = trimmed_length(t8, 8);
  std::memcpy(out, t8, n);
  out[n] = '\0';
}

// Name of variable `number` of ds, NUL-terminated, at most 32 characters.
void variable_name(void* ds, int number, char* out) {
  void* p = nullptr;
  out[0] = '\0';
  if (xvname(ds, number, &p) != 0 || p == nullptr) return;
  // On failure the caller gets an empty text, set above. A full name takes 32 characters plus the
  // NUL, hence the 33-byte buffers at the calls.
  const auto* d = static_cast<const HostVarDescriptor*>(p);
  int n = d->name_length < 32 ? d->name_length : 32;
  if (n < 0) n = 0;
  std::memcpy(out, d->name, n);
  out[n] = '\0';
}

bool equal_ignoring_case(const char* a, int an, const char* b, int bn) {
  if (an != bn) return false;
  const uint8_t* up = v_global_gcb_anchor->translation->table[2];
  for (int i = 0; i < an; ++i)
    if (up[static_cast<uint8_t>(a[i])] != up[static_cast<uint8_t>(b[i])]) return false;
  return true;
}

}  // namespace

// The work passes through sums of squares and crossproducts: data of another kind are scaled up to
// them, corrected or uncorrected for the means, then divided down to the caller's kind. The matrix
// is packed as in pk; kind U needs room for n + 1 variables in matrix, means and stds, with n
// counted without the intercept. Returns 108 after a failed read, 4 when step 10 met a negative
// diagonal, otherwise 0. After a failure the output arrays may be partly filled.
extern "C" int zrcorr(void* ds, int kind, ParsedStatement* stmt, int list_code, int* uncorrected, const char* type,
                      double* matrix, double* means, double* stds, double* row, const char* vardef, double* divisor,
                      double* sumwgt, double* count, int* means_taken_as_zero) {
  if (means_taken_as_zero != nullptr) *means_taken_as_zero = 0;
  const double missing = qor_missing_value('.');
  const HostControlBlock* gcb = v_global_gcb_anchor;
  const uint8_t* up = gcb->translation->table[2];
  const uint8_t* cmp = gcb->comparison;
  Reader r;
  r.ds = ds;
  r.name();

  // 1. Set-up: types and kinds.
  char type8[8];
  bool ended = false;
  // Nothing is read past the first NUL, so a type shorter than 8 characters is padded with blanks
  // instead of running over its end.
  for (int i = 0; i < 8; ++i) {
    const char c = (!ended && type != nullptr) ? type[i] : ' ';
    if (c == '\0') ended = true;
    type8[i] = ended ? ' ' : static_cast<char>(up[static_cast<uint8_t>(c)]);
  }
  const bool est = std::memcmp(type8, "EST     ", 8) == 0;
  char mtype[8];
  if (est)
    std::memcpy(mtype, "COV     ", 8);
  else if (std::memcmp(type8, "FACTOR  ", 8) == 0)
    std::memcpy(mtype, "CORR    ", 8);
  else
    std::memcpy(mtype, type8, 8);
  // Only the types in kFallback can be replaced by another. For SSCP, for example, the index stays
  // -1, `seen` stays empty and an incomplete matrix ends the read.
  int fallback_at = -1;
  for (int f = 0; f < 4; ++f)
    if (std::memcmp(mtype, kFallback[f], 8) == 0) fallback_at = f;
  const bool fallback_table = fallback_at >= 0;
  unsigned tried = fallback_table ? 1u << fallback_at : 0u;
  unsigned seen = 0;

  const OptionSlot& slot = stmt->slots[list_code];
  int n = slot_count(slot);
  const int16_t* vars = static_cast<const int16_t*>(slot.list);
  const int k = cmp[static_cast<uint8_t>(kind)];
  const bool kind_u = k == cmp['U'];
  // Element 0 of means and stds belongs to the intercept, with mean 1 and deviation 0. Moving both
  // pointers lets the rest of the code index analysis variables from 0. A leading variable number
  // 0 in the list stands for the intercept and is dropped, as it has no column to read.
  if (kind_u) {
    means[0] = 1;
    stds[0] = 0;
    ++means;
    ++stds;
    *uncorrected = 1;
    if (n > 0 && vars[0] == 0) {
      ++vars;
      --n;
    }
  }
  const char caller_kind = k == cmp['R'] ? 'R' : k == cmp['C'] ? 'C' : 'S';

  char dkind = 'C';
  bool data_unc = false;
  // Run again after each fallback, because a change from COV to UCORR, for instance, alters both
  // the kind and whether the data are corrected.
  auto set_data_kind = [&] {
    if (std::memcmp(mtype, "CORR    ", 8) == 0 || std::memcmp(mtype, "UCORR   ", 8) == 0)
      dkind = 'R';
    else if (std::memcmp(mtype, "SSCP    ", 8) == 0)
      dkind = 'S';
    else
      dkind = 'C';
    data_unc = dkind == 'S' || mtype[0] == 'U';
  };
  set_data_kind();

  // 2. Special variables.
  bool setup_error = false;
  int type_var = 0, name_var = 0, icpt_var = 0;
  // An absent variable is only logged, while a variable that is not character sets setup_error.
  // The exit waits until all special variables are checked, so one run reports every such problem.
  auto character_var = [&](const char* name, int len, int* number, int absent_note) {
    if (xvfind(ds, name, len, number, 0) != 0 || *number == 0) {
      *number = 0;
      r.log(absent_note);
      return;
    }
    void* p = nullptr;
    if (xvname(ds, *number, &p) != 0 || static_cast<const HostVarDescriptor*>(p)->type != 2) {
      r.log(33, name);
      setup_error = true;
    }
  };
  character_var("_TYPE_", 6, &type_var, 9);
  character_var("_NAME_", 6, &name_var, 10);
  if (dkind == 'S') {
    if (xvfind(ds, "INTERCEP", 8, &icpt_var, 0) != 0 || icpt_var == 0)
      if (xvfind(ds, "INTERCEPT", 9, &icpt_var, 0) != 0) icpt_var = 0;
    if (icpt_var == 0) {
      r.log(31);
    } else {
      void* p = nullptr;
      if (xvname(ds, icpt_var, &p) != 0 || static_cast<const HostVarDescriptor*>(p)->type != 1) {
        r.log(32);
        setup_error = true;
      }
      // When the caller lists the intercept as an analysis variable, it is read as an ordinary
      // column and the result is uncorrected. Clearing icpt_var keeps it from being handled a
      // second time as the special column.
      for (int i = 0; i < n; ++i)
        if (vars[i] == icpt_var) {
          icpt_var = 0;
          *uncorrected = 1;
          break;
        }
    }
  }
  if (setup_error) xexit(kExitStatement, 0);
  // Taken only now, because kind U and a listed intercept both change *uncorrected above.
  const bool caller_unc = *uncorrected != 0;

  // 3. Read list.
  char typebuf[8];
  // _NAME_ is read whole: a value longer than a name may be is refused by
  // the name check below, never cut to the name it begins with.
  int32_t namelen = 32;
  if (name_var) {
    void* p = nullptr;
    if (xvname(ds, name_var, &p) == 0 && p != nullptr)
      namelen = std::max(namelen, static_cast<const HostVarDescriptor*>(p)->length);
  }
  // The read list is given this buffer's address, so the vector must not be resized until the list
  // is ended.
  std::vector<char> name_store(static_cast<size_t>(namelen), ' ');
  char* const namebuf = name_store.data();
  double icpt = missing;
  void* rl = nullptr;
  // Room for the n analysis variables plus _TYPE_, _NAME_ and the intercept.
  xvgeti(ds, n + 3, &rl);
  for (int i = 0; i < n; ++i) {
    void* p = nullptr;
    // A skipped variable gets no entry in the list, so its element of row keeps the missing value
    // set before each observation.
    if (qor_status(xvname(ds, vars[i], &p)) == kStatusVarSkipped) continue;
    xvgetd(rl, vars[i], &row[i], 0, 8, 8, 0, 0);
  }
  if (type_var) xvgetd(rl, type_var, typebuf, 0, 8, 'c', 0, 0);
  if (name_var) xvgetd(rl, name_var, namebuf, 0, namelen, 'c', 0, 0);
  if (icpt_var) xvgetd(rl, icpt_var, &icpt, 0, 8, 8, 0, 0);
  xvgete(rl);

  // Once the read list exists, each error return goes through fail or fail_with, which end the
  // list; a plain return would leave it open.
  auto fail = [&](int number) {
    r.log(number);
    xvgett(rl);
    return kResultError;
  };
  auto fail_with = [&](int number, const char* text) {
    r.log(number, text);
    xvgett(rl);
    return kResultError;
  };

  const int nn = n * (n + 1) / 2;
  bool noted_name = false, noted_symmetry = false;
  char old_type[9], new_type[9];

  // 4-6. Read the group, falling back to another matrix type when needed.
  for (;;) {
    // Each pass starts from missing values, so nothing from a rejected matrix type mixes with the
    // next one.
    for (int e = 0; e < nn; ++e) matrix[e] = missing;
    for (int i = 0; i < n; ++i) means[i] = stds[i] = missing;
    *sumwgt = missing;
    *count = missing;
    // Matters only without _NAME_, where rows are matched by position. Without an intercept the
    // first matrix row raises this to 1 and is variable 0. With one it raises it to 0, the
    // intercept row, and the second row is variable 0.
    int rowidx = icpt_var ? -1 : 0;
    int observations = 0, matrix_rows = 0;

    DataSetRequest rq{};
    rq.handle = static_cast<HostDataSet*>(ds);
    rq.flags = 0x48;
    rq.code = kDsNext;
    while (xybyget(&rq) == 0 && rq.present) {
      ++observations;
      for (int i = 0; i < n; ++i) row[i] = missing;
      icpt = missing;
      xyvget(rl, 0);
      char t[8];
      for (int i = 0; i < 8; ++i) t[i] = type_var ? static_cast<char>(up[static_cast<uint8_t>(typebuf[i])]) : ' ';
      // For EST data only the first three letters must match. Without _TYPE_ each observation is
      // taken as a matrix row.
      const bool is_matrix = !type_var || std::memcmp(t, mtype, est ? 3 : 8) == 0;
      if (is_matrix) {
        ++rowidx;
        ++matrix_rows;
        int rv = -1;  // the row's variable; -2 the intercept row
        if (name_var) {
          const int len = trimmed_length(namebuf, namelen);
          if (icpt_var && ((len == 8 && std::memcmp(namebuf, "INTERCEP", 8) == 0) ||
                           (len == 9 && std::memcmp(namebuf, "INTERCEPT", 9) == 0))) {
            rv = -2;
          } else {
            // A name longer than the rule allows is refused (100/73), whole.
            if (znamchk(namebuf, len, 0) != 0) return fail(14);
            const int valid = znamver(namebuf, len);
            if (valid == 1) {
              if (!noted_name) r.log(13);
              noted_name = true;
              continue;
            }
            if (valid > 1) return fail(14);
            for (int i = 0; i < n && rv < 0; ++i) {
              char vn[33];
              variable_name(ds, vars[i], vn);
              const int vl = static_cast<int>(std::strlen(vn));
              if ((vl == len && std::memcmp(vn, namebuf, len) == 0) || equal_ignoring_case(vn, vl, namebuf, len))
                rv = i;
            }
            // A larger matrix may hold rows of variables outside the analysis; they are passed
            // over without a message.
            if (rv < 0) continue;  // names no analysis variable
          }
        } else if (rowidx == 0) {
          rv = -2;  // with an intercept column its row comes first
        } else {
          rv = rowidx - 1;
          if (rv >= n) return fail(21);
        }
        // The intercept row holds the sum of weights in the intercept column and weighted sums in
        // the others. From here until step 14 `means` therefore holds sums when icpt_var is set.
        // The count is taken from this row only if no N row has given one.
        if (rv == -2) {
          *sumwgt = icpt;
          if (qor_is_missing(*count)) *count = icpt;
          for (int j = 0; j < n; ++j)
            if (!qor_is_missing(row[j])) means[j] = row[j];
          continue;
        }
        // Cells (i, j) and (j, i) share one element, so a full matrix writes it twice and the
        // later value stays. Missing cells are skipped, which lets a triangular matrix fill the
        // element from its one given side.
        for (int j = 0; j < n; ++j) {
          if (qor_is_missing(row[j])) continue;
          double& cell = matrix[pk(rv, j)];
          if (dkind == 'R' && !qor_is_missing(cell) && std::fabs(cell - row[j]) > 1e-4) {
            if (!noted_symmetry) r.log(23);
            noted_symmetry = true;
          }
          cell = row[j];
        }
        // The intercept column repeats the sums of the intercept row, so they are found even if
        // that row is absent.
        if (icpt_var && !qor_is_missing(icpt)) means[rv] = icpt;
        continue;
      }
      if (std::memcmp(t, "MEAN    ", 8) == 0) {
        // With an intercept column the sums already stand in `means`, and EST data take theirs
        // from the PARM row; a MEAN row must not overwrite either.
        if (!icpt_var && !est)
          for (int j = 0; j < n; ++j) means[j] = row[j];
      } else if ((std::memcmp(t, "STD     ", 8) == 0 && !data_unc) ||
                 (std::memcmp(t, "USTD    ", 8) == 0 && data_unc)) {
        if (dkind == 'R')
          for (int j = 0; j < n; ++j) stds[j] = row[j];
      } else if (std::memcmp(t, "N       ", 8) == 0) {
        double least = 0;
        for (int j = 0; j < n; ++j)
          if (!qor_is_missing(row[j]) && row[j] < least) least = row[j];
        if (least < 0) r.log(40, least);
        if (!same(count, row, n)) r.log(11);
      } else if (std::memcmp(t, "SUMWGT  ", 8) == 0) {
        if (!same(sumwgt, row, n)) r.log(12);
      } else if (est && std::memcmp(t, "PARM", 4) == 0) {
        for (int j = 0; j < n; ++j) means[j] = row[j];
      } else if (fallback_table) {
        // Other matrix types are only noted here; their values are read in a later pass if one is
        // chosen.
        for (int f = 0; f < 4; ++f)
          if (std::memcmp(t, kFallback[f], 8) == 0) seen |= 1u << f;
      }
    }
    if (observations == 0) return fail(5);

    bool complete = matrix_rows > 0;
    if (complete) {
      for (int e = 0; e < nn && complete; ++e)
        if (qor_is_missing(matrix[e])) complete = false;
      if (!complete) {
        char tt[9];
        type_text(mtype, tt);
        r.log(16, tt);
      }
    }
    if (complete) break;
    // Takes the first type seen but not yet tried. If COV was asked for and failed, with CORR and
    // UCORR seen, tried is 2 and seen is 5, so CORR is next and tried becomes 3. Each pass sets a
    // new bit, so there are at most four passes.
    int next = -1;
    for (int f = 0; f < 4 && next < 0; ++f)
      if ((seen & (1u << f)) && !(tried & (1u << f))) next = f;
    if (next < 0) {
      char tt[9];
      type_text(mtype, tt);
      return fail_with(15, tt);
    }
    // Both names are copied before mtype is overwritten, since the message needs the old one.
    type_text(mtype, old_type);
    type_text(kFallback[next], new_type);
    r.log(28, old_type, new_type);
    tried |= 1u << next;
    std::memcpy(mtype, kFallback[next], 8);
    set_data_kind();
    xbyrwnd(ds, 'B');
  }

  // 7. Checks on the matrix.
  bool off_unit = false, noted_range = false;
  for (int i = 0; i < n; ++i) {
    const double d = matrix[pk(i, i)];
    char vn[33];
    if (d < 0) {
      variable_name(ds, vars[i], vn);
      return fail_with(27, vn);
    }
    if (d == 0 && zvamxs(matrix + i * (i + 1) / 2, i, n) != 0) {
      variable_name(ds, vars[i], vn);
      return fail_with(26, vn);
    }
    if (dkind == 'R') {
      if (d < kUnitLow || d > kUnitHigh) {
        r.log(22, d);
        off_unit = true;
      }
      for (int j = 0; j < i; ++j)
        if (std::fabs(matrix[pk(i, j)]) > kUnitHigh && !noted_range) {
          r.log(25);
          noted_range = true;
        }
    }
  }
  // When both sides want correlations of the same sort, steps 9 to 11 leave the matrix alone, so a
  // diagonal off 1 has to be dealt with here. The row array is free for use because reading is
  // over.
  if (off_unit && caller_kind == 'R') {
    r.log(18);
    zcovcor(n, matrix, row);
  }

  // 8. Missing means, standard deviations, count and sum of weights.
  bool means_missing = false;
  for (int i = 0; i < n; ++i)
    if (qor_is_missing(means[i])) means_missing = true;
  // Means may be replaced by 0 only where the result does not depend on removing them. EST data,
  // and uncorrected data wanted corrected, fail instead.
  if (means_missing) {
    if (est) return fail(35);
    if (data_unc && !caller_unc) return fail(icpt_var ? 34 : 36);
    for (int i = 0; i < n; ++i)
      if (qor_is_missing(means[i])) means[i] = 0;
    r.log(38);
    if (means_taken_as_zero != nullptr) *means_taken_as_zero = 1;
  }
  if (dkind == 'R') {
    bool stds_missing = false;
    for (int i = 0; i < n; ++i)
      if (qor_is_missing(stds[i])) {
        // A deviation of 1 makes the later scaling treat the correlations as covariances.
        stds[i] = 1;
        stds_missing = true;
      }
    if (stds_missing) r.log(39);
  }
  if (qor_is_missing(*count) && !est) {
    *count = 10000;
    r.log(17);
  }
  if (qor_is_missing(*sumwgt)) *sumwgt = *count;

  // 9. Scale to sums of squares and crossproducts.
  const bool convert = data_unc != caller_unc || dkind != caller_kind;
  // Undoes the division that produced the data, using the data's own degrees of freedom, not the
  // caller's. With d = 9, a correlation of 0.5 and deviations 2 and 3 give 0.5 * 9 * 6 = 27.
  if (convert && dkind != 'S') {
    const double d = zvardiv(vardef, *count, data_unc ? 0.0 : 1.0, *sumwgt);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double& a = matrix[pk(i, j)];
        a *= d;
        if (dkind == 'R') a *= stds[i] * stds[j];
      }
  }

  // 10. Correct or uncorrect for the means.
  if (data_unc != caller_unc && *sumwgt > 0) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double m = means[i] * means[j];
        // Sums are divided and means multiplied by the sum of weights, giving the same term. With
        // weight 10, sums 20 and 30 give 600 / 10 = 60, and means 2 and 3 give 6 * 10 = 60.
        m = icpt_var ? m / *sumwgt : m * *sumwgt;
        double& a = matrix[pk(i, j)];
        if (caller_unc) {
          a += m;
        } else {
          a -= m;
          // What remains after subtracting almost equal numbers is rounding error; for m = 60
          // anything below about 6.7e-11 becomes 0.
          if (std::fabs(a) < std::fabs(m) * kTinyCorrected) a = 0;
        }
      }
    for (int i = 0; i < n; ++i) {
      const double d = matrix[pk(i, i)];
      if (d < 0) {
        char vn[33];
        variable_name(ds, vars[i], vn);
        r.log(24, vn);
        if (r.result < kResultWarning) r.result = kResultWarning;
      }
      // A variable without positive variation loses its whole row and column. This also leaves no
      // negative diagonal for the square root in the next loop, so the two loops must stay in this
      // order.
      if (d <= 0)
        for (int j = 0; j < n; ++j) matrix[pk(i, j)] = 0;
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        double& a = matrix[pk(i, j)];
        if (std::fabs(a) < kTiny * std::sqrt(matrix[pk(i, i)] * matrix[pk(j, j)])) a = 0;
      }
  }

  // 11-12. Divisor, standard deviations, correlations.
  *divisor = zvardiv(vardef, *count, caller_unc ? 0.0 : 1.0, *sumwgt);
  // The matrix holds sums of squares here. When no conversion was needed it is already in the
  // caller's kind, and for correlations the deviations read from the data stay as they are.
  if (convert && caller_kind != 'S') {
    if (*divisor > 0)
      for (int e = 0; e < nn; ++e) matrix[e] /= *divisor;
    for (int i = 0; i < n; ++i) {
      const double d = matrix[pk(i, i)];
      stds[i] = d > 0 ? std::sqrt(d) : 0;
    }
    if (caller_kind == 'R')
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
          double& a = matrix[pk(i, j)];
          // A constant variable gets correlations of 0, and 0 instead of 1 on the diagonal below.
          if (stds[i] == 0 || stds[j] == 0) {
            a = 0;
          } else {
            a /= stds[i] * stds[j];
            if (std::fabs(a) <= kTiny) a = 0;
          }
        }
        matrix[pk(i, i)] = stds[i] == 0 ? 0 : 1;
      }
  } else if (caller_kind != 'R') {
    // Only the copy used for the deviations is divided; the caller's sums of squares stay whole.
    const double div = caller_kind == 'S' ? (*divisor > 0 ? *divisor : 1) : 1;
    for (int i = 0; i < n; ++i) {
      const double d = matrix[pk(i, i)] / div;
      stds[i] = d > 0 ? std::sqrt(d) : 0;
    }
  }

  // 13. Kind U: border the matrix with the intercept row and column.
  if (kind_u) {
    // Runs from the last element back because each one moves to a higher index. For n = 2, element
    // 2 goes to 5, 1 to 4 and 0 to 2; going forward would overwrite element 2 before it was moved.
    for (int i = n - 1; i >= 0; --i)
      for (int j = i; j >= 0; --j) matrix[pk(i + 1, j + 1)] = matrix[pk(i, j)];
    matrix[0] = *sumwgt;
    // The border needs sums, so it is filled before step 14 turns them into means.
    for (int i = 0; i < n; ++i) matrix[pk(i + 1, 0)] = icpt_var ? means[i] : means[i] * *sumwgt;
  }

  // 14-15. Means from sums; end of the read list.
  if (icpt_var && *sumwgt > 0)
    for (int i = 0; i < n; ++i) means[i] /= *sumwgt;
  xvgett(rl);
  // Only EST data can still lack a count at this point, since the other types were given 10000 in
  // step 8.
  if (qor_is_missing(*count)) *count = 0;
  return r.result;
}
