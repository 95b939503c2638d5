// Printed by tests/reference/famlin_cumprob.R; do not edit.
#pragma once

#include "famlin/glimcum.h"

namespace famlin_cumprob_ref {

struct Case {
  int32_t link;
  double theta[2], eta, p[3];
};

constexpr Case kCases[] = {
    {kCumLogit, {                40,                 41},                  0, {                 1, 2.6854720659566001e-18, 1.5628821893349888e-18}},
    {kCumProbit, {                 8,                8.5},                  1, {                 1, 1.1180938908784783e-19, 1.0494515075362608e-21}},
    {kCumCll, {               2.5,                3.5},                0.5, {0.99999999810782125, 1.8921786948382904e-09, 1.9423376049564073e-24}},
    {kCumCll, {               -41,                -40},                  1, {4.2483542552915889e-18, 7.2998699177241972e-18,                  1}},
};

}  // namespace famlin_cumprob_ref
