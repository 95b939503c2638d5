// The data-set store: in-memory data sets of one program run (the WORK
// library), each a column store of numeric doubles (with the host's missing
// values) and fixed-length blank-padded character values, with variable
// descriptors (name, type, length, label, format, informat) and data-set
// attributes (TYPE=, label). Committed data sets are written to the work
// folder as NAME.csv beside NAME.meta.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/run.h"

namespace qor::host {

enum class VarType { kNumeric, kChar };

struct Variable {
  std::string name;        // as written, at most 32 characters
  VarType type = VarType::kNumeric;
  int length = 8;          // bytes: 8 for numeric, 1..32767 for character
  std::string label;
  std::string format;      // e.g. "BEST12.", "8.2", "$10."; empty for the default
  std::string informat;
};

class DataSet {
 public:
  DataSet() = default;
  explicit DataSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }   // upper case, one level
  std::string type;        // TYPE= data-set option ("CORR", "COV", ...), upper case
  std::string label;

  size_t nvars() const { return vars_.size(); }
  size_t nobs() const { return nobs_; }
  const Variable& var(size_t i) const { return vars_[i]; }
  Variable& var(size_t i) { return vars_[i]; }
  // Index of the variable (case-insensitive), or -1.
  int find(std::string_view name) const;
  // Adds a variable (existing observations get missing or blanks); returns its index.
  int add_variable(Variable v);

  // Appends an observation of missing values and blanks; returns its index.
  size_t append();
  // Appends n observations of missing values and blanks, whose values the
  // caller then writes in bulk through num_data and chr_data; returns the
  // index of the first.
  size_t append_rows(size_t n);
  // The same, but the numeric values of the new observations are left
  // unset: the caller writes every one of them before anything reads them
  // (and so touches the memory first, in the thread that fills it).
  size_t append_unset_rows(size_t n);
  static constexpr size_t kHugeRows = size_t{1} << 18;  // rows appended at once that ask for huge pages
  // Keeps the first n observations (n at most nobs()).
  void truncate(size_t n);
  double* num_data(size_t var) { return num_[vars_[var].slot].data(); }
  char* chr_data(size_t var) { return chr_[vars_[var].slot].data(); }
  double num(size_t obs, size_t var) const { return num_[vars_[var].slot][obs]; }
  // A numeric variable's values of every observation, in order.
  const double* num_column(size_t var) const { return num_[vars_[var].slot].data(); }
  void set_num(size_t obs, size_t var, double value) { num_[vars_[var].slot][obs] = value; }
  // The blank-padded value (exactly length bytes).
  std::string_view chr(size_t obs, size_t var) const;
  // Stores text, cut or blank-padded to the variable's length.
  void set_chr(size_t obs, size_t var, std::string_view text);
  // Makes a character variable longer (its values blank-padded).
  void widen(size_t var, int length);

 private:
  struct VarSlot : Variable {
    size_t slot = 0;
  };
  std::string name_;
  std::vector<VarSlot> vars_;
  // An allocator whose resize leaves new doubles unset (append_unset_rows).
  template <class T>
  struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) {}
    template <class U>
    void construct(U* p) {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  using Column = std::vector<double, Unset<double>>;
  void grow_columns(size_t n, bool fill);
  std::vector<Column> num_;
  std::vector<std::string> chr_;  // one string per character variable, length * nobs bytes
  size_t nobs_ = 0;
  friend class DataStore;
};

// The one rule for every name the system reads or makes, wherever it comes
// from (the DATA step, a procedure statement, a procedure's program, a data
// set a procedure reads names from, a name a module makes): a variable name
// (and every name that may become one: a parameter, an effect, a factor, a
// program variable) has at most 32 characters, 8 under VALIDVARNAME=V6; a
// data-set name at most 32. A name read from the user is refused, never
// cut; a name the system makes is shortened and made unique
// (unique_made_name). Modules reach the rule through the services znamchk
// and xvnamuq.
enum class NameKind { kVariable = 0, kDataSet = 1 };
size_t longest_name(NameKind kind);
size_t longest_variable_name();
// True when the name keeps to the rule of its kind; otherwise logs 100/73
// (a variable name) or 100/75 (a data-set name, less a "WORK." prefix) and
// false. A name is reported once a step, however many places refuse it.
bool name_fits(std::string_view name, NameKind kind);
bool variable_name_fits(std::string_view name);
bool dataset_name_fits(std::string_view name);
// A variable name the system makes (from a prefix and a parameter, from the
// levels of an effect, ...): cut to the longest variable name and, while
// `taken` says it is in use (compared without regard to case), its end is
// replaced by the smallest number from 2 on that makes it unique within that
// length. The name given is assumed valid apart from its length.
std::string unique_made_name(std::string_view name, const std::function<bool(std::string_view)>& taken);

// Upper-cases and checks a data-set name: one level "name" or "WORK.name",
// a letter or underscore then letters, digits or underscores, at most 32
// characters. Anything else (a path, another library) gives nullopt.
std::optional<std::string> normalise_dataset_name(std::string_view name);

// Lines of the work-folder CSV copy that are at hand already: runs of
// observations whose lines (each ending in '\n', values as csv_number
// writes them, separated by commas) the writer copies in place of
// formatting those observations. Runs are in order and do not overlap.
struct CsvRowText {
  struct Run {
    size_t first = 0, count = 0;  // observations
    std::string_view text;        // their lines
  };
  std::vector<Run> runs;
  // Whether the text the runs point into has changed since the rows were
  // read from it (a mapped file cut short): the data set is then not
  // written. Null: it cannot change.
  std::function<bool()> changed;
};

// The WORK library of one program run.
class DataStore : public Resource {
 public:
  DataStore() = default;
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;
  // Waits for the removal of the files that commits replaced.
  ~DataStore() override;

  // The folder where committed data sets are written; created on demand.
  void set_work_dir(std::filesystem::path dir) { work_dir_ = std::move(dir); }
  const std::filesystem::path& work_dir() const { return work_dir_; }

  // The committed data set of that (normalised) name, or null.
  const DataSet* find(std::string_view name) const;
  // The same, shared: a reader keeps its data even when a later commit
  // replaces the data set of that name.
  std::shared_ptr<const DataSet> share(std::string_view name) const;
  DataSet* find_mutable(std::string_view name);
  // Stores a data set under its name, replacing any earlier one, and writes it
  // to the work folder (name.csv and name.meta.json, the name in lower case).
  // Returns false with a reason when writing failed; the
  // earlier data set of that name is then kept. Lines in ready are copied
  // as they are (the caller keeps their text until commit returns).
  bool commit(DataSet ds, std::string* error, const CsvRowText* ready = nullptr);
  // Stores and writes several data sets, all or none: every file is written
  // before any replaces its target, and a target that cannot be replaced
  // puts back the ones replaced before it. On failure *failed is the index
  // of the data set that could not be written, and the earlier data sets of
  // those names are kept.
  bool commit_all(std::vector<DataSet> sets, std::string* error, size_t* failed);
  // Writes an already stored data set again (after an update in place).
  bool write(const DataSet& ds, std::string* error, const CsvRowText* ready = nullptr) const;
  // True when some data set of the run has a variable of that name (any case).
  bool has_variable(std::string_view name) const;
  // The name of the data set committed last, the default input of a
  // procedure step that names none; empty before the first.
  const std::string& last() const { return last_; }

 private:
  std::filesystem::path work_dir_ = "work";
  std::map<std::string, std::shared_ptr<DataSet>> sets_;
  std::string last_;
  // The thread removing the last names of the files the latest commit
  // replaced: the step that replaced them goes on while their blocks are freed.
  mutable std::vector<std::thread> removals_;
  void remove_replaced(std::vector<std::filesystem::path> olds) const;
};

// Tidies a work folder that earlier runs used: a commit of a data set that
// a killed process left between its CSV file and its meta file is completed
// (both files were whole before either replaced its target), and the
// temporaries of processes that no longer run are removed, in the folder and
// its subfolders (plots). Returns the names of the data sets completed.
std::vector<std::string> recover_work_folder(const std::filesystem::path& work_dir);

// True for a name of a data set's own files in the work folder: NAME.csv,
// NAME.meta.json and their temporaries (NAME.csv.*), NAME a valid
// data-set name in any case.
bool is_dataset_file_name(std::string_view name);

// Writes a file `leaf` into the subfolder `folder` of the work folder (both
// plain names; the folder is made when missing). The folder is never
// reached through a link; the file is written under a temporary name and
// renamed over its target, so neither a link planted under the target's
// name nor a half-written file is ever followed or left. False with the
// reason in *error.
bool write_work_folder_file(const std::filesystem::path& work_dir, const std::string& folder,
                            const std::string& leaf, std::string_view content, std::string* error);

// Opens a file of the work folder for appending (a FILE statement's
// target), created when missing and emptied first when `replace`: its
// folder must lie in the work folder with every link resolved, the file
// itself is never reached through a link, must be a regular file and must
// not be a data set's own file (those are written by DataStore only). The
// descriptor, or -1 with a reason.
int open_work_file(const std::filesystem::path& work_dir, const std::filesystem::path& path, std::string* error,
                   bool replace = false);

// Asks the kernel to back the whole 2 MB pages of [data, data + bytes)
// with huge pages (memory not yet touched; a hint only).
void advise_huge_pages(void* data, size_t bytes);

// The cores this process may run on (its affinity mask), at least 1: the
// number of threads worth starting for work that splits.
size_t usable_cores();

// Formats a numeric value for CSV: shortest text that reads back exactly;
// missing values as "." or ".A"-".Z", "._".
std::string csv_number(double value);

}  // namespace qor::host

extern "C" struct HostDataSet;

namespace qor::host {

// ---- Handles of the current step (host/dsserv.cc) ------------------------
// The parser and the runner open the data sets a step names; the modules
// reach them through the handle. Every handle belongs to the current step
// and is closed when the step ends: an output data set is then committed
// to the session's DataStore (and written to the work folder) unless the
// step's report already shows a nonzero exit code or an ERROR entry (a
// note says it was not replaced). An output data set without variables (the
// step never defined it) is not committed either.

// Opens a committed data set for reading, or makes a new empty output data
// set that replaces the one of that name when it is closed. Null with a
// reason when the name is not valid or an input does not exist. An output
// remembers where its name was written (line, column); a second output of
// the same name while the first is open and not yet written (named twice in
// one statement or one RUN group) would replace it without a word: it is
// refused, null with *named_twice set and the reason saying where the first
// was named ("line L, column C"). Outputs opened with one non-empty
// share_key (the same option of statements of one kind, which the procedure
// writes into one data set together) are not refused.
HostDataSet* open_dataset(std::string_view name, bool output, std::string* error, int line = 0, int column = 0,
                          bool* named_twice = nullptr, std::string_view share_key = {});

// One variable of a BY statement.
struct ByVariable {
  std::string name;
  bool descending = false;
};

// Sets the BY variables of an input data set (before its first group is
// read). NOTSORTED groups consecutive equal values without an order check.
// False with a reason when a variable is not in the data set.
bool set_by_variables(HostDataSet* ds, const std::vector<ByVariable>& by, bool notsorted,
                      std::string* error);

// The data set behind a handle (null for a closed or null handle). For an
// output data set, what has been written so far.
const DataSet* handle_data(const HostDataSet* ds);

// Closes a handle: an output data set is committed. Returns 0 or a status.
int close_dataset(HostDataSet* ds);

// The handle as a positive 32-bit number, for records that keep handles in
// 32-bit words (the option slot of a data-set option). Every data-set
// service takes that number, cast to void*, in place of the handle, and so
// does DataSetRequest::handle; only code that reads the record's fields
// needs the address.
int32_t dataset_id(const HostDataSet* ds);

}  // namespace qor::host
