// Printed by tests/reference/famlin_scoring.R; do not edit.
#pragma once

namespace famlin_scoring_ref {

// Intercept, x1, g1, g2 (g3 aliased), then the shape.
constexpr double kStart[] = { 0.469506542230747, 0.67004202007912794, 0.0081921566765192425, -0.019645607945025619, 83.718690159002094};
constexpr double kFisherStep[] = {0.47415206682250011, 0.67066569378356089, 0.011025132140118611, -0.019548385259298539, 84.420496016518314};
constexpr double kNewtonStep[] = {0.47410391508716371, 0.67066083764258211, 0.011010526715843225, -0.019495100392599898, 84.416886843794202};
// The log-likelihood at the Fisher step's point.
constexpr double kFisherLogLik = -2.4058890159015149;

}  // namespace famlin_scoring_ref
