// Reading the data sets that give covariance matrices or start values
// (GDATA=, LDATA=, PARMSDATA=) within the current BY group.
#pragma once

#include <string>
#include <vector>

#include "frame/dsserv.h"

struct RmlState;

// The number of the variable of data set ds with that name, or 0.
int rml_find_var(void* ds, const std::string& name);

// Readies a pass over data set ds of the named option ("GDATA=" ...): every
// variable of vars must be numeric (else 337/140 ends the procedure); they
// are bound to *values (resized to match) and the data set is brought to
// the procedure's BY group (else 337/152). Returns the read list.
void* rml_bind_numeric(RmlState* s, void* ds, const std::vector<int>& vars, std::vector<double>* values,
                       const char* option);

// Reads the observations of the BY group one at a time into the values a
// read list of rml_bind_numeric is bound to: next() is false at the group's
// end or, after reporting the host's failure, when a read fails.
class RmlRowReader {
 public:
  RmlRowReader(void* ds, void* readList);
  bool next();

 private:
  DataSetRequest rq_{};
  void* readList_;
};
