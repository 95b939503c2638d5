// Reference values of tests/hiergrp/hgrp_freq_e2e_test.cc, printed by
// tests/reference/hiergrp_freq.R (hclust, closed forms).
#pragma once

#include <vector>

namespace hgrp_freq_ref {

// Ward with FREQ, the joins to five clusters down to one: semipartial
// R-squared and R-squared after each.
const std::vector<double> kWardSemipartial = {0.00061449595968906493, 0.0037637877530955228, 0.044243709097612681, 0.1107244907364734, 0.84065351645312925};
const std::vector<double> kWardRsq = {0.9993855040403109, 0.99562171628721541, 0.95137800718960275, 0.84065351645312936, 2.2204460492503131e-16};
// R= 1.5: each point's density over the largest.
const std::vector<double> kDensityRatio = {              0.75,                  1,               0.75,               0.75,               0.75};
// Skewness and kurtosis of u and v.
const std::vector<double> kSimple = {0.46291004988627582, -0.30000000000000249, 0.87068893649386858, 0.73542731921110072};

}  // namespace hgrp_freq_ref
