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
