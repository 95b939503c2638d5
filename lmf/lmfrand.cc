// RANDOM: expected mean squares and tests. The coefficient rows L of every
// hypothesis are orthonormalised in the metric of the generalized inverse G
// of X'X (rows L* with L* G L*' = I, r of them); the coefficient of Var(f)
// of a random effect f in E(MS) is then the sum of the squares of L*'s
// entries on f's design columns divided by r, and a fixed effect enters the
// quadratic form Q when L* has a nonzero entry on one of its columns (Q is
// L*' L* on those columns). With TEST the EMS coefficients among the random
// effects are inverted so that each hypothesis gets the combination of
// mean squares whose expectation is its own EMS less the tested component:
// one mean square when the combination is a single term, otherwise a
// synthesized mean square with Satterthwaite's degrees of freedom.
#include "lmf/lmfrand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zprbf.h"
#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "lmf/lmfcon.h"
#include "lmf/lmfint.h"
#include "lmf/lmflabel.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "numeric/zreltol.h"

namespace {

// Option flags of the RANDOM statement (Q, TEST, CONTEST); its effect list
// is in slot 2. A CONTRAST statement's label is in its slot 5, and slot 4
// lists one entry per coefficient row.
constexpr int kFlagQ = 1, kFlagTest = 2, kFlagContest = 3;
constexpr int kContrastLabelSlot = 5, kContrastRowsSlot = 4;
constexpr int kEffectSlot = 2;

std::string catalogue(int number) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(172, number, &text, &len) != 0 || text == nullptr) return std::to_string(number);
  return std::string(text, static_cast<size_t>(len));
}

// The procedure's label of SS type k (0 the error), or a plain default
// before the procedure has set its labels.
const char* ss_label(int k) {
  static const char* const kLabels[] = {"Error", "Type I", "Type II", "Type III", "Type IV", "Contrast", "Anova"};
  if (k < 0 || k > 6) return "Unknown";
  const LmfState* s = lmf_state();
  const char* t = s == nullptr ? nullptr : k == 0 ? s->errorSourceText : s->typeTexts[k - 1];
  return t != nullptr ? t : kLabels[k];
}

int16_t* df_of(LmfState* s, int type) {
  switch (type) {
    case 1: return s->typeIDF;
    case 2: return s->typeIIDF;
    case 3: return s->typeIIIDF;
    default: return s->typeIVDF;
  }
}

bool terminator(const ItemHeader& h) { return h.tag == -1 || (h.first == -1 && h.end == -1); }

// Text of k in a best form of six characters, left-justified; empty for 1.
std::string coefficient_text(double k) {
  char field[8] = {};
  xpfs(k, 6, 99, field);
  std::string t(field, 6);
  t.erase(0, t.find_first_not_of(' '));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t == "1" ? std::string() : t;
}

bool same_vars(const int16_t* a, int na, const int16_t* b, int nb) {
  if (na != nb) return false;
  for (int i = 0; i < na; ++i)
    if (std::find(b, b + nb, a[i]) == b + nb) return false;
  return true;
}

// True when the RANDOM statement's effect r names model effect e.
bool names_effect(const ParsedEffect* r, const ParsedEffect* e) {
  if (r == nullptr || e == nullptr) return false;
  return same_vars(r->var_list, r->cont_count, e->var_list, e->cont_count) &&
         same_vars(r->var_list + r->cont_count, r->crossed_count, e->var_list + e->cont_count, e->crossed_count) &&
         same_vars(r->var_list + r->cont_count + r->crossed_count, r->nested_count,
                   e->var_list + e->cont_count + e->crossed_count, e->nested_count);
}

// The work record the routines of the step share.
struct RandomWork {
  LmfState* s = nullptr;
  GmDesign* d = nullptr;
  int c = 0;                          // design columns
  int p = 0;                          // nonsingular columns
  int first = 0, last = 0;            // effect indices
  std::vector<int> nonsingular;       // their indices, ascending
  std::vector<double*> g;             // G rows: (b, d), d >= b, at g[b][d]
  std::vector<double> h;              // hypothesis block: n rows of n + c doubles
  int n = 0;                          // rows in the block
  int rank = 0;                       // rank of the last hypothesis
  std::vector<std::vector<double>> ems;  // EmsMatrix per slot: 1-4 SS types
  double* row = nullptr;              // the EMS row being filled (last + 1 doubles)
  std::vector<uint8_t> randomSet;     // bit 0x80 >> (i % 8) of byte i / 8
  std::string var, quad, msPrefix;    // catalogue texts 166, 212, 153

  bool is_random(int e) const { return (randomSet[static_cast<size_t>(e) / 8] & (0x80 >> (e % 8))) != 0; }
  double* hrow(int i) { return h.data() + static_cast<int64_t>(i) * (n + c); }
  const char* name(int e) const { return d->effects[e] ? d->effects[e]->name_text : "Intercept"; }
  int columns(int e, int* firstColumn) const {
    const EffectDesign* ed = d->effectDesign[e];
    *firstColumn = ed->firstColumn;
    return ed->firstColumn < 0 ? 0 : ed->columnCount;
  }
};

void read_header(LmfState* s) { lmf_read(kRowFile, &s->lRowHeader, sizeof s->lRowHeader); }

void read_values(LmfState* s, double* into) {
  const ItemHeader& h = s->lRowHeader;
  if (h.end > h.first && h.first >= 0) lmf_read(kRowFile, into + h.first, 8 * static_cast<int64_t>(h.end - h.first));
}

// Reads the n rows of hypothesis `number` of kind `type` into the block;
// the file stands inside the block that holds them.
void readl(RandomWork& w, int number, int n, int type) {
  LmfState* s = w.s;
  w.n = n;
  w.h.assign(static_cast<size_t>(n) * static_cast<size_t>(n + w.c), 0.0);
  std::vector<double> scratch(static_cast<size_t>(w.c) + 1);
  while (!(s->lRowHeader.tag == number && s->lRowHeader.kind == type) && !terminator(s->lRowHeader)) {
    read_values(s, scratch.data());
    read_header(s);
  }
  for (int i = 0; i < n; ++i) {
    const int rowId = s->lRowHeader.row;
    double* dest = w.hrow(i) + n;
    while (s->lRowHeader.tag == number && s->lRowHeader.kind == type && s->lRowHeader.row == rowId &&
           !terminator(s->lRowHeader)) {
      read_values(s, dest);
      read_header(s);
    }
    if (!(s->lRowHeader.tag == number && s->lRowHeader.kind == type) || terminator(s->lRowHeader)) break;
  }
}

// Orthonormalises the block's rows against G and fills the current EMS
// row; returns the largest column weight of the fixed effects that enter Q.
double compc(RandomWork& w, int n, int type) {
  const double tol = type == 5 ? 1e-10 : 1e-30;
  const int width = n + w.c;
  std::vector<double> v(static_cast<size_t>(w.p));
  // A = L G L' over the nonsingular columns (upper triangle).
  for (int i = 0; i < n; ++i) {
    const double* li = w.hrow(i) + n;
    for (int b = 0; b < w.p; ++b) {
      double sum = 0;
      for (int e = 0; e < w.p; ++e) {
        const double gbe = b <= e ? w.g[static_cast<size_t>(b)][e] : w.g[static_cast<size_t>(e)][b];
        sum += gbe * li[w.nonsingular[static_cast<size_t>(e)]];
      }
      v[static_cast<size_t>(b)] = sum;
    }
    for (int j = i; j < n; ++j) {
      const double* lj = w.hrow(j) + n;
      double sum = 0;
      for (int b = 0; b < w.p; ++b) sum += v[static_cast<size_t>(b)] * lj[w.nonsingular[static_cast<size_t>(b)]];
      w.hrow(i)[j] = sum;
    }
  }
  // Orthonormalise row by row. A row is judged against its own L G L'
  // before the earlier rows were taken out of it, so that the units of a
  // covariate (whose coefficients G scales) do not decide the rank.
  std::vector<double> given(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) given[static_cast<size_t>(i)] = w.hrow(i)[i];
  int r = 0;
  for (int i = 0; i < n; ++i) {
    double* hi = w.hrow(i);
    const double d = hi[i];
    if (!(d > zreltol(tol, given[static_cast<size_t>(i)]))) continue;
    ++r;
    const double scale = 1.0 / std::sqrt(d);
    for (int j = i; j < width; ++j) hi[j] *= scale;
    for (int k = i + 1; k < n; ++k) {
      double* hk = w.hrow(k);
      const double f = hi[k];
      for (int j = k; j < width; ++j) hk[j] -= f * hi[j];
    }
  }
  w.rank = r;
  double q = 0;
  if (r == 0) return 0;
  // A fixed effect enters the quadratic form when its columns carry weight:
  // each column's weight is taken times its own variance factor (the
  // diagonal of G), which makes it free of the units of a covariate.
  std::vector<double> gdiag(static_cast<size_t>(w.c), 0.0);
  for (int b = 0; b < w.p; ++b) {
    const int col = w.nonsingular[static_cast<size_t>(b)];
    if (col >= 0 && col < w.c) gdiag[static_cast<size_t>(col)] = w.g[static_cast<size_t>(b)][b];
  }
  for (int f = w.first; f <= w.last; ++f) {
    int fc = 0;
    const int cols = w.columns(f, &fc);
    double total = 0, largest = 0, largestScaled = 0;
    for (int j = fc; j < fc + cols; ++j) {
      double sj = 0;
      for (int i = 0; i < n; ++i) {
        const double x = w.hrow(i)[n + j];
        sj += x * x;
      }
      total += sj;
      largest = std::max(largest, sj);
      largestScaled = std::max(largestScaled, sj * gdiag[static_cast<size_t>(j)]);
    }
    if (w.is_random(f)) {
      if (total / r > 1e-8) w.row[f] = total / r;
    } else if (largestScaled > 1e-8) {
      w.row[f] = 1.0;
      q = std::max(q, largest);
    }
  }
  return q;
}

// Position in file 3 of the hypothesis rows of SS type t.
double type_rows(const LmfState* s, int t) {
  return t == 1 ? s->typeIRowsPosition : t == 2 ? s->typeIIRowsPosition : s->typeRowsPosition;
}

// A CONTRAST statement: label, degrees of freedom, EMS row and text, and
// the effects it involves (CONTEST).
struct Contrast {
  std::string label;
  int df = 0;
  std::vector<double> ems;
  std::string text;
  std::vector<uint8_t> involved;
};

// The effects of the model that the CONTRAST in the block (n rows, not yet
// orthonormalised) involves: those whose hypothesis rows of the test type
// have a total absolute inner product with its rows above ZETA. The block
// and the position in the CONTRAST rows are restored.
void involvement(RandomWork& w, Contrast& con, int n, int testType) {
  LmfState* s = w.s;
  const int c = w.c;
  std::vector<double> rows(static_cast<size_t>(n) * c);
  for (int i = 0; i < n; ++i) std::copy(w.hrow(i) + n, w.hrow(i) + n + c, rows.begin() + static_cast<int64_t>(i) * c);
  const ItemHeader saved = s->lRowHeader;
  double resume = 0;
  lmf_note(kRowFile, &resume);
  const double zeta = s->zeta > 0 ? s->zeta : 1e-8;
  lmf_point(kRowFile, type_rows(s, testType));
  read_header(s);
  const int16_t* df = df_of(s, testType);
  for (int e = 1; e <= w.last; ++e) {
    const int m = df[e];
    if (m <= 0) continue;
    readl(w, e, m, testType);
    double sum = 0;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double dot = 0;
        const double* re = w.hrow(i) + m;
        const double* rc = rows.data() + static_cast<int64_t>(j) * c;
        for (int k = 0; k < c; ++k) dot += re[k] * rc[k];
        sum += std::fabs(dot);
      }
    if (sum > zeta) con.involved[static_cast<size_t>(e)] = 1;
  }
  w.n = n;
  w.h.assign(static_cast<size_t>(n) * static_cast<size_t>(n + c), 0.0);
  for (int i = 0; i < n; ++i) std::copy(rows.begin() + static_cast<int64_t>(i) * c, rows.begin() + static_cast<int64_t>(i + 1) * c, w.hrow(i) + n);
  lmf_point(kRowFile, resume);
  s->lRowHeader = saved;
}

// The EMS text of the current row: Var(Error), the variance components from
// the highest effect down, then Q(...) of the fixed effects in effect order.
std::string emsout(const RandomWork& w) {
  std::string t = w.var + "(" + ss_label(0) + ")";
  int lastFixed = -1;
  for (int f = w.last; f >= w.first; --f) {
    const double k = w.row[f];
    if (!(k > 1e-8)) continue;
    if (!w.is_random(f)) {
      lastFixed = std::max(lastFixed, f);
      continue;
    }
    const std::string coef = coefficient_text(k);
    t += " + " + coef + (coef.empty() ? "" : " ") + w.var + "(" + w.name(f) + ")";
  }
  if (lastFixed >= 0) {
    t += " + " + w.quad + "(";
    bool any = false;
    for (int f = w.first; f <= lastFixed; ++f) {
      if (w.is_random(f) || w.row[f] != 1.0) continue;
      if (any) t += ",";
      t += w.name(f);
      any = true;
    }
    t += ")";
  }
  return t;
}

// Callback record of a Q matrix.
struct QRecord {
  RandomWork* work;
  int n;
  const int* columns;
};

double QMatElem(void* record, int i, int j) {
  const auto* q = static_cast<const QRecord*>(record);
  RandomWork& w = *q->work;
  double sum = 0;
  for (int r = 0; r < q->n; ++r) sum += w.hrow(r)[q->n + q->columns[i]] * w.hrow(r)[q->n + q->columns[j]];
  return sum;
}

void matout(RandomWork& w, int n, double q, const char* name, const char* label) {
  LmfState* s = w.s;
  std::vector<int> cols;
  for (int f = w.first; f <= w.last; ++f) {
    if (w.is_random(f) || w.row[f] != 1.0) continue;
    int fc = 0;
    const int k = w.columns(f, &fc);
    for (int j = fc; j < fc + k; ++j) cols.push_back(j);
  }
  const int m = static_cast<int>(cols.size());
  if (m == 0) return;
  std::vector<void*> labels;
  for (int j : cols) {
    if (s->columnNames == nullptr) {
      labels.push_back(otbtxt(" ", 1));
      continue;
    }
    int len = 13;
    while (len > 1 && s->columnNames[13 * j + len - 1] == ' ') --len;
    labels.push_back(otbtxt(s->columnNames + 13 * j, len));
  }
  const int32_t format = lmfpfmt(q, 15, 8);
  QRecord record{&w, n, cols.data()};
  double (*callback)(void*, int, int) = &QMatElem;
  OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.LMF.QForm", -1)),
                        otb_address(138, kOtbHandle, otbtxt("QForm", -1)),
                        otb_address(296, kOtbHandle, otbmsgs(172, 366, label, name)),
                        otb_address(112, kOtbRoutine, reinterpret_cast<void*>(callback)),
                        otb_address(226, kOtbArray, &record),
                        otb_int(390, m),
                        otb_int(391, m),
                        otb_int(392, m),
                        otb_string(105, "ff", 2),
                        otb_int(278, 15),
                        otb_address(393, kOtbFormatArray, &format),
                        otb_address(409, kOtbHandles, labels.data()),
                        otb_address(399, kOtbHandles, labels.data()),
                        otb_address(267, kOtbHandle, otbmsgs(172, 68, label, name)),
                        otb_int(366, 1),
                        otb_int(280, 1),
                        otb_int(419, 1)};
  qor_otb_call(s->otbManager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
}

void set_title(void* mgr, int line, void* text) {
  OtbArgument a[] = {otb_int(440, line), otb_int(148, -1), otb_address(577, kOtbHandle, text),
                     otb_char(273, 'l')};
  qor_otb_call(mgr, kOtbTitle, 4, a);
}

void clear_titles(void* mgr, int from) {
  OtbArgument a[] = {otb_int(442, from)};
  qor_otb_call(mgr, kOtbTitle, 1, a);
}

void* make_table(void* mgr, const char* name, void* label) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt(name, -1)),
                      otb_address(296, kOtbHandle, label)};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  return mk[2].value.address;
}

void column(void* table, int type, const char* name, void* cell, int width = 0, int decimals = -1) {
  OtbArgument a[5];
  int k = 0;
  a[k++] = otb_int(103, type);
  a[k++] = otb_address(138, kOtbHandle, otbtxt(name, -1));
  a[k++] = otb_address(285, kOtbCell, cell);
  if (width > 0) a[k++] = otb_int(type == kOtbString ? 289 : 272, width);
  if (decimals >= 0) a[k++] = otb_int(270, decimals);
  qor_otb_call(table, kOtbColumn, k, a);
}

void template_var(void* table, const char* name, OtbArgument value) {
  OtbArgument a[] = {otb_address(311, kOtbHandle, otbtxt(name, -1)), value};
  qor_otb_call(table, kOtbTemplateVars, 2, a);
}

void* open_table(void* mgr, void* table, const char* templ) {
  OtbArgument open[] = {otb_address(0, kOtbObject, nullptr), otb_address(0, kOtbObject, table),
                        otb_address(339, kOtbHandle, otbtxt(templ, -1))};
  qor_otb_call(mgr, kOtbOpen, 3, open);
  return open[0].value.address;
}

void close_table(void* mgr, void* handle) {
  OtbArgument close[] = {otb_address(0, kOtbObject, handle)};
  qor_otb_call(mgr, kOtbClose, 1, close);
}

// An ExpectedMeanSquares table with its Source and ExpectedMeanSquare cells.
struct EmsTable {
  void* table = nullptr;
  void* handle = nullptr;
  std::vector<char> source, ems;
};

void DefineEMSTable(RandomWork& w, EmsTable* t, int textWidth, int newPage, int ts, int heading, int type,
                    int sourceWidth) {
  LmfState* s = w.s;
  if (sourceWidth < 1) sourceWidth = s->effectNameWidth;
  sourceWidth = std::max(sourceWidth, 20);
  textWidth = std::max(textWidth, 1);
  t->source.assign(static_cast<size_t>(sourceWidth) + 1, ' ');
  t->ems.assign(static_cast<size_t>(textWidth) + 1, ' ');
  t->table = make_table(s->otbManager, "ExpectedMeanSquares", otbmsg(172, newPage ? 367 : 368));
  column(t->table, kOtbString, "Source", t->source.data(), sourceWidth);
  column(t->table, kOtbString, "ExpectedMeanSquare", t->ems.data(), textWidth);
  template_var(t->table, "newpage", otb_bool(287, newPage != 0));
  template_var(t->table, "ts", otb_int(287, ts));
  template_var(t->table, "hsource", otb_address(287, kOtbHandle, otbmsg(172, heading)));
  template_var(t->table, "type", otb_address(287, kOtbHandle, otbtxt(ss_label(type), -1)));
  template_var(t->table, "swidth", otb_int(287, sourceWidth));
  template_var(t->table, "ewidth", otb_int(287, std::max(textWidth, 50)));
  qor_otb_call(t->table, kOtbEndColumns, 0, nullptr);
  t->handle = open_table(s->otbManager, t->table, "Zoru.LMF.ExpectedMeanSquares");
}

void fill(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size() - 1));
}

// Arrays of the tests.
struct TestArrays {
  int nr = 0;
  std::vector<int> randomEffects;     // the random effects in effect order
  std::vector<double> M, Minv;        // nr x nr
  std::vector<double> ms;             // (e - 1) ny + k
  std::vector<double> errorMS;        // per dependent
  std::string names;                  // nr + 1 slots of nameWidth
  int nameWidth = 20;
  int status = 1;
  int type = 0;                       // SS type of M, Minv and the mean squares
};

// One hypothesis of the tests: its name, degrees of freedom, EMS row, the
// effects whose components it tests, and per dependent its mean square
// (and, for a CONTRAST, its sum of squares).
struct Hypothesis {
  std::string name;
  double df = 0;
  const double* ems = nullptr;
  std::vector<uint8_t> tested;        // per effect 0..last
  std::vector<double> ms, ss;
};

// Inverts the EMS coefficients among the random effects and reads the
// mean squares of type t; 0 on success, 1 when the tests cannot be made.
int InvertEMS(RandomWork& w, TestArrays& ta, int t) {
  LmfState* s = w.s;
  const int ny = static_cast<int>(w.d->patternYCount);
  const int16_t* df = df_of(s, t);
  bool noDF = s->errorDF <= 0;
  for (int e = 1; e <= w.last; ++e) noDF = noDF || df[e] <= 0;
  if (noDF) {
    xpmlog(172, 233, ss_label(t));
    return 1;
  }
  const int nr = ta.nr;
  const std::vector<double>& ems = w.ems[static_cast<size_t>(t)];
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nr; ++c)
      ta.M[static_cast<size_t>(r * nr + c)] =
          ems[static_cast<size_t>(ta.randomEffects[static_cast<size_t>(r)] - 1) * (w.last + 1) + ta.randomEffects[static_cast<size_t>(c)]];
  std::vector<double> record(static_cast<size_t>(s->ssRecordElements) + 1);
  lmf_point(kSSFile, s->ssPositions[0]);
  lmf_read(kSSFile, record.data(), s->ssRecordLength);
  for (int k = 0; k < ny; ++k) ta.errorMS[static_cast<size_t>(k)] = record[static_cast<size_t>(k * (k + 3) / 2)] / s->errorDF;
  lmf_point(kSSFile, s->ssPositions[t]);
  for (int e = static_cast<int>(w.d->firstEffect); e <= w.last; ++e) {
    lmf_read(kSSFile, record.data(), s->ssRecordLength);
    if (e == 0) continue;
    for (int k = 0; k < ny; ++k)
      ta.ms[static_cast<size_t>((e - 1) * ny + k)] = record[static_cast<size_t>(k * (k + 3) / 2)] / df[e];
  }
  std::vector<double> a = ta.M;
  std::fill(ta.Minv.begin(), ta.Minv.end(), 0.0);
  for (int r = 0; r < nr; ++r) ta.Minv[static_cast<size_t>(r * nr + r)] = 1.0;
  std::vector<double> work(static_cast<size_t>(4 * nr) + 4);
  if (nr > 0 && zrecsol(a.data(), ta.Minv.data(), nr, nr, work.data(), 0) != 0) {
    OtbArgument note[] = {otb_address(577, kOtbHandle, otbmsg(172, 234)), otb_char(273, 'l')};
    qor_otb_call(s->otbManager, kOtbNote, 2, note);
    return 1;
  }
  return 0;
}

// Builds the tests of the hypotheses (of SS type t, or the CONTRAST
// statements with t = 5) from their EMS rows and the inverted EMS matrix of
// the test type ta.type, and prints one RandomModelANOVA table per
// denominator, for every dependent.
void rndtst(RandomWork& w, TestArrays& ta, int t, const std::vector<Hypothesis>& hyps) {
  LmfState* s = w.s;
  GmDesign& d = *w.d;
  void* mgr = s->otbManager;
  const int ny = static_cast<int>(d.patternYCount);
  const int nr = ta.nr;
  const int last = w.last;
  const int nh = static_cast<int>(hyps.size());
  const int16_t* df = df_of(s, ta.type);

  // Name table: the random effects, then the error label.
  const int nw = ta.nameWidth;
  ta.names.assign(static_cast<size_t>((nr + 1) * nw), ' ');
  for (int r = 0; r <= nr; ++r) {
    const char* nm = r < nr ? w.name(ta.randomEffects[static_cast<size_t>(r)]) : ss_label(0);
    std::memcpy(&ta.names[static_cast<size_t>(r * nw)], nm, std::min<size_t>(std::strlen(nm), static_cast<size_t>(nw)));
  }

  // Classification: w = c Minv for every hypothesis; codes 0 error, e > 0
  // one random effect's mean square, -1, -2, ... synthesized combinations.
  std::vector<double> W(static_cast<size_t>(nh + 1) * (nr + 1), 0.0);
  std::vector<int> code(static_cast<size_t>(nh) + 1, 0), fixedTerms(static_cast<size_t>(nh) + 1, 0);
  int synthesized = 0;
  for (int h = 1; h <= nh; ++h) {
    const Hypothesis& hy = hyps[static_cast<size_t>(h) - 1];
    const double* row = hy.ems;
    for (int f = 0; f <= last; ++f)
      if (!w.is_random(f) && row[f] > 1e-8) ++fixedTerms[static_cast<size_t>(h)];
    double* wh = &W[static_cast<size_t>(h) * (nr + 1)];
    for (int b = 0; b < nr; ++b) {
      double sum = 0;
      for (int a = 0; a < nr; ++a) {
        const int f = ta.randomEffects[static_cast<size_t>(a)];
        const double ca = hy.tested[static_cast<size_t>(f)] ? 0.0 : row[f];
        sum += ca * ta.Minv[static_cast<size_t>(a * nr + b)];
      }
      wh[b] = sum;
    }
    int nonzero = 0, at = -1;
    double errorCoef = 1.0;
    for (int b = 0; b < nr; ++b) {
      errorCoef -= wh[b];
      if (std::fabs(wh[b]) > 1e-8) {
        ++nonzero;
        at = b;
      }
    }
    wh[nr] = errorCoef;
    if (nonzero == 0) {
      code[static_cast<size_t>(h)] = 0;
    } else if (nonzero == 1 && std::fabs(wh[at] - 1.0) <= 1e-8) {
      code[static_cast<size_t>(h)] = ta.randomEffects[static_cast<size_t>(at)];
    } else {
      int found = 0;
      for (int h2 = 1; h2 < h && found == 0; ++h2) {
        const double* w2 = &W[static_cast<size_t>(h2) * (nr + 1)];
        double diff = 0;
        for (int b = 0; b < nr; ++b) diff += std::fabs(wh[b] - w2[b]);
        if (diff < 1e-10) found = code[static_cast<size_t>(h2)];
      }
      code[static_cast<size_t>(h)] = found != 0 ? found : -(++synthesized);
    }
  }

  bool allRandom = true;
  for (int e = 1; e <= last; ++e) allRandom = allRandom && w.is_random(e);
  set_title(mgr, 2, otbmsg(172, allRandom ? 229 : 230));
  clear_titles(mgr, 3);
  const std::string errorLabel = ss_label(0);
  const std::string prefix = w.msPrefix + "(";
  for (int k = 0; k < ny; ++k) {
    const ParsedEffect* dep = d.yEffects[d.patternYs[k]];
    set_title(mgr, 4, otbmsgs(172, 129, dep->name_length, dep->name_text, 0, ""));
    OtbArgument grp[] = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbtxt(dep->name_text, -1)),
                         otb_address(296, kOtbHandle, otbtxt(dep->name_text, -1)), otb_bool(286, true),
                         otb_string(288, "Dependent", 9), otb_int(289, dep->name_length)};
    qor_otb_call(mgr, kOtbGroup, 6, grp);
    void* group = grp[0].value.address;
    std::vector<uint8_t> printed(static_cast<size_t>(nh) + 1, 0);
    for (int h = 1; h <= nh; ++h) {
      if (printed[static_cast<size_t>(h)]) continue;
      const int hc = code[static_cast<size_t>(h)];
      std::vector<int> members;
      bool other = false;
      int sourceWidth = 20;
      for (int h2 = h; h2 <= nh; ++h2)
        if (code[static_cast<size_t>(h2)] == hc) {
          members.push_back(h2);
          printed[static_cast<size_t>(h2)] = 1;
          other = other || fixedTerms[static_cast<size_t>(h2)] > 1;
        }
      for (const Hypothesis& hy : hyps) sourceWidth = std::max(sourceWidth, static_cast<int>(hy.name.size()));
      // The denominator: its text T and description D.
      std::vector<double> wh(W.begin() + static_cast<int64_t>(h) * (nr + 1), W.begin() + static_cast<int64_t>(h + 1) * (nr + 1));
      std::string T, D;
      if (hc == 0) {
        T = errorLabel;
        D = errorLabel + ": " + prefix + errorLabel + ")";
      } else if (hc > 0) {
        T = w.name(hc);
        D = errorLabel + ": " + prefix + T + ")";
      } else {
        double sum = 0;
        for (int b = 0; b < nr; ++b) {
          if (std::fabs(wh[static_cast<size_t>(b)]) <= 1e-8) wh[static_cast<size_t>(b)] = 0;
          sum += wh[static_cast<size_t>(b)];
        }
        // A rounding residue of the error coefficient is a zero term, as
        // the other coefficients' residues are.
        wh[static_cast<size_t>(nr)] = std::fabs(1.0 - sum) <= 1e-8 ? 0.0 : 1.0 - sum;
        T = PutEqn(nr + 1, wh.data(), ta.names.data(), nw, 6, prefix, ")");
        D = errorLabel + ": " + T;
      }
      // Its mean square and degrees of freedom for dependent k.
      double msd = 0, dfd = 0;
      if (hc == 0) {
        msd = ta.errorMS[static_cast<size_t>(k)];
        dfd = s->errorDF;
      } else if (hc > 0) {
        msd = ta.ms[static_cast<size_t>((hc - 1) * ny + k)];
        dfd = df[hc];
      } else {
        double sq = 0;
        for (int b = 0; b < nr; ++b) {
          const int f = ta.randomEffects[static_cast<size_t>(b)];
          const double term = wh[static_cast<size_t>(b)] * ta.ms[static_cast<size_t>((f - 1) * ny + k)];
          msd += term;
          sq += term * term / df[f];
        }
        if (sq == 0) {
          msd = ta.errorMS[static_cast<size_t>(k)];
          dfd = s->errorDF;
        } else {
          const double te = wh[static_cast<size_t>(nr)] * ta.errorMS[static_cast<size_t>(k)];
          msd += te;
          dfd = msd * msd / (te * te / s->errorDF + sq);
        }
      }
      // A synthesized mean square at or below zero has no F distribution:
      // the table shows missing F and p and the log says why.
      const bool negative = hc < 0 && !(msd > 0);
      if (negative) xpmlog(172, 398, T.c_str());

      int32_t htype = t, otherCell = 0;
      char control = ' ';
      std::vector<char> source(static_cast<size_t>(sourceWidth) + 1, ' ');
      std::vector<char> errorText(T.size() + 1, ' ');
      std::memcpy(errorText.data(), T.data(), T.size());
      double dfCell = 0, ss = 0, ms = 0, fv = 0, pv = 0;
      void* table = make_table(mgr, "RandomModelANOVA", t == 6 ? otbmsg(172, 313) : otbmsgs(172, 316, ss_label(t)));
      column(table, kOtbInt, "HypothesisType", &htype);
      column(table, kOtbChar, "Control", &control);
      column(table, kOtbString, "Source", source.data(), sourceWidth);
      column(table, kOtbDouble, "DF", &dfCell, 6, hc < 0 ? 99 : 0);
      if (other) column(table, kOtbInt, "Other", &otherCell);
      template_var(table, "pNote", otb_bool(287, other));
      column(table, kOtbDouble, "SS", &ss);
      column(table, kOtbDouble, "MS", &ms);
      column(table, kOtbDouble, "FValue", &fv);
      column(table, kOtbDouble, "ProbF", &pv);
      template_var(table, "sstype", otb_address(287, kOtbHandle, otbtxt(ss_label(t), -1)));
      column(table, kOtbString, "Error", errorText.data(), static_cast<int>(T.size()));
      if (static_cast<int>(D.size()) > nw) template_var(table, "fError", otb_address(287, kOtbHandle, otbtxt(D.c_str(), static_cast<int>(D.size()))));
      qor_otb_call(table, kOtbEndColumns, 0, nullptr);
      void* handle = open_table(mgr, table, "ZORU.LMF.RTests");
      for (int m : members) {
        const Hypothesis& hy = hyps[static_cast<size_t>(m) - 1];
        fill(source, hy.name);
        dfCell = hy.df;
        ms = hy.ms[static_cast<size_t>(k)];
        ss = hy.ss.empty() ? dfCell * ms : hy.ss[static_cast<size_t>(k)];
        if (negative) {
          fv = pv = qor_missing_value('.');
        } else if (msd != 0) {
          fv = ms / msd;
          pv = zprbf(fv, dfCell, dfd);
          if (pv < 0) pv = qor_missing_value('.');
        } else if (dfCell == 0 || ms == 0) {
          fv = pv = qor_missing_value('.');
        } else {
          fv = qor_missing_value('I');
          pv = 0;
        }
        otherCell = fixedTerms[static_cast<size_t>(m)] > 1 ? 1 : 0;
        control = ' ';
        qor_otb_call(table, kOtbRow, 0, nullptr);
      }
      fill(source, static_cast<int>(D.size()) <= nw ? D : errorLabel);
      dfCell = dfd;
      ss = msd * dfd;
      ms = msd;
      fv = pv = qor_missing_value('_');
      otherCell = 0;
      control = '1';
      qor_otb_call(table, kOtbRow, 0, nullptr);
      qor_otb_call(table, kOtbEndRows, 0, nullptr);
      close_table(mgr, handle);
    }
    qor_otb_release(group);
  }
  clear_titles(mgr, 1);
}

}  // namespace

std::string PutEqn(int count, const double* a, const char* names, int nameWidth, int numberWidth,
                   const std::string& prefix, const std::string& suffix) {
  std::string text;
  bool firstTerm = true;
  for (int j = 0; j < count; ++j) {
    if (a[j] == 0) continue;
    std::string number;
    const double mag = std::fabs(a[j]);
    if (std::fabs(mag - 1.0) > 1e-8) {
      std::vector<char> field(static_cast<size_t>(numberWidth) + 1, ' ');
      xpfs(mag, -numberWidth, 99, field.data());
      std::string f(field.data(), static_cast<size_t>(numberWidth));
      f.erase(0, f.find_first_not_of(' '));
      while (!f.empty() && f.back() == ' ') f.pop_back();
      number = f + "*";
    }
    if (firstTerm) {
      if (a[j] > 0)
        text += number;
      else
        text += number.empty() ? " -" : " - " + number;
    } else {
      text += (a[j] > 0 ? " + " : " - ") + number;
    }
    firstTerm = false;
    std::string nm = prefix + std::string(names + static_cast<int64_t>(j) * nameWidth, static_cast<size_t>(nameWidth));
    if (nm.size() > 50) nm.resize(50);
    while (!nm.empty() && nm.back() == ' ') nm.pop_back();
    text += nm + suffix;
  }
  return text;
}

void lmfrand(ParsedStatement* stmt) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  if ((s->flags & 0x08) || s->otbManager == nullptr || stmt == nullptr) return;
  void* mgr = s->otbManager;
  const bool wantQ = stmt_flag(stmt, kFlagQ);
  const bool wantTest = stmt_flag(stmt, kFlagTest);
  const bool contest = stmt_flag(stmt, kFlagContest);

  OtbArgument grp[] = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbtxt("Random", -1)),
                       otb_address(296, kOtbHandle, otbmsg(172, 365)), otb_bool(435, false)};
  qor_otb_call(mgr, kOtbGroup, 4, grp);
  void* randomGroup = grp[0].value.address;

  RandomWork w;
  w.s = s;
  w.d = &d;
  w.c = static_cast<int>(d.xColumnCount);
  w.first = static_cast<int>(d.firstEffect);
  w.last = d.effectCount;
  w.var = catalogue(166);
  w.quad = catalogue(212);
  w.msPrefix = catalogue(153);
  const int last = w.last;

  // The random-effect set from the statement's effect list.
  w.randomSet.assign(static_cast<size_t>(last + 8) / 8, 0);
  const OptionSlot& list = stmt->slots[kEffectSlot];
  const int nlist = slot_count(list);
  auto* const* refs = static_cast<ParsedEffect* const*>(list.list);
  for (int i = 0; i < nlist && refs; ++i) {
    bool named = false;
    for (int e = 1; e <= last; ++e)
      if (names_effect(refs[i], d.effects[e])) {
        w.randomSet[static_cast<size_t>(e) / 8] |= static_cast<uint8_t>(0x80 >> (e % 8));
        named = true;
      }
    if (!named && refs[i] != nullptr) xpmlog(172, 109, refs[i]->name_text);
  }

  // The EMS matrices of the SS types asked for.
  w.ems.assign(5, {});
  for (int t = 1; t <= 4; ++t) {
    if (!(s->ssTypes[0] & (0x80 >> t))) continue;
    if (t == 1 && !(s->modelOptions & kModelE1)) {
      xpmlog(172, 65);
      continue;
    }
    if (t == 2 && !(s->modelOptions & kModelE2)) {
      xpmlog(172, 66);
      continue;
    }
    w.ems[static_cast<size_t>(t)].assign(static_cast<size_t>(last + 1) * (last + 1), 0.0);
  }

  // G over the nonsingular columns.
  for (int j = 0; j < w.c; ++j)
    if (s->columnKept[j]) w.nonsingular.push_back(j);
  w.p = static_cast<int>(w.nonsingular.size());
  const int64_t gElements = static_cast<int64_t>(w.p) * (w.p + 1) / 2;
  std::vector<double> gStore(static_cast<size_t>(gElements) + 1, 0.0);
  w.g.resize(static_cast<size_t>(w.p) + 1);
  {
    double* at = gStore.data();
    for (int b = 0; b < w.p; ++b) {
      w.g[static_cast<size_t>(b)] = at - b;
      at += w.p - b;
    }
  }
  if (w.p > 0) lmfuget(1, w.g.data(), 0, 0);

  // The Q matrices are labelled by the parameter names, made here unless
  // the fit's listings made them.
  if (wantQ && s->columnNames == nullptr) {
    s->columnNames = static_cast<char*>(lmf_alloc(d.patternPool, 13 * static_cast<int64_t>(w.c) + 1));
    auto* work = static_cast<int16_t*>(lmf_alloc(d.patternPool, 2 * static_cast<int64_t>(s->effectSlotCount + 1)));
    lmfname(s->columnNames, work);
  }
  if (wantQ) {
    set_title(mgr, 2, otbmsg(172, 67));
    qor_otb_call(mgr, kOtbSection, 0, nullptr);
  }

  // The EMS rows of every effect for every SS type; the test type of the
  // CONTRAST statements is the highest type computed.
  int testType = 0;
  for (int t = 1; t <= 4; ++t) {
    std::vector<double>& ems = w.ems[static_cast<size_t>(t)];
    if (ems.empty()) continue;
    testType = t;
    lmf_point(kRowFile, type_rows(s, t));
    read_header(s);
    const int16_t* df = df_of(s, t);
    for (int e = 1; e <= last; ++e) {
      w.row = &ems[static_cast<size_t>(e - 1) * (last + 1)];
      const int n = df[e];
      if (n <= 0) continue;
      readl(w, e, n, t);
      const double q = compc(w, n, t);
      if (wantQ && q > 0) matout(w, n, q, w.name(e), ss_label(t));
    }
  }

  // The CONTRAST statements of the pass: their rows follow one another in
  // file 3, tagged 1, 2, ...; each statement's degrees of freedom are the
  // rank of its rows. With CONTEST the effects a statement involves are
  // found first.
  const int ncon = s->contrastStatements != nullptr ? s->contrastTableCount : 0;
  std::vector<Contrast> cons(static_cast<size_t>(std::max(ncon, 0)));
  if (ncon > 0) {
    lmf_point(kRowFile, s->statementRowsPosition);
    read_header(s);
    for (int c = 1; c <= ncon; ++c) {
      Contrast& con = cons[static_cast<size_t>(c) - 1];
      const ParsedStatement* cs = s->contrastStatements[c - 1];
      if (cs == nullptr) continue;
      const OptionSlot& label = cs->slots[kContrastLabelSlot];
      if (label.list != nullptr) con.label.assign(static_cast<const char*>(label.list), static_cast<size_t>(std::max<int16_t>(slot_count(label), 0)));
      // A statement without degrees of freedom wrote no rows to read: looking
      // for them would pass over the next statement's.
      if (!(lmfcon_df(c - 1) >= 1)) continue;
      const int n = std::max<int>(slot_count(cs->slots[kContrastRowsSlot]), 1);
      con.ems.assign(static_cast<size_t>(last) + 1, 0.0);
      con.involved.assign(static_cast<size_t>(last) + 1, 0);
      w.row = con.ems.data();
      readl(w, c, n, 5);
      if (contest && testType > 0) involvement(w, con, n, testType);
      const double q = compc(w, n, 5);
      con.df = w.rank;
      if (wantQ && q > 0) matout(w, n, q, con.label.c_str(), ss_label(5));
    }
  }
  clear_titles(mgr, 2);

  TestArrays ta;
  if (wantTest) {
    for (int e = 1; e <= last; ++e)
      if (w.is_random(e)) ta.randomEffects.push_back(e);
    ta.nr = static_cast<int>(ta.randomEffects.size());
    ta.M.assign(static_cast<size_t>(ta.nr) * ta.nr + 1, 0.0);
    ta.Minv.assign(static_cast<size_t>(ta.nr) * ta.nr + 1, 0.0);
    ta.ms.assign(static_cast<size_t>(last + 1) * std::max<uint32_t>(d.patternYCount, 1), 0.0);
    ta.errorMS.assign(std::max<uint32_t>(d.patternYCount, 1), 0.0);
    ta.nameWidth = std::max(s->nameLen, 1);
  }
  const int ny = static_cast<int>(d.patternYCount);

  // One ExpectedMeanSquares table per SS type, then its tests.
  for (int t = 1; t <= 4; ++t) {
    std::vector<double>& ems = w.ems[static_cast<size_t>(t)];
    if (ems.empty()) continue;
    const int16_t* df = df_of(s, t);
    std::vector<std::string> texts(static_cast<size_t>(last) + 1);
    int widest = 1;
    for (int e = 1; e <= last; ++e) {
      w.row = &ems[static_cast<size_t>(e - 1) * (last + 1)];
      texts[static_cast<size_t>(e)] = df[e] > 0 ? emsout(w) : "0";
      widest = std::max(widest, static_cast<int>(texts[static_cast<size_t>(e)].size()));
    }
    EmsTable et;
    DefineEMSTable(w, &et, widest, 1, 0, 132, t, -1);
    for (int e = 1; e <= last; ++e) {
      fill(et.source, w.name(e));
      fill(et.ems, texts[static_cast<size_t>(e)]);
      qor_otb_call(et.table, kOtbRow, 0, nullptr);
    }
    qor_otb_call(et.table, kOtbEndRows, 0, nullptr);
    close_table(mgr, et.handle);
    if (!wantTest) continue;
    ta.status = InvertEMS(w, ta, t);
    if (ta.status != 0) continue;
    ta.type = t;
    std::vector<Hypothesis> hyps(static_cast<size_t>(last));
    for (int h = 1; h <= last; ++h) {
      Hypothesis& hy = hyps[static_cast<size_t>(h) - 1];
      hy.name = w.name(h);
      hy.df = df[h];
      hy.ems = &ems[static_cast<size_t>(h - 1) * (last + 1)];
      hy.tested.assign(static_cast<size_t>(last) + 1, 0);
      hy.tested[static_cast<size_t>(h)] = 1;
      for (int k = 0; k < ny; ++k) hy.ms.push_back(ta.ms[static_cast<size_t>((h - 1) * ny + k)]);
    }
    rndtst(w, ta, t, hyps);
  }

  // The CONTRAST statements' table and, with CONTEST and TEST, their tests
  // against the inverted matrix of the test type.
  if (ncon > 0) {
    std::vector<Hypothesis> hyps;
    int widest = 1, labelWidth = 1;
    for (int c = 1; c <= ncon; ++c) {
      Contrast& con = cons[static_cast<size_t>(c) - 1];
      if (con.df <= 0) continue;
      w.row = con.ems.data();
      con.text = emsout(w);
      widest = std::max(widest, static_cast<int>(con.text.size()));
      labelWidth = std::max(labelWidth, static_cast<int>(con.label.size()));
      Hypothesis hy;
      hy.name = con.label;
      hy.df = con.df;
      hy.ems = con.ems.data();
      hy.tested = con.involved;
      std::vector<double> record(static_cast<size_t>(s->ssRecordElements) + 1);
      lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(c - 1) * s->ssRecordLength);
      lmf_read(kSSFile, record.data(), s->ssRecordLength);
      for (int k = 0; k < ny; ++k) {
        const double ss = record[static_cast<size_t>(k * (k + 3) / 2)];
        hy.ss.push_back(ss);
        hy.ms.push_back(ss / con.df);
      }
      hyps.push_back(std::move(hy));
    }
    EmsTable et;
    DefineEMSTable(w, &et, widest, 0, 2, 133, 5, labelWidth);
    for (const Contrast& con : cons) {
      if (con.df <= 0) continue;
      fill(et.source, con.label);
      fill(et.ems, con.text);
      qor_otb_call(et.table, kOtbRow, 0, nullptr);
    }
    qor_otb_call(et.table, kOtbEndRows, 0, nullptr);
    close_table(mgr, et.handle);
    if (contest && wantTest && testType > 0 && ta.status == 0 && !hyps.empty()) rndtst(w, ta, 5, hyps);
  }
  qor_otb_release(randomGroup);
}
