// The program runner (see runner.h).
#include "host/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cctype>
#include <fstream>
#include <sstream>

#include "frame/records.h"
#include "host/dataset.h"
#include "host/exit.h"
#include "host/datastep.h"
#include "host/hostcore.h"
#include "host/loader.h"
#include "host/memory.h"
#include "host/llparse.h"
#include "host/log.h"
#include "host/options.h"
#include "host/program.h"
#include "host/step.h"

namespace qor::host {

namespace {

constexpr int kFail = kExitOption;
// A procedure that ends with this code logged warnings but produced its results.

// NAME=VALUE pairs of an OPTIONS statement; values may be quoted.
bool run_options_statement(const SourceStatement& st) {
  const std::string& t = st.text;
  size_t i = t.find_first_not_of(" \t\r\n");
  i += 7;  // OPTIONS
  bool ok = true;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    if (i >= t.size()) break;
    size_t j = i;
    while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
    const std::string name = t.substr(i, j - i);
    while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    // A switch given as a word: NAME sets 1, NONAME sets 0.
    if (!name.empty() && (j >= t.size() || t[j] != '=')) {
      const bool no = name.size() > 2 && (name[0] == 'N' || name[0] == 'n') && (name[1] == 'O' || name[1] == 'o') &&
                      switch_option(name.substr(2));
      if (no || switch_option(name)) {
        ok = set_option_logged(no ? name.substr(2) : name, no ? "0" : "1") && ok;
        i = j;
        continue;
      }
    }
    if (name.empty() || j >= t.size() || t[j] != '=') {
      log_message(100, 53, t.substr(i).c_str());
      return false;
    }
    ++j;
    while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    std::string value;
    if (j < t.size() && (t[j] == '"' || t[j] == '\'')) {
      const char q = t[j++];
      while (j < t.size()) {
        if (t[j] == q && j + 1 < t.size() && t[j + 1] == q) {
          value += q;
          j += 2;
          continue;
        }
        if (t[j] == q) break;
        value += t[j++];
      }
      if (j < t.size()) ++j;
    } else {
      while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) value += t[j++];
    }
    ok = set_option_logged(name, value) && ok;
    i = j;
  }
  return ok;
}

// The program's text from `begin` to `end` with only the step's statements
// in it: what lies between them (comments, and statements that are not the
// step's: an OPTIONS statement taken apart, a RUN group cancelled) becomes
// blanks, its line ends kept, so that line and column numbers stay those
// of the program.
std::string step_text(const std::string& program, const std::vector<SourceStatement>& statements, size_t begin,
                      size_t end) {
  std::string text = program.substr(begin, end - begin);
  size_t at = begin;
  auto blank_to = [&](size_t to) {
    for (; at < to; ++at)
      if (text[at - begin] != '\n') text[at - begin] = ' ';
  };
  for (const SourceStatement& st : statements) {
    blank_to(st.begin);
    at = std::max(at, st.end);
  }
  blank_to(end);
  return text;
}

// `next` is the step after this one, or null for the last.
int run_proc_step(const ProgramStep& step, const ProgramStep* next, HostCore& host, const std::string& program,
                  const RunOptions& ro) {
  if (step.error.number != 0) {
    log_message(100, step.error.number, step.error.line);
    return kFail;
  }
  const std::string module = module_for_procedure(step.name);
  if (module.empty()) {
    log_message(100, 35, step.name.c_str());
    return kFail;
  }
  LoadedModule mod;
  std::string why;
  if (!load_module(module, host, &mod, &why)) {
    log_message(100, 36, module.c_str(), why.c_str());
    return kFail;
  }
  // A step without RUN runs when the next step begins, or at the end.
  if (!step.ended && next != nullptr && !next->statements.empty())
    log_message(100, 77, step.name.c_str(), next->statements.front().line);
  else if (!step.ended)
    log_message(100, 39, step.name.c_str());
  for (const int line : step.cancels) log_message(100, 79, step.name.c_str(), line);
  auto& src = current_step().state<StepSource>();
  src.procedure = step.name;
  src.program_path = ro.program.string();
  src.statements = step.statements;
  src.offset = step.statements.front().begin;
  src.first_line = step.statements.front().line;
  const size_t end = step.statements.back().end;
  src.text = step_text(program, step.statements, src.offset, end);
  const int code = call_procedure_main(mod.main);
  // A procedure that ends at a RUN (TABFIT after its BY groups) leaves the
  // statements after it unread: said, as they are not run.
  int run_line = 0, next_line = 0;
  if (const Parser* parser = current_step().find<Parser>();
      parser != nullptr && parser->ended_at_run(&run_line, &next_line))
    log_message(100, 82, step.name.c_str(), run_line, next_line);
  return code;
}

// A step that RUN CANCEL cancelled: said, and nothing else.
int cancelled(const ProgramStep& step) {
  log_message(100, 78, step.name.c_str(), step.cancels.empty() ? 0 : step.cancels.back());
  return 0;
}

}  // namespace

int read_program_file(const std::filesystem::path& path, std::string* text) {
  text->clear();
  // Opened first and checked through the descriptor, so that what is read is
  // what was checked. O_NONBLOCK keeps a FIFO from blocking the open; it is
  // refused below as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 30;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 30;
  if (!S_ISREG(st.st_mode)) return kMessageProgramNotRegular;
  if (st.st_size > static_cast<off_t>(kMaxProgramBytes)) return kMessageProgramTooLarge;
  // The file may grow while it is read: never more than the bound.
  text->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  char extra[4096];
  for (;;) {
    ssize_t n;
    if (got < text->size())
      n = ::read(fd, text->data() + got, text->size() - got);
    else
      n = ::read(fd, extra, sizeof extra);
    if (n < 0) {
      if (errno == EINTR) continue;
      text->clear();
      return 30;
    }
    if (n == 0) break;
    if (got < text->size()) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (text->size() + static_cast<size_t>(n) > kMaxProgramBytes) {
      text->clear();
      return kMessageProgramTooLarge;
    }
    text->append(extra, static_cast<size_t>(n));
    got = text->size();
  }
  text->resize(got);
  return 0;
}

nlohmann::ordered_json reports_json(const std::vector<StepReport>& reports) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& r : reports) {
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    for (const auto& e : r.log)
      log.push_back({{"set", e.set}, {"number", e.number}, {"class", e.cls}, {"text", e.text}});
    nlohmann::ordered_json step;
    step["proc"] = r.proc;
    step["exit"] = r.exit;
    step["tables"] = nlohmann::ordered_json::parse(json_text(r.tables));
    step["notes"] = nlohmann::ordered_json::parse(json_text(r.notes));
    step["placed_notes"] = nlohmann::ordered_json::parse(json_text(r.placed_notes));
    step["plots"] = nlohmann::ordered_json::parse(json_text(r.plots));
    step["log"] = std::move(log);
    steps.push_back(std::move(step));
  }
  nlohmann::ordered_json doc;
  doc["steps"] = std::move(steps);
  return doc;
}

int exit_status(const std::vector<StepReport>& reports) {
  // Codes rank by what they mean: 0, then the warnings code, then every
  // code of a failed step (the larger the later), so that a warning after
  // a failure never hides it.
  auto rank = [](int s) { return s == 0 ? 0 : s == kStepWarnings ? 1 : 2 + s; };
  int status = 0;
  for (const auto& r : reports) {
    const int s = r.exit < 0 || r.exit > 255 ? 255 : r.exit;
    if (rank(s) > rank(status)) status = s;
  }
  return status;
}

int run_program(const RunOptions& ro) {
  HostCore host;
  host.attach();
  Session& session = current_session();
  session.keep_tables(!ro.json.empty());
  auto& reports = session.reports();
  reports.reserve(64);
  // A step whose one ERROR already says that it failed and why (a statement
  // that begins no step) sets `said` and gets no closing line besides.
  bool said = false;
  auto step = [&](const std::string& name, const std::function<int()>& body) {
    said = false;
    reports.emplace_back();
    const size_t index = reports.size() - 1;
    reports[index].proc = name;
    const auto t0 = std::chrono::steady_clock::now();
    reset_memory_peak();
    const size_t base = memory_stats().bytes_in_use;
    StepResult r = run_step(reports[index], body);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The end of the step is logged in the step's own report.
    Step closing(&reports[index]);
    set_current_step(&closing);
    // A step that stopped for lack of memory says so, also when the
    // procedure stopped without a word of its own.
    const auto& log = reports[index].log;
    if (r.code == kExitMemory &&
        std::none_of(log.begin(), log.end(), [](const LogEntry& e) { return e.cls == "ERROR"; })) {
      const size_t budget = memory_budget();
      const std::string why = budget > 0 ? "more than MEMSIZE=" + std::to_string(budget) + " bytes allow"
                                         : "more than the machine could give";
      log_message(100, 84, name.c_str(), why.c_str());
    }
    if (r.code == 0) {
      log_message(100, 1, name.c_str(), std::round(secs * 1000) / 1000);
      // Memory the step's handlers and pools held at most (data sets are
      // counted apart, in the data-set notes).
      const size_t peak = memory_stats().peak_bytes;
      if (peak > base) log_message(100, 5, name.c_str(), static_cast<double>(peak - base) / 1024.0);
    }
    else if (r.code == kStepWarnings)
      log_message(100, 6, name.c_str(), r.code);
    else if (r.code < 0)
      // A host service's status passed on by the module: the service's own
      // message says what failed; its code means nothing to the user.
      log_message(100, 70, name.c_str());
    else if (!said)
      log_message(100, 2, name.c_str(), r.code, r.location);
    if (const size_t dropped = reports[index].dropped; dropped > 0)
      log_message(100, 61, name.c_str(), static_cast<int>(std::min<size_t>(dropped, 0x7FFFFFFF)));
    set_current_step(nullptr);
    return r.code;
  };

  bool go = true;
  if (!ro.options.empty()) {
    step("OPTIONS", [&] {
      bool ok = true;
      for (const auto& o : ro.options) {
        const size_t eq = o.find('=');
        if (eq == std::string::npos) {
          log_message(100, 22, o.c_str());
          ok = false;
          continue;
        }
        ok = set_option_logged(o.substr(0, eq), o.substr(eq + 1)) && ok;
      }
      return ok ? 0 : kFail;
    });
    go = reports.back().exit == 0;
  }

  std::string program;
  if (go) {
    auto& store = session.state<DataStore>();
    store.set_work_dir(ro.work);
    std::error_code ec;
    std::filesystem::create_directories(ro.work, ec);
    if (!ec)
      for (const std::string& name : recover_work_folder(ro.work)) log_message(102, 19, name.c_str());
    int refused = 0;  // the message that refuses the program file
    if (ec)
      refused = 38;
    else
      refused = read_program_file(ro.program, &program);
    if (refused != 0) {
      step("PROGRAM", [&] {
        if (refused == 38)
          log_message(100, 38, ro.work.string().c_str(), ec.message().c_str());
        else if (refused == kMessageProgramTooLarge)
          log_message(100, refused, ro.program.string().c_str(),
                      static_cast<int>(kMaxProgramBytes >> 20));
        else
          log_message(100, refused, ro.program.string().c_str());
        return kFail;
      });
      go = false;
    }
  }

  if (go) {
    ProgramError perr;
    auto steps = group_steps(split_program(program, &perr), perr);
    const auto dir = ro.program.parent_path();
    for (size_t k = 0; k < steps.size(); ++k) {
      const ProgramStep& ps = steps[k];
      const ProgramStep* next = k + 1 < steps.size() ? &steps[k + 1] : nullptr;
      switch (ps.kind) {
        case StepKind::kOptions:
          step("OPTIONS", [&] {
            if (!ps.inside.empty()) log_message(100, 80, ps.statements.front().line, ps.inside.c_str());
            return run_options_statement(ps.statements.front()) ? 0 : kFail;
          });
          break;
        case StepKind::kData:
          step("DATA", [&] {
            if (ps.cancelled) return cancelled(ps);
            return run_data_step(ps, dir);
          });
          break;
        case StepKind::kProc:
          step(ps.name, [&] {
            if (ps.cancelled) return cancelled(ps);
            return run_proc_step(ps, next, host, program, ro);
          });
          break;
        case StepKind::kOther:
          step(ps.name, [&] {
            if (ps.set_aside) {
              log_message(100, 81, ps.name.c_str(), ps.statements.front().line);
              return 0;
            }
            if (ps.error.number != 0)
              log_message(100, ps.error.number, ps.error.line);
            else
              log_message(100, 34, statement_word(ps.statements.front()).c_str(),
                          ps.statements.front().line);
            said = ps.error.number == 0;
            return kFail;
          });
          break;
      }
    }
  }

  int status = exit_status(reports);
  if (!ro.json.empty()) {
    std::ofstream out(ro.json, std::ios::binary | std::ios::trunc);
    if (out) out << json_text(reports_json(reports), 1) << '\n';
    if (!out) {
      // A code of its own, which no step ends with; a failed step's code
      // that ranks higher stands.
      log_message(100, 60, ro.json.string().c_str());
      std::vector<StepReport> codes(2);
      codes[0].exit = status;
      codes[1].exit = kExitJsonNotWritten;
      status = exit_status(codes);
    }
  }
  log_message(100, 4, status);
  take_unattached_log();
  return status;
}

}  // namespace qor::host
