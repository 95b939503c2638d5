// The current BY group of an input data set read into columns of doubles
// (RANCURV's data by subject):
// the numeric variables a whole column per service call, a character
// variable by the first 8 bytes of its values, record by record (enough to
// tell its values apart, as a subject or an identifier needs).
#pragma once

#include <cstdint>
#include <vector>

// cols[j] becomes the group's values of variable var_numbers[j]; a failing
// service ends the procedure (qor_service_failed).
void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols);
