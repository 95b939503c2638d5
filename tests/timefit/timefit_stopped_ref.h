// Iterates of fits stopped by MAXITER=, printed by
// tests/reference/timefit_stopped.R (Newton steps written out in R).
#pragma once

#include <vector>

namespace timefit_stopped_ref {

struct Row {
  const char* parameter;
  double estimate, stdErr;
};

inline const std::vector<Row> kLognormal3 = {
    {"Intercept", 16.360598322445373, 0.86011864569625873},
    {"temp", -0.046007075840420394, 0.004515039399919262},
    {"Scale", 0.58893376360684768, 0.099830820419224614}};
inline constexpr double kLognormal3LogLik = -28.395865483283149;

inline const std::vector<Row> kProbit2 = {
    {"Intercept", -32.662564675563388, 2.5169695895390891},
    {"dose", 18.436131373181908, 1.4138867292080333}};
inline constexpr double kProbit2LogLik = -186.12710491855751;

}  // namespace timefit_stopped_ref
