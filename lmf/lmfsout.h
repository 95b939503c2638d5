// OUTSTAT= data set of the procedure statement. lmfsout itself is declared
// with the other statement handlers (lmf/lmfstmt.h): -1 defines the
// variables once per run (BY variables, _NAME_, _SOURCE_, _TYPE_, the SSCP
// columns when every dependent is analysed together, DF, SS, F, PROB); 0
// writes the error observations and then the test observations; 1 the test
// observations only.
#pragma once

// Adds variable name to the write list vars: type 1 numeric, 2 character,
// length bytes, its value read from buffer.
void lmfsout_define(void* vars, const char* name, int type, int length, void* buffer);

// True when the output data sets a and b are one data set: the same handle,
// or handles of the same name (two statements that name one data set each
// get a handle of their own, and what they write belongs in one place).
bool lmf_same_data_set(void* a, void* b);

// Reads the sums-of-squares record of a test from utility file 4 into dest
// (ssRecordElements doubles) and its 8-character _TYPE_ into typeText;
// returns its degrees of freedom. type 0 the error; 1 to 4 the SS types and
// 6 ANOVA (Type I records) of model effect `index`; 5 CONTRAST `index`
// (1-based); -1 and -6 absorbed variable `index`, whose record holds only
// its sums of squares on the diagonal (the rest missing).
int ReadSS(int type, int index, double* dest, char* typeText);
