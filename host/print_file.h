// The print file: the listing of a run, written line by line to a stream
// (standard output unless the runner or a test gives another). Modules place
// texts into the current line through the line services (xpfmtc, xpfmtcr,
// xpoflsh, xpskip, xppage) and read the line's sizes from its PrintLine
// descriptor; the output-table renderer writes whole lines through the same
// file, so paging and line counts see both.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "frame/zprint.h"
#include "host/run.h"

namespace qor::host {

class PrintFile : public Resource {
 public:
  PrintFile();
  ~PrintFile() override;

  // The module-visible line descriptor.
  PrintLine* line() { return &line_; }
  // Where the lines go; null means std::cout.
  void set_stream(std::ostream* out) { out_ = out; }
  std::ostream& stream();
  // Back to an empty page with the sizes given (or the defaults: the
  // LINESIZE and PAGESIZE options, else 80 and 60).
  void reset(int line_size = 0, int page_size = 0);
  // Takes the LINESIZE and PAGESIZE options where they changed since the
  // file last took them (an OPTIONS statement between steps); sizes a test
  // gave through reset stay otherwise.
  void follow_options();

  // Places text (length < 0: up to its NUL) at a 1-based position relative
  // to the left margin; position 0 is the current column, a negative position
  // is that many blanks after it. Returns 0.
  int place(const char* text, int length, int position);
  // Places count copies of a text the same way.
  int place_repeat(const char* text, int length, int count, int position);
  // Ends the current line when anything was placed in it.
  int end_line();
  // Ends the current line and writes n blank lines.
  int skip(int n);
  // Starts a new page.
  int page();
  // Starts a new page with its head: the lines the page-head routine writes
  // (the titles, and the column headings of a table that goes on). A page
  // the print file starts because the last one is full has its head too.
  void new_page();
  // Starts a new page with its head when n lines do not fit on the rest of
  // this one (a page that holds nothing yet is kept); true when it did.
  bool keep(int n);
  // The routine that writes a page's head (null: none). It writes through
  // this file; a page filled by the head itself gets no head of its own.
  void set_page_head(void (*head)()) { head_ = head; }
  // Writes a complete line (after ending the current one).
  void write_line(const std::string& text);
  // Output held back by the table layer (a note waiting to be kept on one
  // page with the table after it): before any other line is written, the
  // hook is cleared and called to write what it holds.
  void hold(std::function<void()> flush) { held_ = std::move(flush); }
  void release() { held_ = nullptr; }

 private:
  void emit(const std::string& text);
  std::function<void()> held_;
  void (*head_)() = nullptr;
  bool in_head_ = false;
  int line_option_ = 0;   // the options as the file last took them
  int page_option_ = 0;
  PrintLine line_{};
  std::string buffer_;
  bool dirty_ = false;
  bool page_used_ = false;
  std::ostream* out_ = nullptr;
};

// The session's print file.
PrintFile& print_file();

}  // namespace qor::host
