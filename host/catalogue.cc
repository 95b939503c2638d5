// Catalogue lookup, set-file parsing and insert placement (see catalogue.h).
#include "host/catalogue.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "host/directory.h"
#include "host/hostcore.h"

namespace qor::host {

// Defined in the file generated from host/messages/*.msg at build time.
namespace embedded {
struct SetFile {
  int set;
  const unsigned char* data;
  unsigned long size;
};
extern const SetFile kSetFiles[];
extern const unsigned long kSetFileCount;
}  // namespace embedded

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using Catalogue = std::map<std::pair<int, int>, Message>;

const Catalogue& catalogue() {
  static const Catalogue cat = [] {
    Catalogue c;
    for (const MessageFile& f : message_files()) {
      std::vector<Message> msgs;
      std::string error;
      // A malformed file keeps the lines read before the fault; the catalogue
      // test fails the build's tests on it.
      parse_message_file(f.set, f.contents, &msgs, &error);
      for (auto& m : msgs) c.emplace(std::make_pair(m.set, m.number), std::move(m));
    }
    return c;
  }();
  return cat;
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
  const auto& c = catalogue();
  auto it = c.find({set, number});
  return it == c.end() ? nullptr : &it->second;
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
    long number = 0;
    size_t d = k;
    while (d < line.size() && is_digit(line[d]) && number < 100000000)
      number = number * 10 + (line[d++] - '0');
    if (d == k || number >= 100000000) return fail("no message number");
    if (d < line.size() && line[d] != ' ' && line[d] != '\t') return fail("no blank after the number");
    while (d < line.size() && (line[d] == ' ' || line[d] == '\t')) ++d;
    size_t c = d;
    while (c < line.size() && line[c] != ' ' && line[c] != '\t') ++c;
    const std::string cls(line.substr(d, c - d));
    if (cls != "NOTE" && cls != "WARNING" && cls != "ERROR" && cls != "TEXT")
      return fail("class must be NOTE, WARNING, ERROR or TEXT, not '" + cls + "'");
    if (c < line.size()) ++c;  // the one blank before the text
    Message m;
    m.set = set;
    m.number = static_cast<int>(number);
    m.cls = cls;
    m.text = std::string(line.substr(c));
    std::string types, why;
    if (!insert_types(m.text, &types, &why)) return fail(why);
    if (seen[m.number]) return fail("number " + std::to_string(number) + " given twice");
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
        std::snprintf(buf, sizeof buf, "%.12g", v);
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
