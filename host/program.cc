// Splitting a program into statements and steps (see program.h).
#include "host/program.h"

#include <cctype>

#include "host/text.h"

namespace qor::host {

namespace {

std::string first_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t j = i;
  while (j < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
    ++j;
  return ascii_upper(text.substr(i, j - i));
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_data_keyword(const std::string& text) {
  const std::string w = first_word(text);
  if (w != "DATALINES" && w != "CARDS" && w != "LINES") return false;
  // Nothing may follow the keyword.
  size_t i = text.find_first_not_of(" \t\r\n");
  return blank(std::string_view(text).substr(i + w.size()));
}

}  // namespace

std::string statement_excerpt(std::string_view text) {
  const size_t a = text.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return std::string();
  const size_t b = text.find_last_not_of(" \t\r\n");
  text = text.substr(a, b + 1 - a);
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, utf8_cut(text, kMax))) + "...";
}

std::vector<SourceStatement> split_program(std::string_view src, ProgramError* error) {
  std::vector<SourceStatement> out;
  *error = ProgramError{};
  size_t i = 0;
  int line = 1;
  size_t line_start = 0;  // offset of the current line's first character
  auto advance = [&](size_t to) {
    for (; i < to && i < src.size(); ++i)
      if (src[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
  };
  // A byte-order mark at the start of the program is no part of it.
  if (src.substr(0, 3) == kUtf8Bom) i = 3;
  while (i < src.size()) {
    // Skip blanks and /* */ comments between statements, so that a statement
    // begins at its first word.
    while (i < src.size()) {
      if (std::isspace(static_cast<unsigned char>(src[i]))) {
        advance(i + 1);
      } else if (src[i] == '/' && i + 1 < src.size() && src[i + 1] == '*') {
        const size_t close = src.find("*/", i + 2);
        if (close == std::string_view::npos) {
          *error = {32, line};
          return out;
        }
        advance(close + 2);
      } else {
        break;
      }
    }
    if (i >= src.size()) break;
    // "* ... ;" comment at the start of a statement.
    if (src[i] == '*') {
      const int start_line = line;
      const size_t semi = src.find(';', i);
      if (semi == std::string_view::npos) {
        *error = {31, start_line};
        return out;
      }
      advance(semi + 1);
      continue;
    }
    SourceStatement st;
    st.begin = i;
    st.line = line;
    st.column = static_cast<int>(i - line_start) + 1;
    bool closed = false;
    while (i < src.size()) {
      const char c = src[i];
      if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
        const int start_line = line;
        const size_t close = src.find("*/", i + 2);
        if (close == std::string_view::npos) {
          *error = {32, start_line};
          return out;
        }
        advance(close + 2);
        st.text += ' ';
        continue;
      }
      if (c == '\'' || c == '"') {
        const int start_line = line;
        size_t j = i + 1;
        for (;;) {
          j = src.find(c, j);
          if (j == std::string_view::npos) {
            *error = {33, start_line};
            return out;
          }
          if (j + 1 < src.size() && src[j + 1] == c) {  // doubled quote
            j += 2;
            continue;
          }
          break;
        }
        st.text.append(src.substr(i, j + 1 - i));
        advance(j + 1);
        continue;
      }
      if (c == ';') {
        advance(i + 1);
        closed = true;
        break;
      }
      st.text += c;
      advance(i + 1);
    }
    if (!closed) {
      *error = {31, st.line};
      return out;
    }
    st.end = i;
    st.keyword = first_word(st.text);
    if (is_data_keyword(st.text)) {
      // Data start on the line after the statement.
      size_t nl = src.find('\n', i);
      if (nl == std::string_view::npos) {
        *error = {42, st.line};
        return out;
      }
      advance(nl + 1);
      st.data_line = line;
      bool ended = false;
      while (i < src.size()) {
        size_t e = src.find('\n', i);
        if (e == std::string_view::npos) e = src.size();
        std::string_view l = src.substr(i, e - i);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        const size_t k = l.find_first_not_of(" \t");
        if (k != std::string_view::npos && l[k] == ';' && blank(l.substr(k + 1))) {
          advance(e + 1);
          ended = true;
          break;
        }
        st.data.emplace_back(l);
        advance(e + 1);
      }
      if (!ended) {
        *error = {42, st.line};
        return out;
      }
      st.end = i;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<ProgramStep> group_steps(std::vector<SourceStatement> statements,
                                     const ProgramError& error) {
  std::vector<ProgramStep> steps;
  ProgramStep* open = nullptr;  // a DATA or PROC step still taking statements
  for (auto& st : statements) {
    const std::string k = st.keyword;  // a copy: st is moved below
    if (k == "DATA" || k == "PROC" || k == "OPTIONS") {
      open = nullptr;
      ProgramStep s;
      s.kind = k == "DATA" ? StepKind::kData : k == "PROC" ? StepKind::kProc : StepKind::kOptions;
      if (k == "PROC") {
        const size_t p = st.text.find_first_not_of(" \t\r\n");
        s.name = first_word(std::string_view(st.text).substr(p + 4));
      } else {
        s.name = k;
      }
      s.ended = k == "OPTIONS";
      s.statements.push_back(std::move(st));
      steps.push_back(std::move(s));
      if (!steps.back().ended) open = &steps.back();
      continue;
    }
    if (open == nullptr) {
      // RUN and QUIT between steps, and empty statements, do nothing.
      if (k == "RUN" || k == "QUIT" || (k.empty() && blank(st.text))) continue;
      ProgramStep s;
      s.kind = StepKind::kOther;
      s.name = k.empty() ? "PROGRAM" : k;  // a statement that does not begin with a word
      s.ended = true;
      s.statements.push_back(std::move(st));
      steps.push_back(std::move(s));
      continue;
    }
    const bool data_lines = !st.data.empty() || st.data_line != 0;
    open->statements.push_back(std::move(st));
    if (open->kind == StepKind::kData && (k == "RUN" || data_lines)) {
      open->ended = true;
      open = nullptr;
    } else if (open->kind == StepKind::kProc && k == "QUIT") {
      open->ended = true;
      open = nullptr;
    } else if (open->kind == StepKind::kProc && k == "RUN") {
      open->ended = true;  // may go on with further RUN groups
    }
  }
  if (error.number != 0) {
    if (open != nullptr) {
      open->error = error;
    } else {
      ProgramStep s;
      s.kind = StepKind::kOther;
      s.name = "PROGRAM";
      s.error = error;
      steps.push_back(std::move(s));
    }
  }
  return steps;
}

}  // namespace qor::host
