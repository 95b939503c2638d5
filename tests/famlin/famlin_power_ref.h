// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_power.R (glm, Poisson with the link power(0.333)).
#pragma once

namespace famlin_power_ref {

constexpr double kEstimates[] = {0.83235713602721184, 0.60432261183520763};
constexpr double kStdErrs[] = {0.16850107332551509, 0.12704214877532649};

}  // namespace famlin_power_ref
