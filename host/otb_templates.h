// Column headings, display formats and hidden columns of the procedures'
// table templates. A table opened with a template path "root.PROC.Name"
// (the root "stat.", "Zoru." or "ZORU." is not significant) takes, for each
// column, its template's entry for the column's name, else the procedure's
// entry ("PROC.*"). A heading replaces only an empty label; a format only a
// column whose module set no width, decimals or format of its own.
#pragma once

#include <string>

#include "host/otb_model.h"

namespace qor::host::otb {

struct TemplateColumn {
  std::string header;   // empty: keep the column's own heading
  std::string format;   // empty: keep the column's own format
  bool hidden = false;  // not shown in the listing (still in the JSON)
  bool shown = false;   // a template variable listed as a heading line
  bool title = false;   // a template variable whose text heads the table in place of its label
  bool span = false;    // a column variable naming the first column under the heading
  bool blank = false;   // the column is listed without a heading of its own
  bool id = false;      // the rows are named by the columns up to this one (panels repeat them)
  bool sparse = false;  // listed only when some row has a value in it
  bool equation = false;  // the table's rows are equations, listed as they read (see the renderer)
  int span_columns = 0; // "^column SPANn": the spanning heading covers n columns from that one
  bool width = false;   // a variable whose number is the least width of the column HEADING names
  bool unused = false;  // a variable the listing deliberately does not show (HEADING says why)
  bool named = false;   // the column is headed by its own name by design (levels, numbers, variables)
  bool wrap = false;    // a text column whose texts break at blanks to the room the line leaves it
};

// The entry for a column of a template path, or null.
const TemplateColumn* template_column(const std::string& path, const std::string& column);

// The entry for a column of a table of that path: by the column's name,
// else by its column template ("@template"); or null. A column template
// whose entry is NAMED serves its columns before their names.
const TemplateColumn* column_entry(const std::string& path, const Column& column);

// True when the template variable's text is listed as a heading line of
// tables of that path: for a procedure with template entries, the variables
// marked so (others only fill the template itself); otherwise every one.
bool variable_shown(const std::string& path, const std::string& name);

// True when the template variable's text heads tables of that path in place
// of their label.
bool variable_title(const std::string& path, const std::string& name);

// True when the procedure of that path has spanning headings among its
// entries (else tables of it have none).
bool template_spans(const std::string& path);

// The spanning heading a column variable of that name starts in tables of
// that path, or "".
std::string span_heading(const std::string& path, const std::string& name);

// Applies the template entries to a table's columns (and the widths its
// width variables give them).
void apply_template(Table* table);

// A template heading with the table's variables filled in: "$name" is the
// text of the variable (of the column's, else the table's variables; a
// number in its shortest form), "$%name" the confidence level in percent
// that an alpha variable stands for (100 (1 - alpha)). A "$" not followed by
// a variable the table has is kept as it is.
std::string expand_heading(const std::string& text, const Table& table, const Column* column = nullptr);

// The heading line a "SHOW" variable gives a table: its template heading
// with the variables filled in when the entry has one, else the variable's
// own text.
std::string shown_text(const std::string& path, const std::string& name, const Table& table,
                       const std::string& text);

// The heading audit: with the environment variable QOR_HEADING_AUDIT naming
// a file, each table listed is checked and every fault appended to that file
// as a line "PROC<TAB>path<TAB>column<TAB>NAME" (a listed column headed only
// by its internal name: neither the module nor a template gave it a heading,
// it is no variable of the run's data sets, no name with blanks in it, nor a
// matrix column the module named, nor one the template marks NAMED)
// or "PROC<TAB>path<TAB>variable<TAB>NAME" (a template variable the module set
// that the listing never renders and the template does not mark UNUSED).
void audit_table(const Table& table);

}  // namespace qor::host::otb
