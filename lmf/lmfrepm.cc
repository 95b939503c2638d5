// Within-subject transformation matrices, their Kronecker products and the
// names of the within-subject effects (see lmfrep.h).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "lmf/lmfrep.h"

// Builds the rows that form() later uses as one Kronecker factor. Each row is a combination of the
// levels whose coefficients sum to zero, except for IDENTITY, whose rows pick single levels. A
// levelArg outside 1..levels, including 0, falls back to the last level, and only MEAN and
// CONTRAST read it.
int rep_factor_matrix(int kind, int levels, int levelArg, double* values, double* out) {
  const int L = levels;
  const int ref = levelArg >= 1 && levelArg <= L ? levelArg - 1 : L - 1;
  // The whole square is cleared because PROFILE, HELMERT, CONTRAST and IDENTITY write only their
  // nonzero cells.
  std::fill(out, out + static_cast<long>(L) * L, 0.0);
  auto row = [&](int i) { return out + static_cast<long>(i) * L; };
  switch (kind) {
    case kRepPolynomial: {
      // Level values closer than 1e-4 of their range are one level; the
      // test is relative, so their units (days or seconds) do not decide.
      const double range = *std::max_element(values, values + L) - *std::min_element(values, values + L);
      // The equality test matters when all values coincide: range is then 0, and the strict
      // comparison with 0 would never hold.
      for (int i = 0; i < L; ++i)
        for (int j = i + 1; j < L; ++j)
          if (values[j] == values[i] || std::fabs(values[j] - values[i]) < 1e-4 * range) return -1;
      double mean = 0;
      for (int j = 0; j < L; ++j) mean += values[j];
      mean /= L;
      // The normalized constant row comes first, so that orthogonalizing against it makes the
      // coefficients of every higher degree sum to zero.
      for (int j = 0; j < L; ++j) row(0)[j] = 1 / std::sqrt(static_cast<double>(L));
      for (int k = 1; k < L; ++k) {
        double* rk = row(k);
        // Multiplying the previous row by the centred values raises its degree by one. Levels 1,
        // 2, 3 give row 1 proportional to (-1, 0, 1) and row 2, after the projections,
        // proportional to (1, -2, 1).
        for (int j = 0; j < L; ++j) rk[j] = (values[j] - mean) * row(k - 1)[j];
        // Two passes of Gram-Schmidt against the lower degrees.
        for (int pass = 0; pass < 2; ++pass)
          for (int i = 0; i < k; ++i) {
            double d = 0;
            for (int j = 0; j < L; ++j) d += rk[j] * row(i)[j];
            for (int j = 0; j < L; ++j) rk[j] -= d * row(i)[j];
          }
        double norm = 0;
        for (int j = 0; j < L; ++j) norm += rk[j] * rk[j];
        norm = std::sqrt(norm);
        for (int j = 0; j < L; ++j) rk[j] /= norm;
      }
      // Drops the constant row by moving degrees 1 to L-1 up one row. The two ranges overlap, so
      // this has to be memmove, and the vacated last row is cleared afterwards.
      std::memmove(out, out + L, sizeof(double) * static_cast<size_t>(L) * (L - 1));
      std::fill(out + static_cast<long>(L) * (L - 1), out + static_cast<long>(L) * L, 0.0);
      return L - 1;
    }
    case kRepProfile:
      for (int i = 0; i + 1 < L; ++i) {
        row(i)[i] = 1;
        row(i)[i + 1] = -1;
      }
      return L - 1;
    case kRepHelmert:
      // Each level against the mean of the later ones: with 4 levels, row 1 is (0, 1, -1/2, -1/2).
      for (int i = 0; i + 1 < L; ++i) {
        row(i)[i] = 1;
        for (int j = i + 1; j < L; ++j) row(i)[j] = -1.0 / (L - 1 - i);
      }
      return L - 1;
    case kRepMean: {
      int r = 0;
      // Each level except the reference against the mean of all the others. With 3 levels and the
      // last as reference the rows are (1, -1/2, -1/2) and (-1/2, 1, -1/2).
      for (int j = 0; j < L; ++j) {
        if (j == ref) continue;
        for (int c = 0; c < L; ++c) row(r)[c] = c == j ? 1.0 : -1.0 / (L - 1);
        ++r;
      }
      return L - 1;
    }
    case kRepIdentity:
      for (int i = 0; i < L; ++i) row(i)[i] = 1;
      return L;
    case kRepContrast:
    // Any unknown kind is treated as CONTRAST. With 3 levels and reference 1 the rows are (-1, 1,
    // 0) and (-1, 0, 1).
    default: {
      int r = 0;
      for (int j = 0; j < L; ++j) {
        if (j == ref) continue;
        row(r)[j] = 1;
        row(r)[ref] = -1;
        ++r;
      }
      return L - 1;
    }
  }
}

// The output must not overlap a, because entries of a are still read after parts of c have been
// written.
void rep_direct_product(double* c, const double* a, int aRows, int aCols, const double* f, int fRows, int fCols) {
  const long cCols = static_cast<long>(aCols) * fCols;
  for (int i = 0; i < aRows; ++i)
    for (int j = 0; j < aCols; ++j) {
      const double x = a[static_cast<long>(i) * aCols + j];
      for (int r = 0; r < fRows; ++r) {
        // Entry (i, j) of a scales the fRows x fCols block whose top left corner is at row
        // i*fRows, column j*fCols, so the second operand's index varies fastest.
        double* dst = c + (static_cast<long>(i) * fRows + r) * cCols + static_cast<long>(j) * fCols;
        for (int s = 0; s < fCols; ++s) {
          double fv;
          if (f) fv = f[static_cast<long>(r) * fCols + s];
          else if (fRows == 1) fv = 1;
          else fv = r == s ? 1 : 0;
          dst[s] = x * fv;
        }
      }
    }
}

namespace {

// Grows the product one factor at a time from the 1 x 1 matrix 1, so the last factor varies
// fastest over both rows and columns. With factors of 2 and 3 levels and only the second in the
// effect, averaging gives 3 rows of 6 columns, the first being (1/2, 0, 0, 1/2, 0, 0).
int form(const RepeatedFactor* factors, int count, uint32_t effect, double* m, double* work, bool averaging) {
  m[0] = 1;
  int rows = 1, cols = 1;
  double divisor = 1;
  for (int k = 0; k < count; ++k) {
    const RepeatedFactor& fk = factors[k];
    const bool in = (effect >> k) & 1u;
    const double* f = nullptr;
    int fr = 1;
    if (in) {
      if (averaging) fr = fk.levels;  // identity
      else {
        f = fk.matrix;
        fr = fk.transformedCount;
      }
    } else {
      // A factor outside the effect contributes a row of ones, which sums over its levels; the
      // divisor turns that sum into a mean when averaging.
      divisor *= fk.levels;
    }
    rep_direct_product(work, m, rows, cols, f, fr, fk.levels);
    rows *= fr;
    cols *= fk.levels;
    // The product is formed in work and copied back, since m is an input of the multiplication.
    std::memcpy(m, work, sizeof(double) * static_cast<size_t>(rows) * cols);
  }
  if (averaging)
    for (long i = 0; i < static_cast<long>(rows) * cols; ++i) m[i] /= divisor;
  return rows;
}

}  // namespace

int rep_form_m(const RepeatedFactor* factors, int count, uint32_t effect, double* m, double* work) {
  return form(factors, count, effect, m, work, false);
}

int rep_form_avg(const RepeatedFactor* factors, int count, uint32_t effect, double* m, double* work) {
  return form(factors, count, effect, m, work, true);
}

int rep_ordinal_message(int n) {
  // 11, 12 and 13 take "th" in every hundred (111th, 212th), as do
  // remainders other than 1 to 3 (the remainder keeps n's sign).
  const int r = n % 10;
  const int h = n % 100;
  if (h >= 11 && h <= 13) return 203;
  return r == 1 ? 200 : r == 2 ? 201 : r == 3 ? 202 : 203;
}

// A negative n counts as one digit, as the loop is never entered.
int rep_digits(int n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Cuts the effect name and the variable prefixes separately, since the prefixes must also leave
// room for an underscore and a number. The returned width is summed from the widest number of each
// factor, so single names may be shorter.
int rep_names(const RepeatedFactor* factors, int count, uint32_t effect, int p, int nameLen, std::string* effectName,
              std::vector<std::string>* names, std::vector<std::string>* prefixes, std::vector<int>* renamed) {
  std::vector<int> members;
  for (int k = 0; k < count; ++k)
    if ((effect >> k) & 1u) members.push_back(k);
  const int f = static_cast<int>(members.size());
  // Effect name: a common cap lowered until the joined names fit.
  std::vector<int> len(static_cast<size_t>(f));
  int total = f - 1, cap = 0;
  for (int i = 0; i < f; ++i) {
    len[static_cast<size_t>(i)] = factors[members[static_cast<size_t>(i)]].nameLength;
    total += len[static_cast<size_t>(i)];
    cap = std::max(cap, len[static_cast<size_t>(i)]);
  }
  // Only names longer than the falling cap lose a character. Lengths 8 and 4 with nameLen 10 start
  // at a total of 13 and stop at 5 and 4. The cap ends at 1, so no name is emptied.
  while (total > nameLen && cap > 1) {
    --cap;
    for (int& l : len)
      if (l > cap) {
        l = cap;
        --total;
      }
  }
  effectName->clear();
  for (int i = 0; i < f; ++i) {
    if (i) *effectName += '*';
    effectName->append(factors[members[static_cast<size_t>(i)]].name, static_cast<size_t>(len[static_cast<size_t>(i)]));
  }
  // Variable names: prefixes cut the same way to fit the numbers.
  std::vector<int> cnt(static_cast<size_t>(f)), ref(static_cast<size_t>(f)), dig(static_cast<size_t>(f)),
      pre(static_cast<size_t>(f));
  total = f - 1;
  cap = 0;
  for (int i = 0; i < f; ++i) {
    const RepeatedFactor& fk = factors[members[static_cast<size_t>(i)]];
    const size_t u = static_cast<size_t>(i);
    cnt[u] = fk.transformedCount;
    // Zero-based reference level, or -1 when it is the last level by default and the numbering has
    // no gap.
    ref[u] = (fk.kind == kRepContrast || fk.kind == kRepMean) && fk.levelArg >= 1 ? fk.levelArg - 1 : -1;
    // The largest number shown. Ten levels with reference 1 are numbered 2 to 10 and need two
    // digits; with reference 10 they run from 1 to 9.
    const int last = ref[u] >= 0 && ref[u] + 1 <= cnt[u] ? cnt[u] + 1 : cnt[u];
    dig[u] = rep_digits(last) + 1;
    pre[u] = std::min(fk.nameLength, 32 - dig[u]);
    total += pre[u] + dig[u];
    cap = std::max(cap, pre[u] + dig[u]);
  }
  while (total > nameLen && cap > 1) {
    --cap;
    for (int i = 0; i < f; ++i) {
      const size_t u = static_cast<size_t>(i);
      // Only the prefix can shrink; digits and underscore are kept whole.
      if (pre[u] + dig[u] > cap && pre[u] > 0) {
        --pre[u];
        --total;
      }
    }
  }
  // Each factor's prefix, cut to fit, differs from the earlier ones of the
  // effect (regardless of case, as variable names): one equal to another
  // has its end replaced by the smallest number from 2 that makes it so.
  prefixes->clear();
  if (renamed != nullptr) renamed->clear();
  auto taken = [&](const std::string& text) {
    for (const std::string& q : *prefixes) {
      // Stored prefixes already end in an underscore, hence the one character of difference in
      // length.
      bool same = q.size() == text.size() + 1;
      for (size_t c = 0; same && c < text.size(); ++c)
        same = std::toupper(static_cast<unsigned char>(q[c])) == std::toupper(static_cast<unsigned char>(text[c]));
      if (same) return true;
    }
    return false;
  };
  total = f - 1;
  for (int i = 0; i < f; ++i) {
    const size_t u = static_cast<size_t>(i);
    std::string prefix(factors[members[u]].name, static_cast<size_t>(pre[u]));
    if (taken(prefix)) {
      for (int k = 2;; ++k) {
        const std::string number = std::to_string(k);
        // At least one leading character is kept: a second "ti" becomes "t2", while a second "t"
        // grows to "t2". That growth is why total is summed again here.
        const size_t keep = std::max<size_t>(1, prefix.size() > number.size() ? prefix.size() - number.size() : 0);
        const std::string other = prefix.substr(0, keep) + number;
        if (!taken(other)) {
          prefix = other;
          break;
        }
      }
      if (renamed != nullptr) renamed->push_back(i);
    }
    total += static_cast<int>(prefix.size()) + dig[u];
    prefixes->push_back(prefix + "_");
  }
  names->clear();
  for (int q = 0; q < p; ++q) {
    std::string nm;
    int later = 1;
    for (int i = f - 1; i >= 0; --i) {
      const size_t u = static_cast<size_t>(i);
      // Decodes q with the last factor fastest, matching the row order of form(). With 2 and 3
      // transformed variables, q = 4 gives index 1 for both factors.
      const int idx = (q / later) % cnt[u];
      later *= cnt[u];
      // Numbers skip the reference level: with reference 2 of 3 levels, indexes 0 and 1 become 1
      // and 3.
      const int number = ref[u] >= 0 && idx >= ref[u] ? idx + 2 : idx + 1;
      std::string part = (*prefixes)[u] + std::to_string(number);
      nm = nm.empty() ? part : part + "*" + nm;
    }
    names->push_back(nm);
  }
  return total;
}
