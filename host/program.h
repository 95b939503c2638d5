// Reading a program: statements end with ';', keywords are case-insensitive,
// comments are /* ... */ anywhere outside quotes and "* ... ;" where a
// statement begins. After a DATALINES; or CARDS; statement the following
// lines, up to a line holding only ';', are data, not statements. The
// statements are grouped into steps: OPTIONS statements, DATA steps (up to
// RUN or the end of their data lines) and PROC steps (up to QUIT, or the
// next DATA or PROC statement; for a procedure without RUN groups up to its
// first RUN). A statement word followed by '=' begins an assignment, never
// a step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/run.h"

namespace qor::host {

struct SourceStatement {
  std::string text;      // the statement without its ';', comments blanked
  std::string keyword;   // first word, upper case ("" for an empty statement)
  int line = 0;          // line of its first character (1-based)
  int column = 0;        // column of its first character (1-based, in bytes)
  size_t begin = 0;      // offset of its first character in the program
  size_t end = 0;        // offset just past its ';'
  std::vector<std::string> data;  // the data lines after DATALINES; / CARDS;
  int data_line = 0;     // line of the first data line
};

// The UTF-8 byte-order mark some editors put at the start of a file.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A statement's text for a message: blanks at either end dropped, at most
// 40 bytes (cut on a character boundary, "..." marking the cut).
std::string statement_excerpt(std::string_view text);

// How a statement is named in a message: its keyword, or an excerpt when
// it does not begin with a word.
inline std::string statement_word(const SourceStatement& st) {
  return st.keyword.empty() ? statement_excerpt(st.text) : st.keyword;
}

// Where the reading stopped when the program is malformed.
struct ProgramError {
  int number = 0;        // message of set 100 (31, 32, 33 or 42); 0 for none
  int line = 0;
};

// Splits a program into statements. On a malformed end (unclosed comment or
// quote, a statement without ';', data lines without their ';' line) the
// statements before the fault are returned and error says what and where.
std::vector<SourceStatement> split_program(std::string_view source, ProgramError* error);

enum class StepKind { kOptions, kData, kProc, kOther };

struct ProgramStep {
  StepKind kind = StepKind::kOther;
  std::string name;      // the procedure name (upper case) or "DATA", "OPTIONS"
  std::vector<SourceStatement> statements;
  bool ended = false;    // closed by RUN / QUIT (or, for DATA, its data lines)
  ProgramError error;    // a reading fault inside this step
  // RUN CANCEL: the lines of the RUN CANCEL statements that cancelled the
  // statements before them (a whole step, or a RUN group of a procedure
  // with RUN groups, whose statements are then left out of `statements`).
  std::vector<int> cancels;
  bool cancelled = false;  // nothing of the step is left to run
  // An OPTIONS, TITLE or FOOTNOTE statement written inside a DATA or PROC
  // step: the name of that step (it is taken as a step of its own, just
  // before that one).
  std::string inside;
  // A global statement the host does not carry out (TITLE, FOOTNOTE): set
  // aside with a warning.
  bool set_aside = false;
};

// True for the procedures whose RUN statement runs a RUN group and leaves
// the step open for more statements (up to QUIT); for every other procedure
// RUN ends the step.
bool has_run_groups(std::string_view procedure);

// True when the statement is RUN CANCEL.
bool is_run_cancel(const SourceStatement& st);

// Groups statements into steps. A reading fault is attached to the step it
// falls in (a new step of kind kOther when it falls between steps). An
// OPTIONS statement inside a DATA or PROC step is global: it becomes a step
// of its own placed before that step, which it thus affects. So does a
// TITLE or FOOTNOTE statement, which is set aside (titles are the
// procedures' own).
std::vector<ProgramStep> group_steps(std::vector<SourceStatement> statements,
                                     const ProgramError& error);

// The source of the running PROC step, a resource of the step: the parser
// reads its statements from here.
struct StepSource : Resource {
  std::string procedure;                    // upper case
  std::string program_path;                 // the program file
  std::string text;                         // program text from the PROC statement to the step's end
  size_t offset = 0;                        // offset of text in the program
  int first_line = 0;                       // line of the PROC statement
  std::vector<SourceStatement> statements;  // the step's statements, PROC first
  size_t next = 0;                          // index of the next statement to hand out
};

}  // namespace qor::host
