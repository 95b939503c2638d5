// The log and the line services of vector 30: xpmlog, xprrlog's sibling
// xpslog, the line descriptors and the print destination.
#include "host/log.h"

#include <cstring>

#include "host/catalogue.h"
#include "host/directory.h"
#include "host/print_file.h"

namespace qor::host {

namespace {
FILE* g_stream = stderr;
int g_print_options[64] = {};
bool g_stream_set = false;
int g_destination = 0;

std::vector<LogEntry>& unattached() {
  static std::vector<LogEntry> log;
  return log;
}
// Formats a module's trace line (at most 2047 bytes) without its trailing
// newlines; returns vsnprintf's count, negative on a format error.
int format_trace_line(const char* format, va_list args, std::string* text) {
  char buf[2048];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return n;
  text->assign(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return n;
}

}  // namespace

void set_log_stream(FILE* stream) {
  g_stream = stream;
  g_stream_set = true;
}

FILE* log_stream() { return g_stream_set ? g_stream : stderr; }

std::string render_log_entry(const LogEntry& e) {
  if (e.cls.empty() || e.cls == "TEXT") return e.text;
  return e.cls + ": " + e.text;
}

void write_log(LogEntry entry) {
  if (FILE* f = log_stream()) {
    // One write per line: the log stream is usually unbuffered.
    std::string line = render_log_entry(entry);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  if (Step* step = current_step_or_null())
    keep_log_entry(step->report(), std::move(entry));
  else
    unattached().push_back(std::move(entry));
}

void log_message_v(int set, int number, va_list args) {
  LogEntry e;
  e.set = set;
  e.number = number;
  if (const Message* m = find_message(set, number); m != nullptr && !m->text.empty()) {
    e.cls = m->cls == "TEXT" ? "" : m->cls;
    e.text = place_inserts(m->text, args);
  } else {
    e.cls = m != nullptr && m->cls != "TEXT" ? m->cls : "";
    e.text = "message " + std::to_string(set) + "/" + std::to_string(number) +
             " (no text in the catalogue)";
  }
  write_log(std::move(e));
}

void log_message(int set, int number, ...) {
  va_list args;
  va_start(args, number);
  log_message_v(set, number, args);
  va_end(args);
}

void log_text(const std::string& text) {
  LogEntry e;
  e.text = text;
  write_log(std::move(e));
}

std::vector<LogEntry> take_unattached_log() {
  std::vector<LogEntry> out;
  out.swap(unattached());
  return out;
}

bool print_to_log() { return g_destination == 1 || g_destination == -1; }

namespace svc {

int xpmlog(int set, int number, va_list args) {
  log_message_v(set, number, args);
  return 0;
}

int xpslog(const char* format, va_list args) {
  if (format == nullptr) return 0;
  // A leading "%1z" makes the line an error, "%2z" a warning and "%3z" a
  // note; none is a printf directive.
  std::string cls;
  if (std::strncmp(format, "%1z", 3) == 0) cls = "ERROR";
  if (std::strncmp(format, "%2z", 3) == 0) cls = "WARNING";
  if (std::strncmp(format, "%3z", 3) == 0) cls = "NOTE";
  if (!cls.empty()) format += 3;
  std::string text;
  const int n = format_trace_line(format, args, &text);
  if (n < 0) return 0;
  LogEntry e;
  e.cls = cls;
  e.text = text;
  write_log(std::move(e));
  return n;
}

int xpopen(void* task) { return 0; }
int xpoutl(void* task, uint32_t* out_line) {
  if (out_line != nullptr) *out_line = 4;
  return 0;
}
uint32_t xpprnl(int reserved) { return 1; }
uint32_t xplogl(int reserved) { return 2; }
uint32_t xpmsgl(int reserved) { return 3; }
int xpopset(int reserved, int option, int value) {
  if (option < 0 || option >= 64) return 0;
  const int old = g_print_options[option];
  g_print_options[option] = value;
  return old;
}

int xpsout(const char* format, va_list args) {
  if (format == nullptr) return 0;
  std::string text;
  const int n = format_trace_line(format, args, &text);
  if (n < 0) return 0;
  print_file().write_line(text);
  return n;
}

int xpselec(int reserved, int destination) {
  const int old = g_destination;
  // 100 asks for the current destination without changing it.
  if (destination != 100) g_destination = destination;
  return old;
}

}  // namespace svc

}  // namespace qor::host
