// Reference fits of a column a x + b, printed by tests/reference/famlin_offset.R.
#pragma once

namespace famlin_offset_ref {

// x yp yb id, one observation a line.
constexpr const char* kData =
    "1.99 6 1 1\n"
    "0.27 1 1 1\n"
    "1.35 0 1 1\n"
    "0.19 0 0 1\n"
    "0.31 0 0 2\n"
    "0.75 3 1 2\n"
    "0.49 6 0 2\n"
    "-0.68 3 0 2\n"
    "1.46 3 1 3\n"
    "1.07 4 1 3\n"
    "1.32 1 1 3\n"
    "1.74 8 1 3\n"
    "1.50 2 1 4\n"
    "1.11 2 1 4\n"
    "-0.20 1 0 4\n"
    "-0.71 2 1 4\n"
    "0.15 2 1 5\n"
    "0.17 3 1 5\n"
    "1.96 5 1 5\n"
    "1.88 6 1 5\n"
    "1.25 2 1 6\n"
    "1.18 5 1 6\n"
    "0.27 1 1 6\n"
    "0.95 4 1 6\n"
;

struct Shift {
  double a, b;
};
constexpr Shift kShifts[] = {
    {1, 0},
    {0.01, 1000},
    {10000, 2000000000},
    {9.9999999999999995e-07, 5},
    {3, -1000000},
};

// Per model and shift: intercept and slope, then their standard errors.
struct Fit {
  double est[2], se[2];
};
constexpr Fit kPoisson[] = {
    {{0.58158123321850708, 0.5051391812869126}, {0.22178083154684994, 0.16935082666009496}},
    // glm on the column: estimates within 4.4e-16, errors within 5.3e-14 (relative)
    {{-50513.336547458035, 50.513918128691259}, {16935.269484586053, 16.935082666009496}},
    // glm on the column: estimates within 3.6e-15, errors within 9.3e-12 (relative)
    {{-101027.2546761493, 5.0513918128691261e-05}, {33870.352150384664, 1.6935082666009498e-05}},
    // glm on the column: estimates within 2.2e-11, errors within 1.6e-11 (relative)
    {{-2525695.3248533299, 505139.18128691259}, {846754.32011863799, 169350.82666009499}},
    // glm on the column: estimates within 7.9e-10, errors within 1.1e-09 (relative)
    {{168380.30867687074, 0.16837972709563753}, {56450.088735336743, 0.056450275553364987}},
    // glm on the column: estimates within 9.6e-13, errors within 5.9e-12 (relative)
};
constexpr Fit kLogit[] = {
    {{0.2129993634075896, 2.1877277059363158}, {0.68548161332599045, 1.0360190666963482}},
    // glm on the column: estimates within 2.4e-15, errors within 3.0e-08 (relative)
    {{-218772.55759426818, 218.77277059363158}, {103602.22138267993, 103.60190666963481}},
    // glm on the column: estimates within 1.7e-11, errors within 2.0e-11 (relative)
    {{-437545.32818789972, 0.0002187727705936316}, {207204.12805141989, 0.00010360190666963482}},
    // glm on the column: estimates within 2.1e-11, errors within 1.6e-11 (relative)
    {{-10938638.316682216, 2187727.7059363159}, {5180095.6481930315, 1036019.0666963481}},
    // glm on the column: estimates within 2.6e-10, errors within 2.1e-10 (relative)
    {{729242.78164480196, 0.72924256864543857}, {345339.37418806425, 0.34533968889878269}},
    // glm on the column: estimates within 2.2e-11, errors within 2.2e-11 (relative)
};
constexpr Fit kGeeInd[] = {
    {{0.58158123321850708, 0.5051391812869126}, {0.24520781799626487, 0.14871668772472618}},
    {{-50513.336547458035, 50.513918128691259}, {14871.896183677532, 14.871668772472617}},
    {{-101027.2546761493, 5.0513918128691261e-05}, {29743.564956008759, 1.4871668772472617e-05}},
    {{-2525695.3248533299, 505139.18128691259}, {743583.66603455867, 148716.68772472619}},
    {{168380.30867687074, 0.16837972709563753}, {49572.001830738096, 0.049572229241575387}},
};

}  // namespace famlin_offset_ref
