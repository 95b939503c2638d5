// The current BY group of an input data set read into columns of doubles
// (RANCURV's data by subject):
// the numeric variables a whole column per service call, a character
// variable by the first 8 bytes of its values, record by record (the
// program's view of it), and with keys on its whole length: keys[j] then
// holds the number of each record's value among the group's distinct
// values (1 for the first value met, 2 for the next new one, ...), so that
// two records hold equal numbers exactly when their values are equal, as a
// subject or an identifier needs (keys[j] stays empty for a numeric
// variable).
#pragma once

#include <cstdint>
#include <vector>

// cols[j] becomes the group's values of variable var_numbers[j]; a failing
// service ends the procedure (qor_service_failed).
void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols,
                            std::vector<std::vector<double>>* keys = nullptr);
