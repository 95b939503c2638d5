// The output-table layer of REMLA: one table at a time through the run's
// RmlTable (a data table under the run's manager, labelled by a message of
// set 337, with text and number columns bound to cells, opened with its
// template path, filled row by row and closed). Every request that fails
// ends the procedure.
#pragma once

#include <string>

#include "remla/rmlstate.h"

// The run's output-table manager (made with the first table).
void* table_manager(RmlState* s);
// A data table of that name, labelled by message `label` of set 337.
void table_begin(RmlState* s, const char* name, int label);
// A data table of that name labelled by the given text.
void table_begin_titled(RmlState* s, const char* name, const std::string& title);
// A text column of `width` characters over cell, headed by message `header`.
void text_column(RmlState* s, const char* name, int header, char* cell, int width);
// A text column headed by its own name (a CLASS variable's column).
void text_column_named(RmlState* s, const char* name, char* cell, int width);
// A text column headed by the given text, with a column template.
void text_column_headed(RmlState* s, const char* name, const std::string& header, const char* columnTemplate,
                        char* cell, int width);
// A number column over cell, headed by message `header`.
void double_column(RmlState* s, const char* name, int header, double* cell);
// A number column headed by the given text, with a column template.
void double_column_headed(RmlState* s, const char* name, const std::string& header, const char* columnTemplate,
                          double* cell);
// A number column headed by message `header` with the integer argument arg.
void double_column_arg(RmlState* s, const char* name, int header, int arg, double* cell);
// A number column over cell headed by the given text.
void double_column_titled(RmlState* s, const char* name, const std::string& header, double* cell);
// Ends the columns and opens the table with its template path.
void table_open(RmlState* s, const char* path);
// Emits one row from the bound cells.
void table_row(RmlState* s);
// Ends the rows and closes the table.
void table_close(RmlState* s);
// MAKE: the step's tables named `name` (length characters) are written to
// the data set `out` as well.
void table_to_data_set(RmlState* s, const char* name, int length, void* out);
// The text of message `number` of set 337.
std::string message_text(int number);
