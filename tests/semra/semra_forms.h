// Two models of the SEMRA tests, each written in every model form that
// fits it: a three-factor CFA of the ability scores (x1-x9) and the
// democracy panel (x1-x3, y1-y8). The forms of one model name the same
// parameters with the same start values.
#pragma once

namespace qor::test {

// Holds SEMRA program text as constant tables, so one test body can loop over the forms of a model
// and compare their results. A step is put together from a head, which opens PROC SEMRA and fixes
// the variable order with VAR, followed by the statements of one entry; form is the label that
// tells the entries apart. Neither part holds a RUN statement or a data step, so the data sets hs
// and pd must exist before the text runs. The COSAN, FACTOR and RAM entries address variables by
// position, so a change to a VAR list shifts what their indices mean.
struct FormCase {
  const char* form;
  const char* statements;
};

// Three correlated factors of three indicators each, factor variances 1.
inline const char* const kCfaHead = "proc semra data=hs method=none cov; var x1-x9;\n";
// Each entry must give the same implied covariances, so a start value changed in one has to change
// in all. For x4 with x1 that is l4 * p21 * l1 = 1.0 * 0.46 * 0.9 = 0.414, and the variance of x1
// is 0.9 * 0.9 + 0.55 = 1.36. The leading zeros in the matrix columns push the loadings down to
// their rows: three put l4 at x4, six put l7 at x7. In RAM, 1 to 9 are the x variables and 10 to
// 12 the factors. The last entry repeats the first but for th1-th3 th4-th9, which must expand to
// nine names to match the nine values.
inline const FormCase kCfa[] = {
    {"LINEQS",
     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
     "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6,\n"
     "  x7 = l7 (0.6) f3 + e7, x8 = l8 (0.73) f3 + e8, x9 = l9 (0.67) f3 + e9;\n"
     "std f1-f3 = 1 1 1, e1-e9 = th1 th2 th3 th4 th5 th6 th7 th8 th9\n"
     "  (0.55 1.13 0.84 0.37 0.45 0.36 0.8 0.49 0.57);\n"
     "cov f1-f3 = p21 p31 p32 (0.46 0.47 0.28);\n"},
    {"COSAN",
     "cosan f(3, gen) * p(3, sym) + u(9, dia);\n"
     "matrix f [,1] = l1 l2 l3 (0.9 0.5 0.65), [,2] = 0 0 0 l4 l5 l6 (1.0 1.1 0.92),\n"
     "  [,3] = 0 0 0 0 0 0 l7 l8 l9 (0.6 0.73 0.67);\n"
     "matrix p [1,1] = 1 1 1, [2,1] = p21 (0.46), [3,1] = p31 (0.47), [3,2] = p32 (0.28);\n"
     "matrix u [1,1] = th1 th2 th3 th4 th5 th6 th7 th8 th9 (0.55 1.13 0.84 0.37 0.45 0.36 0.8 0.49 0.57);\n"},
    {"FACTOR",
     "factor n=3;\n"
     "matrix _f_ [,1] = l1 l2 l3 (0.9 0.5 0.65), [,2] = 0 0 0 l4 l5 l6 (1.0 1.1 0.92),\n"
     "  [,3] = 0 0 0 0 0 0 l7 l8 l9 (0.6 0.73 0.67);\n"
     "matrix _p_ [1,1] = 1 1 1, [2,1] = p21 (0.46), [3,1] = p31 (0.47), [3,2] = p32 (0.28);\n"
     "matrix _u_ [1,1] = th1 th2 th3 th4 th5 th6 th7 th8 th9 (0.55 1.13 0.84 0.37 0.45 0.36 0.8 0.49 0.57);\n"},
    {"RAM",
     "ram 1 1 10 0.9 l1, 1 2 10 0.5 l2, 1 3 10 0.65 l3, 1 4 11 1.0 l4, 1 5 11 1.1 l5, 1 6 11 0.92 l6,\n"
     "  1 7 12 0.6 l7, 1 8 12 0.73 l8, 1 9 12 0.67 l9,\n"
     "  2 10 10 1, 2 11 11 1, 2 12 12 1, 2 11 10 0.46 p21, 2 12 10 0.47 p31, 2 12 11 0.28 p32,\n"
     "  2 1 1 0.55 th1, 2 2 2 1.13 th2, 2 3 3 0.84 th3, 2 4 4 0.37 th4, 2 5 5 0.45 th5, 2 6 6 0.36 th6,\n"
     "  2 7 7 0.8 th7, 2 8 8 0.49 th8, 2 9 9 0.57 th9;\n"},
    {"LINEQS with name ranges",
     "lineqs x1 = l1 (0.9) f1 + e1, x2 = l2 (0.5) f1 + e2, x3 = l3 (0.65) f1 + e3,\n"
     "  x4 = l4 (1.0) f2 + e4, x5 = l5 (1.1) f2 + e5, x6 = l6 (0.92) f2 + e6,\n"
     "  x7 = l7 (0.6) f3 + e7, x8 = l8 (0.73) f3 + e8, x9 = l9 (0.67) f3 + e9;\n"
     "std f1-f3 = 1 1 1, e1-e9 = th1-th3 th4-th9\n"
     "  (0.55 1.13 0.84 0.37 0.45 0.36 0.8 0.49 0.57);\n"
     "cov f1-f3 = p21 p31 p32 (0.46 0.47 0.28);\n"},
};

// A panel: one exogenous factor, two endogenous ones regressed on it and on
// each other, six correlated errors.
inline const char* const kPanelHead = "proc semra data=pd method=none cov; var x1-x3 y1-y8;\n";
// The VAR list puts the x variables first, so y1 is variable 4 and y5 is variable 8: cov e4 e8, t
// [8,4] and the RAM row 2 8 4 are the same c15. RAM numbers the factors 12 to 14. The loadings of
// x1, y1 and y5 stay at 1 to set the factor scales, which leaves v1 free. vd2 and vd3 are
// variances of the disturbances, not of the factors: f2 has 1.48 * 1.48 * 0.45 + 3.87, about 4.86.
// In COSAN, imi inverts the identity minus b, which adds indirect paths; f1 acts on f3 with 0.57 +
// 0.84 * 1.48 = 1.8132.
inline const FormCase kPanel[] = {
    {"LINEQS",
     "lineqs x1 = f1 + e1, x2 = a2 (2.18) f1 + e2, x3 = a3 (1.82) f1 + e3,\n"
     "  y1 = f2 + e4, y2 = b2 (1.19) f2 + e5, y3 = b3 (1.17) f2 + e6, y4 = b4 (1.25) f2 + e7,\n"
     "  y5 = f3 + e8, y6 = c2 (1.19) f3 + e9, y7 = c3 (1.28) f3 + e10, y8 = c4 (1.27) f3 + e11,\n"
     "  f2 = g1 (1.48) f1 + d2, f3 = g2 (0.57) f1 + g3 (0.84) f2 + d3;\n"
     "std f1 = v1 (0.45), d2 = vd2 (3.87), d3 = vd3 (0.11),\n"
     "  e1-e11 = t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 (0.08 0.12 0.47 1.89 7.37 5.07 3.15 2.35 4.95 3.43 3.25);\n"
     "cov e4 e8 = c15 (0.62), e5 e7 = c24 (1.31), e5 e9 = c26 (2.15), e6 e10 = c37 (0.80),\n"
     "  e7 e11 = c48 (0.35), e9 e11 = c68 (1.36);\n"},
    {"COSAN",
     "cosan f(3, gen) * b(3, gen, imi) * p(3, sym) + t(11, sym);\n"
     "matrix f [,1] = 1 a2 a3 (2.18 1.82), [,2] = 0 0 0 1 b2 b3 b4 (1.19 1.17 1.25),\n"
     "  [,3] = 0 0 0 0 0 0 0 1 c2 c3 c4 (1.19 1.28 1.27);\n"
     "matrix b [2,1] = g1 (1.48), [3,1] = g2 (0.57), [3,2] = g3 (0.84);\n"
     "matrix p [1,1] = v1 vd2 vd3 (0.45 3.87 0.11);\n"
     "matrix t [1,1] = t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 (0.08 0.12 0.47 1.89 7.37 5.07 3.15 2.35 4.95 3.43 3.25),\n"
     "  [8,4] = c15 (0.62), [7,5] = c24 (1.31), [9,5] = c26 (2.15), [10,6] = c37 (0.80),\n"
     "  [11,7] = c48 (0.35), [11,9] = c68 (1.36);\n"},
    {"RAM",
     "ram 1 1 12 1, 1 2 12 2.18 a2, 1 3 12 1.82 a3, 1 4 13 1, 1 5 13 1.19 b2, 1 6 13 1.17 b3, 1 7 13 1.25 b4,\n"
     "  1 8 14 1, 1 9 14 1.19 c2, 1 10 14 1.28 c3, 1 11 14 1.27 c4, 1 13 12 1.48 g1, 1 14 12 0.57 g2,\n"
     "  1 14 13 0.84 g3, 2 12 12 0.45 v1, 2 13 13 3.87 vd2, 2 14 14 0.11 vd3,\n"
     "  2 1 1 0.08 t1, 2 2 2 0.12 t2, 2 3 3 0.47 t3, 2 4 4 1.89 t4, 2 5 5 7.37 t5, 2 6 6 5.07 t6,\n"
     "  2 7 7 3.15 t7, 2 8 8 2.35 t8, 2 9 9 4.95 t9, 2 10 10 3.43 t10, 2 11 11 3.25 t11,\n"
     "  2 8 4 0.62 c15, 2 7 5 1.31 c24, 2 9 5 2.15 c26, 2 10 6 0.80 c37, 2 11 7 0.35 c48, 2 11 9 1.36 c68;\n"},
};

}  // namespace qor::test
