// The run of one qor program (Session) and of one procedure step (Step).
// Host subsystems keep their state as resources of the session or of the
// step: `qor::host::current_step().state<OtbState>()` makes the step's
// output-table state on first use. A step's resources are released, newest
// first, when the step ends, normally or through xexit; the session's when
// the program ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::host {

// The JSON text of a document. Text that is not valid UTF-8 (a data value,
// a label, a program excerpt) is written with each invalid sequence
// replaced by U+FFFD, so one bad byte never loses the report; the listing
// and the log keep the bytes as they are.
template <class Json>
std::string json_text(const Json& doc, int indent = -1) {
  return doc.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Base of every per-session or per-step state record.
struct Resource {
  virtual ~Resource() = default;
};

// A set of resources keyed by type, released newest first.
class ResourceSet {
 public:
  ResourceSet() = default;
  ResourceSet(const ResourceSet&) = delete;
  ResourceSet& operator=(const ResourceSet&) = delete;
  ~ResourceSet() { clear(); }

  template <class T>
  T& state() {
    if (T* found = find<T>()) return *found;
    return make<T>();
  }
  // A set holds a handful of resources and services look one up on every
  // call (several times per observation in a data pass). The last one found
  // of each type is remembered with the set's generation, which changes
  // whenever the set is made or cleared, so a remembered resource is never
  // one released since: that test is all a call costs once the resource is
  // found, and it is inlined into the service. Otherwise a short list is
  // searched in order: the type records are compared by address first (the
  // same record is the same type, no name comparison); only a miss compares
  // them by name, as a type's record may have another address in another
  // shared library.
  template <class T>
  T* find() {
    const Last& last = last_found<T>();
    if (last.generation == generation_) [[likely]]
      return static_cast<T*>(last.item);
    return search<T>();
  }
  void clear() {
    generation_ = next_generation();
    while (!items_.empty()) items_.pop_back();
    index_.clear();
    // Anything remembered while the resources were being released is gone.
    generation_ = next_generation();
  }

 private:
  struct Last {
    uint64_t generation = 0;
    Resource* item = nullptr;
  };
  template <class T>
  static Last& last_found() {
    // The host is linked into executables only: its thread-local data sits
    // in the static block, reached without a call.
#if defined(__GNUC__)
    static thread_local Last last __attribute__((tls_model("initial-exec")));
#else
    static thread_local Last last;
#endif
    return last;
  }
  template <class T>
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  T* search() {
    const std::type_info* key = &typeid(T);
    T* found = nullptr;
    for (const Entry& e : index_)
      if (e.type == key) {
        found = static_cast<T*>(items_[e.at].get());
        break;
      }
    if (found == nullptr)
      for (const Entry& e : index_)
        if (*e.type == *key) {
          found = static_cast<T*>(items_[e.at].get());
          break;
        }
    if (found != nullptr) last_found<T>() = {generation_, found};
    return found;
  }
  template <class T>
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  T& make() {
    items_.push_back(std::make_unique<T>());
    index_.push_back({&typeid(T), items_.size() - 1});
    last_found<T>() = {generation_, items_.back().get()};
    return static_cast<T&>(*items_.back());
  }
  // A number never given to a set before (never 0).
  static uint64_t next_generation();
  uint64_t generation_ = next_generation();
  std::vector<std::unique_ptr<Resource>> items_;
  struct Entry {
    const std::type_info* type;
    size_t at;
  };
  std::vector<Entry> index_;
};

// One numbered (or plain) log entry of a step.
struct LogEntry {
  int set = 0;            // message set; 0 for a line without a number
  int number = 0;         // message number
  std::string cls;        // "NOTE", "WARNING", "ERROR" or "" for a plain line
  std::string text;       // text after the inserts are placed
};

// What one step reports: the --json shape of host.md.
struct StepReport {
  std::string proc;                                         // "LMF", "DATA", "OPTIONS"
  int exit = 0;                                             // the step's code
  nlohmann::json tables = nlohmann::json::array();          // rendered output tables
  nlohmann::json notes = nlohmann::json::array();           // notes, as texts
  nlohmann::json placed_notes = nlohmann::json::array();    // the same notes with their BY group and table
  nlohmann::json plots = nlohmann::json::array();           // graphics files written (host/graphics.h)
  std::vector<LogEntry> log;                                // what the report keeps (keep_log_entry)
  bool error_logged = false;                                // an ERROR was logged, kept or not
  int errors_logged = 0;                                    // ERROR entries logged, kept or not
  int errors_taken_back = 0;                                // of those, in statements the procedure took back
  int errors_taken_back_to = 0;                             // the ERRORs before this one are taken back or kept
  bool warning_logged = false;                              // a WARNING was logged, kept or not
  bool questionable = false;                                // the module marked its results (xwarnrc)
  bool service_failed = false;                              // a host service failed after the module ended (a data set not written)
  size_t kept_lines = 0, kept_line_bytes = 0;               // plain lines kept
  size_t kept_messages = 0;                                 // numbered messages kept
  size_t dropped = 0;                                       // entries logged but not kept
};

// Adds a log entry to the report within its bounds: a loop that logs a line
// per pass (a PUT) must not hold the whole log in memory. The first
// kReportLines plain lines (at most kReportLineBytes of text) and the first
// kReportMessages numbered messages are kept; the rest went to the log
// stream only and is counted in `dropped`.
constexpr size_t kReportLines = 10000;
constexpr size_t kReportLineBytes = 4u << 20;
constexpr size_t kReportMessages = 10000;
void keep_log_entry(StepReport& report, LogEntry entry);

// One procedure step. Exactly one step is current at a time.
class Step {
 public:
  explicit Step(StepReport* report) : report_(report) {}
  template <class T>
  T& state() { return resources_.state<T>(); }
  template <class T>
  T* find() { return resources_.find<T>(); }
  StepReport& report() { return *report_; }
  // Releases every resource of the step, newest first.
  void release() { resources_.clear(); }

 private:
  StepReport* report_;
  ResourceSet resources_;
};

// The run of one program: options, work folder, data sets, reports.
class Session {
 public:
  template <class T>
  T& state() { return resources_.state<T>(); }
  template <class T>
  T* find() { return resources_.find<T>(); }
  std::vector<StepReport>& reports() { return reports_; }
  // Whether the steps' reports keep their output tables as JSON (the
  // default). A run that writes no JSON file turns it off: the tables are
  // then only listed, and no step spends time and memory on a JSON copy.
  bool keeps_tables() const { return keeps_tables_; }
  void keep_tables(bool keep) { keeps_tables_ = keep; }

 private:
  ResourceSet resources_;
  std::vector<StepReport> reports_;
  bool keeps_tables_ = true;
};

// The process's session and the current step (null between steps).
Session& current_session();
namespace detail {
extern Step* g_current_step;  // set through set_current_step only
}
inline Step* current_step_or_null() { return detail::g_current_step; }
// The current step; a host service called outside a step is an internal error.
Step& current_step();
void set_current_step(Step* step);

}  // namespace qor::host
