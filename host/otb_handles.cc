// The text services of the output tables: handles of literal, formatted and
// catalogue texts and of names, and xobinit, which makes the root object.
// A handle points into the step's OtbState and lives until the step ends.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/catalogue.h"
#include "host/directory.h"
#include "host/otb_object.h"

namespace qor::host {

namespace {

// Characters one formatted text may have.
constexpr size_t kMaxText = 32767;

// A negative length means the text ends at its NUL, looked for within kMaxText characters. Zero or
// more is an upper bound, and a NUL before it still ends the text, so a length of 8 over "AGE"
// gives three characters.
std::string text_of_length(const char* text, int length) {
  if (text == nullptr) return "";
  if (length < 0) return std::string(text, strnlen(text, kMaxText));
  return std::string(text, strnlen(text, static_cast<size_t>(length)));
}

// The module's own format (first `length` characters) with its values:
// %d %i %u %x %c (int, with l/ll/h/z modifiers), %s (text), %f %e %g %E %G
// (double; precision 99 asks for the best form in the width), %k (a text
// handle), %%; flags, width and precision as printf, '*' taking an int.
std::string format_text(const std::string& fmt, va_list args) {
  // Values are taken from args strictly in the order of the format, a '*' width or precision
  // before the value it belongs to. A conversion that reads the wrong type would shift the ones
  // after it.
  std::string out;
  for (size_t i = 0; i < fmt.size() && out.size() < kMaxText; ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    const size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (i < fmt.size() && std::strchr("-+ 0#", fmt[i]) != nullptr) flags += fmt[i++];
    // -1 stands for "not given", which a written 0 must not be confused with. The first digit
    // replaces the -1 and later ones shift it: "12" goes -1, 1, 12.
    int width = -1, precision = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      width = va_arg(args, int);
      ++i;
    } else {
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
        width = (width < 0 ? 0 : width * 10) + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in printf.
      precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        precision = va_arg(args, int);
        ++i;
      } else {
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
          precision = precision * 10 + (fmt[i++] - '0');
      }
    }
    // h is skipped without counting, because a short is promoted to int when passed through an
    // ellipsis.
    int longs = 0;
    while (i < fmt.size() && std::strchr("lhzjt", fmt[i]) != nullptr) {
      if (fmt[i] == 'l' || fmt[i] == 'z' || fmt[i] == 'j' || fmt[i] == 't') ++longs;
      ++i;
    }
    // The format ended inside a conversion, so its characters are copied as they stand and no
    // value is read for it.
    if (i >= fmt.size()) {
      out += fmt.substr(start);
      break;
    }
    // These limits keep a printed number inside buf: the width asks for at most 1024 characters,
    // and 1e308 with 64 decimals takes 374. Precision 99 passes because it is the mark for the
    // best form, tested below.
    if (width > 1024) width = 1024;
    if (width < -1024) width = -1024;
    if (precision > 64 && precision != 99) precision = 64;
    const char conv = fmt[i];
    std::string piece;
    char spec[32];
    char buf[1200];
    auto make_spec = [&](const char* length_mod, char c) {
      // Width and precision go in as arguments rather than digits: "%-8.3ld" becomes "%-*.*ld",
      // called with 8 and 3.
      std::snprintf(spec, sizeof spec, "%%%s*.*%s%c", flags.c_str(), length_mod, c);
    };
    switch (conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        make_spec(longs ? "l" : "", conv);
        if (longs) {
          const long v = va_arg(args, long);
          std::snprintf(buf, sizeof buf, spec, width < 0 ? 0 : width, precision < 0 ? 1 : precision, v);
        } else {
          const int v = va_arg(args, int);
          std::snprintf(buf, sizeof buf, spec, width < 0 ? 0 : width, precision < 0 ? 1 : precision, v);
        }
        piece = buf;
        break;
      }
      case 'c': piece = std::string(1, static_cast<char>(va_arg(args, int))); break;
      // Unlike printf's %n, it takes no argument.
      case 'n': piece = "\n"; break;  // a line break: the listing starts a new line there
      case 's': case 'k': {
        std::string s;
        if (conv == 's') {
          const char* p = va_arg(args, const char*);
          // With a precision the text needs no NUL within that many characters, since strnlen
          // reads no further.
          s = p == nullptr ? "" : std::string(p, strnlen(p, precision >= 0 ? precision : kMaxText));
        } else {
          const void* h = va_arg(args, const void*);
          const std::string* t = otb::state().text_of(h);
          s = t == nullptr ? "" : *t;
          if (precision >= 0 && s.size() > static_cast<size_t>(precision)) s.resize(precision);
        }
        if (width > static_cast<int>(s.size())) {
          const std::string pad(width - s.size(), ' ');
          s = flags.find('-') != std::string::npos ? s + pad : pad + s;
        }
        piece = s;
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
        const double v = va_arg(args, double);
        // number_text treats the width as a limit and does not pad, so the blanks are added here,
        // and only when the format gave a width. Missing values come out in their own forms, such
        // as ".".
        if (precision == 99) {
          otb::Format f;
          f.width = width > 0 ? width : 12;
          piece = otb::number_text(v, f);
          if (width > static_cast<int>(piece.size())) {
            const std::string pad(width - piece.size(), ' ');
            piece = flags.find('-') != std::string::npos ? piece + pad : pad + piece;
          }
        } else {
          make_spec("", conv);
          std::snprintf(buf, sizeof buf, spec, width < 0 ? 0 : width, precision < 0 ? 6 : precision, v);
          piece = buf;
        }
        break;
      }
      // An unknown conversion is copied with its percent sign, and takes no value beyond those a
      // '*' has already read.
      default:
        piece = fmt.substr(start, i - start + 1);
        break;
    }
    out += piece;
  }
  // The loop tests the length only before each step, so the last piece can run past the limit.
  if (out.size() > kMaxText) out.resize(kMaxText);
  return out;
}

// Set 0 stands for the step's current message set. A message that is not found yields its numbers,
// such as "100/20", and leaves args unread.
std::string message_text(int set, int number, va_list* args) {
  if (set == 0) set = otb::state().message_set;
  const Message* m = find_message(set, number);
  if (m == nullptr) return std::to_string(set) + "/" + std::to_string(number);
  if (args != nullptr) return place_inserts(m->text, *args);
  // Without values the insert markers are dropped.
  std::string out;
  const std::string& t = m->text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (t[i] == '%' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
      ++i;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Blanks at the ends go first, or they would turn into underscores like the inner ones: " 1st-val
// " becomes "_1st_val". An empty or blank text stays empty.
std::string valid_name(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  s.erase(0, b);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) s.insert(0, "_");
  return s;
}

}  // namespace

namespace svc {

// The root is made on the first call, and later calls in the same state return the same handle. A
// null root still creates the object.
int xobinit(void** root, int flags) {
  otb::OtbState& st = otb::state();
  if (st.root == nullptr) st.root = st.make(otb::Kind::kRoot);
  if (root != nullptr) *root = &st.root->handle;
  return 0;
}

void* otbtxt(const char* text, int length) {
  return otb::state().make_text(text_of_length(text, length));
}

void* otbtxts(const char* format, int length, va_list args) {
  return otb::state().make_text(format_text(text_of_length(format, length), args));
}

void* otbmsg(int set, int number) { return otb::state().make_text(message_text(set, number, nullptr)); }

// Where va_list is an array type, the parameter is really a pointer, and &args would not be a
// va_list*. The local copy has the right type, and the caller's list stays where it was.
void* otbmsgs(int set, int number, va_list args) {
  va_list copy;
  va_copy(copy, args);
  std::string text = message_text(set, number, &copy);
  va_end(copy);
  return otb::state().make_text(std::move(text));
}

void* otbznam(const char* text, int length) {
  return otb::state().make_text(valid_name(text_of_length(text, length)));
}

// The name is made valid after the values are in, so they are covered too: "x%d" with -1 gives
// "x_1", and "%3d" with 7 gives "_7".
void* otbznms(const char* format, va_list args) {
  return otb::state().make_text(valid_name(format_text(text_of_length(format, -1), args)));
}

}  // namespace svc

}  // namespace qor::host
