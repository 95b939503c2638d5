// The relations of a BOUNDS statement (KURV, RANCURV): chains of groups of
// names or numbers joined by <, <=, >, >= (a b > 0, 0 <= c <= 1), read from
// the statement's record: list 0 every name or number in source order; the
// 16-bit lists hold positions in list 0: 1 "<", 2 "<=", 3 ">", 4 ">=" (each
// the start of the relation's right group), 5 the end of each chain, 6 the
// numbers written with a minus sign.
#pragma once

#include <string>
#include <vector>

#include "frame/stmtrec.h"

struct BoundItem {
  std::string name;   // the text as written (without its minus sign)
  double value = 0;   // a number's value
  bool number = false;
};

// items[small] <= items[large] (strict: <).
struct BoundRelation {
  size_t small = 0, large = 0;
  bool strict = false;
};

// Every relation of every chain pairs each item of its left group with each
// of its right group (a <= b <= c gives (a, b) and (b, c)), chain by chain
// and relation by relation in source order.
void qor_bound_chains(const ParsedStatement* s, std::vector<BoundItem>* items, std::vector<BoundRelation>* relations);
