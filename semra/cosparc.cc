// The COSAN statement and the MATRIX statements: COSAN lays out the terms
// and matrices of a covariance structure written as a sum of matrix
// products; the MATRIX builder fills the matrices from the MATRIX statements
// (or, for a FACTOR model, from the default pattern), refines their types,
// hands the parameters to model completion and names the columns (VNAMES).
#include <algorithm>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

// Turns the COSAN and MATRIX statements into the slot arrays of the model. cosparc numbers the
// matrices through the terms, settles columns, types and repeated names, derives the rows from the
// columns and stops the run on an unusable layout. cosparm then works slot by slot on one grid of
// names and one of values: ElementSpec or setfac fills them and write_elements takes them over,
// before completion (cospar3, cospar1) and the column names. In both grids an empty name with a
// missing value means that nothing was specified. Errors raise run.rc and the exit waits for a
// checkpoint, so one run can report several of them.
void log_name(int n, const std::string& name) { xpmlog(kSet, n, static_cast<int>(name.size()), name.data()); }

// The last slot (or the first with `first`) named `name`, 0 when none.
int slot_named(const SemraModel& md, const std::string& name, bool first = false) {
  // Slots count from 1, which leaves 0 free for "no match". A name may stand in several slots:
  // with slots A, B, A the scan for A ends at 3, or at 1 when `first` is set.
  int found = 0;
  for (int m = 1; m <= md.n_mat; ++m)
    if (same_name(md.name(m), name)) {
      found = m;
      if (first) break;
    }
  return found;
}

std::string matrix_stmt_name(const ParsedStatement* s) {
  // The slot holds bare characters and its count is the length of the name, so the length is
  // passed on instead of looking for a terminator.
  const OptionSlot& o = s->slots[7];
  const int n = slot_count(o);
  if (o.list == nullptr || n <= 0) return {};
  return field_text(static_cast<const char*>(o.list), n);
}

}  // namespace

// ---- COSAN -----------------------------------------------------------------------

void cosparc(SemraRun& run) {
  SemraModel& md = run.model;
  const ParsedStatement* s = find_stmt(run, "COSAN");
  const auto names = stmt_texts(s, 1);
  const auto c0 = stmt_numbers(s, 2), t0 = stmt_numbers(s, 3), i0 = stmt_numbers(s, 4);
  const auto ends = slot_int16(s, 5);
  const size_t nm = names.size();
  std::vector<int32_t> cols(nm, 0);
  std::vector<int16_t> types(nm, 0), invs(nm, 0);
  // The lists of columns, types and inverse codes may be shorter than the list of names. The gap
  // is filled with 0, which the steps below read as "not given" for columns and types and as "no
  // inverse" for the codes.
  for (size_t i = 0; i < nm; ++i) {
    cols[i] = i < c0.size() ? static_cast<int32_t>(c0[i]) : 0;
    types[i] = i < t0.size() ? static_cast<int16_t>(t0[i]) : 0;
    invs[i] = i < i0.size() ? static_cast<int16_t>(i0[i]) : 0;
  }
  md.term_start[0] = 1;
  int b = 0;
  // `ends` holds running totals of matrices, so a term covers the 0-based positions b to e - 1.
  // With ends 2 and 4, term 1 takes slots 1 and 2, term 2 takes slots 3 and 4, and term_start
  // becomes 1, 3, 5.
  for (int k = 0; k < md.n_term; ++k) {
    const int e = k < static_cast<int>(ends.size()) ? ends[static_cast<size_t>(k)] : b;
    const size_t central = static_cast<size_t>(e - 1);
    // The last matrix of a term is its central one. Its rows will be the columns of the matrix
    // before it, so its own columns must equal these to make it square. With 3 columns before it
    // and 4 given, it gets 3. A term of one matrix has no predecessor and is checked after the
    // rows are known.
    if (e - b > 1 && cols[central] != cols[central - 1]) {
      xpmlog(kSet, 425, static_cast<int>(names[central].size()), names[central].data(), k + 1);
      cols[central] = cols[central - 1];
    }
    const int ct = types[central];
    // The central matrix is the middle of a quadratic form, so a type outside these four is
    // replaced by the symmetric one. Code 4 lets the run go on, since the exits here test for more
    // than 4.
    if (ct != kTypeDiagonal && ct != kTypeIdentity && ct != kTypePosDef && ct != kTypeSymmetric) {
      xpmlog(kSet, 426, static_cast<int>(names[central].size()), names[central].data(), k + 1);
      types[central] = kTypeSymmetric;
      run.raise(4);
    }
    for (int i = b; i < e; ++i) {
      const size_t u = static_cast<size_t>(i), slot = u + 1;
      // The default has to be set before the scan of later names, because that scan copies
      // types[u] to the repeats.
      if (types[u] == 0) types[u] = kTypeGeneral;
      md.mat_name[slot] = make_name(names[u]);
      md.mat_cols[slot] = cols[u];
      md.mat_type[slot] = types[u];
      md.mat_inv[slot] = invs[u];
      // Later mentions of the name are made to agree with this one before their own slots are
      // stored, so that the slot arrays receive the corrected values.
      for (size_t j = u + 1; j < nm; ++j) {
        if (!same_name(names[j], names[u])) continue;
        // A third mention is written twice, first by slot 1 and then by slot 2 when A stands in
        // slots 1, 2 and 3. The link therefore ends at the nearest earlier mention, not at the
        // first one.
        md.mat_same_as[j + 1] = static_cast<int16_t>(slot);
        // Columns left out at a repeat are taken over without a message; columns given with
        // another number are reported below and overruled.
        if (cols[j] == 0) cols[j] = cols[u];
        if (cols[j] != cols[u] || types[j] != types[u] || invs[j] != invs[u]) {
          xpmlog(kSet, 427, static_cast<int>(j + 1), static_cast<int>(slot), static_cast<int>(names[u].size()),
                 names[u].data());
          cols[j] = cols[u];
          types[j] = types[u];
          invs[j] = invs[u];
        }
      }
    }
    // The entry is one past the end of term k, so term t can be walked from term_start[t - 1] up
    // to but not including term_start[t].
    md.term_start[static_cast<size_t>(k) + 1] = static_cast<int16_t>(e + 1);
    b = e;
  }
  // 3. Rows; 4, the largest matrix.
  md.max_mat_size = 0;
  for (int t = 1; t <= md.n_term; ++t)
    for (int m = md.term_start[static_cast<size_t>(t - 1)]; m < md.term_start[static_cast<size_t>(t)]; ++m) {
      const size_t u = static_cast<size_t>(m);
      // Neighbours in a product must fit: the first matrix of a term has one row per analysis
      // variable, the others have as many rows as their left neighbour has columns. With n = 6 and
      // columns 2, 2 the shapes are 6 x 2 and 2 x 2, and the largest size is 12. The product is
      // formed in 64 bits so that it cannot overflow an int.
      md.mat_rows[u] = m == md.term_start[static_cast<size_t>(t - 1)] ? run.n : md.mat_cols[u - 1];
      md.max_mat_size = std::max<int64_t>(md.max_mat_size, static_cast<int64_t>(md.mat_rows[u]) * md.mat_cols[u]);
      md.ld_work = std::max(md.ld_work, md.mat_cols[u]);
    }
  // 5. An inverse of a matrix that is not square.
  for (int m = 1; m <= md.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    // Rows were derived just above, so this test cannot move further up. Code 2000 does not stop
    // the loop, and other bad matrices are still reported.
    if (md.mat_inv[u] != 0 && md.mat_rows[u] != md.mat_cols[u]) {
      const std::string name = md.name(m);
      xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), md.mat_rows[u], md.mat_cols[u]);
      run.raise(2000);
    }
  }
  // A central matrix that is not square (a term of one matrix with columns
  // of its own) cannot be the middle of F P F': the model is refused
  // before anything reads it as square.
  for (int t = 1; t <= md.n_term; ++t) {
    // One before the start of the next term is the last slot of this one. A term of a single
    // matrix with 4 columns and n = 6 gets here as 6 x 4, since the correction further up needs a
    // left neighbour.
    const size_t u = static_cast<size_t>(md.term_start[static_cast<size_t>(t)] - 1);
    if (md.mat_rows[u] != md.mat_cols[u]) {
      const std::string name = md.name(static_cast<int>(u));
      xpmlog(kSet, 486, static_cast<int>(name.size()), name.data(), t, md.mat_rows[u], md.mat_cols[u]);
      run.raise(2000);
    }
  }
  // 6.
  if (run.print_on) cosmcon(run);
  // 7. MATRIX statements of no matrix of the model.
  for (const ParsedStatement* m = run.stmt_list->next; m != nullptr; m = m->next)
    if (std::memcmp(m->keyword, "MATRIX  ", 8) == 0 && slot_named(md, matrix_stmt_name(m)) == 0)
      log_name(128, matrix_stmt_name(m));
  // 8.
  md.matrix_stmt_state = 1;
  // The exit comes after the printed layout and the unmatched MATRIX names, so the user sees these
  // even when the model is refused.
  if (run.rc > 4) xexit(run.rc, 0);
}

// ---- MATRIX elements -----------------------------------------------------------------

namespace {

// Applies the MATRIX statements of one matrix to the caller's grids, stored row by row with r_ *
// c_ elements. For an entry, build_items first turns its groups into a flat item list and place
// then lays that list over the matrix. The grids and the prefixes are held by reference, so they
// must be sized before apply runs and must outlive the object.
class ElementSpec {
 public:
  ElementSpec(SemraRun& run, int slot, std::vector<NlpParmName>& names, std::vector<double>& values,
              PrefixNames& prefixes)
      : run_(run), md_(run.model), slot_(slot), names_(names), values_(values), prefixes_(prefixes) {
    r_ = md_.mat_rows[static_cast<size_t>(slot)];
    c_ = md_.mat_cols[static_cast<size_t>(slot)];
    t_ = md_.mat_type[static_cast<size_t>(slot)];
    // The limit on an item list is the size of the largest matrix of the model, not of this one;
    // surplus items for a smaller matrix are dealt with by place.
    cap_ = std::max<int64_t>(md_.max_mat_size, 1);
    mname_ = md_.name(slot);
    insert_ = msg_text(214);
  }

  void apply(const ParsedStatement* s) {
    const auto kinds = stmt_numbers(s, 1), locs = stmt_numbers(s, 2), numbers = stmt_numbers(s, 3);
    const auto texts = stmt_texts(s, 4);
    const auto triples = slot_int16(s, 5), ends = slot_int16(s, 6), marks = slot_int16(s, 10);
    std::vector<bool> colon(texts.size(), false);
    // The marks come in pairs, and -9 points with a 1-based position at a name that is a prefix.
    // Positions outside the name list are passed over.
    for (size_t k = 0; k + 1 < marks.size(); k += 2)
      if (marks[k] == -9 && marks[k + 1] >= 1 && static_cast<size_t>(marks[k + 1]) <= texts.size())
        colon[static_cast<size_t>(marks[k + 1] - 1)] = true;
    size_t loc = 0, t0 = 0;
    for (size_t e = 0; e < kinds.size(); ++e) {
      entry_ = static_cast<int>(e) + 1;
      const int kind = static_cast<int>(kinds[e]);
      int a = 0, b = 0;
      // Locations are stored back to back without gaps: kinds 2 and 3 take one number, kind 4
      // takes two, the others none. Kinds 2, 0, 4 with locations 3, 1, 2 mean column 3, no
      // location, and element (1, 2).
      if ((kind == 2 || kind == 3) && loc < locs.size()) a = static_cast<int>(locs[loc++]);
      if (kind == 4 && loc + 1 < locs.size()) {
        a = static_cast<int>(locs[loc]);
        b = static_cast<int>(locs[loc + 1]);
        loc += 2;
      }
      // `ends` counts single numbers of the triples list, not groups, so an end of 6 closes the
      // second group.
      const size_t t1 = e < ends.size() ? static_cast<size_t>(ends[e]) : t0;
      build_items(triples, t0, t1, numbers, texts, colon);
      // The start moves on before the tests below, so that an entry that is dropped does not shift
      // the groups of the next one.
      t0 = t1;
      const int L = static_cast<int>(std::max(k_, v_));
      // Stopping here also guarantees place a list length of at least 1, which it needs as a
      // divisor.
      if (L == 0) {
        log(219);
        continue;
      }
      if (skip_) continue;
      place(kind, a, b, L);
    }
  }

 private:
  // The three overloads begin with the same arguments: the insert text, the matrix name with its
  // length, and the 1-based entry number. A message logged through them has to expect these first.
  void log(int n) { xpmlog(kSet, n, insert_.c_str(), static_cast<int>(mname_.size()), mname_.data(), entry_); }
  void log(int n, int x) {
    xpmlog(kSet, n, insert_.c_str(), static_cast<int>(mname_.size()), mname_.data(), entry_, x);
  }
  void log(int n, int x, int y) {
    xpmlog(kSet, n, insert_.c_str(), static_cast<int>(mname_.size()), mname_.data(), entry_, x, y);
  }

  // The item list of one entry from its groups.
  void build_items(const std::vector<int16_t>& triples, size_t t0, size_t t1, const std::vector<double>& numbers,
                   const std::vector<std::string>& texts, const std::vector<bool>& colon) {
    inames_.clear();
    ivalues_.clear();
    k_ = v_ = 0;
    skip_ = false;
    bool names_since = false;
    // The first item of the names since the last numbers or start values:
    // start values go to these names only, never to a fixed value before them.
    int64_t names_from = 0;
    // A group is a kind and a half-open range: -3 takes names from the texts, -2 fixed values and
    // -1 start values from the numbers. After names or fixed values k_ and v_ are level again,
    // which the next group depends on.
    for (size_t g = t0; g + 3 <= t1 && g + 3 <= triples.size() && !skip_; g += 3) {
      const int kind = triples[g], first = triples[g + 1], end = triples[g + 2];
      if (kind == -3) {
        const size_t group_start = static_cast<size_t>(k_);
        for (int i = first; i < end && i < static_cast<int>(texts.size()); ++i) {
          // The limit is tested before the item is stored. skip_ then ends the groups of this
          // entry and keeps apply from placing a cut-off list.
          if (k_ >= cap_) {
            log(218);
            run_.raise(2000);
            skip_ = true;
            break;
          }
          NlpParmName nm = parm_entry(texts[static_cast<size_t>(i)]);
          if (colon[static_cast<size_t>(i)]) {
            // The identical names right before it share the prefix.
            size_t b = static_cast<size_t>(k_);
            while (b > group_start && same_parm(inames_[b - 1], nm)) --b;
            // A repeated prefix is expanded in item order. For X, X, X with the mark on the third,
            // the two before it are renamed first and the marked one last, so the first item gets
            // the earliest generated name. The search back stops at the start of the group.
            for (size_t q = b; q < static_cast<size_t>(k_); ++q) inames_[q] = prefixes_.next(nm);
            nm = prefixes_.next(nm);
          }
          put_name(k_++, nm);
        }
        // A name without a start value carries a missing value until a group of start values
        // overwrites it.
        for (int64_t q = v_; q < k_; ++q) put_value(q, missing());
        v_ = k_;
        names_since = true;
      } else if (kind == -2) {
        for (int i = first; i < end && i < static_cast<int>(numbers.size()); ++i) {
          if (v_ >= cap_) {
            log(218);
            run_.raise(2000);
            skip_ = true;
            break;
          }
          put_value(v_++, numbers[static_cast<size_t>(i)]);
        }
        // Fixed values get empty names, which is what tells them from start values of parameters.
        for (int64_t q = k_; q < v_; ++q) put_name(q, NlpParmName{});
        k_ = v_;
        names_from = k_;
        names_since = false;
      } else if (kind == -1) {
        if (!names_since) {
          log(216);
          run_.raise(2000);
          continue;
        }
        // The values belong to the last names in order; those beyond the
        // names are dropped.
        v_ -= end - first;
        if (v_ < names_from) {
          v_ = names_from;
          log(217);
        }
        for (int i = first; i < end && i < static_cast<int>(numbers.size()) && v_ < k_; ++i) put_value(v_++, numbers[static_cast<size_t>(i)]);
        // The names have now had their start values. A second group straight after this one finds
        // no room, logs 217 and changes nothing.
        names_from = k_;
      }
    }
  }
  void put_name(int64_t at, const NlpParmName& nm) {
    // Both lists grow together whichever one is written, because assign reads a name and a value
    // at the same index.
    if (static_cast<size_t>(at) >= inames_.size()) inames_.resize(static_cast<size_t>(at) + 1, NlpParmName{});
    if (static_cast<size_t>(at) >= ivalues_.size()) ivalues_.resize(static_cast<size_t>(at) + 1, missing());
    inames_[static_cast<size_t>(at)] = nm;
  }
  void put_value(int64_t at, double v) {
    if (static_cast<size_t>(at) >= inames_.size()) inames_.resize(static_cast<size_t>(at) + 1, NlpParmName{});
    if (static_cast<size_t>(at) >= ivalues_.size()) ivalues_.resize(static_cast<size_t>(at) + 1, missing());
    ivalues_[static_cast<size_t>(at)] = v;
  }

  // Item t onto element (i, j).
  void assign(int t, int i, int j) {
    // Elements outside the matrix are ignored silently, so the loops in place may run past an edge
    // of a matrix that is not square.
    if (i < 0 || j < 0 || i >= r_ || j >= c_) return;
    const size_t at = static_cast<size_t>(i) * static_cast<size_t>(c_) + static_cast<size_t>(j);
    const NlpParmName& item = inames_[static_cast<size_t>(t)];
    // Only two different parameter names on one element cause a message. The later item wins in
    // either case, also when a number replaces a name.
    if (names_[at].len > 0 && item.len > 0 && !same_parm(names_[at], item)) {
      const std::string a = parm_text(item), b = parm_text(names_[at]);
      xpmlog(kSet, 220, insert_.c_str(), static_cast<int>(mname_.size()), mname_.data(), entry_,
             static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
    }
    names_[at] = item;
    values_[at] = ivalues_[static_cast<size_t>(t)];
  }

  // The pattern of the type, row by row.
  std::vector<std::pair<int, int>> pattern() const {
    // The order of the pairs matters, since place deals the items out along it. Types without a
    // case here give an empty pattern, and a kind 0 entry then sets nothing.
    std::vector<std::pair<int, int>> p;
    const int mn = std::min(r_, c_);
    switch (t_) {
      case kTypeDiagonal:
        for (int i = 0; i < mn; ++i) p.emplace_back(i, i);
        break;
      case kTypeZerDiagonal:
        // The diagonal ends in the lower right corner. A 2 x 5 matrix has (0, 3) and (1, 4); a 5 x
        // 2 matrix has (3, 0) and (4, 1), and its first three rows are passed over by the test.
        for (int i = 0; i < r_; ++i)
          if (i + c_ - r_ >= 0) p.emplace_back(i, i + c_ - r_);
        break;
      case kTypeLower:
      case kTypePosDef:
      case kTypeSymmetric:
        for (int i = 0; i < r_; ++i)
          for (int j = 0; j <= i && j < c_; ++j) p.emplace_back(i, j);
        break;
      case kTypeUpper:
        for (int i = 0; i < mn; ++i)
          for (int j = i; j < c_; ++j) p.emplace_back(i, j);
        break;
      case kTypeGeneral:
        for (int i = 0; i < r_; ++i)
          for (int j = 0; j < c_; ++j) p.emplace_back(i, j);
        break;
      default:
        break;
    }
    return p;
  }

  void place(int kind, int a, int b, int L) {
    const bool tri = t_ == kTypeLower || t_ == kTypePosDef || t_ == kTypeSymmetric;
    const int mn = std::min(r_, c_);
    // No location: the list is repeated over the whole pattern. A lower 3 x 3 matrix has six
    // elements, so a list A, B gives A, B, A, B, A, B row by row.
    if (kind == 0) {
      const auto p = pattern();
      for (size_t q = 0; q < p.size(); ++q) assign(static_cast<int>(q % static_cast<size_t>(L)), p[q].first, p[q].second);
      return;
    }
    // Here the list starts afresh in each row: at the first column for triangular and general
    // types, at the diagonal for the upper type. An upper 3 x 3 matrix with A, B gets A, B in rows
    // 1 and 2 and A alone in row 3.
    if (kind == 1) {
      if (t_ == kTypeDiagonal || t_ == kTypeZerDiagonal) {
        for (const auto& [i, j] : pattern()) assign(0, i, j);
        if (L > 1) log(221, L);
      } else if (tri) {
        for (int i = 0; i < r_; ++i)
          for (int j = 0; j < std::min({i + 1, c_, L}); ++j) assign(j, i, j);
        if (L > r_) log(221, L);
      } else if (t_ == kTypeUpper) {
        for (int i = 0; i < mn; ++i)
          for (int q = 0; q < std::min(L, c_ - i); ++q) assign(q, i, i + q);
        if (L > c_) log(221, L);
      } else if (t_ == kTypeGeneral) {
        for (int i = 0; i < r_; ++i)
          for (int q = 0; q < std::min(L, c_); ++q) assign(q, i, q);
        if (L > c_) log(221, L);
      }
      return;
    }
    if (kind == 2 || kind == 3) {
      // Locations are 1-based in the statement and 0-based from here on. The range is tested for
      // every type before the branches use k as an index.
      const int k = a - 1;
      const bool column = kind == 2;
      if (column && (k < 0 || k >= c_)) {
        log(222, a, c_);
        run_.raise(2000);
        return;
      }
      if (!column && (k < 0 || k >= r_)) {
        log(223, a, r_);
        run_.raise(2000);
        return;
      }
      // A row or column of a diagonal matrix has one element, so one item is used. For the shifted
      // diagonal, a counts along the diagonal: in a 2 x 5 matrix a = 2 gives element (1, 4).
      if (t_ == kTypeDiagonal || t_ == kTypeZerDiagonal) {
        if (k >= mn) {
          log(column ? 222 : 223, a, mn);
          run_.raise(2000);
          return;
        }
        if (t_ == kTypeDiagonal)
          assign(0, k, k);
        else if (r_ < c_)
          assign(0, k, k + c_ - r_);
        else
          assign(0, k + r_ - c_, k);
        if (L > 1) log(221, L);
      } else if (tri && column) {
        for (int i = k; i < std::min(k + L, r_); ++i) assign(i - k, i, k);
        if (r_ - k < L) log(221, L);
      } else if (t_ == kTypeUpper && !column) {
        for (int j = k; j < std::min(k + L, c_); ++j) assign(j - k, k, j);
        if (c_ - k < L) log(221, L);
      } else if (tri && !column) {
        for (int j = 0; j <= std::min(L - 1, k); ++j) assign(j, k, j);
        if (k + 1 < L) log(221, L);
      } else if (t_ == kTypeUpper && column) {
        for (int i = 0; i <= std::min(L - 1, k); ++i) assign(i, i, k);
        if (k + 1 < L) log(221, L);
      } else if (t_ == kTypeGeneral && column) {
        for (int i = 0; i < std::min(L, r_); ++i) assign(i, i, k);
        if (r_ < L) log(221, L);
      } else if (t_ == kTypeGeneral) {
        for (int j = 0; j < std::min(L, c_); ++j) assign(j, k, j);
        if (c_ < L) log(221, L);
      }
      return;
    }
    // kind 4: a run down the diagonal from (i, j).
    int p = a - 1, q = b - 1;
    if (p < 0 || p >= r_) {
      log(223, a, r_);
      run_.raise(2000);
      return;
    }
    if (q < 0 || q >= c_) {
      log(222, b, c_);
      run_.raise(2000);
      return;
    }
    int n = L;
    // A run that would leave the matrix is shortened, not refused: in a 4 x 4 matrix a run of 5
    // from (2, 3) keeps two items.
    if (p + L > r_ || q + L > c_) {
      log(224, L);
      n = std::min(r_ - p, c_ - q);
    }
    if ((t_ == kTypeDiagonal || t_ == kTypeZerDiagonal) && p != q) {
      log(225, a, b);
      run_.raise(2000);
      return;
    }
    if (t_ == kTypeLower && p < q) {
      log(226, a, b);
      run_.raise(2000);
      return;
    }
    if (t_ == kTypeUpper && p > q) {
      log(227, a, b);
      run_.raise(2000);
      return;
    }
    // Symmetric types are kept in the lower triangle, so a start above the diagonal is mirrored:
    // (1, 3) becomes (3, 1).
    if ((t_ == kTypePosDef || t_ == kTypeSymmetric) && q > p) std::swap(p, q);
    if (t_ == kTypeZerDiagonal) {
      if (r_ < c_) q += c_ - r_;
      if (c_ < r_) p += r_ - c_;
    }
    // The swap and the shift have moved the starting point, so the room left is measured again.
    n = std::min({n, r_ - p, c_ - q});
    for (int s = 0; s < n; ++s) assign(s, p + s, q + s);
  }

  SemraRun& run_;
  SemraModel& md_;
  int slot_, r_ = 0, c_ = 0, t_ = 0, entry_ = 0;
  // k_ counts the names and v_ the values of the current list. They differ only while a group is
  // being read.
  int64_t cap_ = 0, k_ = 0, v_ = 0;
  bool skip_ = false;
  std::string mname_, insert_;
  std::vector<NlpParmName>& names_;
  std::vector<double>& values_;
  PrefixNames& prefixes_;
  std::vector<NlpParmName> inames_;
  std::vector<double> ivalues_;
};

// The default pattern of FACTOR slot 1, 2 or 3.
void setfac(SemraRun& run, int slot, std::vector<NlpParmName>& names, std::vector<double>& values) {
  SemraModel& md = run.model;
  const int r = md.mat_rows[static_cast<size_t>(slot)], c = md.mat_cols[static_cast<size_t>(slot)];
  // Names the diagonal with the prefix and the 1-based position and leaves the start values
  // missing.
  auto diag = [&](const char* prefix) {
    for (int k = 0; k < r && k < c; ++k) {
      const size_t at = static_cast<size_t>(k) * static_cast<size_t>(c) + static_cast<size_t>(k);
      names[at] = parm_entry(numbered(prefix, k + 1));
      values[at] = missing();
    }
  };
  if (md.n_factor == 0 || slot == 3) {
    diag("_U");
  } else if (slot == 1) {
    // The loadings form a lower trapezoid, counted down the columns. With 4 rows and 2 columns,
    // _F1 to _F4 fill the first column and _F5 to _F7 rows 2 to 4 of the second; the element above
    // the diagonal stays unspecified.
    int count = 0;
    for (int j = 0; j < c; ++j)
      for (int i = j; i < r; ++i) {
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j);
        names[at] = parm_entry(numbered("_F", ++count));
        values[at] = missing();
      }
  } else if (slot == 2) {
    // The second matrix becomes a constant identity matrix in the model itself, and the user is
    // told with note 119.
    md.mat_type[2] = kTypeIdentity;
    md.mat_const[2] = 1;
    const std::string name = md.name(2), t = msg_text(152);
    xpmlog(kSet, 119, static_cast<int>(name.size()), name.data(), t.c_str());
  }
}

// The VNAMES statement of a model in matrix form: its entries.
struct VnEntry {
  int slot = 0, other = 0;  // other: the slot of an "=" entry
  bool equals = false;
  std::vector<std::string> names;
};

std::vector<VnEntry> vnames_entries(SemraRun& run, int32_t* count) {
  SemraModel& md = run.model;
  std::vector<VnEntry> out;
  *count = 0;
  const ParsedStatement* vn = find_vnames(run);
  if (vn == nullptr) return out;
  const auto mats = stmt_texts(vn, 2), cols = stmt_texts(vn, 3), others = stmt_texts(vn, 5);
  const auto codes = slot_int16(vn, 4);
  size_t col = 0, other = 0;
  for (size_t e = 0; 2 * e + 1 < codes.size() && e < mats.size(); ++e) {
    VnEntry v;
    v.slot = slot_named(md, mats[e]);
    // The codes are pairs of a flag and a running end in the list of column names. Ends 3 and 5
    // give the first entry names 1 to 3 and the second names 4 and 5.
    const size_t end = static_cast<size_t>(std::max<int16_t>(0, codes[2 * e + 1]));
    if (v.slot == 0) log_name(273, mats[e]);
    if (codes[2 * e] == -1) {
      v.equals = true;
      if (other < others.size()) {
        v.other = slot_named(md, others[other]);
        if (v.other == 0) log_name(273, others[other]);
      }
      ++other;
    } else {
      for (size_t i = col; i < end && i < cols.size(); ++i) v.names.push_back(cols[i]);
      // The position moves on even when the matrix is unknown, so the names of the next entry are
      // still the right ones.
      col = end;
      // The columns of the matrix are counted, not the names given, because cosparm makes up the
      // names that are left out.
      if (v.slot != 0) *count += md.mat_cols[static_cast<size_t>(v.slot)];
    }
    if (v.slot != 0) out.push_back(v);
  }
  if (stmtslot::count(vn, 1) > 0) {
    // When VNAMES is refused, the count must go to 0 together with the list: cosparm compares the
    // two and ends with an internal error if they disagree.
    xpmlog(kSet, 274);
    run.raise(4);
    *count = 0;
    out.clear();
  }
  return out;
}

}  // namespace

// ---- the MATRIX builder ------------------------------------------------------------

void cosparm(SemraRun& run) {
  SemraModel& md = run.model;
  // 1. VNAMES and the number of column names.
  int32_t count = 0;
  const std::vector<VnEntry> vn = vnames_entries(run, &count);
  md.lat_count = count;
  if (md.is_factor) {
    // A FACTOR model replaces the VNAMES count by the columns of its own matrices. With 3 factors
    // and 8 variables that is 3 + 3 + 8 = 14, or 6 for a component model.
    md.lat_count = md.mat_cols[1];
    if (md.n_factor > 0) md.lat_count += md.mat_cols[2];
    if (md.n_factor > 0 && !md.factor_component) md.lat_count += md.mat_cols[3];
  }
  // 2-3. The slots.
  md.elem_file.clear();
  md.n_elem = 0;
  md.n_par_model = 0;
  PrefixNames prefixes;
  std::vector<NlpParmName> names;
  std::vector<double> values;
  for (int m = 1; m <= md.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    // In a COSAN layout the link points to a lower slot, which this ascending loop has already
    // dealt with.
    if (md.mat_same_as[u] != 0) {
      md.share_slot(m);
      continue;
    }
    md.mat_elem_first[u] = md.n_elem;
    md.mat_const[u] = 1;
    const int t = md.mat_type[u];
    // The content of these types follows from the type alone. Their first element index is set
    // before the jump, so the slot still has a valid position.
    if (t == kTypeIdentity || t == kTypeZerIdentity || t == kTypePermutation || t == kTypeSelection) continue;
    const int r = md.mat_rows[u], c = md.mat_cols[u];
    const size_t size = static_cast<size_t>(r) * static_cast<size_t>(c);
    names.assign(size, NlpParmName{});
    values.assign(size, missing());
    ElementSpec spec(run, m, names, values, prefixes);
    bool named = false;
    // Several statements may name the same matrix. They are applied in input order to the same
    // grid, so a later one overwrites elements of an earlier one.
    for (const ParsedStatement* s = run.stmt_list->next; s != nullptr; s = s->next) {
      if (std::memcmp(s->keyword, "MATRIX  ", 8) != 0 || !same_name(matrix_stmt_name(s), md.name(m))) continue;
      spec.apply(s);
      named = true;
    }
    // The default loadings are numbered column by column.
    bool by_columns = false;
    // One MATRIX statement for the matrix switches the default pattern off entirely; the two are
    // not merged.
    if (md.is_factor && !named && m <= 3) {
      setfac(run, m, names, values);
      if (m == 2) continue;
      by_columns = m == 1 && md.n_factor > 0;
    }
    // The diagonal of BETA and (I - M)^-1 matrices is implied.
    if (t == kTypeBeta || t == kTypeEqsBeta || md.mat_inv[u] == kInvIMinus) {
      bool noted = false;
      for (int i = 0; i < r && i < c; ++i) {
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(i);
        const bool had = names[at].len > 0 || !is_missing(values[at]);
        // The note appears once per matrix and not for a plain 0, which agrees with the implied
        // diagonal. The element is cleared in either case.
        if (had && !noted && (names[at].len > 0 || values[at] != 0)) {
          const std::string name = md.name(m);
          xpmlog(kSet, 275, static_cast<int>(name.size()), name.data());
          noted = true;
        }
        names[at] = NlpParmName{};
        values[at] = missing();
      }
    }
    // After an error the remaining matrices are still read for their messages, but nothing more is
    // written.
    if (run.rc > 4) continue;
    write_elements(run, m, names.data(), values.data(), r, c, false, by_columns);
  }
  // 4. After the slots.
  empty_matrix_rule(run);
  if (run.rc > 4) xexit(run.rc, 0);
  // 5. Parameters.
  cospar3(run);
  // The total is formed after cospar3 and before cospar1, which is handed the extra parameters
  // separately.
  md.n_par = md.n_par_model + md.n_par_extra;
  if (run.rc > 4) xexit(run.rc, 0);
  cospar1(run, md.n_par_extra);
  if (run.rc > 4) xexit(run.rc, 0);
  // 6. Column names.
  if (md.lat_count <= 0) return;
  md.lat_names.assign(static_cast<size_t>(md.lat_count), NameEntry{});
  if (md.is_factor) {
    size_t at = 0;
    auto fill = [&](int slot, const char* prefix) {
      // The index is the 1-based position of the first column name of the matrix. With 3, 3 and 8
      // columns the three matrices start at 1, 4 and 7.
      md.mat_lat_index[static_cast<size_t>(slot)] = static_cast<int32_t>(at) + 1;
      for (int k = 0; k < md.mat_cols[static_cast<size_t>(slot)] && at < md.lat_names.size(); ++k)
        md.lat_names[at++] = make_name(numbered(prefix, k + 1));
    };
    if (md.n_factor == 0) {
      fill(1, "UVAR");
    } else {
      fill(1, "FACT");
      fill(2, "FCOR");
      if (!md.factor_component) fill(3, "UVAR");
    }
    for (const VnEntry& v : vn) {
      if (v.equals) continue;
      const int cols = md.mat_cols[static_cast<size_t>(v.slot)];
      const std::string name = md.name(v.slot);
      if (static_cast<int>(v.names.size()) < cols) log_name(276, name);
      if (static_cast<int>(v.names.size()) > cols) log_name(277, name);
      const int first = md.mat_lat_index[static_cast<size_t>(v.slot)];
      if (first == 0) continue;  // a slot without generated names
      // VNAMES overwrites the generated names from the left. Columns without a name of their own
      // keep the generated one, and surplus names are ignored.
      for (size_t k = 0; k < v.names.size() && static_cast<int>(k) < cols; ++k)
        md.lat_names[static_cast<size_t>(first - 1) + k] = make_name(v.names[k]);
    }
  } else {
    int placed = 0;
    for (const VnEntry& v : vn) {
      if (v.equals) continue;
      const int cols = md.mat_cols[static_cast<size_t>(v.slot)];
      const std::string name = md.name(v.slot);
      if (static_cast<int>(v.names.size()) < cols) log_name(276, name);
      if (static_cast<int>(v.names.size()) > cols) log_name(277, name);
      // Names are laid end to end in the order of the VNAMES entries, not of the slots. A matrix
      // of 3 columns with names A, B gets A, B, VAR3.
      md.mat_lat_index[static_cast<size_t>(v.slot)] = placed + 1;
      for (int k = 0; k < cols; ++k, ++placed)
        if (placed < md.lat_count)
          md.lat_names[static_cast<size_t>(placed)] =
              make_name(static_cast<size_t>(k) < v.names.size() ? v.names[static_cast<size_t>(k)] : numbered("VAR", k + 1));
    }
    if (placed != md.lat_count) xexit(kExitInternal, 0);
    // The "=" entries need a pass of their own, because the matrix they refer to may be placed by
    // a later entry. The references write the index back into the model: the side without names
    // takes over the other's, and if both have names v.other's are used.
    for (const VnEntry& v : vn) {
      if (!v.equals || v.other == 0) continue;
      int32_t& a = md.mat_lat_index[static_cast<size_t>(v.slot)];
      int32_t& b = md.mat_lat_index[static_cast<size_t>(v.other)];
      if (a == 0 && b == 0) {
        const std::string x = md.name(v.slot), y = md.name(v.other);
        xpmlog(kSet, 278, static_cast<int>(x.size()), x.data(), static_cast<int>(y.size()), y.data());
      } else if (b == 0) {
        b = a;
      } else {
        a = b;
      }
    }
  }
  if (run.rc > 4) xexit(run.rc, 0);
}

}  // namespace qor::semra
