// Columns of output tables by format letter: the first character of a
// format text chooses the column's type, width, decimals and column
// template (the bounded optimizer's iteration table defines its columns so).
#pragma once

#include <cstdint>

#include "frame/wobmth.h"

namespace qor::kurv {

struct OtbFormat {
  int type = 5;                   // column type (key 103)
  int width = 0;                  // key 272; 0: none passed
  int decimals = 0;               // key 270
  const char* templ = nullptr;    // column template (key 340), or none
  int char_length = 0;            // key 289 of a character column: -256 or -32
};

// The letters: L count (width 6), c character (9), d integer (3), g double
// (12, decimals 89), i integer (6), l long character (30), n double (8,
// decimals 89), p double under the template PVALUE, s double (5, 2 decimals),
// t character (15). Only the first character counts; another letter (or an
// empty text) is a double column without a width.
OtbFormat get_format(const char* format);

// Defines one column of a table open for definition: name, label (a text
// handle), format text and the cell it shows. Returns the output-table
// method's result (negative: the column was refused, and the failure is
// logged).
int otbinsc(void* table, void* label, const char* name, const char* format, void* cell);

// One entry of a factoid (a label and a value) by format letter: d count, i
// integer (value points to an int32), n double shown as BEST8., p double
// shown as PNAME6. (value points to a double), l text and s text cut to 256
// characters (value points to a NUL-terminated string; its width goes with
// it). otbaddf_args fills at most three arguments and returns their number,
// 0 for another letter. otbaddf adds the entry: 0 done, 1 for an unknown
// letter (an internal error, nothing added) or a refused entry (logged).
int otbaddf_args(void* label, const void* value, const char* format, OtbArgument out[3]);
int otbaddf(void* factoid, void* label, const void* value, const char* format);

// Position (0-based) of the first of the first length characters of text
// that is one of the setlength characters of set; -1 when none is, when a
// pointer is null or when length is 0 or less.
int wzstcsp(const char* text, int length, const char* set, int setlength);

// Quotes the first m characters of buffer in place for the statement
// language (m = quoted when it is nonzero and differs from length, else
// length); the other length - m characters follow unchanged. Mode 1: double
// quotes, and a text holding & or % is wrapped as %nrstr("...") with % and
// the parentheses inside marked by a %; other modes: apostrophes, mode 3
// with the letter n after the closing one. Quotes inside are doubled.
// Returns the length of the quoted part; buffer must hold 2m + 10
// characters plus the rest.
int quote_me(char* buffer, int length, int mode, int quoted);

// Height-balanced (AVL) insertion into a tree of nodes that start with the
// tree header (TreeNode: left link, right link, balance -1, 0 or 1); the
// key lies at keyoffset, keylength unsigned bytes compared in order, or with
// keylength 0 one unsigned 32-bit integer. Returns the node of an equal key
// (nothing is inserted), else node, linked in with the tree rebalanced; null
// on a corrupt tree (an internal error).
void* otbbdf(void** root, void* node, int keylength, int keyoffset);
int otbbdf2();

}  // namespace qor::kurv
