// The current BY group of an input data set read into columns of doubles
// (RANCURV's data by subject): the numeric variables a whole column per
// service call, a character variable record by record on its whole length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A character variable of the group: record i's value at text[i * length],
// and keys[i] the number of that value among the group's distinct values
// (1 for the first value met, 2 for the next new one, ...), so that two
// records hold equal keys exactly when their values are equal, as a
// subject or an identifier needs. length is 0 for a numeric variable.
struct GroupText {
  int length = 0;
  std::string text;
  std::vector<double> keys;
  std::string_view value(size_t i) const {
    const auto n = static_cast<size_t>(length);
    return std::string_view(text).substr(i * n, n);
  }
};

// cols[j] becomes the group's values of variable var_numbers[j] (zeros for
// a character variable) and texts[j] the values of a character one; a
// failing service ends the procedure (qor_service_failed).
void qor_read_group_columns(void* data, const std::vector<int32_t>& var_numbers,
                            std::vector<std::vector<double>>& cols, std::vector<GroupText>& texts);

// Moves the host's cursor n observations forward in the current BY group
// (a pass that read the group's columns in place catching up with where
// the reads one by one would have left it); nothing when n <= 0.
void qor_advance_group(void* data, int32_t n);
