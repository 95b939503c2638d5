// LDATA= readers of the TYPE=LIN structures.
#pragma once

#include <vector>

#include "remla/rmlstate.h"

// The q coefficient matrices of order n (packed lower triangles by rows,
// back to back, from the group pool) read from the data set within the
// current BY group. A defect ends the procedure.
double* ReadLIN(RmlState* s, void* ds, int n, int q);

// The m values of the variable Estimate of the data set within the current
// BY group (label: the option in messages). A defect ends the procedure.
std::vector<double> ReadPB(RmlState* s, void* ds, const char* label, int m);

// The matrices of every RANDOM statement of type LIN into ldataMatrices,
// those of the REPEATED statement into ldataMatricesR; the LOCAL=POM values.
void rml_read_ldata(RmlState* s);
