// The semantic routines of the host parser: what each routine number of a
// grammar does to the statement records (classlib/xsparse.h).
//
// Routines run when the LL(1) engine pops their action symbol. Value
// routines work on the tokens around them:
//   - a routine that takes "the next value" (6, 7, 20, 21, 19 with TO/BY)
//     may stand before the value's token, which it then waits for; routines
//     6 and 7 with a number or quoted-text kind may also stand right after
//     the token, which they then take at once;
//   - every name shifted while a variable list is open is collected; routine
//     10 (form) after an element expands the names collected since the last
//     element (a name left over when the list ends counts as form 1);
//   - every name, "*", "(", ")", "|", "@" and the integer after "@" shifted
//     while an effect list is open (routine 8 with kind 15, or routine 39
//     op 7) belongs to the effects; the list's effects are built when it
//     closes (routine 39 op 8, 4, or a routine that starts something else).
// Every name shifted (a name token that is not one of the grammar's
// keywords) keeps to the host's rule on names (host/dataset.h), or the
// statement fails after message 100/73: a data-set name by its own rule
// (100/75); only names that stand for values are free of it (a level after
// "=" in an effect, a text of routine 7 kind 3, a name of routine 19 p 4,
// the keyword text of routine 6 kind 3).
// Routines:
//   1          begin the procedure statement (head of the chain; area 40)
//   2          begin a list statement: lists go to the procedure statement
//   3 n        begin a statement with its own record and slots 0..n; its
//              keyword is the statement's first token
//   4          end of statement
//   5 k        set flag k
//   6 k [,kd]  next value into slot k: number (no kind), integer (kd 1),
//              keyword text (kd 3), quoted text (kd 5)
//   7 k,kd[,w] append the next value to the list of slot k: kd 1 numbers
//              (doubles), 3 texts of at most w characters (default 16),
//              6 an integer as a 16-bit entry (lists of codes and marks),
//              9 names (of at least 32 characters; a longer name than the
//              host's rule allows is refused, never cut)
//   8 c,kd     open list c: kd 1 numeric variables, 3 variables of any type
//              (int16 variable numbers), 4 numbers (doubles), 9 names (texts
//              of 32 characters), 15 effects (ParsedEffect pointers)
//   9          a variable name follows (names are collected in any case)
//   10 form    form of the variable-list element just read: 1 a name,
//              2 a1-a9, 3 a--b, 4 a-NUMERIC-b, 5 a-CHARACTER-b, 6 prefix:,
//              7 _NUMERIC_, 8 _CHARACTER_, 9 _ALL_
//   15         a data-set name follows
//   16         an effect element (no work: effects are read whole)
//   17 k [,d [,v]] data-set option in slot k; d 1 input (default), 2 output;
//              v 0 an input data set whose variables the statements do not
//              name (the procedure statement's variables stay DATA='s)
//   18 k       the data-set option of slot k is complete
//   19 p       in the open number list: p 1 the next number ends a range
//              (TO), 2 the next number is its step (BY), 3 ALT, 4 a name
//              stands for the next value (kept as the missing value)
//   20 lo [,hi] the next number must lie within lo and hi
//   21         negate the next number
//   22 k, j    the count of list k so far is appended to the 16-bit list of slot j
//   23 k,v[,1] v is appended to the list of slot k: a 16-bit entry (a code,
//              written negative by the grammar), or a number with the 1
//   25 m       the marker -m is appended to the list in progress
//   27 k       the last two texts of the text list of slot k are the ends of
//              a numbered range (A1 and A5): the list gets A1, A2, ..., A5
//   29 1 | 2   the next BY variable is DESCENDING | NOTSORTED; at the end of
//              a BY statement the BY variables go to the DATA= data set
//   26, 30, 36 grouping, contexts, data-set option parentheses (traced only)
//   24 k, v    slot k = v (a keyword chosen among several)
//   31 k, v    end of one element of the list of slot k: v is appended when
//              nothing was appended to it since the previous routine 31
//              for slot k (a number list, or a 16-bit list once routine 22
//              made it one)
//   33 k, v    slot k = v (integer)
//   39 op [,a] effect list: 7 open, 8 close, 0 and 4 the intercept
//              (INTERCEPT), 10, 11, 12 (traced only)
// Variable numbers are 1-based positions in the data set of the procedure
// statement's DATA= option. Without one, every distinct name gets the next
// number in the order first written and type checks are not made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "host/tokenize.h"

namespace qor::host {

class Parser;

// Result of a semantic routine.
enum SemResult : int {
  kSemOk = 0,
  kSemError = 1,   // a message was logged; the statement fails
};

// Runs routine `routine` with its arguments for parser p.
int run_semantic(Parser& p, int routine, const int16_t* args, int nargs);

// Hands a shifted token to the pending value routines; virtual marks a token
// the error repair inserted (it carries no value); keyword marks a token the
// grammar read as one of its keywords (never a variable or data-set name).
void semantic_shift(Parser& p, const Token& token, bool is_virtual, bool keyword);

// Closes what is open at the end of a statement (lists, effects, ranges).
void semantic_end_statement(Parser& p);

}  // namespace qor::host
