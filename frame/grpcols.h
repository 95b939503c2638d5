// The current BY group of an input data set read into columns of doubles
// (RANCURV's data by subject):
// the numeric variables a whole column per service call, a character
// variable record by record on its whole length, its column holding the
// number of each record's value among the group's distinct values (1 for
// the first value met, 2 for the next new one, ...), so that two records
// hold equal numbers exactly when their values are equal, as a subject or
// an identifier needs.
#pragma once

#include <cstdint>
#include <vector>

// cols[j] becomes the group's values of variable var_numbers[j]; a failing
// service ends the procedure (qor_service_failed).
void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols);
