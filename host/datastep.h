// The host's minimal DATA step: list input of in-line data lines or of a
// delimited file into a new data set of the WORK library.
//
//   DATA name [(TYPE=CORR LABEL="...")];
//   INFILE "file.csv" [DSD] [FIRSTOBS=n] [DLM=","];   (path relative to the program)
//   INPUT var [$ | $w.] ... [first-last] [@@];
//   DATALINES; (or CARDS;) lines ... ;
//   RUN;
//
// Values are separated by blanks (by the delimiter with INFILE DLM=/DSD;
// DSD also reads quoted values and takes an empty field as missing). "." is
// the ordinary missing value, ".A" to ".Z" and "._" the special ones. Each
// record gives one observation unless @@ lets observations run on across
// records. A numeric field that is no number (NA, nan, Inf, text) or lies
// beyond the range of doubles is read as missing: the first of each
// variable is noted with its line, and a variable that had more gets their
// count in one note at the end. A record with too few values, a missing file or a bad name stops the
// step with a numbered message (set 100) and code 2000; no data set is made
// then.
#pragma once

#include <filesystem>

#include "host/program.h"

namespace qor::host {

// Runs the DATA step inside the current step; returns its code.
int run_data_step(const ProgramStep& step, const std::filesystem::path& program_dir);

}  // namespace qor::host
