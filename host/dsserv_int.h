// Host-side state behind data-set handles, read lists and write lists,
// shared by the data-set services (dsserv.cc) and the BY-group services
// (bygroup.cc). One DsStep per procedure step owns them all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/dataset.h"
#include "host/dataset_options.h"
#include "frame/dsserv.h"
#include "host/formats.h"
#include "host/run.h"

namespace qor::host {

struct ByKey {
  size_t var = 0;            // 0-based variable index
  bool descending = false;
};

struct DsHandle {
  HostDataSet pub{};                       // first: the handle is its address
  int32_t id = 0;                          // the handle as a 32-bit number (dataset_id)
  std::string name;                        // upper case, one level
  std::shared_ptr<const DataSet> in;       // input: the committed data
  std::unique_ptr<DataSet> out;            // output: what is written so far
  std::shared_ptr<const DataSet> staged;   // output closed by the module: committed when the step ends well
  bool closed = false;
  bool add_pending = false;                // last xyvput row not yet confirmed by a request
  bool temporary = false;                  // a work copy (xotemp): never committed
  std::optional<OutputOptions> options;    // the options written after its name
  bool dropped = false;                    // a variable could not be named: never committed
  int named_line = 0, named_column = 0;    // output: where its name was written
  std::string share_key;                  // output: statements of one kind that write it together
  std::vector<std::pair<std::string, int>> made_columns;  // MAKE: what each variable holds, and its index
  // BY groups
  std::vector<ByKey> by;
  bool notsorted = false;
  size_t gstart = 0, gend = 0;             // current group [gstart, gend)
  bool group_known = false;                // gend computed for gstart
  int group_no = 0;                        // groups delivered by xbynext
  bool by_read = false;                    // xbynext delivered a group of it in this step
  bool groups_ended = false;               // its last xbynext found no group left (cleared by a rewind)
  // Output: its rows by the BY group of the step's input they were written
  // in (index: the group number; rows written between groups count for none).
  std::vector<size_t> group_rows;
  int mark_group = 0;                      // the group being written, 0 none
  size_t mark_rows = 0;                    // rows when that group began
  // Cursor
  size_t next = 0;                         // next observation to read
  long cur = -1;                           // current observation, -1 none
  std::string byline;
  std::vector<std::unique_ptr<HostVarDescriptor>> descs;  // per variable, made by xvname
  std::vector<std::string> desc_text;      // backing texts of descs (name, label pairs)

  const DataSet* data() const { return out ? out.get() : in.get(); }
  size_t nobs() const { return data() ? data()->nobs() : 0; }
};

// Formatted texts of a numeric variable already met, keyed by the bits of
// the value: a data pass formats a CLASS variable's value at every
// observation, and a variable has far fewer distinct values than
// observations. Open addressing over a fixed table; once it is half full
// new values are formatted without being remembered.
class FormattedCache {
 public:
  // The text of that value (`width` bytes) or null when not remembered.
  const char* find(uint64_t bits) const;
  void add(uint64_t bits, const char* text, int width);

 private:
  static constexpr size_t kSlots = 4096;
  static size_t slot(uint64_t bits) { return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 52); }
  std::vector<uint64_t> keys_;             // kSlots values' bits
  std::vector<int32_t> at_;                // offset of the text in texts_, -1 empty
  std::vector<char> texts_;
  int width_ = 0;
  size_t used_ = 0;
};

struct ReadBinding {
  size_t var = 0;
  char* dest = nullptr;
  int length = 8;
  bool formatted = false;
  FormatSpec spec;                         // the variable's format, when formatted
  bool numeric = false;                    // the variable is numeric
  std::shared_ptr<FormattedCache> cache;   // formatted numeric values met (xyvget)
};

struct ReadList {
  DsHandle* ds = nullptr;
  std::vector<ReadBinding> bindings;
  bool ended = false;
};

struct WriteBinding {
  size_t var = 0;                          // target variable index
  const char* src = nullptr;               // bound buffer, or null for a copied variable
  int length = 8;
  DsHandle* from = nullptr;                // copied variable: source data set
  size_t from_var = 0;
};

struct WriteList {
  DsHandle* ds = nullptr;
  std::vector<WriteBinding> bindings;
  bool ended = false;
};

// Every handle and list of one step.
class DsStep : public Resource {
 public:
  DsStep();
  ~DsStep() override;
  DsHandle* add(std::unique_ptr<DsHandle> h);
  ReadList* add(std::unique_ptr<ReadList> r);
  WriteList* add(std::unique_ptr<WriteList> w);
  // True for a read list (a write list) of this step. A data pass asks for
  // the same list at every observation: the last one found is remembered
  // (lists live as long as the step's state, so it stays one of them).
  bool owns_read(const void* p) const { return owns(read_set_, last_read_, p); }
  bool owns_write(const void* p) const { return owns(write_set_, last_write_, p); }
  const std::vector<std::unique_ptr<DsHandle>>& handles() const { return handles_; }
  // The handle a module's void* names (by the record's address first, then
  // by its 32-bit id), open or closed, or null. The last one found is
  // remembered until the step adds a handle.
  DsHandle* named(const void* ds) const;
  // Closes an output handle: its data set waits for the end of the step,
  // when it is committed if the step ended well (a later failure of the
  // step commits nothing). Until then an input of that name in this step
  // reads it.
  void stage(DsHandle* h);
  // The data set the step closed last under that name, or null.
  std::shared_ptr<const DataSet> staged(const std::string& name) const;
  // True when the step read its input by BY groups to the end: some handle
  // delivered groups through xbynext, and every such handle's last request
  // found no group left. A step that fails after that ran through all its
  // groups; one stopped inside a group did not.
  bool groups_read_to_end() const;
  // The step's input moved to BY group `group` (0: between groups): the rows
  // the open outputs received since the last move belong to the group they
  // were written in.
  void group_changed(int group);

 private:
  StepReport* report_ = nullptr;
  std::vector<std::unique_ptr<DsHandle>> handles_;
  std::vector<DsHandle*> staged_;          // closed outputs, in the order closed
  std::vector<std::unique_ptr<ReadList>> reads_;
  std::vector<std::unique_ptr<WriteList>> writes_;
  std::unordered_set<const void*> read_set_, write_set_;  // addresses of reads_, writes_
  int groups_ = 0;                         // the highest BY group delivered
  static void attribute(DsHandle& h, int group);
  // True when every BY group delivered while the output was open has rows
  // in it; false when some group has none or nothing is known of groups.
  bool rows_in_every_group(const DsHandle& h) const;
  static bool owns(const std::unordered_set<const void*>& set, const void*& last, const void* p) {
    if (p == last && p != nullptr) return true;
    if (set.count(p) == 0) return false;
    last = p;
    return true;
  }
  mutable const void* last_read_ = nullptr;
  mutable const void* last_write_ = nullptr;
  mutable const void* last_name_ = nullptr;  // what named() was asked last
  mutable DsHandle* last_named_ = nullptr;   // and found
};

// The open handle behind a module's void* (the record's address or its
// 32-bit id), or null.
DsHandle* ds_handle(void* ds);
// True when ds names h (by address or id), open or closed.
bool ds_names(const DsHandle& h, const void* ds);
ReadList* ds_read_list(void* rl);
WriteList* ds_write_list(void* wl);

// An output data set to commit at the step's end: its handle, its rows, and
// the note or warning (102/20, 102/17) that a step failing after its last
// BY group writes it, or 0.
struct DsCommit {
  const DsHandle* handle;
  const DataSet* data;
  int after_groups;
};
// Commits the step's output data sets, all or none; 0, or a status after
// the log said which data set could not be written and that the others
// were not replaced. step_exit is the step's code, for the notes.
int ds_commit_all(const std::vector<DsCommit>& commits, int step_exit);

// BY groups (bygroup.cc): computes gend for the group starting at gstart.
bool ds_find_group_end(DsHandle* h);
// Resets the grouping to before the first group.
void ds_rewind_first(DsHandle* h);
// Reads the next observation of the current group; false at its end.
bool ds_read_in_group(DsHandle* h);
// "WORK.NAME" of a handle.
std::string ds_full_name(const DsHandle* h);

// Names a variable the step makes in an output data set. A name longer than
// the rule allows is shortened and made unique, with a note (100/76).
void ds_shorten_made_name(const DataSet& out, std::string* name);
// A name already in use in the output of h is replaced by a unique one, with
// a note (102/22); when none is left the data set is dropped (102/15) and
// the result is false.
bool ds_rename_taken(DsHandle& h, std::string* name);

}  // namespace qor::host
