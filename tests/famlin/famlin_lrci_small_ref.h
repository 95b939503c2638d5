// Printed by tests/reference/famlin_lrci_small.R; do not edit.
#pragma once

#include <vector>

namespace famlin_lrci_small_ref {

// x = 1..8, y and the counts c; the data set d5 holds the first five
// observations.
inline const char kData[] = "1 2.1 0\n2 2.9 3\n3 4.4 1\n4 4.1 8\n5 6.2 2\n6 5.8 9\n7 7.9 4\n8 8.3 12";

// The limits of the searched parameters in the estimates table's order
// (empty: the coefficients are not compared), the scale last.
struct Case {
  const char* name;
  const char* data;
  const char* model;
  std::vector<double> lower, upper;
};

inline const Case kCases[] = {
    {"normal_8", "d8", "model y = x / dist=normal lrci ciconv=1e-10;",
     {0.39136617575830035, 0.72703061070261432, 0.31068916895108278},
     {2.0300623956702708, 1.0515408178688146, 0.84988805668169953}},
    {"igaussian_8", "d8", "model y = x / dist=igaussian lrci ciconv=1e-10;",
     {0.073685185235781936},
     {0.20156531074995335}},
    {"normal_5", "d5", "model y = x / dist=normal lrci ciconv=1e-10;",
     {0.0059230269160356949, 0.60409315388232876, 0.26418801289872679},
     {2.2340769730839645, 1.2759068461176712,  0.962681027804839}},
    {"gamma_5", "d5", "model y = x / dist=gamma lrci ciconv=1e-10;",
     {0.36827292131285561, -0.089759206168698605, 12.592898289673542},
     {0.5864866430407264, -0.036690661017067597, 165.18232290338506}},
    {"gamma_mean_5", "d5", "model y = / dist=gamma lrci ciconv=1e-10;",
     {0.16853981991245481, 1.7409342971617237},
     {0.36388989327286725, 21.216690789847878}},
    {"negbin_8", "d8", "model c = x / dist=negbin lrci ciconv=1e-10;",
     {-1.4171115378636781, 0.067887775018950589,                  0},
     {1.3178064579502569, 0.57358052711279706, 1.1896902695985938}},
};

}  // namespace famlin_lrci_small_ref
