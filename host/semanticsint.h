// State of the semantic routines between tokens of one parse: the record in
// progress, the open list, pending value routines and the effect tokens
// being collected. Private to semantics.cc, effects.cc and llparse.cc.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/dataset.h"
#include "host/llparse.h"

namespace qor::host {

struct Parser::SemState {
  ParsedStatement* head = nullptr;   // the procedure statement
  ParsedStatement* cur = nullptr;    // record the statement's options go to
  bool list_statement = false;       // lists go to the procedure statement
  std::map<const ParsedStatement*, int> n_slots;       // slots of each record
  std::map<const OptionSlot*, int> capacity;           // list capacity in entries

  // Value routines waiting for the next value token.
  struct Pending {
    int routine;     // 6 or 7
    int slot;
    int kind;
    int width;
    bool once = false;  // an option that takes one value: a second is ignored
  };
  std::vector<Pending> pending;
  bool negate_next = false;
  bool range_check = false;
  double range_lo = 0, range_hi = 0;
  bool range_has_hi = false;
  // The last shifted value token no routine has taken yet.
  bool fresh = false;
  Token fresh_token;
  size_t fresh_index = 0;            // its index in the parse
  bool fresh_rejected = false;       // failed its range check

  // The open list.
  int list_code = -1;
  int list_kind = 0;
  bool list_once = false;                // the open list is an option's one value
  ParsedStatement* list_record = nullptr;
  std::vector<Token> element;        // tokens of the variable-list element being read
  // TO / BY ranges of a number list.
  int range_part = 0;                // 1 next number ends the range, 2 next is the step
  int range_state = 0;               // 0 none, 2 end known, 3 end and step known
  double range_start = 0, range_end = 0, range_step = 1;
  int range_line = 0, range_column = 0;  // where the range's end stands

  bool name_value_next = false;      // a name stands for the next value (AT)
  std::map<const OptionSlot*, int> element_marks;      // list counts at the last element end

  // Effects.
  bool effects_open = false;
  bool effect_item = false;          // between the routines that begin and end one effect
  std::vector<Token> effect_tokens;
  int effect_depth = 0;              // open parentheses among them
  std::vector<const OptionSlot*> full_lists;  // lists reported full
  std::vector<unsigned char> scratch;          // where entries of full lists go

  // BY variables, handed to the DATA= data set at the end of each BY statement.
  std::vector<ByVariable> by;
  bool by_descending_next = false;
  bool by_notsorted = false;
  HostDataSet* data_handle = nullptr;  // the procedure statement's DATA=

  // Data-set option.
  bool ds_name_next = false;
  int ds_slot = -1;
  int ds_direction = 1;
  bool ds_names_variables = true;    // an input data set whose variables the statements name
  bool ds_shared = false;            // an output statements of this kind write together
  bool ds_have_name = false;
  Token ds_token;
  size_t ds_token_index = 0;         // its index in the parse
  int ds_option_slot = -1;           // the data-set option begun by routine 17
  std::vector<int> ds_named_slots;   // slots of this statement given a data set

  // Procedure statements whose right side is an expression for the
  // programming-statement compiler (routine 40): `KEYWORD name = expr;` is
  // compiled as the assignment `KEYWORD.name = expr;`.
  struct ExpressionStatement {
    std::string target;              // KEYWORD.name
    Token keyword;                   // the statement's first token
    Token equals;                    // the "=" that begins the expression
    Token end;                       // the ";" that ends it
  };
  std::vector<ExpressionStatement> expressions;

  // Expressions written in procedure statements (routines 62 and 63):
  // each becomes the program variable `name`, assigned from its tokens
  // where the statement stands; the statement's list slot names it.
  struct ExpressionItem {
    std::string name;                // _EXPRn_
    std::vector<Token> tokens;       // the expression
    Token at;                        // its first token
  };
  std::vector<ExpressionItem> expression_items;

  // Compiler switches of routine 61: n on, 100 + n off.
  std::vector<int> compiler_switches;

  // A record was taken back: forget it.
  void forget(const ParsedStatement* s, ParsedStatement* now_current) {
    if (cur == s) cur = now_current;
    if (head == s) head = nullptr;
    if (list_record == s) {
      list_record = nullptr;
      list_code = -1;
    }
  }
};

// Entries a list slot holds at most (its count is a 16-bit number).
constexpr int kMaxListEntries = 32767;

// Slot k of record r, or null when r has no slot k.
OptionSlot* record_slot(Parser& p, ParsedStatement* r, int k);
// Appends one entry of `size` bytes to the list of slot s; returns it.
void* append_entry(Parser& p, OptionSlot* s, size_t size);
// True when list slot s holds all the entries it can (message 101/17 the
// first time for the slot).
bool list_full(Parser& p, OptionSlot* s);

// Builds the effects of the collected tokens into list slot `slot` of record
// r (null slot: only the effect chain) and, for the MODEL statement, into the
// effect chain of the module context's EffectListHeader.
void build_effects(Parser& p, const std::vector<Token>& tokens, ParsedStatement* r, OptionSlot* slot);
// Appends the intercept effect (named `name`: "Intercept", or "Intercepts"
// for the intercepts of a cumulative model).
void add_intercept(Parser& p, ParsedStatement* r, OptionSlot* slot, const char* name = "Intercept");
// The pieces build_effects shares with the categorical procedure's effects
// (effects_tabfit.cc): a new effect named by text (cut to the header's name
// limit), its entry in list slot `slot` and in the MODEL chain, and the
// index of variable number v in the 16-bit list of a slot (-1 when absent).
ParsedEffect* new_effect(Parser& p, const std::string& text);
void link_effect(Parser& p, ParsedStatement* r, OptionSlot* slot, ParsedEffect* e);
int list_index(const OptionSlot* s, int v);
// The index of variable number v in the 16-bit list of slot s, appended
// when absent (0 when s is null).
int list_add(Parser& p, OptionSlot* s, int v);
// Effects of an EffectListHeader of mode 2 (the categorical procedure; see
// ParsedEffect in classlib/xsparse.h): DIRECT variables, effect variables
// appended to list 2 of the procedure statement, factors of the REPEATED or
// FACTORS statement being parsed, _RESPONSE_ and nesting values. For the
// REPEATED, FACTORS and LOGLIN statements the effect variables used are also
// appended to the list slot after `slot`; a MODEL response effect (list 4)
// gets effect_index 3765 when it leaves out effect variables named before it.
struct EffectTerm;
void build_categorical_effects(Parser& p, const std::vector<EffectTerm>& terms, const Token& at,
                               ParsedStatement* r, OptionSlot* slot);
// Effect-list operation of routine 39.
int effect_operation(Parser& p, int op, int arg);
// The variables a ranged element of a variable list stands for, in order:
// form 2 A-B (numbered names), 3 A--B, 4 A-NUMERIC-B, 5 A-CHARACTER-B (data-set
// order between the two names of `ends`), 7 _NUMERIC_, 8 _CHARACTER_; a
// fault is logged at `at` (the variables found are still given).
std::vector<KnownVariable> range_variables(Parser& p, int form, const std::vector<std::string>& ends, const Token& at);

}  // namespace qor::host
