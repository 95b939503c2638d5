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
// names restricted to a value, A(B=value), with the value's token.
struct EffectTerm {
  std::vector<std::string> crossed;
  std::vector<std::string> nested;
  std::vector<std::pair<std::string, Token>> valued;
};

// Splits effect-list text tokens into terms, expanding bars (A|B|C gives A,
// B, A*B, C, A*C, B*C, A*B*C; @n keeps terms of at most n crossed factors).
// An "@n" after an item without a bar limits nothing: the item is kept, and
// its text goes to `unlimited` when given. Returns false with a reason for
// a malformed list.
bool expand_effects(const std::vector<Token>& tokens, std::vector<EffectTerm>* out, std::string* why,
                    std::vector<std::string>* unlimited = nullptr);

// The effect's text: crossed names joined by "*", then "(" nesting names
// joined by "*" ")". Example: {A, B} nested in {C} gives "A*B(C)"; a value
// follows its name: "A(B=2)".
std::string effect_text(const EffectTerm& term);

}  // namespace qor::host
