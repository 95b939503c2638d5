// Reading the data sets that give covariance matrices or start values
// (GDATA=, LDATA=, PARMSDATA=) within the current BY group.
#pragma once

#include <string>
#include <vector>

struct RmlState;

// The number of the variable of data set ds with that name, or 0.
int rml_find_var(void* ds, const std::string& name);

// Readies a pass over data set ds of the named option ("GDATA=" ...): every
// variable of vars must be numeric (else 337/140 ends the procedure); they
// are bound to *values (resized to match) and the data set is brought to
// the procedure's BY group (else 337/152). Returns the read list.
void* rml_bind_numeric(RmlState* s, void* ds, const std::vector<int>& vars, std::vector<double>* values,
                       const char* option);
