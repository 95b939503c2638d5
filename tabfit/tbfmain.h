// The TABFIT procedure main and its RUN-group frame (tbfmain.cc).
#pragma once

struct TbfProc;

// The procedure main: zeroes the procedure record, hands the grammar of
// tabfitg and the statement hooks to xsparse and ends the procedure with the
// largest return code of its RUN and BY groups. Does not return.
[[noreturn]] void tbfmain();

// Hooks of the parse driver: QUIT (mode 0) and RUN (mode 2) run the pending
// statements through tbfdo; tbfnot records any other event; tbfskip, after
// the host skipped a statement that is none of TABFIT's, ends the statement's
// RUN group as a statement error would. Each returns 0.
int tbfquit();
int tbfrun();
int tbfnot();
int tbfskip();

// Runs the pending statements in the current callback mode: after a failed
// statement only message 232/66 (RUN) or the end (QUIT); without BY
// variables one tbfexec; with BY variables every group once, then the end.
void tbfdo(TbfProc* t);

// After each analysis: deletes the BY-group pool, clears the pointers into it
// and makes the pool again (1016 ends the procedure when it cannot be made).
void tbffree(TbfProc* t);

// Deletes both pools and ends the procedure with the record's return code,
// or, when that is 0 and no RUN group produced results, with the largest
// code of the statements and RUN groups refused alone.
[[noreturn]] void tbfexit(TbfProc* t);
