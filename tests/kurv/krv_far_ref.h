// Reference values of tests/kurv/krv_far_e2e_test.cc, printed by
// tests/reference/kurv_far_response.R (nls, finished by Gauss-Newton steps).
#pragma once

#include <vector>

namespace krv_far_ref {

// b0, vmax, km; the error SS, the corrected total, F and its p-value.
const std::vector<double> kEstimates = {1.2942914839517285, 21.205316812565236, 0.098906418363063228};
const std::vector<double> kAnova = {0.30562969222596786, 281.01875000000001, 2296.1865899160434, 3.9007724447335297e-08};

}  // namespace krv_far_ref
