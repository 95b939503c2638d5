// The print file and the line services of vector 30 that place texts into it.
#include "host/print_file.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "host/directory.h"
#include "host/log.h"
#include "host/options.h"

namespace qor::host {

namespace {

constexpr int kDefaultLineSize = 80;
constexpr int kDefaultPageSize = 60;
// A placed text or a repeat never makes a line longer than this.
constexpr int kMaxLine = 4096;

// A missing option, text that does not begin with a number, zero and a negative number all give
// the fallback, so the sizes taken from options stay positive.
int option_number(const char* name, int fallback) {
  const std::string* v = option_text(name);
  if (v == nullptr) return fallback;
  const int n = std::atoi(v->c_str());
  return n > 0 ? n : fallback;
}

}  // namespace

PrintFile::PrintFile() { reset(); }
PrintFile::~PrintFile() = default;

std::ostream& PrintFile::stream() { return out_ != nullptr ? *out_ : std::cout; }

// Text placed but not yet written is dropped here, not ended as a line. The stream, the page-head
// routine and held output stay as they were.
void PrintFile::reset(int line_size, int page_size) {
  line_ = PrintLine{};
  line_.line_size = line_size > 0 ? line_size : option_number("LINESIZE", kDefaultLineSize);
  line_.page_size = page_size > 0 ? page_size : option_number("PAGESIZE", kDefaultPageSize);
  line_.centre = 1;
  line_.lines_left = line_.page_size;
  line_.left_margin = 1;
  line_.kind = 'd';
  buffer_.assign(static_cast<size_t>(line_.line_size) + 1, ' ');
  line_.buffer = buffer_.data();
  dirty_ = false;
  page_used_ = false;
  // The option values are recorded even when the sizes came from the arguments, because
  // follow_options compares option with option. Comparing with the sizes in use would make it undo
  // sizes given here.
  line_option_ = option_number("LINESIZE", kDefaultLineSize);
  page_option_ = option_number("PAGESIZE", kDefaultPageSize);
}

void PrintFile::follow_options() {
  const int line_size = option_number("LINESIZE", kDefaultLineSize);
  const int page_size = option_number("PAGESIZE", kDefaultPageSize);
  if (line_size != line_option_) {
    line_option_ = line_size;
    // Text already placed is written before the buffer is replaced; otherwise it would be lost.
    end_line();
    line_.line_size = line_size;
    buffer_.assign(static_cast<size_t>(line_size) + 1, ' ');
    line_.buffer = buffer_.data();
  }
  if (page_size != page_option_) {
    page_option_ = page_size;
    // The lines already used on this page still count. With 60 lines and 50 left, a change to 40
    // leaves 30; a change to 8 leaves 0, so the next line written starts a new page.
    line_.lines_left = std::max(0, page_size - (line_.page_size - line_.lines_left));
    line_.page_size = page_size;
  }
}

void PrintFile::emit(const std::string& text) {
  if (held_) {
    // The hook is moved out and cleared before the call, since what it writes comes back through
    // emit and would otherwise call it again without end.
    std::function<void()> flush = std::move(held_);
    held_ = nullptr;
    flush();
  }
  // Lines sent to the log use up no page lines and do not mark the page as used.
  if (print_to_log()) {
    log_text(text);
    return;
  }
  if (line_.no_paging == 0 && line_.lines_left <= 0) new_page();
  stream() << text << '\n';
  --line_.lines_left;
  page_used_ = true;
}

int PrintFile::place_repeat(const char* text, int length, int count, int position) {
  if (text == nullptr) return 0;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (count < 0) count = 0;
  // A 1-based position becomes a 0-based column. With the column at 10, position 5 starts at 4,
  // position 0 at 10 and position -3 at 13.
  int start = position > 0 ? position - 1 : line_.column + (position < 0 ? -position : 0);
  const int margin = std::max(0, line_.left_margin - 1);
  const int total = length * count;
  // A text that does not fit is dropped whole: column and buffer stay unchanged, and the result is
  // still 0.
  if (margin + start + total > kMaxLine) return 0;
  const size_t need = static_cast<size_t>(margin + start + total) + 1;
  if (buffer_.size() < need) buffer_.resize(need, ' ');
  for (int k = 0; k < count; ++k)
    std::memcpy(&buffer_[static_cast<size_t>(margin + start + k * length)], text, length);
  // Growing the buffer can move its characters, so the descriptor's pointer is set again; a
  // pointer copied from it earlier may be stale.
  line_.buffer = buffer_.data();
  // The column leaves out the margin and follows the last text placed, even when that ends left of
  // an earlier one.
  line_.column = start + total;
  dirty_ = true;
  return 0;
}

int PrintFile::place(const char* text, int length, int position) {
  return place_repeat(text, length, 1, position);
}

int PrintFile::end_line() {
  // The line is taken before it is written: what writing it calls first
  // (held output, a page's head) ends no line of its own with it.
  const bool dirty = dirty_;
  std::string s;
  if (dirty) {
    s = buffer_;
    // Trailing blanks and NULs are cut, so a line in which only blanks were placed comes out empty
    // but is still written.
    s.erase(std::find_if(s.rbegin(), s.rend(), [](char c) { return c != ' ' && c != '\0'; }).base(),
            s.end());
  }
  buffer_.assign(static_cast<size_t>(std::max(line_.line_size, 1)) + 1, ' ');
  line_.buffer = buffer_.data();
  line_.column = 0;
  dirty_ = false;
  if (dirty) emit(s);
  return 0;
}

int PrintFile::skip(int n) {
  end_line();
  // The count is capped at one page's lines; zero or less only ends the current line.
  for (int k = 0; k < n && k < line_.page_size; ++k) emit("");
  return 0;
}

int PrintFile::page() {
  if (dirty_) end_line();
  // The form feed is written only after a page that received a line, so repeated calls produce no
  // empty pages.
  if (page_used_ && !print_to_log()) stream() << '\f' << '\n';
  line_.lines_left = line_.page_size;
  page_used_ = false;
  return 0;
}

void PrintFile::new_page() {
  page();
  if (head_ == nullptr || in_head_ || print_to_log()) return;
  in_head_ = true;
  head_();
  in_head_ = false;
}

bool PrintFile::keep(int n) {
  // With 60 lines a page and 5 left, n = 8 starts a new page and n = 5 does not.
  if (line_.no_paging != 0 || n <= line_.lines_left || line_.lines_left >= line_.page_size) return false;
  new_page();
  return true;
}

void PrintFile::write_line(const std::string& text) {
  // Placed text goes out first, so lines keep the order in which they were produced.
  end_line();
  emit(text);
}

PrintFile& print_file() { return current_session().state<PrintFile>(); }

namespace svc {

void* xpoutld(int reserved) { return print_file().line(); }

int xpfmtc(int reserved, const char* text, int length, int position) {
  return print_file().place(text, length, position);
}

int xpfmtcr(int reserved, const char* text, int length, int count, int position) {
  return print_file().place_repeat(text, length, count, position);
}

int xpoflsh(int reserved) { return print_file().end_line(); }

int xpskip(int lines) { return print_file().skip(lines); }

int xppage(int reserved) { return print_file().page(); }

// Returns one piece per call, with state carrying the offset of the next: 0 at the start, -1 once
// none is left. For ";ab;cd" the first call gives offset 1, length 2 and state 4; the second gives
// offset 4, length 2 and state -1; a third returns -1.
int ztxnext(int flags, const char* text, int length, int limit, int* state, int* offset,
            int* piece_length, int* extra) {
  if (state == nullptr || offset == nullptr || piece_length == nullptr) return -1;
  if (text == nullptr || *state < 0) {
    *state = -1;
    return -1;
  }
  if (length < 0) length = static_cast<int>(std::strlen(text));
  // A leading ';' or '/' separates the pieces; other texts are one piece.
  const bool split = length > 0 && (text[0] == ';' || text[0] == '/');
  int start = *state;
  if (split && start == 0) start = 1;
  int end = length;
  if (split) {
    end = start;
    while (end < length && text[end] != text[0]) ++end;
  }
  int n = end - start;
  // The limit shortens only the reported piece. The next one is still found from the separator, so
  // the cut characters are skipped.
  if (limit > 0 && n > limit) n = limit;
  *offset = start;
  *piece_length = n;
  if (extra != nullptr) *extra = 0;
  // A separator at the very end adds no empty piece: ";ab;" gives next = 4, which equals the
  // length, and so ends the walk.
  const int next = split ? end + 1 : length;
  *state = next >= length ? -1 : next;
  return 0;
}

int xebug(const char* format, va_list args) {
  char text[512];
  // Messages longer than 511 characters are cut to fit the array.
  std::vsnprintf(text, sizeof text, format == nullptr ? "" : format, args);
  log_message(103, 1, text);
  return 0;
}

}  // namespace svc

}  // namespace qor::host
