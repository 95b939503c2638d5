// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_units_analyses.R (glm, glm.nb, polr) on the data of
// tests/reference/famlin_units.R.
#pragma once

namespace famlin_units_analyses_ref {

// Likelihood-ratio statistics of x (one degree of freedom).
constexpr double kLrPoisson = 22.766665920829123;
constexpr double kLrNegbin = 20.422645724640915;
constexpr double kLrCumLogit =  9.572481734689827;
// The Poisson slope of x and its standard error.
constexpr double kSlope = 1.1799066163962304, kSlopeSe = 0.26308256526436957;
// The negative binomial with x (the Poisson fit): its log-likelihood, the
// likelihood-ratio limits of the intercept and x, and the dispersion's upper one.
constexpr double kLogLikBoundary = 32.018726618359892;
constexpr double kLimits[2][2] = {{-0.97594839993067417, 0.57611781763041325}, {0.67948527757551591, 1.7143421224948334}};
constexpr double kDispersionUpper = 0.095014597809716078;
// The weighted normal model of yg on x (w = 1 + (observation number mod 3)).
constexpr double kWeighted[] = {0.93106759788862481, 4.1410238710568095};
// The gamma estimates, and the Poisson standard errors under DSCALE, with these weights.
constexpr double kWeightedGamma[] = {0.38237867741496323, -0.15022612777906816};
constexpr double kWeightedDscaleSe[] = {0.27947258965424843, 0.18717778797373935};

}  // namespace famlin_units_analyses_ref
