#include "kurv/krvmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "frame/services.h"

namespace qor::kurv {

int KrvData::find(const std::string& name) const {
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k].size() == name.size()) {
      bool same = true;
      for (size_t c = 0; c < name.size() && same; ++c)
        same = std::toupper(static_cast<unsigned char>(names[k][c])) ==
               std::toupper(static_cast<unsigned char>(name[c]));
      if (same) return static_cast<int>(k);
    }
  return -1;
}

bool KrvModel::term(double f, double y, const double* grad, KrvTerm& t) const {
  constexpr double kStepBig = 1.3407807929942597e152;
  constexpr double kHuge = 1.7976931348623157e308;
  if (qor_is_missing(f) || qor_is_missing(y) || !std::isfinite(f)) return false;
  t.w = weight_ == nullptr ? 1.0 : weight();
  if (qor_is_missing(t.w) || t.w == 0) return false;
  const double loss = loss_ != nullptr ? *loss_->value : 0;
  const double resid = resid_ != nullptr ? *resid_->value : 0;
  t.wj = wgtjpj_ != nullptr ? *wgtjpj_->value : t.w;
  if (qor_is_missing(loss) || qor_is_missing(resid) || qor_is_missing(t.wj)) return false;
  if (grad != nullptr) {
    double big = 0;
    for (size_t k = 0; k < parms_.size(); ++k) {
      if (qor_is_missing(grad[k])) return false;
      big = std::max(big, std::fabs(grad[k]));
    }
    if (!(big < kStepBig / std::fabs(t.w))) return false;
  }
  if (!(t.wj > 0)) return false;
  t.r = resid_ != nullptr ? resid : y - f;
  if (loss_ == nullptr && !(std::fabs(t.r) < kStepBig)) return false;
  t.c = loss_ != nullptr ? loss : t.r * t.r;
  if (weight_ != nullptr) {
    if (t.w < 1 || std::fabs(t.c) < kHuge / t.w) t.c *= t.w;
    else return false;
  }
  return std::isfinite(t.c);
}

KrvModel::~KrvModel() {
  if (program_ != nullptr) cmpfree(0, 0, &program_);
}

int KrvModel::build(const std::vector<std::string>& parms, const std::string& dep,
                    const KrvData& data, bool derivatives) {
  data_ = &data;
  cmpdfla(nullptr, 0, 0, 0, 1, &program_);  // marks the assigned symbols
  const std::string model_name = "MODEL." + dep;
  model_ = cmpsyms(model_name.c_str(), static_cast<int>(model_name.size()), &program_);
  if (model_ == nullptr || (model_->flags & kCmpAssigned) == 0) {
    error_ = "the program does not assign " + model_name;
    return 1;
  }
  dep_col_ = data.find(dep);
  dep_sym_ = nullptr;
  if (dep_col_ < 0) {
    // A dependent variable the program computes.
    dep_sym_ = cmpsyms(dep.c_str(), static_cast<int>(dep.size()), &program_);
    if (dep_sym_ == nullptr || (dep_sym_->flags & kCmpAssigned) == 0) {
      error_ = "the dependent variable " + dep + " is not in the data";
      return 1;
    }
    dep_sym_->flags |= kCmpWanted;
  }
  auto special = [&](const char* name) {
    CmpSymbol* s = cmpsyms(name, static_cast<int>(std::strlen(name)), &program_);
    if (s != nullptr && (s->flags & kCmpAssigned) == 0) s = nullptr;
    if (s != nullptr) s->flags |= kCmpWanted;
    return s;
  };
  weight_ = special("_WEIGHT_");
  loss_ = special("_LOSS_");
  resid_ = special("_RESID_");
  wgtjpj_ = special("_WGTJPJ_");
  parms_.assign(parms.size(), 0.0);
  CmpList plist{};
  cmplsta(&plist, static_cast<int>(parms.size()), &program_);
  for (size_t k = 0; k < parms.size(); ++k) {
    CmpSymbol* s = cmpsymd(parms[k].c_str(), static_cast<int>(parms[k].size()), kCmpKindParm,
                           'n', &program_);
    if (s == nullptr) {
      error_ = "parameter " + parms[k] + " cannot be declared";
      return 1;
    }
    s->value = &parms_[k];
    s->storage = 'a';
    cmplst(&plist, s, &program_);
  }
  supplied_.assign(parms.size(), nullptr);
  for (size_t k = 0; k < parms.size(); ++k) {
    const std::string der = "DER." + parms[k];
    CmpSymbol* s = cmpsyms(der.c_str(), static_cast<int>(der.size()), &program_);
    if (s != nullptr && (s->flags & kCmpAssigned) != 0) {
      s->flags |= kCmpWanted;
      supplied_[k] = s;
    }
  }
  // Under NEWTON and HOUGAARD the program may give second derivatives as
  // well, DER.p.q or DER.q.p (looked up in that order); one it does not
  // name, or names without assigning, is the compiler's.
  supplied2_.clear();
  second_not_assigned_.clear();
  if (second_)
    for (size_t k = 0; k < parms.size(); ++k)
      for (size_t q = 0; q <= k; ++q) {
        CmpSymbol* s = nullptr;
        for (const std::string& name : {"DER." + parms[k] + "." + parms[q], "DER." + parms[q] + "." + parms[k]}) {
          s = cmpsyms(name.c_str(), static_cast<int>(name.size()), &program_);
          if (s != nullptr) break;
        }
        if (s == nullptr) continue;
        if ((s->flags & kCmpAssigned) == 0) {
          second_not_assigned_.push_back(parms[k] + " and " + parms[q]);
          continue;
        }
        s->flags |= kCmpWanted;
        supplied2_.push_back({static_cast<int>(k), static_cast<int>(q), s});
      }
  // Every other symbol the program reads without assigning it comes from the data.
  row_.assign(data.names.size(), 0.0);
  for (CmpSymbol* s = cmplstv(&program_); s != nullptr; s = s->next) {
    if (s->kind == kCmpKindParm) continue;
    const int col = data.find(std::string(s->name, static_cast<size_t>(s->name_len)));
    if (col < 0 || (s->flags & kCmpAssigned) != 0) continue;
    if (s->type == '$') {
      // A text keeps the compiler's storage of its length; each run copies
      // the observation's value there.
      s->var_number = col + 1;
      s->flags |= kCmpDataVar;
      text_cols_.emplace_back(s, col);
      continue;
    }
    s->value = &row_[static_cast<size_t>(col)];
    s->storage = 'a';
    s->var_number = col + 1;
    s->flags |= kCmpDataVar;
    row_col_.push_back(col);
  }
  cmpdfla(nullptr, 0, 0, 0, 1, &program_);
  int32_t e = 0, u = 0, o = 0;
  cmpchck(1, &e, &u, &o, &program_);
  if (e != 0) {
    error_ = "the program has errors";
    return 1;
  }
  if (!derivatives) {
    // No derivative code in this program (the run computes every derived
    // symbol); compile() finds the parameters the model ignores by a second
    // compilation.
    int32_t lag = 0;
    if (cmppdv(nullptr, nullptr, &lag, &program_) != 0 || cmpgen(&program_) != 0) {
      error_ = "no code could be made for the program";
      return 1;
    }
    plan_blocks();
    return 0;
  }
  CmpList mlist{};
  cmplsta(&mlist, 1, &program_);
  cmplst(&mlist, model_, &program_);
  d1_ = CmpDeriv{};
  const int rc = second_ ? cmpderx(&d1_, &mlist, &plist, 0, nullptr, 0, 2, 0, &program_)
                         : cmpder(&d1_, &mlist, &plist, 101, 112, 1, 0, &program_);
  if (rc != 0) {
    error_ = "the derivatives of the model cannot be formed";
    return 1;
  }
  // Outputs below the parameter count are first derivatives; the others
  // second derivatives at packed position var_index - parameter count.
  const int nv = static_cast<int>(parms.size());
  std::vector<bool> seen(parms.size(), false);
  std::vector<CmpSymbol*> firsts, seconds;
  std::vector<int> second_at;
  for (int k = 0; k < d1_.n_outputs; ++k) {
    const int v = d1_.var_index[k];
    if (v < nv) {
      seen[static_cast<size_t>(v)] = true;
      grad_index_.push_back(static_cast<int16_t>(v));
      firsts.push_back(d1_.outputs.items[k]);
    } else {
      seconds.push_back(d1_.outputs.items[k]);
      second_at.push_back(v - nv);
    }
  }
  for (size_t k = 0; k < parms.size(); ++k)
    if (!seen[k]) unused_.push_back(static_cast<int>(k));
  // Packed position (j1, j2), j1 >= j2, back to the pair.
  std::vector<std::pair<int, int>> pairs;
  for (int pos : second_at) {
    int j1 = 0;
    while ((j1 + 1) * (j1 + 2) / 2 <= pos) ++j1;
    pairs.emplace_back(j1, pos - j1 * (j1 + 1) / 2);
  }
  if (drop_unused_ && !unused_.empty()) {
    // The parameters the model ignores keep a cell of their own outside the
    // fitted vector; the derivatives follow the others to their new places.
    std::vector<int> at(parms.size(), -1);
    int m = 0;
    for (size_t k = 0; k < parms.size(); ++k)
      if (std::find(unused_.begin(), unused_.end(), static_cast<int>(k)) == unused_.end()) at[k] = m++;
    fixed_.assign(parms.size(), 0.0);
    parms_.assign(static_cast<size_t>(m), 0.0);
    for (size_t k = 0; k < parms.size(); ++k)
      plist.items[k]->value = at[k] >= 0 ? &parms_[static_cast<size_t>(at[k])] : &fixed_[k];
    for (auto& g : grad_index_) g = at[static_cast<size_t>(g)];
    std::vector<CmpSymbol*> sup(static_cast<size_t>(m), nullptr);
    for (size_t k = 0; k < parms.size(); ++k)
      if (at[k] >= 0) sup[static_cast<size_t>(at[k])] = supplied_[k];
    supplied_ = sup;
    for (auto& pr : pairs) pr = {at[static_cast<size_t>(pr.first)], at[static_cast<size_t>(pr.second)]};
    std::vector<Supplied2> kept;
    for (const Supplied2& d : supplied2_) {
      const int p = at[static_cast<size_t>(d.p)], q = at[static_cast<size_t>(d.q)];
      if (p >= 0 && q >= 0) kept.push_back({std::max(p, q), std::min(p, q), d.symbol});
    }
    supplied2_ = kept;
  }
  std::vector<double*> cells(static_cast<size_t>(d1_.n_outputs), nullptr);
  if (d1_.n_outputs > 0) cmplstg(&d1_.outputs, cells.data(), &program_);
  grad_cells_.clear();
  d2_cells_.clear();
  d2_index_.clear();
  for (int k = 0, f = 0, s2 = 0; k < d1_.n_outputs; ++k) {
    if (d1_.var_index[k] < nv) {
      grad_cells_.push_back(cells[static_cast<size_t>(k)]);
      ++f;
    } else {
      const auto pr = pairs[static_cast<size_t>(s2++)];
      if (pr.first < 0 || pr.second < 0) continue;
      const int a = std::max(pr.first, pr.second), b = std::min(pr.first, pr.second);
      d2_cells_.push_back(cells[static_cast<size_t>(k)]);
      d2_index_.push_back(a * (a + 1) / 2 + b);
    }
    (void)f;
  }
  int32_t lag = 0;
  if (cmppdv(nullptr, nullptr, &lag, &program_) != 0 || cmpgen(&program_) != 0) {
    error_ = "no code could be made for the program";
    return 1;
  }
  plan_blocks();
  return 0;
}

void KrvModel::plan_blocks() {
  if (weight_ != nullptr) weight_at_ = weight_->value;
  for (Block& b : blocks_) b = Block{};
  // DER. statements, _LOSS_, _RESID_ and _WGTJPJ_ are read from their
  // cells: run alone.
  for (const CmpSymbol* s : supplied_)
    if (s != nullptr) return;
  if (!supplied2_.empty()) return;
  if (loss_ != nullptr || resid_ != nullptr || wgtjpj_ != nullptr) return;
  std::vector<double*> in;
  for (int col : row_col_) in.push_back(&row_[static_cast<size_t>(col)]);
  for (int mode = 0; mode < 2; ++mode) {
    if (mode == 1 && d1_.n_outputs == 0 && grad_cells_.empty()) continue;
    std::vector<double*> out{model_->value};
    if (dep_sym_ != nullptr) out.push_back(dep_sym_->value);
    if (weight_ != nullptr) out.push_back(weight_->value);
    if (mode == 1) {
      out.insert(out.end(), grad_cells_.begin(), grad_cells_.end());
      out.insert(out.end(), d2_cells_.begin(), d2_cells_.end());
    }
    Block& b = blocks_[mode];
    b.fixed.assign(256, nullptr);
    int32_t nfixed = 0;
    const int plan = cmpblkp(mode, static_cast<int>(in.size()), in.data(), static_cast<int>(out.size()), out.data(),
                             static_cast<int>(b.fixed.size()), b.fixed.data(), &nfixed, &program_);
    if (plan < 0) continue;
    b.fixed.resize(static_cast<size_t>(nfixed));
    // The observation number and the run count change from one run to the next.
    if (std::find(b.fixed.begin(), b.fixed.end(), obs_cell_) != b.fixed.end() ||
        std::find(b.fixed.begin(), b.fixed.end(), runs_cell_) != b.fixed.end())
      continue;
    b.plan = plan;
    b.n_out = static_cast<int>(out.size());
    b.fixed_at.assign(b.fixed.size(), 0.0);
    b.out.assign(static_cast<size_t>(b.n_out) * kBlockRows, 0.0);
    b.out_cols.resize(static_cast<size_t>(b.n_out));
    for (int k = 0; k < b.n_out; ++k) b.out_cols[static_cast<size_t>(k)] = b.out.data() + static_cast<size_t>(k) * kBlockRows;
    b.flags.assign(kBlockRows, 0);
    b.dense = mode == 0 || grad_cells_.size() == parms_.size();
    for (size_t k = 0; k < grad_cells_.size() && b.dense; ++k) b.dense = grad_index_[k] == static_cast<int16_t>(k);
  }
  int at = 1;
  out_dep_ = dep_sym_ != nullptr ? at++ : -1;
  out_weight_ = weight_ != nullptr ? at++ : -1;
  out_grad_ = at;
  out_d2_ = at + static_cast<int>(grad_cells_.size());
  in_cols_.assign(row_col_.size(), nullptr);
  prefetch_cols_ = row_col_;
  if (dep_sym_ == nullptr && std::find(row_col_.begin(), row_col_.end(), dep_col_) == row_col_.end())
    prefetch_cols_.push_back(dep_col_);
}

bool KrvModel::fill_block(Block& b, int i) {
  const int count = std::min(kBlockRows, nobs() - i);
  for (size_t k = 0; k < row_col_.size(); ++k)
    in_cols_[k] = data_->cols[static_cast<size_t>(row_col_[k])].data() + i;
  for (size_t k = 0; k < b.fixed.size(); ++k) b.fixed_at[k] = *b.fixed[k];
  if (cmpblkr(b.plan, count, in_cols_.data(), b.out_cols.data(), b.flags.data(), &program_) != 0) {
    b.plan = -1;
    b.count = 0;
    return false;
  }
  b.first = i;
  b.count = count;
  if (dep_sym_ == nullptr) dep_data_ = data_->cols[static_cast<size_t>(dep_col_)].data();
  return true;
}

void KrvModel::start_pass() {
  cmpexi(1, 0, 0, &program_);
  for (Block& b : blocks_) b.count = 0;
}

int KrvModel::run_other(int i, double* f, double* y, double* grad, double* d2) {
  const auto row = static_cast<size_t>(i);
  Block& b = blocks_[grad != nullptr ? 1 : 0];
  if (use_blocks_ && b.plan >= 0 && (grad != nullptr || d2 == nullptr)) {
    const bool in_block = i >= b.first && i < b.first + b.count && held(b);
    if (in_block || fill_block(b, i)) {
      const auto r = static_cast<size_t>(i - b.first);
      if (b.flags[r] == 0) {
        if (obs_cell_ != nullptr) *obs_cell_ = i + 1;
        if (runs_cell_ != nullptr) *runs_cell_ += 1;
        *f = b.out_cols[0][r];
        *y = dep_sym_ != nullptr ? b.out_cols[static_cast<size_t>(out_dep_)][r]
                                 : data_->cols[static_cast<size_t>(dep_col_)][row];
        if (weight_ != nullptr) weight_at_ = &b.out_cols[static_cast<size_t>(out_weight_)][r];
        if (grad != nullptr) {
          for (int k = 0; k < nparm(); ++k) grad[k] = 0.0;
          for (size_t k = 0; k < grad_cells_.size(); ++k)
            grad[grad_index_[k]] = b.out_cols[static_cast<size_t>(out_grad_) + k][r];
        }
        if (d2 != nullptr) {
          const int np = nparm();
          for (int k = 0; k < np * (np + 1) / 2; ++k) d2[k] = 0.0;
          for (size_t k = 0; k < d2_cells_.size(); ++k)
            d2[d2_index_[k]] = b.out_cols[static_cast<size_t>(out_d2_) + k][r];
        }
        return kCmpRunOk;
      }
    }
  }
  if (weight_ != nullptr) weight_at_ = weight_->value;
  for (int col : row_col_) row_[static_cast<size_t>(col)] = data_->cols[static_cast<size_t>(col)][row];
  for (const auto& [sym, col] : text_cols_) {
    const auto& texts = data_->texts[static_cast<size_t>(col)];
    const std::string& t = row < texts.size() ? texts[row] : std::string();
    cmp_store_text(sym, t.data(), t.size());
  }
  if (dep_sym_ == nullptr) *y = data_->cols[static_cast<size_t>(dep_col_)][row];
  if (obs_cell_ != nullptr) *obs_cell_ = i + 1;
  if (runs_cell_ != nullptr) *runs_cell_ += 1;
  cmpexi(0, 0, 0, &program_);
  int32_t err = 0, miss = 0;
  const int rc = cmprun(0, 0, 0, 1, 1, grad != nullptr ? 1 : 0, 1, 0, &err, &miss, &program_);
  // FLOW, PRINT and TRACE: the program's values after the run go to the log.
  cmpexlg(&program_);
  *f = *model_->value;
  if (dep_sym_ != nullptr) *y = *dep_sym_->value;
  if (grad != nullptr) {
    for (int k = 0; k < nparm(); ++k) grad[k] = 0.0;
    for (size_t k = 0; k < grad_cells_.size(); ++k) grad[grad_index_[k]] = *grad_cells_[k];
    // The derivatives the program gives (DER.p) are the fit's.
    if (use_supplied_)
      for (size_t k = 0; k < supplied_.size(); ++k)
        if (supplied_[k] != nullptr) grad[k] = *supplied_[k]->value;
  }
  if (d2 != nullptr) {
    const int np = nparm();
    for (int k = 0; k < np * (np + 1) / 2; ++k) d2[k] = 0.0;
    for (size_t k = 0; k < d2_cells_.size(); ++k) d2[d2_index_[k]] = *d2_cells_[k];
    // The second derivatives the program gives (DER.p.q) are the fit's.
    if (use_supplied_)
      for (const Supplied2& d : supplied2_) d2[d.p * (d.p + 1) / 2 + d.q] = *d.symbol->value;
  }
  return rc;
}

namespace {

// The sums of the used observations of a block, in their order: the
// objective, the weight sums and the bordered crossproducts of the rows
// (g_0 .. g_n-1, r) read from columns (col[a][at], a < m), each element of
// xpx added in the same order as by one rank-one update (w g)(g)' per
// observation. For small orders the elements stay in registers.
struct BlockSums {
  double sse;
  KrvYSums y;  // the responses' sums about the first response used
  // Takes the first used response of a block as the reference when there
  // is none yet.
  void start(const double* yv, const uint8_t* use, int count) {
    for (int at = 0; at < count && !y.started; ++at)
      if (use[at] != 0) y.start(yv[at]);
  }
};

// For small orders the rows of the (full, square) matrix are held in
// vectors of four: row a gets u_a times (v_0 .. v_3), (v_4 .. v_7); the
// lanes above the diagonal are formed and dropped. Every element is still
// its own sum of the same products in the same order.
typedef double V4 __attribute__((vector_size(32)));

// The packed matrix of order M held in such rows while observations are
// added: load, then add (w d)(d)' per observation (d the row of M values,
// zero beyond M), then store.
template <int M>
struct RowSums {
  static constexpr int kV = (M + 3) / 4;
  static_assert(kV <= 2);
  V4 acc[M][kV];
  explicit RowSums(const double* xpx) {
    for (int a = 0; a < M; ++a)
      for (int j = 0; j < kV; ++j) acc[a][j] = V4{0, 0, 0, 0};
    for (int a = 0, q = 0; a < M; ++a)
      for (int c = 0; c <= a; ++c) acc[a][c / 4][c % 4] = xpx[q++];
  }
  template <bool kWeighted>
  inline __attribute__((always_inline)) void add(const double (&d)[8], double w) {
    const V4 v0 = {d[0], d[1], d[2], d[3]};
    const V4 v1 = {d[4], d[5], d[6], d[7]};
#pragma GCC unroll 8
    for (int a = 0; a < M; ++a) {
      const double u = kWeighted ? w * d[a] : d[a];
      acc[a][0] += u * v0;
      if (a >= 4) acc[a][kV - 1] += u * v1;
    }
  }
  void store(double* xpx) const {
    for (int a = 0, q = 0; a < M; ++a)
      for (int c = 0; c <= a; ++c) xpx[q++] = acc[a][c / 4][c % 4];
  }
};

template <int M, bool kWeighted>
inline __attribute__((always_inline)) void accumulate_fixed(double* xpx, BlockSums& bs, const double* const* col,
                                                            const double* yv, const double* wv, const double* cv,
                                                            const uint8_t* use, int count) {
  RowSums<M> acc(xpx);
  const double* cl[M];
  for (int a = 0; a < M; ++a) cl[a] = col[a];
  // The objective and the weight sums, a lane each (sse, w, wd, wdd, with
  // d the response less the reference): one vector sum per observation
  // keeps them off each other's way.
  bs.start(yv, use, count);
  const double ref = bs.y.ref;
  V4 sums = {bs.sse, bs.y.w, bs.y.wd, bs.y.wdd};
  for (int at = 0; at < count; ++at) {
    if (use[at] == 0) continue;
    const double w = kWeighted ? wv[at] : 1.0;
    const double dy = yv[at] - ref;
    const double wd = w * dy;
    sums += V4{cv[at], w, wd, wd * dy};
    double d[8];
#pragma GCC unroll 8
    for (int a = 0; a < 8; ++a) d[a] = a < M ? cl[a][at] : 0.0;
    acc.template add<kWeighted>(d, w);
  }
  acc.store(xpx);
  bs.sse = sums[0];
  bs.y.w = sums[1];
  bs.y.wd = sums[2];
  bs.y.wdd = sums[3];
}

template <bool kWeighted>
void accumulate_any(double* xpx, int m, BlockSums& bs, const double* const* col, const double* yv, const double* wv,
                    const double* cv, const uint8_t* use, int count) {
  double* row = nullptr;
  std::vector<double> u(static_cast<size_t>(m)), v(static_cast<size_t>(m));
  for (int at = 0; at < count; ++at) {
    if (use[at] == 0) continue;
    const double w = kWeighted ? wv[at] : 1.0;
    const double y = yv[at];
    bs.sse += cv[at];
    for (int a = 0; a < m; ++a) {
      v[static_cast<size_t>(a)] = col[a][at];
      u[static_cast<size_t>(a)] = kWeighted ? w * v[static_cast<size_t>(a)] : v[static_cast<size_t>(a)];
    }
    row = xpx;
    for (int a = 0; a < m; ++a) {
      for (int c = 0; c <= a; ++c) row[c] += u[static_cast<size_t>(a)] * v[static_cast<size_t>(c)];
      row += a + 1;
    }
    bs.y.add(w, y);
  }
}

// Made for two instruction sets (see the block run's apply): the same IEEE
// products and sums either way.
template <bool kWeighted>
__attribute__((target_clones("avx2", "default"))) void accumulate(double* xpx, int m, BlockSums& bs,
                                                                   const double* const* col, const double* yv,
                                                                   const double* wv, const double* cv,
                                                                   const uint8_t* use, int count) {
  switch (m) {
    case 2: return accumulate_fixed<2, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 3: return accumulate_fixed<3, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 4: return accumulate_fixed<4, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 5: return accumulate_fixed<5, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 6: return accumulate_fixed<6, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 7: return accumulate_fixed<7, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    case 8: return accumulate_fixed<8, kWeighted>(xpx, bs, col, yv, wv, cv, use, count);
    default: return accumulate_any<kWeighted>(xpx, m, bs, col, yv, wv, cv, use, count);
  }
}

// The secant crossproducts of DUD in one sweep over the observations: the
// row (f_1 - f_0, ..., f_n - f_0, y - f_0) of each observation formed on
// the way and added as accumulate_fixed adds it (the same products, each
// element summed in observation order), without writing the differences
// out first.
template <int M>
inline __attribute__((always_inline)) void secant_fixed(double* xpx, const double* const* f, const double* y,
                                                        const double* wv, double big, int count) {
  RowSums<M> acc(xpx);
  const double* fl[M];
  for (int a = 0; a < M; ++a) fl[a] = f[a];
  for (int at = 0; at < count; ++at) {
    const double f0 = fl[0][at], w = wv[at];
    double d[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool good = w > 0;
#pragma GCC unroll 8
    for (int a = 0; a + 1 < M; ++a) {
      const double fj = fl[a + 1][at];
      const double v = fj - f0;
      good = good & (fj == fj) & (std::fabs(v) <= big);
      d[a] = v;
    }
    d[M - 1] = y[at] - f0;
    if (!good) continue;
    acc.template add<true>(d, w);
  }
  acc.store(xpx);
}

// The tests of an observation the block run did not flag (its results are
// finite), on the columns of a block: y, r = y - f and the objective's term
// of each observation, and whether it is used (the rules of the run per
// observation: a positive weight, derivatives below step_big / |w|, a
// residual below step_big, a weighted square below huge).
struct Screen {
  int count;
  const double* ycol;
  const double* fcol;
  const double* const* gcol;
  const double* wcol;  // null without a weight
  const uint8_t* flags;
  double step_big, huge;
  double *yv, *rv, *cv, *wv, *bigv;
  uint8_t* use;
};

// Unweighted with N derivative columns: one loop the compiler vectorises.
template <int N>
void screen(const Screen& s) {
  // The block's columns and these are distinct arrays.
  const double* __restrict g[N];
  for (int k = 0; k < N; ++k) g[k] = s.gcol[k];
  const double* __restrict ycol = s.ycol;
  const double* __restrict fcol = s.fcol;
  const uint8_t* __restrict flags = s.flags;
  double* __restrict yv = s.yv;
  double* __restrict rv = s.rv;
  double* __restrict cv = s.cv;
  uint8_t* __restrict use = s.use;
  double* __restrict okv = s.bigv;
  const double step = s.step_big / 1.0, step_big = s.step_big;
  for (int at = 0; at < s.count; ++at) {
    const double y = ycol[at];
    const double r = y - fcol[at];
    double big = 0;
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) big = std::max(big, std::fabs(g[k][at]));
    yv[at] = y;
    rv[at] = r;
    cv[at] = r * r;
    okv[at] = (big < step) & (std::fabs(r) < step_big) ? 1.0 : 0.0;
  }
  for (int at = 0; at < s.count; ++at) use[at] = static_cast<uint8_t>((flags[at] == 0) & (okv[at] != 0));
}

void screen_any(const Screen& s, int n) {
  for (int at = 0; at < s.count; ++at) {
    s.yv[at] = s.ycol[at];
    s.rv[at] = s.ycol[at] - s.fcol[at];
    s.bigv[at] = 0;
  }
  for (int k = 0; k < n; ++k) {
    const double* gk = s.gcol[k];
    for (int at = 0; at < s.count; ++at) s.bigv[at] = std::max(s.bigv[at], std::fabs(gk[at]));
  }
  if (s.wcol == nullptr) {
    for (int at = 0; at < s.count; ++at) {
      const double r = s.rv[at];
      s.cv[at] = r * r;
      s.use[at] = static_cast<uint8_t>((s.flags[at] == 0) & (s.bigv[at] < s.step_big / 1.0) & (std::fabs(r) < s.step_big));
    }
    return;
  }
  for (int at = 0; at < s.count; ++at) {
    const double w = s.wcol[at], r = s.rv[at];
    const double c = r * r;
    s.wv[at] = w;
    s.cv[at] = c * w;
    s.use[at] = static_cast<uint8_t>((s.flags[at] == 0) & (w > 0) & (s.bigv[at] < s.step_big / std::fabs(w)) &
                                     (std::fabs(r) < s.step_big) & ((w < 1) | (std::fabs(c) < s.huge / w)));
  }
}

}  // namespace

void krvcross(double* xpx, int m, const double* const* col, const double* w, const uint8_t* use, int count) {
  static thread_local std::vector<double> zero;
  if (zero.size() < static_cast<size_t>(count)) zero.assign(static_cast<size_t>(count), 0.0);
  BlockSums bs{0, 0, 0, 0};
  if (w != nullptr) accumulate<true>(xpx, m, bs, col, zero.data(), w, zero.data(), use, count);
  else accumulate<false>(xpx, m, bs, col, zero.data(), zero.data(), zero.data(), use, count);
}

__attribute__((target_clones("avx2", "default"))) bool krvsecant(double* xpx, int m, const double* const* f,
                                                                  const double* y, const double* w, double big,
                                                                  int count) {
  switch (m) {
    case 2: secant_fixed<2>(xpx, f, y, w, big, count); return true;
    case 3: secant_fixed<3>(xpx, f, y, w, big, count); return true;
    case 4: secant_fixed<4>(xpx, f, y, w, big, count); return true;
    case 5: secant_fixed<5>(xpx, f, y, w, big, count); return true;
    case 6: secant_fixed<6>(xpx, f, y, w, big, count); return true;
    case 7: secant_fixed<7>(xpx, f, y, w, big, count); return true;
    case 8: secant_fixed<8>(xpx, f, y, w, big, count); return true;
    default: return false;
  }
}

int KrvModel::pass_values(double* pred, double* y, double* w, double big, double* sse, bool* failed) {
  Block& b = blocks_[0];
  if (!use_blocks_ || b.plan < 0 || loss_ != nullptr || resid_ != nullptr || wgtjpj_ != nullptr) return -1;
  start_pass();
  const int nobs = this->nobs();
  const bool weighted = weight_ != nullptr;
  int used = 0;
  double s = 0;
  *failed = false;
  values_terms_.resize(kBlockRows);
  // An observation run alone; its term added to part.
  auto alone = [&](int i, double& part, int& n_used) {
    double f = 0, yi = 0;
    const int rc = run(i, &f, &yi, nullptr);
    if (rc >= 3) *failed = true;
    pred[i] = rc == 0 ? f : qor_missing_value();
    if (y != nullptr) y[i] = yi;
    w[i] = 0;
    KrvTerm t;
    if (rc != 0 || !term(f, yi, nullptr, t) || !(t.w > 0)) return;
    w[i] = t.w;
    part += t.c;
    ++n_used;
  };
  for (int from = 0; from < nobs; from += kBlockRows) {
    const int count = std::min(kBlockRows, nobs - from);
    if (!fill_block(b, from)) {
      // The block does not run: each observation alone.
      for (int at = 0; at < count; ++at) alone(from + at, s, used);
      continue;
    }
    const double* fcol = b.out_cols[0];
    const double* ycol = dep_sym_ != nullptr ? b.out_cols[static_cast<size_t>(out_dep_)] : dep_data_ + from;
    const double* wcol = weighted ? b.out_cols[static_cast<size_t>(out_weight_)] : nullptr;
    const uint8_t* flags = b.flags.data();
    double* p = pred + from;
    double* wo = w + from;
    double part = 0;
    int n_used = 0;
    // Observations the block run did not flag have finite results; the
    // dependent value and the weight are tested here, in a loop the
    // compiler vectorises; the terms are then summed in observation order.
    double* __restrict terms = values_terms_.data();
    {
      // Every term is formed; the weight column says which count (a NaN
      // dependent value makes e NaN and fails the test on |e|).
      const double* __restrict fc = fcol;
      const double* __restrict yc = ycol;
      double* __restrict pp = p;
      double* __restrict wp = wo;
      if (wcol != nullptr) {
        const double* __restrict wc = wcol;
        for (int at = 0; at < count; ++at) {
          const double f = fc[at], yi = yc[at], wi = wc[at];
          const double e = yi - f;
          pp[at] = f;
          terms[at] = wi * e * e;
          wp[at] = (wi > 0) & (std::fabs(e) < big) ? wi : 0.0;
        }
      } else {
        for (int at = 0; at < count; ++at) {
          const double f = fc[at], yi = yc[at];
          const double e = yi - f;
          pp[at] = f;
          terms[at] = 1.0 * e * e;
          wp[at] = std::fabs(e) < big ? 1.0 : 0.0;
        }
      }
    }
    int flagged = 0;
    for (int at = 0; at < count; ++at) flagged += flags[at] != 0 ? 1 : 0;
    // A flagged observation is run alone below: nothing of it counts here.
    for (int at = 0; at < count && flagged > 0; ++at)
      if (flags[at] != 0) wo[at] = 0;
    for (int at = 0; at < count; ++at)
      if (wo[at] > 0) {
        part += terms[at];
        ++n_used;
      }
    if (y != nullptr) std::copy(ycol, ycol + count, y + from);
    if (runs_cell_ != nullptr) *runs_cell_ += count - flagged;
    if (obs_cell_ != nullptr) *obs_cell_ = from + count;
    // The flagged ones alone, in order.
    for (int at = 0; at < count && flagged > 0; ++at)
      if (flags[at] != 0) alone(from + at, part, n_used);
    s += part;
    used += n_used;
  }
  *sse = s;
  return used;
}

bool KrvModel::pass_sums(double* xpx, double step_big, double huge, KrvPassSums& s) {
  Block& b = blocks_[1];
  if (!use_blocks_ || b.plan < 0 || !b.dense) return false;
  start_pass();
  const int n = nparm(), m = n + 1, nobs = this->nobs();
  const bool weighted = weight_ != nullptr;
  constexpr size_t kRows = kBlockRows;
  // Per observation of a block: y, r, the objective's term, the weight,
  // the largest derivative, whether it is used, and a row for the run alone.
  pass_cols_.assign(5 * kRows + static_cast<size_t>(m), 0.0);
  double* yv = pass_cols_.data();
  double* rv = yv + kRows;
  double* cv = rv + kRows;
  double* wv = cv + kRows;
  double* bigv = wv + kRows;
  double* g = bigv + kRows;
  pass_use_.assign(kRows, 0);
  uint8_t* use = pass_use_.data();
  std::vector<const double*> col(static_cast<size_t>(m));
  // Without a weight (w = 1) the step bound is the same for all.
  const double step_unweighted = step_big / 1.0;
  BlockSums bs{s.sse, s.y};
  for (int from = 0; from < nobs && !s.fatal; from += kBlockRows) {
    const int to = std::min(nobs, from + kBlockRows);
    const int count = to - from;
    // The block's results straight from its columns; an observation the
    // block run flags (or every one, should the block not run) is run alone.
    // The next block's data are fetched towards the cache while this one is
    // worked on (the columns are read once per pass, at memory speed).
    if (to < nobs) {
      const int next_end = std::min(nobs, to + kBlockRows);
      for (int col_k : prefetch_cols_) {
        const double* c = data_->cols[static_cast<size_t>(col_k)].data();
        for (int i = to; i < next_end; i += 8) __builtin_prefetch(c + i);
      }
    }
    const bool filled = fill_block(b, from);
    double* const* gcol = b.out_cols.data() + out_grad_;
    const uint8_t* flags = b.flags.data();
    if (filled) {
      // Every observation the block run did not flag has finite results:
      // the tests of the run per observation reduce to these, on columns.
      const double* fcol = b.out_cols[0];
      const double* ycol = dep_sym_ != nullptr ? b.out_cols[static_cast<size_t>(out_dep_)] : dep_data_ + from;
      const double* wcol = weighted ? b.out_cols[static_cast<size_t>(out_weight_)] : nullptr;
      const Screen sc{count, ycol, fcol, gcol, wcol, flags, step_big, huge, yv, rv, cv, wv, bigv, use};
      switch (weighted ? 0 : n) {
        case 1: screen<1>(sc); break;
        case 2: screen<2>(sc); break;
        case 3: screen<3>(sc); break;
        case 4: screen<4>(sc); break;
        case 5: screen<5>(sc); break;
        case 6: screen<6>(sc); break;
        default: screen_any(sc, n); break;
      }
    }
    // In order: the counters, and the observations run alone.
    int stop = count;
    int pending = 0;
    bool any_flagged = !filled;
    if (filled) {
      uint8_t any = 0;
      for (int at = 0; at < count; ++at) any |= flags[at];
      any_flagged = any != 0;
    }
    if (!any_flagged) pending = count;
    for (int at = 0; at < count && any_flagged; ++at) {
      if (filled && flags[at] == 0) {
        ++pending;
        continue;
      }
      if (runs_cell_ != nullptr) *runs_cell_ += pending;
      pending = 0;
      use[at] = 0;
      const int i = from + at;
      double f = 0, y = 0, w = 1.0;
      const int rc = run(i, &f, &y, g);
      if (rc >= 3) {
        s.fatal = true;
        stop = at;
        break;
      }
      if (rc != 0) continue;
      if (weighted) w = weight();
      if (qor_is_missing(f) || qor_is_missing(y)) continue;
      if (qor_is_missing(w) || !(w > 0)) continue;
      bool ok = true;
      double big = 0;
      for (int k = 0; k < n; ++k) {
        ok = ok && !qor_is_missing(g[k]);
        big = std::max(big, std::fabs(g[k]));
      }
      if (!ok || !(big < (weighted ? step_big / std::fabs(w) : step_unweighted))) continue;
      const double r = y - f;
      if (!(std::fabs(r) < step_big)) continue;
      double c = r * r;
      if (weighted) {
        if (w < 1 || std::fabs(c) < huge / w) c *= w;
        else continue;
      }
      // The row goes to the block's columns (the block run flagged it, so
      // its values there are never handed out).
      for (int k = 0; k < n; ++k) gcol[k][at] = g[k];
      yv[at] = y;
      rv[at] = r;
      cv[at] = c;
      wv[at] = w;
      use[at] = 1;
    }
    if (pending > 0) {
      if (runs_cell_ != nullptr) *runs_cell_ += pending;
      if (obs_cell_ != nullptr) *obs_cell_ = to;
    }
    int used = 0;
    for (int at = 0; at < stop; ++at) used += use[at];
    s.used += used;
    for (int k = 0; k < n; ++k) col[static_cast<size_t>(k)] = gcol[k];
    col[static_cast<size_t>(n)] = rv;
    if (weighted) accumulate<true>(xpx, m, bs, col.data(), yv, wv, cv, use, stop);
    else accumulate<false>(xpx, m, bs, col.data(), yv, wv, cv, use, stop);
  }
  s.sse = bs.sse;
  s.y = bs.y;
  return true;
}

}  // namespace qor::kurv
