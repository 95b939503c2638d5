// Printed by tests/reference/famlin_lrci_cum.R; do not edit.
#pragma once

namespace famlin_lrci_cum_ref {

// confint(polr) on the slopes (signs turned): max difference 2.7e-06
// Intercept1, Intercept2, then the estimated columns (infl High, Low;
// type Apartment, Atrium, Terrace; cont High).
constexpr double kLower[] = {-1.3039040447395935, -0.11052003330085509, -0.96726376067297859, 0.36164127197341528, 0.33940376737509731, 0.062045041333654072, 0.79533872064590871, -0.54792841725592223};
constexpr double kUpper[] = {-0.82378209263018198, 0.35792621916184691, -0.47995333292475906, 0.77195360922230416, 0.8069585760814123, 0.67058600366682497, 1.3893855247043958, -0.17335866247043169};

}  // namespace famlin_lrci_cum_ref
