// X'X and the sweep. The crossproduct matrix of the design columns and the
// pattern's dependents is accumulated in one pass over the analysis file
// (about the first observation's dependent values when the model has an
// intercept, which keeps the sums of squares well conditioned), each design
// column is swept in order unless its pivot falls below its tolerance (then
// it is aliased), and the drop of the dependents block at the end of each
// effect is that effect's Type I SSCP. lmfxpxu then stores the fit items
// and computes Type II by sweeping columns forwards and backwards.
#include "lmf/lmfxpx.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "lmf/lmfotb.h"
#include "lmf/lmfutop.h"
#include "lmf/zcmprss.h"
#include "lmf/zgmacc.h"

namespace {

constexpr double kEps13 = 2.220446049250314e-13;

int64_t tri(int64_t n) { return n * (n + 1) / 2; }

// Hypothesis SSCP = ssReadBuffer - dependents block, packed lower, to file
// 4; the block becomes the new reference. With a shift correction (q, d0)
// the SSCP is made that of the unshifted values: + q_j y1_k + q_k y1_j +
// d0 y1_j y1_k.
void write_drop(LmfState* s, const double* q, double d0) {
  GmDesign& d = s->design;
  const int m = static_cast<int>(d.patternYCount);
  const int64_t n = tri(m);
  std::vector<double> drop(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i < n; ++i) drop[static_cast<size_t>(i)] = s->ssReadBuffer[i] - s->yBlock[i];
  if (q != nullptr) {
    int64_t t = 0;
    for (int j = 0; j < m; ++j)
      for (int k = j; k < m; ++k, ++t)
        drop[static_cast<size_t>(t)] += q[j] * s->depShift[k] + q[k] * s->depShift[j] + d0 * s->depShift[j] * s->depShift[k];
  }
  zcmprss(drop.data(), s->ssRecordBuffer, m);
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
  std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(n));
}

// Columns [first, end) of effect e.
void effect_columns(const GmDesign& d, int e, int* first, int* end) {
  const EffectDesign* ed = d.effectDesign[e];
  *first = ed->firstColumn < 0 ? 0 : ed->firstColumn;
  *end = ed->firstColumn < 0 ? 0 : ed->firstColumn + ed->columnCount;
}

void write_trimmed_row(int file, ItemHeader h, const double* row, int n, double tol) {
  int first, last;
  if (!lmfsubv(row, n, &first, &last, tol)) return;
  h.first = first;
  h.end = last + 1;
  lmf_write_row(file, h, row);
}

// Type I coefficient rows of effect e (kind 1): 1 at j and row j's swept
// elements, the later kept columns of e set to 0 (its last column keeps
// its element).
void write_type1_rows(LmfState* s, int e, int first, int end) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  std::vector<double> row(static_cast<size_t>(p) + 1);
  for (int j = first; j < end; ++j) {
    if (!(d.rowStarts[j][j] > 0)) continue;
    std::fill(row.begin(), row.end(), 0.0);
    row[static_cast<size_t>(j)] = 1.0;
    for (int k = j + 1; k < p; ++k) row[static_cast<size_t>(k)] = d.rowStarts[j][k];
    for (int k = j + 1; k < end - 1; ++k)
      if (s->columnKept[k]) row[static_cast<size_t>(k)] = 0;
    ItemHeader h{j, j, p, e, 1};
    lmf_write_row(kRowFile, h, row.data());
  }
}

// 1 when effect f contains effect e.
bool contains(const ParsedEffect* f, const ParsedEffect* e) {
  const int fc = f->crossed_count + f->nested_count;
  const int ec = e->crossed_count + e->nested_count;
  if (fc == 0 || f->cont_count != e->cont_count || fc <= ec) return false;
  for (int i = 0; i < e->cont_count; ++i) {
    bool found = false;
    for (int t = 0; t < f->cont_count; ++t) found |= f->var_list[t] == e->var_list[i];
    if (!found) return false;
  }
  for (int i = 0; i < ec; ++i) {
    bool found = false;
    for (int t = 0; t < fc; ++t) found |= f->var_list[f->cont_count + t] == e->var_list[e->cont_count + i];
    if (!found) return false;
  }
  return true;
}

void setv2(LmfState* s, int e) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  for (int j = 0; j < p; ++j) s->sweepTarget[j] = -1;
  for (int f = static_cast<int>(d.firstEffect); f <= d.effectCount; ++f) {
    const bool in = f == e || (d.effects[f] && d.effects[e] && contains(d.effects[f], d.effects[e]));
    if (!in) continue;
    int first, end;
    effect_columns(d, f, &first, &end);
    for (int j = first; j < end; ++j) s->sweepTarget[j] = 1;
  }
}

void sweep_to_target(LmfState* s) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  // Each pass brings every column it can to its target; a pass that sweeps
  // nothing beyond column 0 ends the loop, and p + 2 passes bound it.
  for (int pass = 0; pass < p + 2; ++pass) {
    int last = -1;
    for (int j = 0; j < p; ++j) {
      if (s->sweepState[j] == s->sweepTarget[j]) continue;
      const double dj = d.rowStarts[j][j];
      if (s->sweepState[j] == -1 || dj >= s->columnTol[j]) {
        lmfxswp(j, dj, s->sweepState);
        s->sweepState[j] = static_cast<int16_t>(-s->sweepState[j]);
        last = j;
      } else {
        d.rowStarts[j][j] = 0;
      }
    }
    if (last <= 0) break;
  }
}

void type2(LmfState* s) {
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int c = static_cast<int>(d.columnCount);
  const int m = static_cast<int>(d.patternYCount);
  const bool e2 = (s->modelOptions & kModelE2) != 0;
  const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
  if (e2) {
    lmf_note(kRowFile, &s->typeIIRowsPosition);
    if (d.firstEffect == 0 && s->aliasedOn[0]) {
      // The intercept's Type I row serves as its Type II row.
      lmf_point(kRowFile, s->typeIRowsPosition);
      ItemHeader h{};
      lmf_read(kRowFile, &h, sizeof h);
      std::vector<double> row(static_cast<size_t>(p) + 1, 0.0);
      if (h.row == 0 && h.end > h.first) lmf_read(kRowFile, row.data() + h.first, 8 * static_cast<int64_t>(h.end - h.first));
      lmf_point(kRowFile, s->typeIIRowsPosition);
      if (h.row == 0) {
        h.kind = 2;
        lmf_write_row(kRowFile, h, row.data());
      }
    }
  }
  lmf_note(kSSFile, &s->ssPositions[2]);
  int start = static_cast<int>(d.firstEffect);
  if (start == 0 && s->aliasedOn[0]) {
    lmfuget(9, s->ssRecordBuffer, 1, 0);
    lmf_point(kSSFile, s->ssPositions[2]);
    lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);
    s->typeIIDFWork[0] = s->typeIDF[0];
    start = 1;
  }
  for (int j = 0; j < p; ++j) s->sweepState[j] = s->columnKept[j] ? -1 : 1;
  for (int j = p; j < c; ++j) s->sweepState[j] = s->sweepTarget[j] = 1;
  s->sweepTarget[0] = -1;
  std::vector<uint8_t> flagged(static_cast<size_t>(d.effectCount) + 1, 0);
  std::vector<double> row(static_cast<size_t>(p) + 1);
  std::vector<double> q(static_cast<size_t>(m) + 1);
  for (int e = start; e <= d.effectCount; ++e) {
    setv2(s, e);
    sweep_to_target(s);
    std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(tri(m)));
    int first, end;
    effect_columns(d, e, &first, &end);
    // Shift correction of the intercept: its unswept row before the sweep.
    const bool correct = shifted && e == 0 && first == 0 && end == 1 && s->sweepState[0] == 1;
    const double d0 = correct ? d.rowStarts[0][0] : 0.0;
    if (correct)
      for (int j = 0; j < m; ++j) q[static_cast<size_t>(j)] = d.rowStarts[0][p + j];
    bool swept0 = false;
    for (int j = first; j < end; ++j) {
      if (s->sweepState[j] != 1) continue;
      const double dj = d.rowStarts[j][j];
      const double tol = s->columnTol[j];
      if (dj >= tol) {
        lmfxswp(j, dj, s->sweepState);
        s->sweepState[j] = -1;
        ++s->typeIIDFWork[e];
        if (dj < 100 * tol) flagged[static_cast<size_t>(e)] = 1;
        if (j == 0) swept0 = true;
      } else if (100 * dj >= tol) {
        flagged[static_cast<size_t>(e)] = 1;
      }
    }
    write_drop(s, correct && swept0 ? q.data() : nullptr, d0);
    if (e2) {
      for (int j = first; j < end; ++j) {
        if (s->sweepState[j] != -1) continue;
        std::fill(row.begin(), row.end(), 0.0);
        row[static_cast<size_t>(j)] = 1.0;
        for (int k = j + 1; k < p; ++k)
          if (s->sweepState[k] != -1) row[static_cast<size_t>(k)] = d.rowStarts[j][k];
        for (int k = 0; k < j; ++k)
          if (s->sweepState[k] != -1) row[static_cast<size_t>(k)] = -d.rowStarts[k][j];
        write_trimmed_row(kRowFile, ItemHeader{j, 0, 0, e, 2}, row.data(), p, 1e-8);
      }
    }
  }
  std::string names;
  for (int e = start; e <= d.effectCount; ++e)
    if (flagged[static_cast<size_t>(e)] && d.effects[e]) {
      names += ' ';
      names += d.effects[e]->name_text;
    }
  if (!names.empty()) xpmlog(172, 106, names.c_str());
  if (e2) {
    ItemHeader t{c + 1, -1, -1, 0, 2};
    lmf_write(kRowFile, &t, sizeof t);
  }
  for (int e = 0; e < s->effectSlotCount; ++e) s->typeIIDF[e] = s->typeIIDFWork[e];
}

bool output_on(const LmfState* s) { return s->otbManager != nullptr && !(s->flags & 0x08) && s->columnNames; }

// Element (i, j) of the XPX ('X') or InvXPX ('I') listing.
double XpXMatElem(void* context, int i, int j) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int lo = std::min(i, j), hi = std::max(i, j);
  const double a = d.rowStarts[lo][hi];
  const int p = static_cast<int>(d.xColumnCount);
  if (*static_cast<const char*>(context) == 'I') {
    // The matrix holds the intercept estimates of the shifted values.
    const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
    return a * s->columnKept[hi] + (shifted && lo == 0 && hi >= p ? s->depShift[hi - p] : 0.0);
  }
  if (s->depShift == nullptr || d.absorbCount > 0 || hi < p) return a;
  const double* y1 = s->depShift;
  const double* sums = s->columnSums;
  if (lo < p) return a + sums[lo] * y1[hi - p];
  return a + sums[lo] * y1[hi - p] + sums[hi] * y1[lo - p] + d.sumWeights * y1[lo - p] * y1[hi - p];
}

std::vector<void*> column_labels(LmfState* s) {
  GmDesign& d = s->design;
  std::vector<void*> labels;
  for (uint32_t i = 0; i < d.xColumnCount; ++i) {
    int len = 13;
    while (len > 1 && s->columnNames[13 * i + len - 1] == ' ') --len;
    labels.push_back(otbtxt(s->columnNames + 13 * i, len));
  }
  for (uint32_t j = 0; j < d.patternYCount; ++j) {
    const ParsedEffect* y = d.yEffects[d.patternYs[j]];
    labels.push_back(otbtxt(y->name_text, y->name_length));
  }
  return labels;
}

void matout(LmfState* s, int caption, char which) {
  static const char kX = 'X', kI = 'I';
  static const int32_t kFormat = 99;
  const int c = static_cast<int>(s->design.columnCount);
  std::vector<void*> labels = column_labels(s);
  const bool x = which == 'X';
  OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt("Zoru.LMF.XPX", -1)),
                        otb_address(138, kOtbHandle, otbtxt(x ? "XPX" : "InvXPX", -1)),
                        otb_address(296, kOtbHandle, otbmsg(172, x ? 379 : 380)),
                        otb_address(112, kOtbRoutine, reinterpret_cast<void*>(&XpXMatElem)),
                        otb_address(226, kOtbArray, x ? &kX : &kI),
                        otb_int(390, c),
                        otb_int(391, c),
                        otb_int(392, c),
                        otb_string(105, "ff", 2),
                        otb_int(278, 12),
                        otb_address(393, kOtbFormatArray, &kFormat),
                        otb_address(409, kOtbHandles, labels.data()),
                        otb_address(399, kOtbHandles, labels.data()),
                        otb_address(267, kOtbHandle, otbmsg(172, caption)),
                        otb_int(366, 1),
                        otb_int(280, 1),
                        otb_bool(372, true),
                        otb_int(419, 1)};
  qor_otb_call(s->otbManager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
}

// Tolerances: per design column its pivot as met and its swept diagonal's
// inverse, each relative to the column's corrected sum of squares.
void tolerances(LmfState* s) {
  GmDesign& d = s->design;
  const int m = static_cast<int>(d.patternYCount);
  void* mgr = s->otbManager;
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, otbtxt("Tolerances", -1)),
                      otb_address(296, kOtbHandle, otbmsg(172, 378))};
  qor_otb_call(mgr, kOtbCreate, 6, mk);
  void* table = mk[2].value.address;
  void* hdep = nullptr;
  if (m == 1) {
    const ParsedEffect* y = d.yEffects[d.patternYs[0]];
    hdep = otbmsgs(172, 135, y->name_text);
  } else {
    const char* text = nullptr;
    int len = 0;
    std::string h;
    if (wkread(172, 247, &text, &len) == 0 && text) h.assign(text, static_cast<size_t>(len));
    for (int j = 0; j < m; ++j) h += std::string(" ") + d.yEffects[d.patternYs[j]]->name_text;
    hdep = otbtxt(h.c_str(), static_cast<int>(h.size()));
  }
  OtbArgument vars[] = {otb_address(311, kOtbHandle, otbtxt("hdep", -1)), otb_address(287, kOtbHandle, hdep)};
  qor_otb_call(table, kOtbTemplateVars, 2, vars);
  char label[13];
  double t1 = 0, t2 = 0;
  OtbArgument c1[] = {otb_int(103, kOtbString), otb_address(138, kOtbHandle, otbtxt("Variable", -1)),
                      otb_address(285, kOtbCell, label), otb_int(289, 13)};
  OtbArgument c2[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("TypeITolerance", -1)),
                      otb_address(285, kOtbCell, &t1)};
  OtbArgument c3[] = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, otbtxt("TypeIITolerance", -1)),
                      otb_address(285, kOtbCell, &t2)};
  qor_otb_call(table, kOtbColumn, 4, c1);
  qor_otb_call(table, kOtbColumn, 3, c2);
  qor_otb_call(table, kOtbColumn, 3, c3);
  void* opened = lmfotb::open_table(mgr, table, "ZORU.LMF.Tolerances");
  for (uint32_t i = 0; i < d.xColumnCount; ++i) {
    std::memcpy(label, s->columnNames + 13 * i, 13);
    const double ss = s->columnSS[i];
    const double diag = d.rowStarts[i][i];
    t1 = s->columnMinAbs[i];
    t2 = diag != 0 ? 1.0 / diag : 0.0;
    if (ss > 0) {
      t1 /= ss;
      t2 /= ss;
    }
    lmfotb::emit_row(table);
  }
  lmfotb::close_table(mgr, table, opened);
}

}  // namespace

void lmfxswp(int k, double d, const int16_t* signs) {
  LmfState* s = lmf_state();
  GmDesign& g = s->design;
  const int c = static_cast<int>(g.columnCount);
  double* u = s->rowBuffer;
  double* v = s->depPrintInfo;
  const double r = 1.0 / d;
  for (int j = 0; j < k; ++j) u[j] = g.rowStarts[j][k];
  for (int j = k + 1; j < c; ++j) u[j] = g.rowStarts[k][j];
  u[k] = 0;
  for (int j = 0; j < k; ++j) v[j] = signs ? u[j] * r * signs[k] * signs[j] : -u[j] * r;
  v[k] = r;
  for (int j = k + 1; j < c; ++j) v[j] = g.rowStarts[k][j] * r;
  if (signs)
    for (int j = k + 1; j < c; ++j) u[j] *= signs[k] * signs[j];
  for (int j = 0; j < k; ++j) g.rowStarts[j][k] = 0;
  g.rowStarts[k][k] = r;
  for (int j = k + 1; j < c; ++j) g.rowStarts[k][j] = v[j];
  for (int i = 0; i < c; ++i) {
    if (i == k || u[i] == 0) continue;
    double* row = g.rowStarts[i];
    const double ui = u[i];
    for (int j = i; j < c; ++j) row[j] -= ui * v[j];
  }
}

void lmfxpx() {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int m = static_cast<int>(d.patternYCount);
  const int c = static_cast<int>(d.columnCount);
  HostMemHandler* pp = d.patternPool;

  // 1. Sizes and work areas.
  s->ssRecordElements = static_cast<int32_t>(tri(m));
  s->ssRecordLength = 8 * s->ssRecordElements;
  s->effectSlotCount = d.effectCount + m + 1;
  int64_t size = std::max<int64_t>(tri(c) * 8 + int64_t{m} * m * 8, int64_t{p} * p * 8);
  if (d.classCount == 1)
    size = std::max<int64_t>(size, (int64_t{c + p - 1} * (p - 1) + int64_t{p} * m + p) * 8);
  size = std::max<int64_t>(size, 8);
  if (s->abase != nullptr && s->abaseSize < size) {
    vmfree_handler(s->taskPool, s->abase, -1, 4);
    s->abase = nullptr;
  }
  if (s->abase == nullptr) {
    s->abase = static_cast<uint8_t*>(lmf_alloc(s->taskPool, size));
    s->abaseSize = size;
  }
  auto dbl = [&](int64_t n) { return static_cast<double*>(lmf_alloc(pp, 8 * std::max<int64_t>(n, 1))); };
  auto i16 = [&](int64_t n) { return static_cast<int16_t*>(lmf_alloc(pp, 2 * std::max<int64_t>(n, 1))); };
  s->columnEffect = i16(c);
  s->ssReadBuffer = dbl(tri(m));
  s->ssRecordBuffer = dbl(tri(m));
  s->columnKept = reinterpret_cast<uint16_t*>(i16(c));
  s->aliasedOn = reinterpret_cast<uint16_t*>(i16(p));
  s->typeIDF = i16(s->effectSlotCount);
  s->typeIIDFWork = i16(s->effectSlotCount);
  s->typeIIDF = i16(s->effectSlotCount);
  s->typeIIIDF = i16(s->effectSlotCount);
  s->typeIVDF = i16(s->effectSlotCount);
  s->typeIVUnique = i16(s->effectSlotCount);
  s->yUncorrectedSS = dbl(m);
  const bool shift = d.effectCount > 0 && !d.noIntercept && !(s->modelOptions & kModelIntercept);
  s->depShift = shift ? dbl(m) : nullptr;
  s->rowBuffer = dbl(std::max<int64_t>({c, 10 * int64_t{d.effectCount} + 10, d.yCount, int64_t{d.xColumnCount}}));
  s->depPrintInfo = dbl(c);
  s->columnMinAbs = dbl(c);
  s->columnMaxAbs = dbl(c);
  s->columnSums = dbl(c);
  s->columnSS = dbl(c);
  s->sweepState = i16(std::max<int64_t>(c, d.levelSlotCount + m));
  s->sweepTarget = i16(std::max<int64_t>(c, d.levelSlotCount + m));
  s->columnTol = dbl(c);
  const int nt = d.contCount + static_cast<int>(d.productCount);
  s->contMeans = dbl(nt);
  double* counts = dbl(nt);
  double* absorbSums = dbl(c);
  auto* matrix = reinterpret_cast<double*>(s->abase);

  // 2. Utility files.
  lmfutop(kFitFile, -1.0, &s->fitFilePosition);
  lmfutop(kRowFile, -1.0, &s->typeIRowsPosition);
  lmfutop(kSSFile, -1.0, &s->sscpPosition);

  // 3. Column effects.
  for (int e = 0; e <= d.effectCount; ++e) {
    int first, end;
    effect_columns(d, e, &first, &end);
    for (int j = first; j < end; ++j) s->columnEffect[j] = static_cast<int16_t>(e);
  }
  for (int j = 0; j < m; ++j) s->columnEffect[p + j] = static_cast<int16_t>(d.effectCount + 1 + j);
  for (int j = 0; j < c; ++j) s->columnMinAbs[j] = DBL_MAX;

  // 4. Crossproduct pass.
  zgmacci(&d);
  zgmscpi(&d, s->columnSums, absorbSums, matrix, 'R');
  bool firstObs = true;
  const int end = d.effectCount + m + 1;
  for (zgmloli(&d, 1, 1); zgmlolc(&d); zgmloln(&d, 1, 1)) {
    zgmacc(&d);
    if (shift) {
      for (int j = 0; j < m; ++j) {
        double& y = d.effectValue[d.effectCount + 1 + j];
        if (firstObs) s->depShift[j] = y;
        y -= s->depShift[j];
      }
      firstObs = false;
    }
    const double f = d.freqCount > 0 ? std::trunc(*d.freqValue) : 1.0;
    for (int t = 0; t < nt; ++t) {
      const double x = t < d.contCount ? d.contValues[t] : d.productValues[t - d.contCount];
      counts[t] += f;
      s->contMeans[t] += x * f;
    }
    zgmscp(&d);
    for (int k = static_cast<int>(d.firstEffect); k < end; ++k) {
      const int q = d.effectColumn[k];
      if (q < 0) continue;
      const double x = d.effectValue[k];
      s->columnSS[q] += d.obsWeight * x * x;
      s->columnMinAbs[q] = std::min(s->columnMinAbs[q], std::fabs(x));
      s->columnMaxAbs[q] = std::max(s->columnMaxAbs[q], std::fabs(x));
    }
  }
  const int absorbed = zgmscpe(&d);
  zgmacce(&d);
  s->absorbedLevels = absorbed;

  // 5-7. Uncorrected sums of squares, tolerances, precision warning.
  for (int j = 0; j < m; ++j) s->yUncorrectedSS[j] = s->columnSS[p + j];
  const double w = d.sumWeights;
  if (d.absorbCount == 0 && d.noIntercept) {
    for (int i = 0; i < c; ++i) s->columnTol[i] = s->columnSS[i] != 0 ? s->singularTol * s->columnSS[i] : s->singularTol;
  } else {
    for (int i = 0; i < c; ++i) {
      const double corr = w != 0 ? s->columnSums[i] * s->columnSums[i] / w : 0.0;
      if (w == 0 || s->columnSS[i] - corr <= corr * kEps13) {
        s->columnTol[i] = s->singularTol;
        s->columnSS[i] = 0;
      } else {
        if (s->columnSS[i] < 0) s->columnSS[i] = 0;
        s->columnTol[i] = s->columnSS[i] != 0 ? s->singularTol * s->columnSS[i] : s->singularTol;
        s->columnSS[i] -= corr;
      }
    }
  }
  if (w > 0) {
    int lastWarned = 0;
    for (int i = 0; i < c; ++i) {
      const int e = s->columnEffect[i];
      if (e <= lastWarned) continue;
      const double corr = s->columnSums[i] * s->columnSums[i] / w;
      if (s->columnMaxAbs[i] != s->columnMinAbs[i] && s->columnSS[i] < corr * kEps13) {
        const ParsedEffect* pe = e <= d.effectCount ? d.effects[e] : d.yEffects[d.patternYs[e - d.effectCount - 1]];
        if (pe) xpmlog(172, 105, pe->name_text);
        lastWarned = e;
      }
    }
  }

  // 8. XPX listing (column labels come from the procedure frame).
  if ((s->modelOptions & kModelXpx) && output_on(s)) matout(s, d.weightCount ? 123 : 122, 'X');

  // 9. Dependents block before any sweep; raw SSCP to file 4.
  for (int e = 0; e < s->effectSlotCount; ++e) s->typeIDF[e] = s->typeIIDFWork[e] = 0;
  s->keptColumnCount = 0;
  s->yBlock = d.rowStarts[p] + p;
  if (m > 0) std::memcpy(s->ssReadBuffer, s->yBlock, sizeof(double) * static_cast<size_t>(tri(m)));
  if (shift)
    for (int j = 0; j < m; ++j) s->columnSums[p + j] += w * s->depShift[j];
  lmf_write(kSSFile, s->columnSums + p, 8 * int64_t{m});
  lmf_write(kSSFile, s->yBlock, s->ssRecordLength);
  lmf_note(kSSFile, &s->ssPositions[1]);

  // 10. Sweep the design columns in effect order.
  const bool e1 = (s->modelOptions & kModelE1) != 0;
  const bool e2 = (s->modelOptions & kModelE2) != 0;
  for (int e = static_cast<int>(d.firstEffect); e <= d.effectCount; ++e) {
    int first, last;
    effect_columns(d, e, &first, &last);
    for (int i = first; i < last; ++i) {
      const double piv = d.rowStarts[i][i];
      s->columnMinAbs[i] = piv;
      s->columnKept[i] = 0;
      if (piv < s->columnTol[i]) {
        for (int j = i; j < c; ++j) d.rowStarts[i][j] = 0;
        for (int j = 0; j + 1 < i; ++j) {
          if (!s->columnKept[j]) continue;
          const double a = d.rowStarts[j][i];
          if (d.rowStarts[j][j] != 0 && a * a / d.rowStarts[j][j] < s->columnTol[i]) d.rowStarts[j][i] = 0;
        }
      } else {
        ++s->typeIDF[e];
        s->columnKept[i] = 1;
        ++s->keptColumnCount;
        lmfxswp(i, piv, nullptr);
      }
    }
    // Type I SSCP of e; the intercept's is made that of the unshifted values.
    std::vector<double> q;
    double d0 = 0;
    if (shift && d.absorbCount == 0 && e == 0) {
      q.resize(static_cast<size_t>(m));
      for (int j = 0; j < m; ++j) q[static_cast<size_t>(j)] = s->columnSums[p + j] - w * s->depShift[j];
      d0 = w;
    }
    write_drop(s, q.empty() ? nullptr : q.data(), d0);
    if (e1 || (e2 && e == 0)) write_type1_rows(s, e, first, last);
  }

  // 11-12. The intercept estimates of the unshifted values are stored by
  // lmfxpxu (the matrix itself stays about the shifted values, so that the
  // Type II re-sweeps see one consistent matrix); Type I terminator.
  for (int j = p; j < c; ++j) s->columnKept[j] = 1;
  if ((s->modelOptions & kModelInverse) && output_on(s))
    matout(s, (s->keptColumnCount == p ? 124 : 126) + (d.weightCount ? 1 : 0), 'I');
  if (e1 || e2) {
    ItemHeader t{c + 1, -1, -1, 0, 1};
    lmf_write(kRowFile, &t, sizeof t);
  }
  if ((s->modelOptions & kModelTolerance) && output_on(s)) tolerances(s);
  lmfxpxu(absorbed, counts);
}

void lmfxpxu(int absorbedLevels, const double* counts) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int p = static_cast<int>(d.xColumnCount);
  const int m = static_cast<int>(d.patternYCount);
  const int c = static_cast<int>(d.columnCount);
  const int kept = s->keptColumnCount;
  std::vector<double> row(static_cast<size_t>(std::max(p, kept)) + 1);

  // 1. Solution chain.
  lmf_note(kFitFile, &s->solutionRowsPosition);
  const bool shifted = s->depShift != nullptr && d.absorbCount == 0 && d.firstEffect == 0;
  for (int j = 0; j < m; ++j) {
    int r = 0;
    for (int i = 0; i < p; ++i)
      if (s->columnKept[i])
        row[static_cast<size_t>(r++)] = d.rowStarts[i][p + j] + (i == 0 && shifted ? s->depShift[j] : 0.0);
    lmf_write_row(kFitFile, ItemHeader{j, 0, kept, 0, 3}, row.data());
  }
  ItemHeader term{m + 1, -1, -1, 0, 3};
  lmf_write(kFitFile, &term, sizeof term);

  // 2. Generalized inverse of the kept columns.
  lmf_note(kFitFile, &s->inverseRowsPosition);
  int r = 0;
  for (int i = 0; i < p; ++i) {
    if (!s->columnKept[i]) continue;
    int t = r;
    for (int j = i; j < p; ++j)
      if (s->columnKept[j]) row[static_cast<size_t>(t++)] = d.rowStarts[i][j];
    lmf_write_row(kFitFile, ItemHeader{r, r, t, 0, 1}, row.data());
    ++r;
  }
  term = ItemHeader{c + 1, -1, -1, 0, 1};
  lmf_write(kFitFile, &term, sizeof term);

  // 3. Estimability rows.
  lmf_note(kFitFile, &s->estimRowsPosition);
  for (int i = 0; i < p; ++i) s->aliasedOn[i] = 1;
  for (int i = 0; i < p; ++i) {
    if (!s->columnKept[i]) continue;
    std::fill(row.begin(), row.end(), 0.0);
    row[static_cast<size_t>(i)] = 1.0;
    int end = i + 1;
    for (int j = i + 1; j < p; ++j) {
      if (s->columnKept[j]) continue;
      row[static_cast<size_t>(j)] = d.rowStarts[i][j];
      if (std::fabs(d.rowStarts[i][j]) > s->singularTol) end = j + 1;
    }
    s->aliasedOn[i] = end > i + 1 ? 1 : 0;
    lmf_write_row(kFitFile, ItemHeader{i, i, end, 0, 4}, row.data());
  }
  term = ItemHeader{c + 1, -1, -1, 0, 4};
  lmf_write(kFitFile, &term, sizeof term);
  lmf_note(kFitFile, &s->scratchPosition);

  // 4-5. Error df, means of the continuous terms.
  s->errorDF = static_cast<int32_t>(d.yUsedCount[d.patternYs[0]]) - kept - absorbedLevels;
  for (int t = 0; t < d.contCount + static_cast<int>(d.productCount); ++t)
    if (counts[t] > 0) s->contMeans[t] /= counts[t];

  // 6. Error SSCP.
  lmf_note(kSSFile, &s->ssPositions[0]);
  zcmprss(s->yBlock, s->ssRecordBuffer, m);
  for (int j = 0; j < m; ++j) {
    double& diag = s->ssRecordBuffer[j * (j + 1) / 2 + j];
    if (diag < s->columnTol[p + j]) diag = 0;
  }
  lmf_write(kSSFile, s->ssRecordBuffer, s->ssRecordLength);

  // 7. Type II.
  if (s->ssTypes[0] & 0x20) type2(s);

  // 8. Positions for the hypothesis steps.
  lmf_note(kRowFile, &s->typeRowsPosition);
  s->statementRowsPosition = s->typeRowsPosition;
  s->statementRowsEnd = s->typeRowsPosition;
  lmf_note(kSSFile, &s->ssPositions[3]);
  s->contrastSSPosition = s->ssPositions[3];
  lmf_note(kFitFile, &s->outstatRowsPosition);
}
