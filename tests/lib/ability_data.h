#pragma once
// The covariances of six ability tests of 112 children as a TYPE=COV data
// set named ability, times `scale`: the data of the SEMRA and optimizer
// tests that run a confirmatory factor analysis in other units.

#include <cstdio>
#include <string>

namespace qor::test {

inline std::string AbilityCovData(double scale = 1) {
  static const double kCov[6][6] = {{24.641, 5.991, 33.520, 6.023, 20.755, 29.701},
                                    {5.991, 6.700, 18.137, 1.782, 4.936, 7.204},
                                    {33.520, 18.137, 149.831, 19.424, 31.430, 50.753},
                                    {6.023, 1.782, 19.424, 12.711, 4.757, 9.075},
                                    {20.755, 4.936, 31.430, 4.757, 52.604, 66.762},
                                    {29.701, 7.204, 50.753, 9.075, 66.762, 135.292}};
  static const char* const kNames[6] = {"general", "picture", "blocks", "maze", "reading", "vocab"};
  std::string data = "data ability(type=cov); input _type_ $ _name_ $ general picture blocks maze reading vocab;\n"
                     "datalines;\n";
  char buf[64];
  for (int i = 0; i < 6; ++i) {
    data += std::string("COV ") + kNames[i];
    for (int j = 0; j < 6; ++j) {
      std::snprintf(buf, sizeof buf, " %.17g", kCov[i][j] * scale);
      data += buf;
    }
    data += "\n";
  }
  return data + "N . 112 112 112 112 112 112\n;\nrun;\n";
}

}  // namespace qor::test
