// Reference values printed by tests/reference/dosres_plot.R (counts from
// the data by the INSET keywords' definitions; MASS::polr refined by
// Newton steps on numDeriv derivatives). Do not edit.
#pragma once

namespace dosres_plot_ref {

// NOBS, SUMWGT (cut to an integer), NMISS, NTRIALS, NEVENTS, MAXCOUNT of
// the events/trials data, without and with WEIGHT w; then MINRATIO.
constexpr double kEvents[2][6] = {{14, 11, 2, 129, 81, 20}, {14, 16, 3, 119, 77, 20}};
constexpr double kMinRatio[2] = {0.18181818181818182, 0.18181818181818182};
// NOBS, SUMWGT, NMISS, NRESPLEV of the weighted ordinal data.
constexpr double kClass[4] = {17, 17, 2, 3};

// zeta_1, zeta_2, beta of P(Y <= k) = Phi(zeta_k - beta d) (high, low,
// mid); then Var(zeta_2), Cov(zeta_2, beta), Var(beta).
constexpr double kOrdinal[6] = {-0.88934446126112143, 0.046555560115235269, -0.28775576421792864, 0.11065410813568062, 0.049115394877494334, 0.029616846191243818};

}  // namespace dosres_plot_ref
