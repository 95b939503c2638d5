// The message catalogue: one data file per message set under host/messages/,
// compiled into the host at build time so a moved build still finds it.
// Lines are "NUMBER CLASS TEXT" (CLASS NOTE, WARNING, ERROR or TEXT); '#'
// starts a comment line. Inserts in the text are %<n><type>: d a 32-bit int,
// g a double, s a NUL-terminated text, t a counted text (an int length, then
// a const char*); %% is a percent sign. Inserts are consumed in the order of
// their numbers 1..n, so a text may place them in any order. User text only
// ever fills inserts; it is never read as a format.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace qor::host {

struct Message {
  int set = 0;
  int number = 0;
  std::string cls;   // "NOTE", "WARNING", "ERROR" or "TEXT"
  std::string text;  // the raw text with its insert markers
};

// The catalogue entry, or null when the set or number is unknown.
const Message* find_message(int set, int number);

// The texts of every set file, as compiled in: pairs of set number and file
// contents (for the catalogue checks).
struct MessageFile {
  int set;
  std::string_view contents;
};
const std::vector<MessageFile>& message_files();

// Parses one set file. Returns false with a reason (line number and what is
// wrong) for a malformed line, a duplicate number, a bad class or a bad
// insert marker (unknown type, number 0, gaps, one number with two types).
bool parse_message_file(int set, std::string_view contents, std::vector<Message>* out,
                        std::string* error);

// Reads one message line "NUMBER CLASS TEXT". Returns false with the reason
// for a malformed line (a blank line or a comment is one: callers skip them).
bool parse_message_line(int set, std::string_view line, Message* m, std::string* why);

// Insert types of a text: types[i] is the type of insert i+1. Returns false
// for a malformed marker.
bool insert_types(std::string_view text, std::string* types, std::string* error);

// Places the inserts, read from args by the text's insert types, into text.
// A null text insert shows as "(null)"; a negative counted length as empty.
std::string place_inserts(std::string_view text, va_list args);

}  // namespace qor::host
