// Catalogue lookup, set-file parsing and insert placement (see catalogue.h).
#include "host/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "host/directory.h"
#include "host/hostcore.h"
#include "host/msgline.h"

namespace qor::host {

// Defined in the files generated from host/messages/*.msg at build time: the
// set files' bytes, and for every set its message lines ascending by number
// (file, offset and length of each line; where two lines of a set give one
// number the first is kept).
namespace embedded {
struct SetFile {
  int set;
  const unsigned char* data;
  unsigned long size;
};
extern const SetFile kSetFiles[];
extern const unsigned long kSetFileCount;

struct IndexedLine {
  int number;
  unsigned file;
  unsigned offset;
  unsigned length;
};
struct SetLines {
  int set;
  const IndexedLine* lines;
  unsigned long count;
};
extern const SetLines kSetLines[];  // ascending by set
extern const unsigned long kSetLinesCount;
}  // namespace embedded

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line of message (set, number), or an empty view when there is none.
std::string_view message_line(int set, int number) {
  const embedded::SetLines* sets_end = embedded::kSetLines + embedded::kSetLinesCount;
  const embedded::SetLines* s = std::lower_bound(
      embedded::kSetLines, sets_end, set,
      [](const embedded::SetLines& x, int n) { return x.set < n; });
  if (s == sets_end || s->set != set) return {};
  const embedded::IndexedLine* end = s->lines + s->count;
  const embedded::IndexedLine* l = std::lower_bound(
      s->lines, end, number, [](const embedded::IndexedLine& x, int n) { return x.number < n; });
  if (l == end || l->number != number) return {};
  const auto& f = embedded::kSetFiles[l->file];
  return std::string_view(reinterpret_cast<const char*>(f.data) + l->offset, l->length);
}

// The messages asked for so far, each made from its line when first asked
// for. Messages once made are never changed or moved, so the ones handed out
// stay where they are; the lock covers a lookup from a worker thread while
// another makes one.
const Message* lookup(int set, int number) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, Message> made;
  std::lock_guard<std::mutex> hold(lock);
  if (auto m = made.find({set, number}); m != made.end()) return &m->second;
  const std::string_view line = message_line(set, number);
  if (line.empty()) return nullptr;
  // A malformed line has no message; the catalogue test fails the build's
  // tests on it.
  Message m;
  std::string why;
  if (!parse_message_line(set, line, &m, &why)) return nullptr;
  return &made.emplace(std::pair<int, int>(set, number), std::move(m)).first->second;
}

}  // namespace

const std::vector<MessageFile>& message_files() {
  static const std::vector<MessageFile> files = [] {
    std::vector<MessageFile> v;
    for (unsigned long i = 0; i < embedded::kSetFileCount; ++i) {
      const auto& f = embedded::kSetFiles[i];
      v.push_back({f.set, std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
    }
    return v;
  }();
  return files;
}

const Message* find_message(int set, int number) {
  return lookup(set, number);
}

bool insert_types(std::string_view text, std::string* types, std::string* error) {
  types->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    long n = 0;
    while (j < text.size() && is_digit(text[j]) && n < 1000) n = n * 10 + (text[j++] - '0');
    if (j == i + 1 || n == 0 || n >= 1000) {
      *error = "insert marker without a number 1..999 at offset " + std::to_string(i);
      return false;
    }
    if (j >= text.size() || std::string_view("dgst").find(text[j]) == std::string_view::npos) {
      *error = "insert marker %" + std::to_string(n) + " without a type d, g, s or t";
      return false;
    }
    const char type = text[j];
    if (types->size() < static_cast<size_t>(n)) types->resize(n, '\0');
    char& slot = (*types)[n - 1];
    if (slot != '\0' && slot != type) {
      *error = "insert %" + std::to_string(n) + " has two types";
      return false;
    }
    slot = type;
    i = j;
  }
  for (size_t k = 0; k < types->size(); ++k)
    if ((*types)[k] == '\0') {
      *error = "insert %" + std::to_string(k + 1) + " is missing";
      return false;
    }
  return true;
}

bool parse_message_line(int set, std::string_view line, Message* m, std::string* why) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t d = 0;
  const long number = leading_number(line, &d);
  if (number < 0) {
    *why = "no message number";
    return false;
  }
  if (d < line.size() && line[d] != ' ' && line[d] != '\t') {
    *why = "no blank after the number";
    return false;
  }
  while (d < line.size() && (line[d] == ' ' || line[d] == '\t')) ++d;
  size_t c = d;
  while (c < line.size() && line[c] != ' ' && line[c] != '\t') ++c;
  const std::string cls(line.substr(d, c - d));
  if (cls != "NOTE" && cls != "WARNING" && cls != "ERROR" && cls != "TEXT") {
    *why = "class must be NOTE, WARNING, ERROR or TEXT, not '" + cls + "'";
    return false;
  }
  if (c < line.size()) ++c;  // the one blank before the text
  m->set = set;
  m->number = static_cast<int>(number);
  m->cls = cls;
  m->text = std::string(line.substr(c));
  std::string types;
  return insert_types(m->text, &types, why);
}

bool parse_message_file(int set, std::string_view contents, std::vector<Message>* out,
                        std::string* error) {
  std::map<int, bool> seen;
  size_t pos = 0;
  int line_no = 0;
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    if (k == line.size() || line[k] == '#') continue;
    auto fail = [&](const std::string& why) {
      *error = "set " + std::to_string(set) + " line " + std::to_string(line_no) + ": " + why;
      return false;
    };
    Message m;
    std::string why;
    if (!parse_message_line(set, line, &m, &why)) return fail(why);
    if (seen[m.number]) return fail("number " + std::to_string(m.number) + " given twice");
    seen[m.number] = true;
    out->push_back(std::move(m));
  }
  return true;
}

std::string place_inserts(std::string_view text, va_list args) {
  std::string types, error;
  if (!insert_types(text, &types, &error)) return std::string(text);
  std::vector<std::string> values(types.size());
  for (size_t k = 0; k < types.size(); ++k) {
    switch (types[k]) {
      case 'd':
        values[k] = std::to_string(va_arg(args, int));
        break;
      case 'g': {
        // A missing value reads as the user writes it (".", ".A"), never
        // as the NaN that carries it.
        const double v = va_arg(args, double);
        const char kind = missing_kind(v);
        if (kind != 0) {
          values[k] = kind == '.' ? "." : std::string(".") + kind;
          break;
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.12g", v == 0 ? 0.0 : v);  // no "-0"
        values[k] = buf;
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        values[k] = s == nullptr ? "(null)" : s;
        break;
      }
      case 't': {
        const int len = va_arg(args, int);
        const char* s = va_arg(args, const char*);
        if (s != nullptr && len > 0) values[k].assign(s, static_cast<size_t>(len));
        break;
      }
    }
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t n = 0;
    while (j < text.size() && is_digit(text[j])) n = n * 10 + (text[j++] - '0');
    out += values[n - 1];
    i = j;  // skips the type letter
  }
  return out;
}

}  // namespace qor::host

namespace qor::host::svc {

int wkread(int set, int number, const char** text, int* len) {
  const Message* m = find_message(set, number);
  if (m == nullptr) return static_cast<int>(0x80001030u);
  if (text != nullptr) *text = m->text.c_str();
  if (len != nullptr) *len = static_cast<int>(m->text.size());
  return 0;
}

}  // namespace qor::host::svc
