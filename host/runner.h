// Running a program: options from the command line, then each step in turn
// (OPTIONS, DATA, PROC), each logged with its code and time, then the JSON
// report. The exit status is 0 when every step ended with code 0, otherwise
// the largest step code clipped to 255 (a negative code counts as 255).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/run.h"

namespace qor::host {

struct RunOptions {
  std::filesystem::path program;
  std::filesystem::path json;             // empty: no JSON report
  std::filesystem::path work = "work";    // the WORK library's folder
  std::vector<std::string> options;       // NAME=VALUE settings
};

// Programs larger than this are refused (the whole text is kept in memory).
inline constexpr size_t kMaxProgramBytes = size_t{64} << 20;
// The exit status when the --json file cannot be written (unless a failed
// step's code ranks higher): a code no step ends with.
inline constexpr int kExitJsonNotWritten = 74;
// Messages of set 100 that refuse a program file.
inline constexpr int kMessageProgramNotRegular = 56;
inline constexpr int kMessageProgramTooLarge = 57;

// Reads a program file: a regular file of at most kMaxProgramBytes. Returns
// 0, or the number of the message of set 100 that refuses it (30: cannot be
// read; kMessageProgramNotRegular; kMessageProgramTooLarge).
int read_program_file(const std::filesystem::path& path, std::string* text);

// Runs the program; returns the exit status.
int run_program(const RunOptions& options);

// The --json document of a run's step reports, keys in a fixed order
// (steps: proc, exit, tables, notes, log).
nlohmann::ordered_json reports_json(const std::vector<StepReport>& reports);

// The exit status for step codes.
int exit_status(const std::vector<StepReport>& reports);

}  // namespace qor::host
