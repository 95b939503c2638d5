// Splitting a program into statements and steps (see program.h).
#include "host/program.h"

#include <cctype>
#include <cstdint>
#include <utility>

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

// True when the statement's first word is followed by '=' (and not by
// "=="): an assignment to a variable of that name.
bool assignment(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i < text.size() && text[i] == '=' && (i + 1 >= text.size() || text[i + 1] != '=');
}

// TITLE and FOOTNOTE, TITLE1 to TITLE10 and FOOTNOTE1 to FOOTNOTE10.
bool is_title(const std::string& keyword) {
  size_t at = 0;
  if (keyword.rfind("TITLE", 0) == 0)
    at = 5;
  else if (keyword.rfind("FOOTNOTE", 0) == 0)
    at = 8;
  else
    return false;
  const std::string n = keyword.substr(at);
  if (n.empty()) return true;
  for (char c : n)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return n.size() <= 2 && std::stoi(n) >= 1 && std::stoi(n) <= 10;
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

bool has_run_groups(std::string_view procedure) {
  const std::string p = ascii_upper(procedure);
  return p == "LMF" || p == "JOVRA" || p == "TABFIT" || p == "RESFAC";
}

bool is_run_cancel(const SourceStatement& st) {
  if (st.keyword != "RUN") return false;
  const size_t at = st.text.find_first_not_of(" \t\r\n");
  const std::string_view rest = std::string_view(st.text).substr(at + 3);
  const size_t a = rest.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return false;
  const size_t b = rest.find_last_not_of(" \t\r\n");
  return ascii_upper(rest.substr(a, b + 1 - a)) == "CANCEL";
}

std::vector<ProgramStep> group_steps(std::vector<SourceStatement> statements,
                                     const ProgramError& error) {
  std::vector<ProgramStep> steps;
  // The DATA or PROC step still taking statements (an index: steps grow),
  // and where its current RUN group begins among its statements.
  size_t open = 0;
  bool is_open = false;
  size_t group_start = 0;
  auto close = [&] { is_open = false; };
  // A DATA step that its data lines have just ended: RUN CANCEL right
  // after them cancels it, as it cancels a step its RUN would end.
  size_t lines_ended = SIZE_MAX;
  for (auto& st : statements) {
    // A statement word followed by '=' is an assignment (`data = b0 + x;`
    // in a procedure's programming statements), never a step's boundary.
    const std::string k = assignment(st.text) ? std::string() : st.keyword;  // a copy: st is moved below
    const size_t after_lines = std::exchange(lines_ended, SIZE_MAX);
    if (!is_open && after_lines != SIZE_MAX && k == "RUN" && is_run_cancel(st)) {
      ProgramStep& d = steps[after_lines];
      d.cancels.push_back(st.line);
      d.cancelled = true;
      d.statements.push_back(std::move(st));
      continue;
    }
    const bool title = is_title(k);
    if ((k == "OPTIONS" || title) && is_open) {
      // Options are global: the statement takes effect where it stands,
      // before the step around it runs, and the step goes on. A TITLE or
      // FOOTNOTE statement is set aside there.
      ProgramStep s;
      s.kind = title ? StepKind::kOther : StepKind::kOptions;
      s.name = k;
      s.ended = true;
      s.set_aside = title;
      s.inside = steps[open].name;
      s.statements.push_back(std::move(st));
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(open), std::move(s));
      ++open;
      continue;
    }
    if (k == "DATA" || k == "PROC" || k == "OPTIONS") {
      close();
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
      if (!steps.back().ended) {
        open = steps.size() - 1;
        is_open = true;
        group_start = 1;
      }
      continue;
    }
    if (!is_open) {
      // RUN and QUIT between steps, and empty statements, do nothing.
      if (k == "RUN" || k == "QUIT" || (st.keyword.empty() && blank(st.text))) continue;
      ProgramStep s;
      s.kind = StepKind::kOther;
      s.name = st.keyword.empty() ? "PROGRAM" : st.keyword;  // a statement that does not begin with a word
      s.ended = true;
      s.set_aside = title;
      s.statements.push_back(std::move(st));
      steps.push_back(std::move(s));
      continue;
    }
    ProgramStep& o = steps[open];
    const bool grouped = o.kind == StepKind::kProc && has_run_groups(o.name);
    if (k == "RUN" && is_run_cancel(st)) {
      o.cancels.push_back(st.line);
      if (grouped) {
        // The statements of the RUN group are cancelled; the step goes on.
        o.statements.resize(group_start);
        continue;
      }
      o.statements.push_back(std::move(st));
      o.ended = true;
      o.cancelled = true;
      close();
      continue;
    }
    const bool data_lines = !st.data.empty() || st.data_line != 0;
    o.statements.push_back(std::move(st));
    if (o.kind == StepKind::kData && (k == "RUN" || data_lines)) {
      o.ended = true;
      if (k != "RUN") lines_ended = open;
      close();
    } else if (o.kind == StepKind::kProc && k == "QUIT") {
      o.ended = true;
      close();
    } else if (o.kind == StepKind::kProc && k == "RUN") {
      o.ended = true;
      // A procedure without RUN groups runs at its RUN; one with RUN groups
      // may go on with further RUN groups.
      if (grouped)
        group_start = o.statements.size();
      else
        close();
    }
  }
  // A procedure whose every RUN group was cancelled has nothing to run.
  for (ProgramStep& s : steps) {
    if (s.kind != StepKind::kProc || s.cancels.empty() || s.cancelled) continue;
    bool left = false;
    for (size_t i = 1; i < s.statements.size(); ++i) {
      const SourceStatement& t = s.statements[i];
      if (t.keyword != "RUN" && t.keyword != "QUIT" && !(t.keyword.empty() && blank(t.text))) left = true;
    }
    s.cancelled = !left;
  }
  if (error.number != 0) {
    if (is_open) {
      steps[open].error = error;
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
