// The two listings of what the weighted-least-squares fit works on: the
// response functions with the design matrix of each population
// ("ResponseDesign", buffered while the fit runs and written after the last
// population) and the response functions with their covariance matrix
// ("ResponseCov", written population by population under COV).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"

using tbfotb::Column;

namespace {

// State kept between calls: tbfprlx in mode 0 sizes the buffer, tbf_design_append fills it,
// tbfprlx in another mode builds and opens the table, and tbfprl3 writes the rows and resets
// everything. Each step returns at once when `on` is false.
struct DesignListing {
  bool on = false;
  std::vector<double> buffer;     // per population: F (without COV), then the design block
  size_t perPopulation = 0;
  void* table = nullptr;
  void* opened = nullptr;
  int32_t sample = 0, function = 0;
  std::vector<double> response;   // the response cells of a row
  std::vector<double> design;     // the design cells of a row
  char control = ' ';
  // Index of the first design column listed and the number listed; columns left out still take up
  // room in the buffer.
  int firstShown = 0, shown = 0;
};

// A non-null `table` marks a listing in progress. Rows pass through these fields, whose addresses
// are bound once, when the table is opened.
struct CovListing {
  void* table = nullptr;
  void* opened = nullptr;
  int32_t sample = 0, function = 0;
  double response = 0;
  std::vector<double> row;
  char control = ' ';
};

DesignListing g_design;
CovListing g_cov;

// Labels lie in fields of 5 bytes, so label i starts at byte 5 * i, and the length is passed along
// with the text. Leading blanks are dropped: with a width of 5, "   12" gives a lead of 3 and a
// length of 2. Where there is no label, the 1-based number stands in.
void* number_label(const TbfModel& m, int i) {
  if (m.labels == nullptr || i >= m.labelCount) {
    char field[16];
    std::snprintf(field, sizeof field, "%d", i + 1);
    return otbtxt(field, -1);
  }
  const char* f = m.labels + 5 * i;
  int lead = 0;
  while (lead < m.labelWidth && f[lead] == ' ') ++lead;
  return otbtxt(f + lead, std::min(m.labelWidth, 5) - lead);
}

std::string numbered(const char* prefix, int i) { return std::string(prefix) + std::to_string(i); }

}  // namespace

void tbfprlx(TbfProc* t, int mode) {
  TbfModel& m = t->m;
  DesignListing& L = g_design;
  const int q = m.q;
  const int c = m.c;
  const bool shared = m.sharedColumns;
  if (mode == 0) {
    L = DesignListing{};
    // With q = 2 and c = 3 and no COV, a shared block takes 2 + 6 = 8 doubles and an unshared one
    // 2 + 3 = 5.
    L.perPopulation = (t->cov ? 0 : static_cast<size_t>(q)) + (shared ? static_cast<size_t>(q) * c : static_cast<size_t>(c));
    // The size in bytes is worked out as a double so that the product cannot overflow an integer.
    // Past the limit the listing stays off, and the later calls do nothing.
    const double total = static_cast<double>(L.perPopulation) * t->populationCount * 8;
    if (total >= 2147483647.0) {
      xpmlog(232, 97);
      return;
    }
    L.buffer.reserve(L.perPopulation * static_cast<size_t>(t->populationCount));
    L.on = true;
    return;
  }
  if (!L.on) return;
  // Without an intercept or a direct design at least one leading column is skipped: gInt = 0 and c
  // = 4 list columns 1 to 3.
  L.firstShown = !t->intercept && !m.directDesign ? std::max(m.gInt, 1) : 0;
  L.shown = m.responseDf != 0 || t->intercept || m.effectCount != 0 ? c - L.firstShown : 0;
  // Under COV this table has no response cells, so without design columns nothing is left to list.
  if (t->cov && L.shown == 0) {
    L.on = false;
    return;
  }
  void* table = tbfotb::create(t->manager, "data", "ResponseDesign", otbmsg(0, 99));
  L.table = table;
  tbfotb::column(table, Column{kOtbInt, "Sample"});
  const bool functionColumn = shared && q > 1;
  if (functionColumn) tbfotb::column(table, Column{kOtbInt, "FunctionNum"});
  int responseCells = 0;
  if (!t->cov) {
    // One response cell is enough when each function has its own row or there is only one
    // function; otherwise a row carries all q responses side by side.
    if (shared || q == 1) {
      tbfotb::column(table, Column{kOtbDouble, "Response"});
      responseCells = 1;
    } else {
      const std::string last = numbered("R", q);
      for (int i = 0; i < q; ++i) {
        const std::string name = numbered("R", i + 1);
        tbfotb::column(table, Column{kOtbDouble, nullptr, otbtxt(name.c_str(), -1), number_label(m, i), "ResponseNum"});
        if (i == 0) {
          OtbArgument v[] = {tbfotb::handle(311, otbtxt("rheader", -1)), tbfotb::handle(287, otbmsg(0, 100)),
                             tbfotb::handle(311, otbtxt("spanr", -1)), tbfotb::handle(287, otbtxt("R1", 2)),
                             tbfotb::handle(311, otbtxt("spane", -1)), tbfotb::handle(287, otbtxt(last.c_str(), -1))};
          tbf_call(table, kOtbTemplateVars, 6, v);
        }
      }
      responseCells = q;
    }
  }
  if (L.shown == 1) {
    tbfotb::column(table, Column{kOtbDouble, "DesignMatrix", nullptr, otbmsg(0, 101), "ColNum"});
  } else {
    for (int j = 0; j < L.shown; ++j) {
      const std::string name = numbered("D", j + 1);
      Column col{kOtbDouble, nullptr, otbtxt(name.c_str(), -1), number_label(m, j), "ColNum"};
      if (j == 0) col.spans = "D1";
      tbfotb::column(table, col);
    }
  }
  tbfotb::column(table, Column{kOtbChar, "Control"});
  const int header = L.shown > 0 ? (t->cov ? 101 : 98) : 100;
  // One more than the q rows written is asked for per population: q = 3 with 4 populations gives
  // 16.
  const int rowsPerPop = shared && q > 1 ? q + 1 : 1;
  L.opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ResponseDesign",
                          {tbfotb::var_text("rdheader", otbmsg(0, header)),
                           tbfotb::var_int("need", rowsPerPop * t->populationCount)});
  // Sized before binding, because the addresses of the elements are handed out below; resizing
  // either vector before the last row would leave those pointers dangling.
  L.response.assign(static_cast<size_t>(std::max(responseCells, 1)), 0.0);
  L.design.assign(static_cast<size_t>(std::max(L.shown, 1)), 0.0);
  // The bind numbers must follow the order in which the columns were created, including the
  // optional ones.
  int k = 1;
  tbfotb::bind(table, k++, &L.sample);
  if (functionColumn) tbfotb::bind(table, k++, &L.function);
  for (int i = 0; i < responseCells; ++i) tbfotb::bind(table, k++, &L.response[static_cast<size_t>(i)]);
  for (int j = 0; j < L.shown; ++j) tbfotb::bind(table, k++, &L.design[static_cast<size_t>(j)]);
  tbfotb::bind(table, k, &L.control);
}

void tbf_design_append(TbfProc* t) {
  DesignListing& L = g_design;
  if (!L.on) return;
  const TbfModel& m = t->m;
  // Responses first, then the design block, in the layout perPopulation was computed for. tbfprl3
  // finds a population by its position alone, so this has to run once for each, in order.
  if (!t->cov) L.buffer.insert(L.buffer.end(), m.F, m.F + m.q);
  const size_t n = m.sharedColumns ? static_cast<size_t>(m.q) * m.c : static_cast<size_t>(m.c);
  L.buffer.insert(L.buffer.end(), m.design, m.design + n);
}

void tbfprl3(TbfProc* t) {
  DesignListing& L = g_design;
  if (!L.on || L.table == nullptr) return;
  const TbfModel& m = t->m;
  const int q = m.q;
  const int c = m.c;
  const bool shared = m.sharedColumns;
  for (int pop = 0; pop < t->populationCount; ++pop) {
    // With a stride of 8 and q = 2, the third population starts at element 16 and its design block
    // at 18.
    const double* at = L.buffer.data() + L.perPopulation * static_cast<size_t>(pop);
    const double* F = t->cov ? nullptr : at;
    const double* X = at + (t->cov ? 0 : q);
    L.sample = pop + 1;
    if (!shared) {
      // In the unshared layout the response vector has exactly q cells, so its size gives the
      // number to copy.
      if (F != nullptr) std::copy(F, F + L.response.size(), L.response.begin());
      for (int j = 0; j < L.shown; ++j) L.design[static_cast<size_t>(j)] = X[L.firstShown + j];
      L.control = ' ';
      tbfotb::row(L.table);
      continue;
    }
    for (int i = 0; i < q; ++i) {
      L.function = i + 1;
      if (F != nullptr) L.response[0] = F[i];
      // The block is stored by rows of c: for i = 1, c = 3 and firstShown = 1 the first cell shown
      // is X[4].
      for (int j = 0; j < L.shown; ++j) L.design[static_cast<size_t>(j)] = X[static_cast<size_t>(i) * c + L.firstShown + j];
      // Marks the first row of every population after the first, where a new group of function
      // rows begins.
      L.control = i == 0 && pop > 0 && q > 1 ? '1' : ' ';
      tbfotb::row(L.table);
    }
  }
  // The reset comes after the close because it discards the handles and the bound cells.
  tbfotb::close(t->manager, L.table, L.opened);
  L = DesignListing{};
}

int tbfprns(TbfProc* t, const double* S) {
  CovListing& C = g_cov;
  TbfModel& m = t->m;
  const int q = m.q;
  // Population 1 starts a new table; the null test also opens one when the first population to
  // arrive has a higher number.
  if (m.population == 1 || C.table == nullptr) {
    C = CovListing{};
    void* table = tbfotb::create(t->manager, "data", "ResponseCov", otbmsg(0, 76));
    C.table = table;
    tbfotb::column(table, Column{kOtbInt, "Sample"});
    if (q > 1) tbfotb::column(table, Column{kOtbInt, "FunctionNum"});
    tbfotb::column(table, Column{kOtbDouble, "Response"});
    if (q == 1) {
      tbfotb::column(table, Column{kOtbDouble, "Variance", nullptr, nullptr, "ColNum"});
    } else {
      for (int j = 0; j < q; ++j) {
        const std::string name = numbered("C", j + 1);
        Column col{kOtbDouble, nullptr, otbtxt(name.c_str(), -1), number_label(m, j), "ColNum"};
        if (j == 0) col.spans = "C1";
        tbfotb::column(table, col);
      }
    }
    tbfotb::column(table, Column{kOtbChar, "Control"});
    C.opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ResponseCov",
                            {tbfotb::var_int("need", (q == 1 ? 1 : q + 1) * t->populationCount)});
    C.row.assign(static_cast<size_t>(q), 0.0);
    int k = 1;
    tbfotb::bind(table, k++, &C.sample);
    if (q > 1) tbfotb::bind(table, k++, &C.function);
    tbfotb::bind(table, k++, &C.response);
    for (int j = 0; j < q; ++j) tbfotb::bind(table, k++, &C.row[static_cast<size_t>(j)]);
    tbfotb::bind(table, k, &C.control);
  }
  // Declared outside the branch because S may point into it until the rows are written.
  std::vector<double> cov;
  if (S == nullptr) {
    // The generalized logits: 1/(n p_r) off the diagonal, plus 1/(n p_i) on it.
    cov.assign(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
    const double n = m.n;
    // A zero proportion is replaced by half an observation, so its term is 1 / (n * 0.5 / n) = 2
    // instead of a division by zero.
    auto prob = [&](int k) { return m.p[k] > 0 ? m.p[k] : 0.5 / n; };
    // Index q is the reference category. With n = 100 and p = 0.2, 0.3, 0.5 this is 0.02, and the
    // first diagonal element becomes 0.05 + 0.02 = 0.07.
    const double last = 1 / (n * prob(q));
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) cov[static_cast<size_t>(pk(i, j))] = last + (i == j ? 1 / (n * prob(i)) : 0.0);
    S = cov.data();
  }
  C.sample = m.population;
  for (int i = 0; i < q; ++i) {
    C.function = i + 1;
    C.response = m.F[i];
    // The full row is written although only j <= i was filled above, which relies on pk giving (i,
    // j) and (j, i) the same position.
    for (int j = 0; j < q; ++j) C.row[static_cast<size_t>(j)] = S[pk(i, j)];
    C.control = i == 0 && m.population > 1 && q > 1 ? '1' : ' ';
    tbfotb::row(C.table);
  }
  return 0;
}

// Does nothing but reset when no table was opened; clearing the handle lets the next listing start
// afresh.
void tbf_cov_table_end(TbfProc* t) {
  CovListing& C = g_cov;
  if (C.table != nullptr) tbfotb::close(t->manager, C.table, C.opened);
  C = CovListing{};
}
