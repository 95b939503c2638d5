// Reference values of tests/famlin/famlin_paths_e2e_test.cc (far covariate
// without an intercept), printed by tests/reference/famlin_noint_far.R (glm).
#pragma once

namespace famlin_noint_far_ref {

// g x y
constexpr char kData[] = "1 1 1.2310\n1 1 1.2146\n1 1 1.6691\n1 1 5.2706\n1 2 2.8191\n1 2 2.1282\n1 2 1.6465\n1 2 3.9993\n1 3 2.0117\n1 3 1.4310\n1 3 4.2934\n1 3 4.0924\n1 4 5.3005\n1 4 3.6881\n1 4 3.5179\n1 4 1.4952\n1 5 4.5218\n1 5 1.9282\n1 5 3.0483\n1 5 5.2005\n2 1 4.4017\n2 1 3.3065\n2 1 1.2174\n2 1 1.9926\n2 2 1.7901\n2 2 2.6730\n2 2 1.4007\n2 2 4.1751\n2 3 1.3741\n2 3 3.0519\n2 3 1.7853\n2 3 3.2061\n2 4 2.9075\n2 4 6.8681\n2 4 2.8716\n2 4 6.9219\n2 5 4.7895\n2 5 3.7978\n2 5 2.1801\n2 5 2.5854\n3 1 3.6870\n3 1 2.6602\n3 1 1.4437\n3 1 3.1091\n3 2 2.6627\n3 2 5.5985\n3 2 3.7114\n3 2 1.4783\n3 3 3.8904\n3 3 2.5845\n3 3 2.1140\n3 3 4.9650\n3 4 5.8024\n3 4 1.4583\n3 4 4.4623\n3 4 4.1430\n3 5 8.8122\n3 5 10.5225\n3 5 10.4127\n3 5 10.9749";
// One value per level of g, 1 to 3. Each level has four observations at every x from 1 to 5, so
// adjusting for x changes nothing and the value equals the plain mean of y: for g=1, 60.5074 / 20
// = 3.02537.
constexpr double kLsMean[3] = {3.0253700000000006, 3.1648199999999997, 4.7246549999999994};
// The levels share the same 20 x values, so the errors agree up to rounding in the last digits;
// compare with a tolerance.
constexpr double kLsMeanSe[3] = {0.41168302829437248, 0.41168302829437231, 0.41168302829437231};
// One value is enough for both shifts, because separate group effects absorb a constant added to x
// and leave its slope unchanged.
constexpr double kChiSqX = 17.360613286499689;
// Without an intercept, dropping the group effects leaves a line through the origin, so this
// statistic depends on where x starts and needs a value per shift.
constexpr double kChiSqG[2] = { 24.68608943929522, 24.750128748088159};  // x + 2000, x + 1e6

}  // namespace famlin_noint_far_ref
