// The statement-parse driver (the records the host parser builds are in
// frame/stmtrec.h).
//
// A procedure whose statements have no programming part hands its grammar
// (GrammarTables, built from a grammar file by tools/grammargen) and its
// statement callbacks (StatementHooks) to xsparse. xsparse completes the
// grammar record with the host's token and semantic routines and runs the
// host parser, which reads the step's statements, builds one ParsedStatement
// per statement, calls the callbacks at their moments and leaves the chain in
// the ModuleContext (stmt_list, cur_stmt, parse_code).
#pragma once

#include <cstdint>
#include <cstring>

#include "classlib/grammar_tables.h"
#include "frame/records.h"
#include "frame/stmtrec.h"

// Runs the host parser over the step's statements with this grammar and
// these callbacks: fills words 19, 20 and 34 of the grammar when they are
// zero (the host's token routine xttk, semantic routine xsem and the trace
// anchor xtanch()), then returns xsproc (grammar, ModuleContext, flags,
// hooks, 0, 0) with flags 1 for debug_sem plus 2 for debug_syn.
int xsparse(GrammarTables* grammar, StatementHooks* hooks);

// Makes `routine` host-callable (vir2g with the task handle in charge) and
// stores the gate in word 19 (xsctok) or word 20 (xscsem) of the grammar.
// A failing vir2g logs 129/54 and ends the run with xexit (1012, 0).
void xsctok(GrammarTables* grammar, void* routine);
void xscsem(GrammarTables* grammar, void* routine);
// Stores value in word 34 of the grammar.
void xsctrak(GrammarTables* grammar, void* value);
