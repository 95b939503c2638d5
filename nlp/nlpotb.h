// Output-table requests of the optimizer's tables. A failing request is
// reported with xprrlog and ends only the printing of that table: every
// routine returns false (or null) after a failure and the callers stop.
#pragma once

#include "frame/wobmth.h"

namespace nlp::otb {

// A "data" object of the manager named `name`, labelled with the text
// handle `label`, bound to the template path.
void* create(void* manager, const char* name, void* label, const char* path);
// A column: type (kOtbDouble, kOtbInt, kOtbCharRef), name (also the column
// template), cell, width (characters of a text column), formatWidth.
bool column(void* table, int type, const char* name, void* cell, int width = 0, int formatWidth = 0);
// Ends the columns and opens the table under its template; null on failure.
void* open(void* manager, void* table, const char* path);
bool row(void* table);
bool close(void* manager, void* table, void* opened);
// A note line: text handle, 'c' centred or 'l' left-aligned.
bool note(void* manager, void* text, char align);

}  // namespace nlp::otb

namespace nlp::otb {

// A factoid of the manager (name, label, template path; label2 under key
// 267 when not null); null on failure.
void* factoid(void* manager, const char* name, void* label, const char* path, void* label2 = nullptr);
// One factoid entry: label, a double (or an integer when isint), width,
// decimals and, when column > 0, the factoid column under key 376.
bool entry(void* factoid, void* label, double value, bool isint, int width, int decimals, int column = 0);
// Ends and releases a factoid.
bool end_factoid(void* factoid);
// Method 435 on the manager (a new section of output).
bool section(void* manager);

}  // namespace nlp::otb

namespace nlp::otb {

// A column whose template (key 339) differs from its name.
bool column_t(void* table, int type, const char* name, const char* tmpl, void* cell, int width = 0,
              int formatWidth = 0);
// A column with its template and label (a text handle, null for none).
bool column_l(void* table, int type, const char* name, const char* tmpl, void* label, void* cell, int width = 0);
// Template variable `name` of a table set to message 549/number.
bool variable(void* table, const char* name, int number);

}  // namespace nlp::otb
