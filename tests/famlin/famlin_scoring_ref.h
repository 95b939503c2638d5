// Printed by tests/reference/famlin_scoring.R; do not edit.
#pragma once

namespace famlin_scoring_ref {

// Intercept, x1, g1, g2 (g3 aliased).
constexpr double kStart[] = { 0.469506542230747, 0.67004202007912794, 0.0081921566765192425, -0.019645607945025619};
constexpr double kFisherStep[] = {0.47411344757097273, 0.67066050904905206, 0.011001581001848058, -0.019549193492530349};
constexpr double kNewtonStep[] = {0.47406589105421115, 0.67065571951530389, 0.010987216490939828, -0.019496345213133665};

}  // namespace famlin_scoring_ref
