// The host's DATA step: list input of in-line data lines or of a delimited
// file into a new data set of the WORK library, with programming
// statements run in the order written.
//
//   DATA name [(KEEP= DROP= RENAME=(...) LABEL= TYPE=)];
//   INFILE "file.csv" [DSD] [FIRSTOBS=n] [DLM=","];   (path relative to the program)
//   statements, INPUT var [$ | $w.] ... [first-last] [@ | @@]; among them
//   DATALINES; (or CARDS; or LINES;) lines ...  ;
//   RUN;
//
// The statements run in passes, each INPUT statement reading when it is
// reached: the next values of the data line, separated by blanks (by the
// delimiter with INFILE DLM=/DSD; DSD also reads quoted values and takes an
// empty field as missing). "." is the ordinary missing value, ".A" to ".Z"
// and "._" the special ones. @ holds the line for the next INPUT of the
// pass, @@ across passes. A pass writes one observation unless DELETE or a
// subsetting IF leaves it out; an INPUT that finds no more data ends the
// step. A numeric field that is no number (NA, nan, Inf, text) or lies
// beyond the range of doubles is read as missing: the first of each
// variable is noted with its line, and a variable that had more gets their
// count in one note at the end. A line with too few values, a missing file
// or a bad name stops the step with a numbered message (set 100) and code
// 2000; no data set is made then. The one INPUT statement of a step that
// comes before any statement that does something is read ahead, its
// records in parallel pieces of a large file, with the same result.
#pragma once

#include <filesystem>

#include "host/program.h"

namespace qor::host {

// Runs the DATA step inside the current step; returns its code.
int run_data_step(const ProgramStep& step, const std::filesystem::path& program_dir);

}  // namespace qor::host
