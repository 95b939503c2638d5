// Reference values of tests/famlin/famlin_paths_e2e_test.cc, printed by
// tests/reference/famlin_aggregate.R (glm, ordinal::clm) on MASS's housing data.
#pragma once

namespace famlin_aggregate_ref {

// Binomial (sat = 1): estimates (intercept, infl High, Low, type Apartment, Atrium, Terrace, cont High),
// standard errors under DSCALE, deviance, Pearson chi-square, df.
constexpr double kBinBeta[] = {-1.0452291594495855, -0.64223759942568415, 0.60079931275119669, 0.61632291659488836, 0.18040042507752085, 1.0810804659416524, -0.43014617900416702};
constexpr double kBinSeDscale[] = {0.17641288452900517, 0.1920505725616013, 0.14800885036893291, 0.17792068230579727,  0.239510601568279, 0.21539729553151288, 0.13767144420402286};
constexpr double kBinDeviance = 26.370543672108212, kBinPearson = 26.605773474111089, kBinDf =                 17;

// Cumulative logit: deviance, Pearson chi-square, df over the subpopulations.
constexpr double kCumDeviance = 47.727637438290422, kCumPearson = 47.886777598507969, kCumDf =                 40;

}  // namespace famlin_aggregate_ref
