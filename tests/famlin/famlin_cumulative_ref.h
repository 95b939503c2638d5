// Reference fits of tests/famlin/famlin_proc_e2e_test.cc, printed by
// tests/reference/famlin_cumulative.R (ordinal::clm) on MASS's housing data.
#pragma once

#include "tests/famlin/famlin_proc_ref.h"

namespace famlin_cumulative_ref {

// Supplies a complete data step as text, ready for a procedure step to be appended, and the fits
// of one model on it under three cumulative links. Its 72 rows are counts for 24 cells of infl,
// type and cont, three sat levels each, so a fit needs the freq statement; without it each row
// would count once. two_level_housing() in the dispersion test edits this text by searching for
// "input sat", "datalines;" and "data housing", then overwrites the first character of each row
// until a line starts with ';'. Keep those words, a one-digit sat first in each row, and the
// closing ';' at a line start.
constexpr const char* kHousing =
    "data housing;\n  input sat infl $ type $ cont $ freq;\n  datalines;\n"
    "1 Low Tower Low 21\n"
    "2 Low Tower Low 21\n"
    "3 Low Tower Low 28\n"
    "1 Medium Tower Low 34\n"
    "2 Medium Tower Low 22\n"
    "3 Medium Tower Low 36\n"
    "1 High Tower Low 10\n"
    "2 High Tower Low 11\n"
    "3 High Tower Low 36\n"
    "1 Low Apartment Low 61\n"
    "2 Low Apartment Low 23\n"
    "3 Low Apartment Low 17\n"
    "1 Medium Apartment Low 43\n"
    "2 Medium Apartment Low 35\n"
    "3 Medium Apartment Low 40\n"
    "1 High Apartment Low 26\n"
    "2 High Apartment Low 18\n"
    "3 High Apartment Low 54\n"
    "1 Low Atrium Low 13\n"
    "2 Low Atrium Low 9\n"
    "3 Low Atrium Low 10\n"
    "1 Medium Atrium Low 8\n"
    "2 Medium Atrium Low 8\n"
    "3 Medium Atrium Low 12\n"
    "1 High Atrium Low 6\n"
    "2 High Atrium Low 7\n"
    "3 High Atrium Low 9\n"
    "1 Low Terrace Low 18\n"
    "2 Low Terrace Low 6\n"
    "3 Low Terrace Low 7\n"
    "1 Medium Terrace Low 15\n"
    "2 Medium Terrace Low 13\n"
    "3 Medium Terrace Low 13\n"
    "1 High Terrace Low 7\n"
    "2 High Terrace Low 5\n"
    "3 High Terrace Low 11\n"
    "1 Low Tower High 14\n"
    "2 Low Tower High 19\n"
    "3 Low Tower High 37\n"
    "1 Medium Tower High 17\n"
    "2 Medium Tower High 23\n"
    "3 Medium Tower High 40\n"
    "1 High Tower High 3\n"
    "2 High Tower High 5\n"
    "3 High Tower High 23\n"
    "1 Low Apartment High 78\n"
    "2 Low Apartment High 46\n"
    "3 Low Apartment High 43\n"
    "1 Medium Apartment High 48\n"
    "2 Medium Apartment High 45\n"
    "3 Medium Apartment High 86\n"
    "1 High Apartment High 15\n"
    "2 High Apartment High 25\n"
    "3 High Apartment High 62\n"
    "1 Low Atrium High 20\n"
    "2 Low Atrium High 23\n"
    "3 Low Atrium High 20\n"
    "1 Medium Atrium High 10\n"
    "2 Medium Atrium High 22\n"
    "3 Medium Atrium High 24\n"
    "1 High Atrium High 7\n"
    "2 High Atrium High 10\n"
    "3 High Atrium High 21\n"
    "1 Low Terrace High 57\n"
    "2 Low Terrace High 23\n"
    "3 Low Terrace High 13\n"
    "1 Medium Terrace High 31\n"
    "2 Medium Terrace High 21\n"
    "3 Medium Terrace High 13\n"
    "1 High Terrace High 5\n"
    "2 High Terrace High 6\n"
    "3 High Terrace High 13\n"
    ";\nrun;\n";

// Each estimate list has 11 entries in the order intercepts (2), infl (High, Low, Medium), type
// (Apartment, Atrium, Terrace, Tower), cont (High, Low), with standard errors in the same order.
// The last level in sorted order is the reference, hence 0 in both lists. The intercepts must
// increase, or the middle level would get a negative probability. Effects are added to the
// intercept, so a negative one moves weight to higher sat: under cumlogit, Medium, Tower, Low
// gives P(sat <= 1) = 1 / (1 + exp(1.0625)), about 0.257, while High infl gives -1.0625 - 0.7224 =
// -1.785, about 0.144.
inline const std::vector<famlin_proc_ref::Case> kCases = {
  {"cumlogit", "", "class infl type cont; freq freq;", "model sat = infl type cont / dist=multinomial link=cumlogit;",
   {-1.0625288761030203, 0.12431452135722088, -0.72242537246632976, 0.56639373790592684,                  0, 0.57235000204197883, 0.36618637068895049, 1.0910146589696026,                  0, -0.36028400456912973,                  0},
   {0.1224280688120474, 0.1194449769201992, 0.1242704754106375, 0.10465278136400727,                  0, 0.1192380085965915, 0.15517333201879221, 0.15148601856095981,                  0, 0.095535795002371235,                  0},
   0, 0, 0, 0, -1739.5746495294743, 1, 0},
  {"cumprobit", "", "class infl type cont; freq freq;", "model sat = infl type cont / dist=multinomial link=cumprobit;",
   {-0.64625068019331111, 0.080298075570436056, -0.43649188122800792, 0.34642276064576355,                  0, 0.34753674522398542, 0.21788753289185489, 0.66417349408366799,                  0, -0.22238582847571356,                  0},
   {0.073581609344342672, 0.072544376660202456, 0.074945218844834516, 0.064137059291762846,                  0, 0.072290929272345997, 0.09476606723501424, 0.091800038883595628,                  0, 0.058122668099540788,                  0},
   0, 0, 0, 0, -1739.8444212820714, 1, 0},
  {"cumcll", "", "class infl type cont; freq freq;", "model sat = infl type cont / dist=multinomial link=cumcll;",
   {-1.1782551993902952, -0.32667116705324956, -0.53332780907732791, 0.38204698156784928,                  0, 0.40719703546216857, 0.2805276842092963, 0.74245474305378822,                  0, -0.20922528449660313,                  0},
   {0.092102876618327362, 0.086691276670504358, 0.093306709371392502, 0.070259830620511693,                  0, 0.086071091128911398, 0.11114927529118007, 0.10133045171634314,                  0, 0.065105580744575411,                  0},
   0, 0, 0, 0, -1742.0265851802644, 1, 0},
};

}  // namespace famlin_cumulative_ref
