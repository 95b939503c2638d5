// Item store of the fit: opening and positioning the LMF utility files,
// reading the row chains back and appending CONTRAST and ESTIMATE rows.
// Positions are the host's byte offsets as doubles, so a record's place is
// a block's noted position plus its offset.
#include "lmf/lmfutop.h"

#include <cmath>
#include <cstring>

#include "frame/services.h"
#include "frame/utilfile.h"

namespace {

void* handle(int file) { return lmf_state()->utilFiles[file]; }

[[noreturn]] void read_failed(int location) {
  xpmlog(172, 101);
  xexit(1020, location);
}

[[noreturn]] void write_failed(int location) {
  xpmlog(172, 16);
  xexit(1020, location);
}

// Reads one header; false at the end of the file.
void read_header(int file, ItemHeader* h) { lmf_read(file, h, sizeof *h); }

}  // namespace

// A count of 0 or less returns without touching the file, so callers can pass empty stretches. The
// count is narrowed to int, which bounds a single transfer.
void lmf_write(int file, const void* buffer, int64_t bytes) {
  if (bytes <= 0) return;
  if (xcwrite(handle(file), buffer, static_cast<int>(bytes)) != 0) write_failed(912);
}

void lmf_read(int file, void* buffer, int64_t bytes) {
  if (bytes <= 0) return;
  if (xcread(handle(file), buffer, static_cast<int>(bytes)) != 0) read_failed(911);
}

void lmf_point(int file, double position) {
  if (xcpntd(handle(file), position) != 0) read_failed(913);
}

void lmf_note(int file, double* position) {
  if (xcnoted(handle(file), position) != 0) read_failed(914);
}

// row points at element 0 of the full row, not at the stretch: first 3 and end 7 write 32 bytes
// from row + 3. An empty stretch leaves the header alone.
void lmf_write_row(int file, const ItemHeader& h, const double* row) {
  lmf_write(file, &h, sizeof h);
  if (h.end > h.first) lmf_write(file, row + h.first, 8 * static_cast<int64_t>(h.end - h.first));
}

void lmfutop(int file, double position, double* noteOut) {
  LmfState* s = lmf_state();
  if (s->utilFiles[file] == nullptr) {
    UtilFileOpenBlock ob{};
    void* h = nullptr;
    if (static_cast<uint32_t>(xcopen(&h, &ob)) != kUtilOpened || h == nullptr) {
      xpmlog(172, 2);
      xexit(1020, 910);
    }
    s->utilFiles[file] = h;
  } else if (position > 0) {
    lmf_point(file, position);
  }
  if (noteOut) lmf_note(file, noteOut);
}

// Elements outside first..end - 1 keep what the caller had there, so rows that must read as dense
// have to be cleared beforehand.
int lmfugma(int file, double position, double** rows, uint16_t* seen, int count) {
  lmf_point(file, position);
  if (seen)
    for (int i = 0; i < count; ++i) seen[i] = 0;
  ItemHeader h{};
  // Each pass consumes one record of the chain; the terminator ends it.
  for (;;) {
    read_header(file, &h);
    // Both tests are needed: lmfuput closes its chains with row -1, lmfxpx and lmfxpxu with a row
    // above the valid range. A count above that number would take the terminator for data.
    if (h.row >= count || h.row < 0) break;
    const int n = h.end - h.first;
    if (n > 0) lmf_read(file, rows[h.row] + h.first, 8 * static_cast<int64_t>(n));
    if (seen) seen[h.row] = 1;
  }
  lmf_state()->lRowHeader = h;
  return 0;
}

void lmfuget(int kind, void* dest, int slot, int index, const ParsedEffect* effect) {
  LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  const int p = s->keptColumnCount;
  switch (kind) {
    case 1:
      lmfugma(kFitFile, s->inverseRowsPosition, static_cast<double**>(dest), nullptr, p);
      break;
    case 4:
      lmfugma(kFitFile, s->estimRowsPosition, static_cast<double**>(dest), nullptr, static_cast<int>(d.xColumnCount));
      break;
    case 2:
    case 3: {
      const int limit = kind == 2 ? p : static_cast<int>(d.patternYCount);
      lmf_point(kFitFile, kind == 2 ? s->inverseRowsPosition : s->solutionRowsPosition);
      auto* out = static_cast<double*>(dest);
      int64_t at = 0;
      ItemHeader h{};
      for (;;) {
        read_header(kFitFile, &h);
        if (h.row >= limit || h.row < 0) break;
        const int n = h.end - h.first;
        if (kind == 2) {
          // Row r of the inverse starts at its diagonal, so the rows shrink as they are packed:
          // with 3 kept columns they land at offsets 0, 3 and 5.
          lmf_read(kFitFile, out + at, 8 * static_cast<int64_t>(n));
          at += n;
        } else {
          lmf_read(kFitFile, out + static_cast<int64_t>(h.row) * p + h.first, 8 * static_cast<int64_t>(n));
        }
      }
      break;
    }
    case 9:
    case 10:
    case 11: {
      // Without an intercept column the records start at effect 1, which is then record 0. Only
      // this kind needs effect to be non-null.
      if (kind == 10) index = effect->effect_index - (d.firstEffect == 1 ? 1 : 0);
      if (kind == 11) {
        slot = 0;
        index = 0;
      }
      // Records have a fixed length, so the place is computed: with two dependents a record is 24
      // bytes and index 3 lies 72 bytes past the slot's start.
      lmf_point(kSSFile, s->ssPositions[slot] + static_cast<double>(index) * s->ssRecordLength);
      if (dest) lmf_read(kSSFile, dest, s->ssRecordLength);
      break;
    }
    default:
      break;
  }
}

int lmfsubv(const double* row, int n, int* first, int* last, double tol) {
  *first = n;
  *last = -1;
  // A NaN element fails the comparison and counts as below the tolerance.
  for (int i = 0; i < n; ++i)
    if (std::fabs(row[i]) >= tol) {
      if (*first > i) *first = i;
      *last = i;
    }
  return *last >= 0 ? 1 : 0;
}

void lmfuput(int kind, const double* rows, int rowCount) {
  if (kind != 5 && kind != 6) return;
  LmfState* s = lmf_state();
  const int n = static_cast<int>(s->design.xColumnCount);
  lmf_point(kRowFile, s->statementRowsEnd);
  ItemHeader h{};
  h.kind = kind == 5 ? 5 : 7;
  h.tag = kind == 5 ? s->contrastCount : s->estimateCount;
  for (int r = 0; r < rowCount; ++r) {
    const double* row = rows + static_cast<int64_t>(r) * n;
    int first, last;
    // A dropped row still uses up its number, so the row numbers in the file can have gaps.
    if (!lmfsubv(row, n, &first, &last, s->rowTrimTol)) continue;
    h.row = r;
    h.first = first;
    h.end = last + 1;
    lmf_write_row(kRowFile, h, row);
  }
  // The end is noted before the terminator is written, so the next call overwrites that terminator
  // and the statements' rows stay one chain. Row numbers restart at 0 in each call; kind and tag
  // tell the statements apart.
  lmf_note(kRowFile, &s->statementRowsEnd);
  ItemHeader t{-1, -1, -1, -1, h.kind};
  lmf_write(kRowFile, &t, sizeof t);
  // This is the header of the last row written, not the terminator.
  s->lRowHeader = h;
}
