// The data sets of MAKE requests: the rows of a named output table appended
// to a data set, table by table and BY group by BY group.
#pragma once

#include "host/otb_model.h"

namespace qor::host {

// Appends the rows of a table to the output data set behind handle. Its
// columns become variables (numbers numeric, texts character) that later
// tables of the same name fill again; with BY groups the data set begins
// with the BY variables, holding each row's group.
void make_table_rows(const otb::Table& table, void* handle);

}  // namespace qor::host
