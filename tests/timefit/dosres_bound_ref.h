// Reference fits of tests/timefit/dosres_fit_e2e_test.cc with the natural
// response rate at its bound 0, printed by tests/reference/dosres_bound.R
// (glm's probit fit with the observed information written out).
#pragma once

#include <string>

namespace dosres_bound_ref {

inline const std::string kData =
    "data abbott0;\n"
    "  input dose n r;\n"
    "  datalines;\n"
    "0 40 0\n"
    "0 40 0\n"
    "1 50 12\n"
    "2 50 11\n"
    "4 50 23\n"
    "8 50 29\n"
    "16 50 37\n"
    "32 50 50\n"
    ";\n";

struct BoundCase {
  const char* name;
  const char* proc;
  const char* slope;
  double b0, b1, se0, se1, logLik;
};

inline const BoundCase kBoundCases[] = {
    {"lndose", "ln optc", "Ln(dose)", -1.0313279130646644, 0.68019747531330799, 0.14630429742421025, 0.075824914816705419, -158.95936857129672},
    {"lineardose", "optc", "dose", -1.069133615468645, 0.12751298024648841, 0.10723169732059051, 0.014079203863246861, -169.87668674133056},
};

}  // namespace dosres_bound_ref
