// Reference values of the FREQ observation statistics test in
// tests/famlin/famlin_analysis_e2e_test.cc, printed by tests/reference/famlin_freq_obstats.R.
#pragma once

#include <vector>

namespace famlin_freq_obstats_ref {

// Residuals can be negative too, so only an exact match with -1 marks a missing cell; no reference
// residual below equals it.
constexpr double kMiss = -1;  // a missing cell

// A complete data step, closed by its own run statement, so a procedure step can follow it
// directly.
inline const char* kData =
    "data fq;\n  input x y f;\n  datalines;\n"
    "0.4 2 1\n"
    "1.1 3 2.7\n"
    "1.9 3 1\n"
    "2.6 6 3\n"
    "3.2 5 1\n"
    "3.9 9 0.5\n"
    "4.4 11 2\n"
    "5.3 14 1\n"
    ";\nrun;\n";

// The vectors run parallel to the eight records of kData: the sixth, with f = 0.5, has a predicted
// value of about 8.62 but kMiss for both residuals.
inline const std::vector<double> kPred = {2.2397690651039013, 2.9323599176295234,  3.989767582976357, 5.2235003703092771, 6.5805072502631718, 8.6153595024525629,  10.44371125873637, 14.767312637996955};
inline const std::vector<double> kStresdev = {-0.18073833631696345, 0.047877357594267519, -0.55604966551842416, 0.40171299252603726, -0.67804965195325462, kMiss, 0.22201963519296244, -0.29520697903035564};
inline const std::vector<double> kStreschi = {-0.17742261895962419, 0.04806037039490315, -0.53143416958107281, 0.41132003295916481, -0.64905840978484219, kMiss, 0.22396503124598466, -0.2926164162783747};

}  // namespace famlin_freq_obstats_ref
