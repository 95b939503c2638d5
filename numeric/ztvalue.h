// Two-sided critical values of Student's t distribution at the 90, 95 and
// 99 percent levels: a small table for 1 to 3 degrees of freedom and a
// rational approximation in the degrees of freedom beyond, within 3.1e-5
// relative of the exact quantile from 4 to 1000 degrees of freedom.
#pragma once

// level 1 (90 %), 2 (95 %) or 3 (99 %); df the degrees of freedom. 0 for
// df < 1 or another level. Examples: ztvalue(2, 1) = 12.706,
// ztvalue(2, 4) = 2.7764 (qt(0.975, 4) = 2.77645); large df tend to 1.6449,
// 1.96 and 2.5758.
double ztvalue(int level, int df);
