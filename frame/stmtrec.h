// The records the host parser builds as modules see them: a statement's
// option slots, the parsed-statement chain, the effect list and its effects,
// the current token.
//
// Layouts: on 32-bit x86 every field sits at the offset written beside it.
// On 64-bit the integer fields keep their order and widths and pointers are
// native, so offsets after the first pointer grow; an OptionSlot is then 16
// bytes (its pointer at +8) and the double at +4 spans the pointer's low
// half, exactly as it overlaps the pointer word on 32-bit. Use the accessors
// below rather than the raw bytes.
#pragma once

#include <cstdint>
#include <cstring>

extern "C" {

// One slot of a statement's option area (12 bytes on 32-bit). What a slot
// holds depends on the semantic routine that filled it:
//   number option   state 1 when given; double value at +4
//   keyword option  state 1 when given; double at +4 the keyword's code
//                   (routine 24/33) or, for routine 6 kind 3, the text at +8
//   quoted text     state 1; int16 length at +4, pointer to the text at +8
//   list            int16 count at +4, pointer at +8 to the entries: int16
//                   variable numbers (variable lists), doubles (number
//                   lists), ParsedEffect pointers (effect lists) or
//                   fixed-width texts (text lists)
//   data set        state byte of the host (1 input data set, 4 output
//                   data set made for the step), int32 at +4 non-zero when
//                   given (0 when absent), the data set's handle
//                   (HostDataSet*, frame/dsserv.h) at +8: on 64-bit a handle
//                   does not fit the word at +4
struct OptionSlot {
  uint8_t state;                // +0 presence or host state byte
  uint8_t kind;                 // +1 what the slot holds (OptionKind), host use
  int16_t width;                // +2 element width of a text list, host use
  uint8_t value[4];             // +4 first half of the double; int16 count; int32 handle
  void* list;                   // +8 list or text pointer; second half of the double on 32-bit
};

// OptionSlot::kind values.
enum OptionKind : uint8_t {
  kSlotEmpty = 0,
  kSlotNumber = 1,
  kSlotKeyword = 2,
  kSlotText = 3,
  kSlotVariables = 4,
  kSlotNumbers = 5,
  kSlotEffects = 6,
  kSlotTexts = 7,
  kSlotDataSet = 8,
};

// One parsed statement. The first record of the chain is the procedure
// statement's; list statements (CLASS, BY, ...) add to its lists instead of
// getting records of their own.
struct ParsedStatement {
  ParsedStatement* next;        // 0x00 the next statement record, or null
  char keyword[8];              // 0x04 the statement keyword, upper case, blank-padded
  uint8_t flags[36];            // 0x0c flag k is bit 0x80 >> (k % 8) of flags[k / 8]
  OptionSlot slots[1];          // 0x30 option area: slots 0..n_slots-1 follow inline
};

// Effect-list header: the host's effect parser appends the effects of the
// MODEL statement to the second chain (56 bytes on 32-bit).
struct ParsedEffect;
struct EffectListHeader {
  uint16_t name_limit;          // 0  longest effect name kept (NAMELEN=)
  uint16_t mode;                // 2  second value given to zefprsi (1, or 2)
  uint16_t reserved4;           // 4  0
  uint16_t n_effects;           // 6  effects chained so far (host)
  uint32_t reserved8;           // 8  0
  ParsedEffect* first_head;     // 12 head of the first chain, null
  ParsedEffect** first_tail;    // 16 address of the first chain's last link
  ParsedEffect* head;           // 20 head of the second chain (the MODEL effects)
  ParsedEffect** tail;          // 24 address of the second chain's last link
  uint32_t reserved28;          // 28 0
  uint16_t reserved32;          // 32 0
  uint16_t reserved34;          // 34 0
  uint8_t host36[20];           // 36 host use
};

// A nesting variable restricted to one value, A(B=value): the variable's
// index (as in nested_list) and the value as written (28 bytes on 32-bit).
struct EffectValue {
  int16_t variable;             // 0  index of the variable, as the nested indices
  int16_t kind;                 // 2  1 a number, 2 a name or quoted text
  double number;                // 4  the value of a number
  char text[16];                // 12 the text, blank-padded (a number as written)
};

// One effect as the host's effect parser leaves it (64 bytes on 32-bit).
// var_list holds the continuous variables' indices into list 1 of the
// procedure statement, then the crossed and the nested classification
// variables' indices into its CLASS list (list 2), all 0-based;
// crossed_list and nested_list point into var_list. The intercept has all
// three counts 0.
//
// Effect lists of the categorical procedure (EffectListHeader mode 2): list 1
// is its DIRECT list, whose variables make the continuous part; every other
// variable named is an effect variable, appended to list 2 at its first use,
// and the crossed, nested and valued indices point into list 2. A name of a
// factor of the REPEATED or FACTORS statement being parsed whose level count
// is given stands for the factor: index -(position + 1). The word
// _RESPONSE_ sets `response` instead of naming a variable. effect_index of a
// MODEL response effect is 3765 when the effect variables named before it
// are not all among its crossed variables.
struct ParsedEffect {
  ParsedEffect* next;           // 0  next effect of the chain
  int16_t cont_count;           // 4  continuous variables
  int16_t* var_list;            // 8  continuous, crossed, nested indices
  int16_t crossed_count;        // 12 crossed classification variables
  int16_t* crossed_list;        // 16 into var_list
  int16_t nested_count;         // 20 nesting classification variables
  int16_t* nested_list;         // 24 into var_list
  uint16_t effect_index;        // 28 index of the effect (set by the design)
  uint16_t effect_kind;         // 30 1 model effect, 3 dependent pseudo-effect
  char* name_text;              // 32 NUL-terminated effect text, e.g. "A*B(C)"
  int32_t name_length;          // 36 length of name_text
  void* design_state;           // 40 the effect's design block (module use)
  EffectValue* valued_list;     // 44 nesting variables with a value (mode 2), or null
  int16_t valued_count;         // 48 entries of valued_list
  int16_t response;             // 50 1 when the effect involves _RESPONSE_ (mode 2)
  void* reserved52[3];          // 52 0
};

// The current token as xttkcur gives it (the host's token record).
struct TokenRecord {
  int32_t code;                 // 0  terminal code in the running grammar
  int32_t kind;                 // 4  token kind 1..19 (NAMEX 2, QS 3, INT 4, NBR 5, ...), 0 punctuation
  int32_t line;                 // 8  1-based line of the statement text
  int32_t column;               // 12 1-based column
  int32_t length;               // 16 length of text
  int32_t reserved20;           // 20 0
  const char* text;             // 24 NUL-terminated text; keywords and names upper case
  double number;                // 28 value of INT and NBR tokens
};

}  // extern "C"

// Flag k of a statement record.
inline bool stmt_flag(const ParsedStatement* s, int k) {
  return (s->flags[k / 8] & (0x80 >> (k % 8))) != 0;
}
// Slot k: given (state byte) and the double of a number option.
inline double slot_number(const OptionSlot& slot) {
  double d;
  std::memcpy(&d, slot.value, sizeof d);  // spans value[] and the low half of list
  return d;
}
inline void set_slot_number(OptionSlot& slot, double d) { std::memcpy(slot.value, &d, sizeof d); }
// Count of a list or length of a text.
inline int16_t slot_count(const OptionSlot& slot) {
  int16_t n;
  std::memcpy(&n, slot.value, sizeof n);
  return n;
}
inline void set_slot_count(OptionSlot& slot, int16_t n) { std::memcpy(slot.value, &n, sizeof n); }
// Handle of a data-set option.
inline int32_t slot_handle(const OptionSlot& slot) {
  int32_t h;
  std::memcpy(&h, slot.value, sizeof h);
  return h;
}
inline void set_slot_handle(OptionSlot& slot, int32_t h) { std::memcpy(slot.value, &h, sizeof h); }

// Null-safe readers of a statement's slots, for procedures that look up an
// optional statement and read it whether or not it was given.
namespace stmtslot {
inline bool given(const ParsedStatement* s, int k) { return s != nullptr && s->slots[k].state != 0; }
// Slot k as a number, or dflt when it was not given.
inline double number(const ParsedStatement* s, int k, double dflt) {
  return given(s, k) ? slot_number(s->slots[k]) : dflt;
}
inline int count(const ParsedStatement* s, int k) { return s == nullptr ? 0 : slot_count(s->slots[k]); }
inline bool flag(const ParsedStatement* s, int k) { return s != nullptr && stmt_flag(s, k); }
template <class T>
inline T* list(const ParsedStatement* s, int k) {
  return s == nullptr ? nullptr : static_cast<T*>(s->slots[k].list);
}
// The handle of a data-set slot, or null.
inline void* data_set(const ParsedStatement* s, int k) {
  return s == nullptr || slot_handle(s->slots[k]) == 0 ? nullptr : s->slots[k].list;
}
}  // namespace stmtslot

static_assert(sizeof(double) <= sizeof(OptionSlot::value) + sizeof(void*));

#if UINTPTR_MAX == 0xFFFFFFFFu
#include <cstddef>
static_assert(sizeof(OptionSlot) == 12);
static_assert(offsetof(ParsedStatement, keyword) == 4);
static_assert(offsetof(ParsedStatement, flags) == 12);
static_assert(offsetof(ParsedStatement, slots) == 48);
static_assert(sizeof(EffectListHeader) == 56);
static_assert(offsetof(EffectListHeader, head) == 20);
static_assert(sizeof(ParsedEffect) == 64);
static_assert(offsetof(ParsedEffect, valued_list) == 44);
static_assert(offsetof(ParsedEffect, response) == 50);
static_assert(sizeof(EffectValue) == 28);
static_assert(offsetof(TokenRecord, text) == 24);
#endif
