// The host's effect parser: turns the tokens of an effect list (crossed
// effects A*B, nested effects C(A B), bar effects A|B|C with an optional @n
// bound on the number of factors, and INTERCEPT) into ParsedEffect records
// (classlib/xsparse.h). Classification variables are those of the procedure
// statement's CLASS list (list 2); other variables are continuous and are
// added to its list 1. Nesting variables must be classification variables.
// The MODEL statement's effects are also chained in the EffectListHeader of
// the module context. The work is in effects.cc; semantics.cc calls it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/tokenize.h"

namespace qor::host {

// One effect before its variables are resolved: crossed names (in order
// written, continuous and classification alike), nesting names, and nesting
// names restricted to a value, A(B=value), with the value's token. A term
// of form 2 to 5 is a variable range that stands for one effect per
// variable (the forms of a variable list: 2 A-B, 3 A--B, 4 A-NUMERIC-B, 5
// A-CHARACTER-B, its ends the two crossed names); form 7 is _NUMERIC_ and 8
// _CHARACTER_ (no names).
struct EffectTerm {
  std::vector<std::string> crossed;
  std::vector<std::string> nested;
  std::vector<std::pair<std::string, Token>> valued;
  int form = 0;
};

// Why an effect list is refused: the reason, and for the procedures that
// name such faults themselves the kind (4 operators combined in one item
// that do not combine, 7 a range end that is not one variable, 0 any other)
// with the item's text.
struct EffectListFault {
  std::string why;
  int kind = 0;
  std::string item;
};

// Splits effect-list text tokens into terms, expanding bars (A|B|C gives A,
// B, A*B, C, A*C, B*C, A*B*C; @n keeps terms of at most n crossed factors)
// and keeping each variable range as one term of its form. An "@n" after an
// item without a bar limits nothing: the item is kept, and its text goes to
// `unlimited` when given. Returns false with the fault of a malformed list.
bool expand_effects(const std::vector<Token>& tokens, std::vector<EffectTerm>* out, EffectListFault* fault,
                    std::vector<std::string>* unlimited = nullptr);

// The effect's text: crossed names joined by "*", then "(" nesting names
// joined by "*" ")". Example: {A, B} nested in {C} gives "A*B(C)"; a value
// follows its name: "A(B=2)".
std::string effect_text(const EffectTerm& term);

}  // namespace qor::host
