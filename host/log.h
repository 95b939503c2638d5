// The log: numbered catalogue messages and plain lines. Each entry goes to
// the log stream (standard error unless set otherwise) as "NOTE: text",
// "WARNING: text", "ERROR: text" or the bare text, and into the current
// step's report (for --json); entries made between steps are kept until the
// runner takes them.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host/run.h"

namespace qor::host {

// Writes one entry.
void write_log(LogEntry entry);
// Writes catalogue message (set, number); the inserts follow as its text types them.
void log_message(int set, int number, ...);
void log_message_v(int set, int number, va_list args);
// Writes a plain line (no number).
void log_text(const std::string& text);

// Where the log is written; null writes nowhere (the reports still get it).
void set_log_stream(FILE* stream);
FILE* log_stream();

// Entries written while no step was current, taken (and cleared) by the runner.
std::vector<LogEntry> take_unattached_log();

// How an entry reads on the log.
std::string render_log_entry(const LogEntry& entry);

// True when xpselec chose the log (1 or -1) as the print destination; 0, 2
// and the start-up destination -2 print into the listing.
bool print_to_log();

}  // namespace qor::host
