// Records of the programming-statement compiler that procedure modules read
// and write: symbols, symbol lists, derivative records and the start-up
// block. The compiler's services are listed in host/services.def (vector
// 139); a program is an opaque handle made by cmpinit.
//
// Integer fields keep their widths; pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

// Start values of a parameter (PARMS-style value lists).
struct CmpValueList {
  int16_t count;             // number of values
  int16_t label_len;         // length of the label text (0 none)
  int32_t reserved;
  double* values;            // count doubles
  const char* label;         // optional label text
};

// Flag bits of CmpSymbol::flags.
enum : uint8_t {
  kCmpAssigned = 0x80,       // the program assigns the symbol
  kCmpRead = 0x40,           // the program reads the symbol
  kCmpWanted = 0x20,         // set by the caller: keep the symbol even when unused
  kCmpDataVar = 0x10,        // bound to a variable of the input data set
  kCmpInitial = 0x08,        // a RETAIN or ARRAY statement gives it a value before the first run
  kCmpCallerParm = 0x02,     // a parameter whose value the caller owns
};

// Kinds of CmpSymbol::kind the compiler sets itself; callers use their own
// kinds (parameters 20, storage-needing program variables 30, specials).
enum : uint8_t {
  kCmpKindNumber = 0,        // an ordinary program variable
  kCmpKindParm = 20,         // a parameter declared by the caller
  kCmpKindStorage = 30,      // a program variable that needs storage
  kCmpKindBound = 110,       // bound to a double of the caller (cmpsyma)
  kCmpKindDerived = 112,     // a derivative made by cmpder
  kCmpKindDeclared = 118,    // declared by the caller (cmpsymd)
};

// One symbol of a program.
struct CmpSymbol {
  CmpSymbol* next;           // next symbol in declaration order (cmplstv)
  const char* name;          // name as first written (not NUL-terminated by contract)
  int32_t name_len;          // length of the name
  uint8_t kind;              // see above
  uint8_t flags;             // kCmp* flag bits
  char type;                 // 'n' numeric, '$' character, ' ' not known yet
  char storage;              // 'a' stored by the caller, 'v' by the compiler
  char usage;                // a letter the caller may set ('a', 'm', 'd', 'v', ...)
  uint8_t reserved[3];
  int32_t var_number;        // input data-set variable number when bound, else 0
  int32_t index;             // position in the symbol table (0-based)
  double* value;             // value cell; the caller may point it into its own storage
                             // (a character symbol: the address of its `length` bytes of text)
  CmpValueList* start;       // start values, or null
  int32_t length;            // bytes of the value: 8 for a number, the text's length for characters
};

// A list of symbols (count, capacity, items).
struct CmpList {
  int32_t count;
  int32_t capacity;
  CmpSymbol** items;
  void* reserved;
};

// A derivative record: the caller provides it zeroed, cmpder fills it. Output
// k is the derivative of expression expr_index[k] of the output list with
// respect to variable var_index[k] of the variable list, held in symbol
// outputs.items[k]. Derivatives that are identically zero are not listed
// (no code is made for them); depends[i] is 1 when expression i of the output
// list depends on at least one variable.
struct CmpDeriv {
  int32_t n_outputs;
  int32_t kind;              // the kind asked for (101, 102, 201, 301)
  CmpList outputs;           // the derivative symbols
  int16_t* expr_index;       // per output: index in the output list
  int16_t* var_index;        // per output: index in the variable list
  uint8_t* depends;          // per expression of the output list
  int32_t n_expressions;
  int32_t order;             // derivative order relative to the base symbols
};

// A derivative record fits the 64-byte slot callers hand to cmpder.
static_assert(sizeof(CmpList) == 8 + 2 * sizeof(void*), "list record: count, capacity, items, reserved");
static_assert(sizeof(CmpDeriv) <= 64, "derivative record fits a 64-byte slot");

// The block cmpinit reads: the addresses of the error and warning counters
// (and a third cell, status), a null word and the output manager.
struct CmpInitBlock {
  int32_t* errors;
  int32_t* warnings;
  int32_t* status;
  void* reserved;
  void* otb_manager;
};

// Run codes of cmprun.
enum : int {
  kCmpRunOk = 0,
  kCmpRunMath = 1,           // an arithmetic fault: a result is missing
  kCmpRunDelete = 2,         // DELETE or a failing subsetting IF: drop the record
  kCmpRunStop = 3,           // STOP: end the step after this record
  kCmpRunFatal = 4,          // ABORT, LINK stack overflow, loop limit, subscript out of range
};

}  // extern "C"

// Stores n bytes of text in a character symbol's cell, cut to the symbol's
// length or padded with blanks (the text may overlap the cell).
inline void cmp_store_text(const CmpSymbol* s, const char* text, size_t n) {
  char* to = reinterpret_cast<char*>(s->value);
  const size_t len = static_cast<size_t>(s->length);
  if (n > len) n = len;
  std::memmove(to, text, n);
  std::memset(to + n, ' ', len - n);
}
