// The output-table requests TABFIT's tables share: create a data table,
// define its columns, open it with its template and template variables,
// bind cells by column number, emit rows and close it. Every request goes
// through tbf_call, so a failing request ends the procedure with 1012.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "frame/services.h"
#include "frame/wobmth.h"

namespace tbfotb {

inline OtbArgument handle(uint16_t key, void* h) { return otb_address(key, kOtbHandle, h); }
// A template variable: the (311 name, 287 value) pair of an open request.
struct Var {
  const char* name;
  OtbArgument value;
};
inline Var var_int(const char* name, int32_t v) { return {name, otb_int(287, v)}; }
inline Var var_bool(const char* name, bool v) { return {name, otb_bool(287, v)}; }
inline Var var_text(const char* name, void* text) { return {name, handle(287, text)}; }

// A "data" (or "factoid") object of the manager, named and labelled.
void* create(void* manager, const char* kind, const char* name, void* label, const char* path = nullptr);

// One column. type: kOtbInt, kOtbDouble, kOtbCharRef (character by
// reference, `width` characters), kOtbChar (one character) or kOtbHandle.
struct Column {
  int type = kOtbDouble;
  const char* name = nullptr;   // name text, or
  void* nameHandle = nullptr;   // a text handle for the name
  void* label = nullptr;        // label text handle
  const char* columnTemplate = nullptr;
  int width = 0;                // characters of a text column
  int formatWidth = 0;          // print width of a number (0: the template's)
  int decimals = -1;            // decimals (-1: the template's)
  void* cell = nullptr;         // bound at definition when given
  const char* spans = nullptr;  // template variable "spans" on this column
};
void column(void* table, const Column& c);

// Ends the columns and opens the table with its template and variables;
// returns the open handle for close().
void* open(void* manager, void* table, const char* path, std::initializer_list<Var> vars = {});

// Binds column k (1-based) of an open table to a cell.
void bind(void* table, int k, void* cell);

// Emits one row from the bound cells.
void row(void* table);

// Ends the rows and closes the table, with up to three footnote objects.
void close(void* manager, void* table, void* opened, void* note1 = nullptr, void* note2 = nullptr,
           void* note3 = nullptr);

// A footnote object (class "template", kind "title") holding a text.
void* footnote(void* manager, void* text);

}  // namespace tbfotb
