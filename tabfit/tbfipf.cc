// Iterative proportional fitting of a log-linear model of the response
// table: the fitted table is scaled, margin after margin, until its margins
// over every configuration of the LOGLIN effects equal the observed ones.
// Cells that no observation has are structural zeros and stay 0. The fit
// leaves the fitted counts, the likelihood-ratio chi-square G2 and the count
// of zero margins (for the degrees of freedom) in the model record; with the
// PARM option the weighted-least-squares inference follows on the fitted
// table, and a fitted margin of 0 hands the model over to maximum
// likelihood.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "tabfit/tbfexec.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

using Config = std::vector<int>;  // dimension numbers 1..n

// The full table: n dimensions, dimension d (1-based) being response
// variable n - d, cells numbered with dimension 1 fastest.
struct Table {
  int n = 0;
  std::vector<int> levels;  // L_1 .. L_n
  long cells = 1;
  std::vector<long> stride;  // of dimension d in the full table

  void setup() {
    stride.assign(static_cast<size_t>(n) + 1, 1);
    cells = 1;
    for (int d = 1; d <= n; ++d) {
      stride[static_cast<size_t>(d)] = cells;
      cells *= levels[static_cast<size_t>(d) - 1];
    }
  }
  // The margin over the dimensions of c: margin index of every cell.
  std::vector<int> margin_index(const Config& c, int* size) const {
    std::vector<long> ms(c.size());
    long m = 1;
    for (size_t j = 0; j < c.size(); ++j) {
      ms[j] = m;
      m *= levels[static_cast<size_t>(c[j]) - 1];
    }
    *size = static_cast<int>(m);
    std::vector<int> index(static_cast<size_t>(cells));
    for (long cell = 0; cell < cells; ++cell) {
      long at = 0;
      for (size_t j = 0; j < c.size(); ++j) {
        const int d = c[j];
        const long level = (cell / stride[static_cast<size_t>(d)]) % levels[static_cast<size_t>(d) - 1];
        at += level * ms[j];
      }
      index[static_cast<size_t>(cell)] = static_cast<int>(at);
    }
    return index;
  }
};

// Margin of a full table over a configuration (Collapse).
std::vector<double> collapse(const std::vector<int>& index, int size, const double* table, long cells) {
  std::vector<double> m(static_cast<size_t>(size), 0.0);
  for (long cell = 0; cell < cells; ++cell) m[static_cast<size_t>(index[static_cast<size_t>(cell)])] += table[cell];
  return m;
}

int zero_cells(const std::vector<double>& margin) {
  int z = 0;
  for (double v : margin) z += std::fabs(v) < 1e-8;
  return z;
}

// The configurations of the model: the LOGLIN effects, largest first, each
// not already inside an earlier one; without LOGLIN the whole table.
std::vector<Config> configurations(const TbfProc* t, int n) {
  std::vector<Config> out;
  const ParsedStatement* d = t->design;
  auto whole = [&] {
    Config c;
    for (int k = n; k >= 1; --k) c.push_back(k);
    return std::vector<Config>{c};
  };
  if (d == nullptr || !keyword_is(d, "LOGLIN")) return whole();
  auto** e = slot_list<ParsedEffect*>(d, kDesignEffects);
  const int count = slot_count(d->slots[kDesignEffects]);
  if (count == 0) return whole();
  for (int s = n; s >= 1; --s)
    for (int k = 0; k < count; ++k) {
      if (e[k]->crossed_count != s) continue;
      std::vector<int> vars;
      for (int i = 0; i < s; ++i) vars.push_back(t->effectRecords[e[k]->crossed_list[i]]);
      bool inside = false;
      for (const Config& c : out) {
        bool all = true;
        for (int v : vars) all &= std::find(c.begin(), c.end(), n - v) != c.end();
        inside |= all;
      }
      if (inside) continue;
      Config c;
      for (int v : vars) c.push_back(n - v);
      out.push_back(c);
    }
  return out;
}

// Zero cells of the observed margins, less those that lower-order margins
// explain (inclusion and exclusion over the subsets of each configuration).
int zero_margins(const Table& tab, std::vector<Config> configs, const double* observed) {
  int count = 0;
  const size_t model = configs.size();
  auto zeros_of = [&](const Config& c) {
    int size = 0;
    const std::vector<int> index = tab.margin_index(c, &size);
    return zero_cells(collapse(index, size, observed, tab.cells));
  };
  // c is taken by value: appending to configs may move the element it names.
  auto examine = [&](const Config c, bool append) {
    int r = zeros_of(c);
    const int m = static_cast<int>(c.size());
    if (r == 0 || m <= 1) return r;
    for (int s = m - 1; s >= 1; --s) {
      int levelTotal = 0;
      std::vector<int> pick(static_cast<size_t>(s));
      for (int i = 0; i < s; ++i) pick[static_cast<size_t>(i)] = i;
      for (;;) {
        Config sub;
        for (int i : pick) sub.push_back(c[static_cast<size_t>(i)]);
        const int z = zeros_of(sub);
        levelTotal += z;
        r += (m - s) % 2 == 1 ? -z : z;
        if (z > 0 && append && std::find(configs.begin(), configs.end(), sub) == configs.end()) configs.push_back(sub);
        int i = s - 1;
        while (i >= 0 && pick[static_cast<size_t>(i)] == m - s + i) --i;
        if (i < 0) break;
        ++pick[static_cast<size_t>(i)];
        for (int j = i + 1; j < s; ++j) pick[static_cast<size_t>(j)] = pick[static_cast<size_t>(j) - 1] + 1;
      }
      if (levelTotal <= 0) break;
    }
    return r;
  };
  for (size_t k = 0; k < model; ++k) count += examine(configs[k], true);
  for (size_t k = model; k < configs.size(); ++k) count += examine(configs[k], false);
  return static_cast<int16_t>(count);
}

struct History {
  std::vector<double> ll, crit;
};

// The engine. Returns 0, -1 (table larger than the cells), -2 (bad counts
// or configurations), -4 (MAXITER cycles without convergence) or -5 (a
// fitted margin of 0 under PARM).
int loglin_ipf(TbfProc* t, const Table& tab, const std::vector<Config>& configs, History* hist, double llSat,
               double total) {
  TbfModel& m = t->m;
  double* observed = m.p;
  double* fitted = m.fitted;
  const long cells = tab.cells;
  if (cells > std::max(t->profileCount, t->cellCount)) return -1;
  double sumO = 0, sumF = 0;
  for (long i = 0; i < cells; ++i) {
    if (observed[i] < 0 || fitted[i] < 0) return -2;
    sumO += observed[i];
    sumF += fitted[i];
  }
  if (sumF == 0) return -2;
  for (long i = 0; i < cells; ++i) fitted[i] *= sumO / sumF;
  for (const Config& c : configs)
    for (size_t j = 0; j < c.size(); ++j)
      if (c[j] < 1 || c[j] > tab.n || std::count(c.begin(), c.end(), c[j]) > 1) return -2;
  std::vector<std::vector<int>> index(configs.size());
  std::vector<std::vector<double>> targets(configs.size());
  std::vector<int> sizes(configs.size());
  for (size_t k = 0; k < configs.size(); ++k) {
    index[k] = tab.margin_index(configs[k], &sizes[k]);
    targets[k] = collapse(index[k], sizes[k], observed, cells);
  }
  // The profiles of the data (cells with an observation).
  std::vector<long> profileCells;
  for (auto* q = static_cast<const TbfResponseProfile*>(t->profiles); q != nullptr; q = next_of(q))
    profileCells.push_back(q->cell);
  auto loglik = [&] {
    double ll = 0;
    for (long cell : profileCells) {
      const double n = observed[cell];
      if (n > 0 && fitted[cell] / total > 0) ll += n * std::log(fitted[cell] / total);
    }
    return ll;
  };
  const int kind = slot_given(t->model, kModelConvcrit) ? static_cast<int>(slot_number(t->model->slots[kModelConvcrit])) : 0;
  double crit = 1.0, llPrev = 0, ll = loglik();
  std::vector<double> previous;
  int it = 0;
  while (it < m.maxIter && crit > m.epsilon) {
    double D = 0;
    for (size_t k = 0; k < configs.size(); ++k) {
      const std::vector<double> margin = collapse(index[k], sizes[k], fitted, cells);
      for (int j = 0; j < sizes[k]; ++j) D = std::max(D, std::fabs(targets[k][static_cast<size_t>(j)] - margin[static_cast<size_t>(j)]));
      for (long cell = 0; cell < cells; ++cell) {
        const int j = index[k][static_cast<size_t>(cell)];
        const double f = margin[static_cast<size_t>(j)];
        if (f > 0) {
          fitted[cell] *= targets[k][static_cast<size_t>(j)] / f;
        } else {
          fitted[cell] = 0;
          if (t->ipfParm) {
            t->ipfInUse = 0;
            return -5;
          }
        }
      }
    }
    ll = loglik();
    if (it > 0) {
      if (kind == 1) {
        crit = 0;
        for (size_t i = 0; i < profileCells.size(); ++i)
          crit = std::max(crit, std::fabs(fitted[profileCells[i]] - previous[i]));
      } else if (kind == 2) {
        crit = D;
      } else {
        crit = llPrev == 0 ? (ll == 0 ? 0 : 1) : (llPrev - ll) / llPrev;
      }
      crit = std::fabs(crit);
    }
    if (kind == 1) {
      previous.clear();
      for (long cell : profileCells) previous.push_back(fitted[cell]);
    }
    llPrev = ll;
    hist->ll.push_back(-2 * ll);
    hist->crit.push_back(crit);
    ++it;
  }
  m.logLik = ll;
  m.ipfChiSquare = 2 * (llSat - ll);
  m.criterion = crit;
  // Converged when the criterion is met, also in the last permitted cycle.
  if (crit > m.epsilon) return -4;
  return 0;
}

void history_table(TbfProc* t, const History& h) {
  void* table = tbfotb::create(t->manager, "data", "MaxLikelihood", otbmsg(0, 81));
  int32_t iteration = 0;
  double ll = 0, crit = 0;
  Column c1{kOtbInt, "Iteration"};
  c1.cell = &iteration;
  Column c2{kOtbDouble, "LogLikelihood"};
  c2.cell = &ll;
  Column c3{kOtbDouble, "ConvCriterion"};
  c3.cell = &crit;
  tbfotb::column(table, c1);
  tbfotb::column(table, c2);
  tbfotb::column(table, c3);
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.MaxLikelihood",
                              {tbfotb::var_int("need", static_cast<int>(h.ll.size()) - 1)});
  for (size_t r = 0; r < h.ll.size(); ++r) {
    iteration = static_cast<int32_t>(r);
    ll = h.ll[r];
    crit = h.crit[r];
    tbfotb::row(table);
  }
  tbfotb::close(t->manager, table, opened);
}

void status_table(TbfProc* t, int status, void* reason) {
  void* table = tbfotb::create(t->manager, "data", "ConvergenceStatus", otbmsg(0, 202));
  int32_t code = status;
  void* text = reason;
  Column s{kOtbInt, "Status"};
  s.cell = &code;
  Column r{kOtbHandle, "Reason"};
  r.cell = &text;
  tbfotb::column(table, s);
  tbfotb::column(table, r);
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ConvergenceStatus",
                              {tbfotb::var_int("ts", 1), tbfotb::var_bool("pheader", false),
                               tbfotb::var_int("rjust", status <= 1 ? 'c' : 'l')});
  tbfotb::row(table);
  tbfotb::close(t->manager, table, opened);
}

}  // namespace

int tbfipf(TbfProc* t) {
  TbfModel& m = t->m;
  const ParsedStatement* model = t->model;
  const bool history = !stmt_flag(model, kNoiter);
  const int kind = slot_given(model, kModelConvcrit) ? static_cast<int>(slot_number(model->slots[kModelConvcrit])) : 0;
  m.epsilon = slot_given(model, kModelEpsilon) ? slot_number(model->slots[kModelEpsilon]) : (kind != 0 ? 0.001 : 1e-8);
  m.maxIter = slot_iterations(model, kModelMaxiter, 20);
  Table tab;
  tab.n = t->r;
  for (int d = 1; d <= tab.n; ++d) tab.levels.push_back(t->vars[tab.n - d].levelCount);
  tab.setup();
  const std::vector<Config> configs = configurations(t, tab.n);
  // Observed counts of the first population, fitted counts from 1.
  const long cells = tab.cells;
  std::fill(m.p, m.p + cells, 0.0);
  std::fill(m.fitted, m.fitted + cells, 0.0);
  double total = 0;
  const auto* pop = static_cast<const TbfPopulation*>(t->populations);
  for (auto* c = static_cast<const TbfResponseProfile*>(pop->cells); c != nullptr; c = next_of(c)) {
    const double w = c->weight > 0 ? c->weight : 0;
    m.p[c->cell] = w;
    m.fitted[c->cell] = 1.0;
    total += w;
  }
  m.populationTotal = total;
  if (total == 0) {
    xpmlog(232, 36, std::max(m.population, 1));
    return kExitSetup;
  }
  double llSat = 0;
  for (long i = 0; i < cells; ++i)
    if (m.p[i] > 0 && m.p[i] / total > 0) llSat += m.p[i] * std::log(m.p[i] / total);
  m.logLikSat = llSat;
  m.zeroMargins = t->ipfParm ? 0 : zero_margins(tab, configs, m.p);
  History hist;
  const int code = loglin_ipf(t, tab, configs, &hist, llSat, total);
  int status = 0;
  void* reason = nullptr;
  int rc = 0;
  if (code == 0) {
    reason = otbmsg(0, 224);
    xpmlog(232, 228);
  } else if (code == -4) {
    xpmlog(232, 230, static_cast<int>(m.maxIter));
    xwarnrc();  // the fit stopped short: the step ends with warnings
    status = 2;
    reason = otbmsgs(232, 225, static_cast<int>(m.maxIter));
  } else if (code == -5) {
    xpmlog(232, 226);
    status = 1;
  } else {
    xpmlog(232, 227, code);
    status = 3;
    reason = otbmsgs(232, 227, code);
    rc = kExitSetup;
  }
  if (history && t->printing && t->manager != nullptr && code != -5 && !hist.ll.empty()) history_table(t, hist);
  if (status != 1 && history && t->printing && t->manager != nullptr) status_table(t, status, reason);
  if (status == 3) return rc;
  // The counts in the order of the response profiles.
  for (auto* q = static_cast<const TbfResponseProfile*>(t->profiles); q != nullptr; q = next_of(q)) {
    m.fitted[q->number] = m.fitted[q->cell];
    m.p[q->number] = m.p[q->cell];
  }
  std::swap(t->profileCount, t->cellCount);
  m.q = t->profileCount - 1;
  if (status == 1) {
    // Maximum likelihood takes over: number labels for its tables.
    int n = 0;
    if (t->cov) n = m.q;
    if (t->designTable) n = std::max(n, t->averaged ? n : m.q);
    n = std::max(n, m.c);
    if (t->xpx || t->covb || t->corrb || m.defaultLogits) n = std::max(n, m.P);
    if (m.defaultLogits && t->profileTable) n = std::max(n, t->cellCount);
    if (tbf_number_labels(t, n) != 0) return kExitMemory;
    return 0;
  }
  if (t->ipfParm) {
    rc = tbfwls(t);
    if (rc == 0 && t->printing) rc = tbfanov(t);
    if (rc == 0 && t->printing && !stmt_flag(model, kNoparm) && (t->intercept || m.effectCount > 0)) tbfparm(t);
    if (rc == 0 && t->printing) rc = tbfcont(t);
    if (rc == 0 && (t->covb || t->corrb || m.outestRequested)) tbfbeta(t);
    return rc;
  }
  for (const ParsedStatement* s = t->anchor != nullptr ? t->anchor->next : nullptr; s != nullptr; s = s->next)
    if (keyword_is(s, "CONT")) xpmlog(232, 183);
  return 0;
}
