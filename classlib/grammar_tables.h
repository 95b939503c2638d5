// The grammar record a procedure hands to the host parser, and the block of
// statement callbacks that goes with it.
//
// A procedure without a programming part describes its statements by an
// LL(1) grammar; tools/grammargen turns the grammar file into the static
// tables below, the procedure's builder (lmfg, lmfang) stores their
// addresses in a GrammarTables record, and xsparse completes the record with
// the host's token and semantic routines before the parser runs.
//
// Both records are interface formats. On 32-bit x86 every field sits at the
// offset written beside it (checked below); on 64-bit the int16 fields keep
// their widths and pointers are native, so the offsets after the first
// pointer grow. Words the format leaves undefined are reserved and zero.
//
// Symbol codes: terminals are 1..T, nonterminals T+1..T+N (nonterminal index
// = code - T - 1), and a semantic action a is written in a right-hand side as
// the negative code -a (1-based).
#pragma once

#include <cstdint>

extern "C" {

// A routine the host calls at a fixed moment of the statement parse; no
// arguments, an int result whose meaning depends on the moment.
using StatementHook = int (*)();

struct GrammarTables {
  int16_t format;                    // 0x00 always 1
  int16_t first_nonterminal;         // 0x02 T+1, the code of the first nonterminal
  int16_t n_terminals;               // 0x04 T, terminals are codes 1..T
  int16_t n_prslst;                  // 0x06 number of entries of prslst
  const int16_t* prdlst;             // 0x08 per production: length, then right-hand side reversed
  const int16_t* prdndx;             // 0x0c index in prdlst of production p's length
  const int16_t* lhstbl;             // 0x10 nonterminal index of production p's left-hand side
  const int16_t* prslst;             // 0x14 packed prediction table: p+1, -(p+1) (empty rule) or 0
  const int16_t* prsndx;             // 0x18 row displacement of nonterminal index A in prslst
  const int16_t* actmap;             // 0x1c semantic routine number of action a, at a-1
  const int16_t* argndx;             // 0x20 index in argtbl of action a's argument count, or -1
  const int16_t* argtbl;             // 0x24 argument counts, each followed by the arguments
  const uint8_t* symtbl;             // 0x28 terminal texts, each a length byte then the text
  const int16_t* symndx;             // 0x2c byte offset in symtbl of terminal t, at t-1
  const int16_t* symmap;             // 0x30 symmap[t-1] = t
  const uint8_t* delcost;            // 0x34 cost of deleting terminal t, at t-1
  const uint8_t* inscost;            // 0x38 cost of inserting symbol s (terminals first), at s-1
  const int16_t* insndx;             // 0x3c index in instbl of nonterminal A's cheapest string
  const int16_t* instbl;             // 0x40 insertion strings: length, then terminals in order
  int16_t repair_limit;              // 0x44 127, the largest repair cost
  int16_t repair_half;               // 0x46 63, the second repair-cost constant
  int16_t n_instbl;                  // 0x48 number of entries of instbl
  int16_t reserved4a;                // 0x4a 0
  void* token_gate;                  // 0x4c host-callable token routine; xsparse fills it when null
  void* semantic_gate;               // 0x50 host-callable semantic routine; xsparse fills it when null
  void* reserved54[6];               // 0x54 0
  int16_t n_token_kinds;             // 0x6c 19, the token kinds leading the terminals
  int16_t reserved6e;                // 0x6e 0
  void* reserved70[6];               // 0x70 0
  void* trace;                       // 0x88 parser trace anchor; xsparse fills it when null
  void* reserved8c[9];               // 0x8c 0 (record ends at 0xb0)
};

// Callbacks of the statement parse: 24 words, zero where the procedure has
// no routine for that moment.
// The hook a grammar's routine 60 calls (through the statement compiler's
// parse): the routine's two arguments and the program area given to cmppars.
typedef int (*ParseHook)(int a, int b, void* program);

struct StatementHooks {
  StatementHook reserved00;          // 0x00 0
  StatementHook quit;                // 0x04 the QUIT statement
  StatementHook reserved08[2];       // 0x08 0
  StatementHook after_statement;     // 0x10 a statement has been parsed; its code is in parse_code
  StatementHook statement_begins;    // 0x14 a statement begins; its keyword is the current token
  ParseHook parse_hook;              // 0x18 grammar routine 60 (RANCURV's MODEL hook):
                                     // (its two arguments, the compiler's program area)
  StatementHook run;                 // 0x1c the RUN statement
  StatementHook reserved20[5];       // 0x20 0
  StatementHook take_back_first;     // 0x34 a failed statement may be taken back (first moment)
  StatementHook reserved38[2];       // 0x38 0
  StatementHook take_back_second;    // 0x40 a failed statement may be taken back (second moment)
  StatementHook reserved44[7];       // 0x44 0 (block ends at 0x60)
};

}  // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
#include <cstddef>
static_assert(sizeof(GrammarTables) == 176);
static_assert(offsetof(GrammarTables, n_prslst) == 6);
static_assert(offsetof(GrammarTables, prdlst) == 8);
static_assert(offsetof(GrammarTables, prsndx) == 24);
static_assert(offsetof(GrammarTables, symtbl) == 40);
static_assert(offsetof(GrammarTables, instbl) == 64);
static_assert(offsetof(GrammarTables, repair_limit) == 68);
static_assert(offsetof(GrammarTables, repair_half) == 70);
static_assert(offsetof(GrammarTables, n_instbl) == 72);
static_assert(offsetof(GrammarTables, token_gate) == 76);
static_assert(offsetof(GrammarTables, semantic_gate) == 80);
static_assert(offsetof(GrammarTables, n_token_kinds) == 108);
static_assert(offsetof(GrammarTables, trace) == 136);
static_assert(sizeof(StatementHooks) == 96);
static_assert(offsetof(StatementHooks, quit) == 4);
static_assert(offsetof(StatementHooks, after_statement) == 16);
static_assert(offsetof(StatementHooks, statement_begins) == 20);
static_assert(offsetof(StatementHooks, run) == 28);
static_assert(offsetof(StatementHooks, take_back_first) == 52);
static_assert(offsetof(StatementHooks, take_back_second) == 64);
#endif
