// Observation loop, design rows and crossproducts. A design row holds one
// column per effect slot, so one observation's update touches only the
// pairs of those columns (one indexed update per slot); no design row is
// stored. Under ABSORB the records arrive grouped by the ABSORB variables
// and each innermost group is accumulated about its own mean.
#include "lmf/zgmacc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/dsserv.h"
#include "lmf/zgminit.h"

namespace {

// What the data pass told of the analysis records (zgmrecs): one design's
// at a time, the one whose data pass ran last. The passes read the
// records in blocks (the same bytes in the same order as one read each).
struct PassRecords {
  const GmDesign* design = nullptr;   // null: nothing known
  int64_t records = 0;                // records of the pass, the end record included
  GmColumnSlots values;                // records without values: where their values are
  int32_t rows = 0;                   // observations of the group
  int32_t next = 0;                   // the observation of the next record read
  // Records read ahead from the file.
  std::vector<uint8_t> block;
  size_t at = 0, held = 0;            // next byte of block, bytes held
  int64_t unread = 0;                 // records not yet read from the file
};
PassRecords g_records;

[[noreturn]] void read_failed() {
  xpmlog(172, 101);
  xexit(1020, 520);
}

int slot_end(const GmDesign* d) { return d->effectCount + static_cast<int>(d->patternYCount) + 1; }

// Closes the open absorption group and, for the variables whose counter
// moved (all of them when final), the groups at their levels.
void absorbx(GmDesign* d, bool final) {
  const int c = static_cast<int>(d->columnCount);
  const int m = static_cast<int>(d->patternYCount);
  const double* s = d->absGroupSums;
  const double w = d->absGroupWeight;
  if (w > 0) {
    for (int i = 0; i < c; ++i) {
      const double f = s[i] / w;
      if (f == 0) continue;
      double* row = d->rowStarts[i];
      for (int j = i; j < c; ++j) row[j] -= f * s[j];
    }
  }
  const int inner = d->absorbCount - 1;
  d->absorbVars[inner].groupWeight = w;
  for (int j = 0; j < m; ++j) d->absLevelYSums[inner * m + j] = s[d->xColumnCount + j];
  for (int k = inner; k >= 0; --k) {
    AbsorbVarInfo& a = d->absorbVars[k];
    if (!final && d->absorbLevel[k] == a.lastLevel) continue;
    ++a.levelTotal;
    for (int j = 0; j < m; ++j) {
      const double ys = d->absLevelYSums[k * m + j];
      if (a.groupWeight > 0) d->absorbSS[k * m + j] += ys * ys / a.groupWeight;
    }
    if (k > 0) {
      d->absorbVars[k - 1].groupWeight += a.groupWeight;
      for (int j = 0; j < m; ++j) d->absLevelYSums[(k - 1) * m + j] += d->absLevelYSums[k * m + j];
    }
    a.groupWeight = 0;
    for (int j = 0; j < m; ++j) d->absLevelYSums[k * m + j] = 0;
    a.lastLevel = d->absorbLevel[k];
  }
  for (int i = 0; i < c; ++i) d->absGroupSums[i] = 0;
  d->absGroupWeight = 0;
}

void zgmabsi(GmDesign* d, double* absorbSums) {
  const int64_t n = static_cast<int64_t>(d->absorbCount) * d->patternYCount;
  d->absorbSS = static_cast<double*>(lmf_alloc(d->patternPool, 8 * n));
  d->absLevelYSums = static_cast<double*>(lmf_alloc(d->patternPool, 8 * n));
  d->absGroupSums = absorbSums;
  for (uint32_t i = 0; i < d->columnCount; ++i) absorbSums[i] = 0;
  d->absGroupWeight = 0;
  for (int k = 0; k < d->absorbCount; ++k) {
    d->absorbVars[k].groupWeight = 0;
    d->absorbVars[k].levelTotal = 0;
  }
}

void zgmabs(GmDesign* d) {
  const int inner = d->absorbCount - 1;
  if (d->absGroupWeight == 0) {
    for (int k = 0; k < d->absorbCount; ++k) d->absorbVars[k].lastLevel = d->absorbLevel[k];
  } else if (d->absorbLevel[inner] != d->absorbVars[inner].lastLevel) {
    absorbx(d, false);
    for (int k = 0; k < d->absorbCount; ++k) d->absorbVars[k].lastLevel = d->absorbLevel[k];
  }
  d->absGroupWeight += d->obsWeight;
  for (int k = static_cast<int>(d->firstEffect); k < slot_end(d); ++k)
    d->absGroupSums[d->effectColumn[k]] += d->obsWeight * d->effectValue[k];
}

int zgmabse(GmDesign* d) {
  const int m = static_cast<int>(d->patternYCount);
  for (int k = 0; k < d->absorbCount; ++k) d->absorbLevel[k] = 0;
  absorbx(d, true);
  const int inner = d->absorbCount - 1;
  const int groups = static_cast<int>(d->absorbVars[inner].levelTotal);
  for (int k = inner; k >= 1; --k) {
    d->absorbVars[k].levelTotal -= d->absorbVars[k - 1].levelTotal;
    for (int j = 0; j < m; ++j) d->absorbSS[k * m + j] -= d->absorbSS[(k - 1) * m + j];
  }
  d->absorbVars[0].levelTotal -= 1;
  for (int j = 0; j < m; ++j) {
    const double s = d->columnSums[d->xColumnCount + j];
    if (d->sumWeights > 0) d->absorbSS[j] -= s * s / d->sumWeights;
  }
  d->absLevelYSums = nullptr;  // pattern pool memory, released with the pool
  return groups;
}

}  // namespace

void zgmacci(GmDesign* design) {
  *design->freqValue = 1.0;
  *design->weightValue = 1.0;
}

void zgmrecs(const GmDesign* design, int64_t records, int count, const double* const* columns,
             double* const* slots, int32_t rows) {
  PassRecords& pr = g_records;
  if (records < 0) {
    if (pr.design == design) pr.design = nullptr;
    return;
  }
  pr.design = design;
  pr.records = records;
  pr.values.columns.assign(columns, columns + std::max(count, 0));
  pr.values.slots.assign(slots, slots + std::max(count, 0));
  pr.values.settle();
  pr.rows = rows;
  pr.next = 0;
  pr.at = pr.held = 0;
  pr.unread = 0;
}

int zgmplaced(const GmDesign* design) {
  return design != nullptr && g_records.design == design && !g_records.values.columns.empty() ? 1 : 0;
}

void zgmloli(GmDesign* design, int minType, int skipMissingY) {
  if (xcpoint(design->utilFile, 0) != 0) read_failed();
  if (design->rereadValues) xbyrwnd(design->dataSet, 'B');
  PassRecords& pr = g_records;
  if (pr.design == design) {
    pr.next = 0;
    pr.at = pr.held = 0;
    pr.unread = pr.records;
  }
  zgmloln(design, minType, skipMissingY);
}

namespace {

// The next analysis record into the record buffer.
void read_record(GmDesign* d) {
  PassRecords& pr = g_records;
  const size_t length = d->recordLength;
  if (pr.design == d && pr.at + length > pr.held && pr.unread > 0 && length > 0) {
    // The next block: whole records, none past the end record.
    const int64_t n = std::min<int64_t>(pr.unread, std::max<int64_t>(1, static_cast<int64_t>(kGmBlockBytes / length)));
    const size_t bytes = static_cast<size_t>(n) * length;
    if (pr.block.size() < bytes) pr.block.resize(bytes);
    if (xcread(d->utilFile, pr.block.data(), static_cast<int>(bytes)) != 0) read_failed();
    pr.unread -= n;
    pr.at = 0;
    pr.held = bytes;
  }
  if (pr.design == d && pr.at + length <= pr.held) {
    zgmcopy(d->recordBuffer, pr.block.data() + pr.at, length);
    pr.at += length;
    return;
  }
  if (xcread(d->utilFile, d->recordBuffer, static_cast<int>(length)) != 0) read_failed();
}

}  // namespace

void zgmloln(GmDesign* design, int minType, int skipMissingY) {
  GmDesign* d = design;
  // Every record is read once; the end record stops the loop, so the
  // number of iterations is bounded by the file's records.
  for (;;) {
    read_record(d);
    const int type = *d->recordType;
    if (type == -2) return;
    // A record without values: they are the group's observation of the
    // record's number, in the columns.
    PassRecords& pr = g_records;
    if (pr.design == d) {
      const int32_t row = pr.next++;
      if (!pr.values.columns.empty() && !d->rereadValues) {
        if (row >= pr.rows) read_failed();
        pr.values.get(row);
      }
    }
    if (d->rereadValues) {
      DataSetRequest rq{};
      rq.handle = static_cast<HostDataSet*>(d->dataSet);
      rq.code = kDsNext;
      if (xybyget(&rq) != 0 || !rq.present) {
        xebug("xbyget failed");
        xexit(9999, 520);
      }
      xyvget(d->readList, 0);
    }
    if (type < minType) continue;
    if (skipMissingY && d->firstYValue && qor_is_missing(*d->firstYValue)) continue;
    return;
  }
}

int zgmlolc(const GmDesign* design) { return *design->recordType > -2 ? 1 : 0; }

int zgmacc(GmDesign* design) {
  GmDesign* d = design;
  int status = 0;
  double f = 1.0, w = 1.0;
  if (d->freqCount > 0) {
    f = *d->freqValue;
    if (qor_is_missing(f) || f < 1.0)
      status |= 1;
    else
      *d->freqValue = f = std::trunc(f);
  }
  if (d->weightCount > 0) {
    w = *d->weightValue;
    if (qor_is_missing(w) || w <= 0.0) status |= 2;
  }
  d->obsWeight = (status & 3) ? qor_missing_value('.') : w * f;
  if (zgmmiss(d->contValues, d->contCount)) {
    status |= 4;
  } else {
    for (uint32_t p = 0; p < d->productCount; ++p) {
      const ParsedEffect* e = d->productEffects[p];
      double prod = 1.0;
      for (int i = 0; i < e->cont_count; ++i) prod *= d->contValues[e->var_list[i]];
      d->productValues[p] = prod;
    }
  }
  for (uint32_t i = 0; i < d->contEffectCount; ++i) *d->contEffectCopies[i].dest = *d->contEffectCopies[i].source;
  if (d->classCount > 0) {
    bool inactive = false;
    for (uint32_t b = 0; b < d->blockCount; ++b) {
      const BlockInfo& blk = d->blocks[b];
      const uint16_t li = d->levelIndex[blk.levelSet];
      // An end or unusable record may carry no valid level index.
      d->activeLevel[b] = (blk.levelMap && li < d->levelCounts[blk.levelSet]) ? blk.levelMap[li] : 65535;
    }
    for (uint32_t i = 0; i < d->classEffectCount; ++i)
      if (d->activeLevel[d->classEffectCols[i].block] == 65535) inactive = true;
    if (inactive) status |= 4;
    if (!(status & 4))
      for (uint32_t i = 0; i < d->classEffectCount; ++i) {
        const ClassEffectColumn& c = d->classEffectCols[i];
        d->effectColumn[c.effect] = static_cast<int32_t>(c.firstColumn + d->activeLevel[c.block]);
      }
  }
  return status;
}

void zgmacce(GmDesign*) {}

void zgmalar(double* matrix, double** rowStarts, int n) {
  const int64_t total = static_cast<int64_t>(n) * (n + 1) / 2;
  for (int64_t i = 0; i < total; ++i) matrix[i] = 0;
  double* p = matrix;
  for (int i = 0; i < n; ++i) {
    rowStarts[i] = p - i;
    p += n - i;
  }
}

void zgmscpi(GmDesign* design, double* sums, double* absorbSums, double* matrix, int layout) {
  GmDesign* d = design;
  d->scpLayout = static_cast<uint32_t>(layout);
  d->columnSums = sums;
  if (layout == 'R') {
    d->rowStarts = static_cast<double**>(lmf_alloc(d->patternPool, sizeof(double*) * (d->columnCount + 1)));
    zgmalar(matrix, d->rowStarts, static_cast<int>(d->columnCount));
  }
  d->sumWeights = 0;
  if (d->absorbCount > 0) zgmabsi(d, absorbSums);
}

void zgmscp(GmDesign* design) {
  GmDesign* d = design;
  if (d->absorbCount > 0) zgmabs(d);
  d->sumWeights += d->obsWeight;
  const int end = slot_end(d);
  for (int k = static_cast<int>(d->firstEffect); k < end; ++k) {
    const int q = d->effectColumn[k];
    const double v = d->effectValue[k] * d->obsWeight;
    if (q < 0) continue;
    d->columnSums[q] += v;
    if (q >= static_cast<int>(d->columnCount)) continue;
    // Row q takes v times the row's values from slot k on (as zvxayp1).
    double* row = d->rowStarts[q];
    const int32_t* col = d->effectColumn;
    const double* value = d->effectValue;
    for (int l = k; l < end; ++l) row[col[l]] += v * value[l];
  }
}

int zgmscpe(GmDesign* design) { return design->absorbCount > 0 ? zgmabse(design) : 0; }
