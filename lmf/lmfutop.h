// The item store of the fit in the utility files of LmfState: file 2 the
// solution, generalized inverse and estimability rows; file 3 the
// hypothesis coefficient rows; file 4 the sums-of-squares records. Rows are
// chains of ItemHeader + (end - first) doubles closed by a terminator.
//
// Every read and write is checked: a failing one logs message 172/101
// (read) or 172/16 (write) and ends the run with code 1020.
#pragma once

#include "lmf/lmfint.h"

// Opens utility file `file` (2..4) when it is not open (failure: message
// 172/2, code 1020); otherwise positions it at `position` when that is
// positive (0 or negative leaves it). Then notes the current position into
// *noteOut when given.
void lmfutop(int file, double position, double* noteOut);

// Positions file `file` at `position`, clears seen[0..count-1] when given,
// then reads rows into rows[row] from element `first` (seen[row] = 1) until
// a header whose row is count or more. Returns the status of the last read.
int lmfugma(int file, double position, double** rows, uint16_t* seen, int count);

// Reads item `kind` into dest: 1 generalized inverse into row pointers
// (row r element j at rows[r][j]); 2 the same elements packed; 3 the
// solution (patternYCount blocks of keptColumnCount doubles); 4 the
// estimability rows into xColumnCount row pointers; 9 one sums-of-squares
// record of `slot`, record `index` (dest null: only positions); 10 the same
// for `effect` (index = effectIndex, minus 1 without intercept column);
// 11 the error record. Other kinds do nothing.
void lmfuget(int kind, void* dest, int slot, int index, const ParsedEffect* effect = nullptr);

// Appends CONTRAST (kind 5) or ESTIMATE (kind 6, header kind 7) rows to
// file 3 at statementRowsEnd: rowCount rows of xColumnCount doubles, each
// trimmed to the stretch reaching rowTrimTol (rows below it are not
// written), then notes statementRowsEnd and writes a terminator there.
void lmfuput(int kind, const double* rows, int rowCount);

// 1 when some |row[i]| >= tol, with *first the smallest and *last the
// largest such index; otherwise 0 and *first > *last.
int lmfsubv(const double* row, int n, int* first, int* last, double tol);

// Checked primitive operations on utility file `file`.
void lmf_write(int file, const void* buffer, int64_t bytes);
void lmf_read(int file, void* buffer, int64_t bytes);
void lmf_point(int file, double position);
void lmf_note(int file, double* position);
// Writes one row header and its elements (first .. end - 1 of row).
void lmf_write_row(int file, const ItemHeader& h, const double* row);
