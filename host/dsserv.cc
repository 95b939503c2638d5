// Data-set services: opening and closing handles, data-set information,
// variables and their descriptors, read lists, write lists, observation
// requests, update in place. BY groups and positioning are in bygroup.cc.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "frame/missing.h"
#include "frame/records.h"
#include "host/directory.h"
#include "host/dsserv_int.h"
#include "host/exit.h"
#include "host/formats.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/options.h"
#include "host/step.h"
#include "host/text.h"

namespace qor::host {

namespace {

int status(uint32_t code) { return static_cast<int>(code); }

DsStep* step_state_or_null() {
  Step* step = current_step_or_null();
  return step ? &step->state<DsStep>() : nullptr;
}

// The data set's own request routine (HostDataSet::request).
int request_routine(DataSetRequest* rq);

// Moves one observation value into a read binding.
void fetch(const DataSet& d, size_t obs, const ReadBinding& b) {
  const Variable& v = d.var(b.var);
  if (b.formatted) {
    uint64_t bits = 0;
    if (b.cache) {
      const double x = d.num(obs, b.var);
      std::memcpy(&bits, &x, sizeof bits);
      if (const char* known = b.cache->find(bits)) {
        std::memcpy(b.dest, known, static_cast<size_t>(std::max(b.length, 0)));
        return;
      }
    }
    const std::string text = v.type == VarType::kChar ? format_text(d.chr(obs, b.var), b.spec)
                                                      : format_number_unpadded(d.num(obs, b.var), b.spec);
    // The text without its leading blanks, cut or blank-padded to the
    // binding's length, goes straight to the destination.
    const size_t length = static_cast<size_t>(std::max(b.length, 0));
    const size_t lead = std::min(text.find_first_not_of(' '), text.size());
    const size_t n = std::min(text.size() - lead, length);
    std::memcpy(b.dest, text.data() + lead, n);
    std::memset(b.dest + n, ' ', length - n);
    if (b.cache) b.cache->add(bits, b.dest, b.length);
  } else if (v.type == VarType::kNumeric) {
    const double x = d.num(obs, b.var);
    std::memcpy(b.dest, &x, std::min<size_t>(sizeof x, std::max(b.length, 0)));
  } else {
    const std::string_view s = d.chr(obs, b.var);
    const size_t n = std::min<size_t>(s.size(), std::max(b.length, 0));
    std::memcpy(b.dest, s.data(), n);
    std::memset(b.dest + n, ' ', std::max(b.length, 0) - n);
  }
}

}  // namespace

const char* FormattedCache::find(uint64_t bits) const {
  if (keys_.empty()) return nullptr;
  for (size_t i = slot(bits);; i = (i + 1) & (kSlots - 1)) {
    if (at_[i] < 0) return nullptr;
    if (keys_[i] == bits) return texts_.data() + at_[i];
  }
}

void FormattedCache::add(uint64_t bits, const char* text, int width) {
  if (keys_.empty()) {
    keys_.assign(kSlots, 0);
    at_.assign(kSlots, -1);
    width_ = width;
  }
  if (width != width_ || used_ >= kSlots / 2) return;
  size_t i = slot(bits);
  while (at_[i] >= 0) {
    if (keys_[i] == bits) return;
    i = (i + 1) & (kSlots - 1);
  }
  keys_[i] = bits;
  at_[i] = static_cast<int32_t>(texts_.size());
  texts_.insert(texts_.end(), text, text + width);
  ++used_;
}

namespace {

// Stores the write list's values into observation `obs` of its data set.
void store(WriteList* wl, size_t obs) {
  DataSet& d = *wl->ds->out;
  for (const auto& b : wl->bindings) {
    const Variable& v = d.var(b.var);
    if (b.from) {
      const DataSet* src = b.from->data();
      const bool have = src && b.from->cur >= 0 && static_cast<size_t>(b.from->cur) < src->nobs();
      if (v.type == VarType::kNumeric)
        d.set_num(obs, b.var, have ? src->num(b.from->cur, b.from_var) : HostCore::missing_value('.'));
      else
        d.set_chr(obs, b.var, have ? src->chr(b.from->cur, b.from_var) : std::string_view());
      continue;
    }
    if (v.type == VarType::kNumeric) {
      double x;
      std::memcpy(&x, b.src, sizeof x);
      d.set_num(obs, b.var, x);
    } else {
      d.set_chr(obs, b.var, std::string_view(b.src, std::max(b.length, 0)));
    }
  }
}

// What define_variable did with a variable it did not define: left out.
constexpr int kLeftOut = -1;

// Defines (or finds) a variable of an output data set for a write list. A
// variable of another write list of the data set, of the same type, is
// shared. A name this write list already writes, or that another list
// writes with another type, is never written twice: a statistic the
// statements name is left out with a warning (the values under that name
// stay those written first), and a variable the step makes (or copies) is
// named uniquely with a note. kLeftOut when the variable is not written;
// when no unique name is left the whole data set is not written.
int define_variable(WriteList& wl, Variable v, bool named_by_user) {
  DataSet& d = *wl.ds->out;
  const int at = d.find(v.name);
  if (at < 0) return d.add_variable(std::move(v));
  bool bound = false;
  for (const WriteBinding& b : wl.bindings) bound = bound || b.var == static_cast<size_t>(at);
  if (!bound && d.var(at).type == v.type) return at;
  if (named_by_user) {
    log_message(102, 21, v.name.c_str(), ds_full_name(wl.ds).c_str());
    return kLeftOut;
  }
  if (!ds_rename_taken(*wl.ds, &v.name)) return kLeftOut;
  return d.add_variable(std::move(v));
}

// The name made from name that no variable of out has yet.
std::string unique_in(const DataSet& out, std::string_view name) {
  return unique_made_name(name, [&out](std::string_view n) { return out.find(n) >= 0; });
}

void text_to_blank_padded(char* dest, size_t cap, std::string_view s) {
  const size_t n = std::min(cap, s.size());
  if (n > 0) std::memcpy(dest, s.data(), n);
  std::memset(dest + n, ' ', cap - n);
}

}  // namespace

void ds_shorten_made_name(const DataSet& out, std::string* name) {
  if (name->size() <= longest_variable_name()) return;
  const std::string made = unique_in(out, *name);
  const std::string* rule = option_text("VALIDVARNAME");
  log_message(100, 76, name->c_str(), static_cast<int>(longest_variable_name()),
              rule != nullptr ? rule->c_str() : "", made.c_str());
  *name = made;
}

bool ds_rename_taken(DsHandle& h, std::string* name) {
  const DataSet& d = *h.out;
  const std::string made = unique_in(d, *name);
  if (d.find(made) >= 0) {
    log_message(102, 15, name->c_str(), ds_full_name(&h).c_str());
    h.dropped = true;
    return false;
  }
  log_message(102, 22, name->c_str(), ds_full_name(&h).c_str(), made.c_str());
  *name = made;
  return true;
}

// ---- Step state ------------------------------------------------------------

DsStep::DsStep() {
  if (Step* s = current_step_or_null()) report_ = &s->report();
}

DsStep::~DsStep() {
  // Outputs of a step that ended well become visible to later steps: those
  // the module closed, in the order closed, then those left open. A step
  // that failed replaces nothing, unless it failed after reading all its BY
  // groups: the groups that failed were passed over and the others' output
  // is whole, so the data sets that hold observations are kept, each with a
  // warning that a group may be missing from it. A step stopped inside a
  // group, or by an internal fault, leaves the earlier data sets in place.
  // The failed groups are told by the rows: a group that failed before its
  // output has none, one that failed after it (a plot) has them all.
  const bool keep = report_ == nullptr || step_succeeded(*report_);
  const bool ran_through = !keep && report_->exit != kExitInternal && groups_read_to_end();
  group_changed(0);
  // Another handle of the step with the same name and variables: what the
  // step wrote under that name went through it.
  auto written_elsewhere = [&](const DsHandle* h) {
    for (const DsHandle* o : staged_)
      if (o != h && o->name == h->name && o->staged && o->staged->nvars() > 0) return true;
    for (const auto& o : handles_)
      if (o.get() != h && o->name == h->name && !o->temporary && o->out && o->out->nvars() > 0) return true;
    return false;
  };
  // The data sets to write, all or none (see ds_commit_all).
  std::vector<DsCommit> commits;
  auto finish = [&](const DsHandle* h, const DataSet& data) {
    if (h->dropped) return;  // said when it was dropped
    if (data.nvars() == 0 && written_elsewhere(h)) return;
    if (keep) {
      commits.push_back({h, &data, 0});
    } else if (ran_through && data.nobs() > 0) {
      commits.push_back({h, &data, data.nvars() > 0 ? (rows_in_every_group(*h) ? 20 : 17) : 0});
    } else {
      log_message(102, 8, ds_full_name(h).c_str());
    }
  };
  for (const DsHandle* h : staged_) finish(h, *h->staged);
  for (auto& h : handles_) {
    if (h->closed || h->temporary) continue;
    if (h->out) finish(h.get(), *h->out);
    h->closed = true;
  }
  if (ds_commit_all(commits, report_ != nullptr ? report_->exit : 0) != 0 && report_ != nullptr)
    report_->service_failed = true;
}

void DsStep::attribute(DsHandle& h, int group) {
  if (!h.out || h.closed || h.temporary) return;
  const size_t rows = h.out->nobs();
  if (h.mark_group > 0) {
    if (h.group_rows.size() <= static_cast<size_t>(h.mark_group)) h.group_rows.resize(h.mark_group + 1, 0);
    h.group_rows[h.mark_group] += rows - std::min(rows, h.mark_rows);
  } else if (group > 0 && h.group_rows.empty()) {
    // Groups before the first one seen open are not the output's to have.
    h.group_rows.assign(group, 1);
  }
  h.mark_group = group;
  h.mark_rows = rows;
}

void DsStep::group_changed(int group) {
  groups_ = std::max(groups_, group);
  for (auto& h : handles_) attribute(*h, group);
}

bool DsStep::rows_in_every_group(const DsHandle& h) const {
  if (groups_ == 0 || h.group_rows.size() < static_cast<size_t>(groups_) + 1) return false;
  for (int g = 1; g <= groups_; ++g)
    if (h.group_rows[g] == 0) return false;
  return true;
}

void DsStep::stage(DsHandle* h) {
  attribute(*h, 0);
  h->closed = true;
  if (h->temporary) h->out.reset();
  if (!h->out) return;
  h->staged = std::shared_ptr<const DataSet>(std::move(h->out));
  staged_.push_back(h);
}

bool DsStep::groups_read_to_end() const {
  bool any = false;
  for (const auto& h : handles_) {
    if (!h->by_read) continue;
    if (!h->groups_ended) return false;
    any = true;
  }
  return any;
}

std::shared_ptr<const DataSet> DsStep::staged(const std::string& name) const {
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it)
    if ((*it)->name == name) return (*it)->staged;
  return nullptr;
}

DsHandle* DsStep::add(std::unique_ptr<DsHandle> h) {
  handles_.push_back(std::move(h));
  // The new handle may be named by what named() found none for, or by an
  // id that matched another handle's before.
  last_name_ = nullptr;
  last_named_ = nullptr;
  return handles_.back().get();
}

DsHandle* DsStep::named(const void* ds) const {
  if (ds == last_name_ && ds != nullptr) return last_named_;
  DsHandle* found = nullptr;
  for (const auto& h : handles_)
    if (&h->pub == ds) {
      found = h.get();
      break;
    }
  if (found == nullptr)
    for (const auto& h : handles_)
      if (reinterpret_cast<intptr_t>(ds) == h->id) {
        found = h.get();
        break;
      }
  if (found != nullptr) {
    last_name_ = ds;
    last_named_ = found;
  }
  return found;
}
ReadList* DsStep::add(std::unique_ptr<ReadList> r) {
  read_set_.insert(r.get());
  reads_.push_back(std::move(r));
  return reads_.back().get();
}
WriteList* DsStep::add(std::unique_ptr<WriteList> w) {
  write_set_.insert(w.get());
  writes_.push_back(std::move(w));
  return writes_.back().get();
}

bool ds_names(const DsHandle& h, const void* ds) {
  return &h.pub == ds || reinterpret_cast<intptr_t>(ds) == h.id;
}

DsHandle* ds_handle(void* ds) {
  DsStep* st = step_state_or_null();
  if (!ds || !st) return nullptr;
  DsHandle* h = st->named(ds);
  return h != nullptr && !h->closed ? h : nullptr;
}

ReadList* ds_read_list(void* rl) {
  DsStep* st = step_state_or_null();
  if (!rl || !st || !st->owns_read(rl)) return nullptr;
  auto* r = static_cast<ReadList*>(rl);
  return r->ds && !r->ds->closed ? r : nullptr;
}

WriteList* ds_write_list(void* wl) {
  DsStep* st = step_state_or_null();
  if (!wl || !st || !st->owns_write(wl)) return nullptr;
  auto* w = static_cast<WriteList*>(wl);
  return w->ds && !w->ds->closed && w->ds->out ? w : nullptr;
}

std::string ds_full_name(const DsHandle* h) { return "WORK." + h->name; }

int ds_commit_all(const std::vector<DsCommit>& commits, int step_exit) {
  std::vector<DataSet> sets;
  std::vector<const DsCommit*> made;
  for (const DsCommit& c : commits) {
    const DsHandle* h = c.handle;
    // A data set the step opened but never defined (no variables) is no
    // data set: the data set of that name, if any, stays as it was.
    if (c.data->nvars() == 0) {
      log_message(102, 9, ds_full_name(h).c_str());
      continue;
    }
    DataSet copy = *c.data;
    if (h->options) apply_output_options(*h->options, ds_full_name(h), &copy);
    // A number that is no result (NaN, an infinity: an overflow or an
    // undefined value the procedure did not catch) is stored as missing,
    // and a WARNING names the variables: later steps and the CSV file never
    // see it.
    size_t count = 0;
    std::string names;
    for (size_t j = 0; j < copy.nvars(); ++j) {
      if (copy.var(j).type != VarType::kNumeric) continue;
      double* v = copy.num_data(j);
      size_t here = 0;
      for (size_t i = 0; i < copy.nobs(); ++i)
        if (!std::isfinite(v[i]) && missing_kind(v[i]) == 0) {
          v[i] = HostCore::missing_value('.');
          ++here;
        }
      if (here == 0) continue;
      count += here;
      names += (names.empty() ? "" : ",") + copy.var(j).name;
    }
    if (count > 0)
      log_message(102, 18, ds_full_name(h).c_str(), static_cast<int>(std::min<size_t>(count, 0x7FFFFFFF)),
                  names.c_str());
    sets.push_back(std::move(copy));
    made.push_back(&c);
  }
  std::vector<std::pair<int, int>> sizes;
  for (const DataSet& d : sets)
    sizes.emplace_back(static_cast<int>(std::min<size_t>(d.nobs(), 0x7FFFFFFF)), static_cast<int>(d.nvars()));
  DataStore& store = current_session().state<DataStore>();
  std::string error;
  size_t failed = 0;
  if (!store.commit_all(std::move(sets), &error, &failed)) {
    // A step's data sets are written all or none.
    const std::string failed_name = ds_full_name(made[failed]->handle);
    log_message(102, 5, failed_name.c_str(), error.c_str());
    for (size_t i = 0; i < made.size(); ++i)
      if (i != failed) log_message(102, 25, ds_full_name(made[i]->handle).c_str(), failed_name.c_str());
    return status(kDsWriteFailed);
  }
  // Every data set a step writes is described, whether the module asked
  // for it (xomsg) or not.
  for (size_t i = 0; i < made.size(); ++i) {
    const DsCommit& c = *made[i];
    const std::string name = ds_full_name(c.handle);
    log_message(102, 4, name.c_str(), sizes[i].first, sizes[i].second);
    if (c.after_groups != 0) log_message(102, c.after_groups, name.c_str(), step_exit);
  }
  return 0;
}

// ---- Host API --------------------------------------------------------------

HostDataSet* open_dataset(std::string_view name, bool output, std::string* error, int line, int column,
                          bool* named_twice, std::string_view share_key) {
  if (named_twice) *named_twice = false;
  auto n = normalise_dataset_name(name);
  if (!n) {
    if (error) *error = "the data set name \"" + std::string(name) + "\" is not valid";
    return nullptr;
  }
  Step* step = current_step_or_null();
  if (!step) {
    if (error) *error = "no step is running";
    return nullptr;
  }
  // An output of the same name not yet written (one statement, or one RUN
  // group, names it twice): the second would replace the first. An output a
  // run group has already written may be written again by a later group.
  if (output)
    for (const auto& other : step->state<DsStep>().handles())
      if (other->out && !other->closed && !other->temporary && other->name == *n && other->out->nvars() == 0 &&
          (share_key.empty() || other->share_key != share_key)) {
        if (named_twice) *named_twice = true;
        if (error) *error = "line " + std::to_string(other->named_line) + ", column " + std::to_string(other->named_column);
        return nullptr;
      }
  auto h = std::make_unique<DsHandle>();
  h->name = *n;
  if (output) {
    h->named_line = line;
    h->named_column = column;
    h->share_key = share_key;
    h->out = std::make_unique<DataSet>(*n);
    h->pub.flags = kDsByRead | kDsOutput;
  } else {
    h->in = step->state<DsStep>().staged(*n);
    if (!h->in) h->in = current_session().state<DataStore>().share(*n);
    if (!h->in) {
      if (error) *error = "the data set WORK." + *n + " does not exist";
      return nullptr;
    }
    h->pub.flags = kDsByRead;
  }
  h->pub.request = &request_routine;
  static int32_t last_id = 0;
  last_id = last_id >= 0x3FFFFFFF ? 1 : last_id + 1;
  h->id = last_id;
  DsHandle* raw = step->state<DsStep>().add(std::move(h));
  raw->pub.host = raw;
  ds_rewind_first(raw);
  return &raw->pub;
}

bool set_by_variables(HostDataSet* ds, const std::vector<ByVariable>& by, bool notsorted, std::string* error) {
  DsHandle* h = ds_handle(ds);
  if (!h || !h->data()) {
    if (error) *error = "no open data set";
    return false;
  }
  std::vector<ByKey> keys;
  for (const auto& b : by) {
    const int at = h->data()->find(b.name);
    if (at < 0) {
      if (error) *error = "the BY variable " + b.name + " is not in data set " + ds_full_name(h);
      return false;
    }
    keys.push_back({static_cast<size_t>(at), b.descending});
  }
  h->by = std::move(keys);
  h->notsorted = notsorted;
  ds_rewind_first(h);
  return true;
}

const DataSet* handle_data(const HostDataSet* ds) {
  DsHandle* h = ds_handle(const_cast<HostDataSet*>(ds));
  return h ? h->data() : nullptr;
}

int close_dataset(HostDataSet* ds) { return svc::xoclose(ds, 0); }

int32_t dataset_id(const HostDataSet* ds) {
  DsHandle* h = ds_handle(const_cast<HostDataSet*>(ds));
  return h ? h->id : 0;
}

namespace {

int request_routine(DataSetRequest* rq) {
  if (!rq) return status(kDsBadHandle);
  DsHandle* h = ds_handle(rq->handle);
  if (!h) {
    rq->status = status(kDsBadHandle);
    return rq->status;
  }
  int rc = 0;
  if (h->out && !(h->pub.flags & kDsUpdate) && rq->code == kDsAdd) {
    // Confirms the row xyvput added; without one, adds an empty observation.
    if (!h->add_pending) h->out->append();
    h->add_pending = false;
    ++h->pub.obs_count;
    rq->present = 1;
    rq->position = static_cast<int32_t>(h->out->nobs());
  } else if (rq->code == kDsFirst || rq->code == kDsPosition) {
    rc = svc::xopnt(rq);
  } else {
    rc = svc::xybyget(rq);
  }
  rq->status = rc;
  h->pub.status = rc;
  return rc;
}

}  // namespace

namespace svc {

// ---- Information -----------------------------------------------------------

int xoinfo(void* ds, int item, void* value) {
  DsHandle* h = ds_handle(ds);
  if (!h || !value) return status(kDsBadHandle);
  const DataSet& d = *h->data();
  switch (item) {
    case kDsItemDescription: {
      auto* out = static_cast<DataSetDescription*>(value);
      out->nvars = static_cast<int32_t>(d.nvars());
      out->nobs = static_cast<int32_t>(d.nobs());
      text_to_blank_padded(out->type, sizeof out->type, d.type);
      const size_t n = std::min<size_t>(d.label.size(), sizeof out->label);
      out->label_length = static_cast<uint16_t>(n);
      text_to_blank_padded(out->label, sizeof out->label, d.label);
      return 0;
    }
    case kDsItemNvars4:
    case kDsItemNvars:
      *static_cast<int32_t*>(value) = static_cast<int32_t>(d.nvars());
      return 0;
    case kDsItemObsLength: {
      int32_t len = 0;
      for (size_t j = 0; j < d.nvars(); ++j) len += d.var(j).length;
      *static_cast<int32_t*>(value) = len;
      return 0;
    }
    case kDsItemLibrary:
      std::memcpy(value, "WORK    ", 8);
      return 0;
    case kDsItemMember: {
      auto* out = static_cast<DataSetCountedText*>(value);
      out->length = static_cast<uint16_t>(h->name.size());
      text_to_blank_padded(out->text, 32, h->name);
      return 0;
    }
    case kDsItemName: {
      auto* out = static_cast<DataSetCountedText*>(value);
      const std::string full = ds_full_name(h);
      out->length = static_cast<uint16_t>(full.size());
      std::memcpy(out->text, full.data(), full.size());
      return 0;
    }
    case kDsItemState:
      *static_cast<uint32_t*>(value) = h->out ? 0x8u : 0u;
      return 0;
    case kDsItemNobs:
      *static_cast<int32_t*>(value) = static_cast<int32_t>(d.nobs());
      return 0;
    case kDsItemReady:
      *static_cast<int32_t*>(value) = 1;
      return 0;
    case kDsItemNameLength:
      *static_cast<int32_t*>(value) = 32;
      return 0;
    case kDsItemSetType: {
      if (!h->out) return status(kDsBadHandle);
      std::string t(static_cast<const char*>(value), 8);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
      h->out->type = ascii_upper(t);
      return 0;
    }
    case kDsItemSetLabel: {
      if (!h->out) return status(kDsBadHandle);
      const auto* in = static_cast<const DataSetCountedText*>(value);
      std::string t(in->text, std::min<size_t>(in->length, sizeof in->text));
      while (!t.empty() && t.back() == ' ') t.pop_back();
      h->out->label = t;
      return 0;
    }
    default:
      return status(kDsBadHandle);
  }
}

int xomsg(void* ds) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  // An output data set is described when it is committed (every one is):
  // a step that fails replaces nothing, and its log says that instead.
  if (h->out) return 0;
  log_message(102, 4, ds_full_name(h).c_str(), static_cast<int>(h->nobs()),
              static_cast<int>(h->data()->nvars()));
  return 0;
}

int xvmiss(void* ds, int flags) { return ds_handle(ds) ? 0 : status(kDsBadHandle); }

// ---- Opening, closing, update ------------------------------------------------

int xoopen(void* ds, const void* open_request) {
  DsStep* st = step_state_or_null();
  if (!st) return status(kDsBadHandle);
  for (const auto& h : st->handles()) {
    if (!ds_names(*h, ds)) continue;
    if (!h->closed && !h->out) return status(kDsBadHandle);
    // An output handle starts over as an empty data set of the same name.
    h->out = std::make_unique<DataSet>(h->name);
    h->in.reset();
    h->closed = false;
    h->add_pending = false;
    h->pub.flags = kDsByRead | kDsOutput;
    h->pub.obs_count = 0;
    h->pub.obs_present = 0;
    h->descs.clear();
    h->desc_text.clear();
    ds_rewind_first(h.get());
    return 0;
  }
  return status(kDsBadHandle);
}

int xoclose(void* ds, int mode) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  if (mode == kDsCloseDiscard && h->out) {
    // The data set of that name stays as it was.
    log_message(102, 26, ds_full_name(h).c_str());
    h->out.reset();
    h->closed = true;
    return 0;
  }
  if (DsStep* st = step_state_or_null(); st != nullptr)
    st->stage(h);
  else
    h->closed = true;
  return 0;
}

int xoreopn(void* ds, int mode) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  if (h->out) h->pub.flags |= kDsUpdate;
  h->add_pending = false;
  ds_rewind_first(h);
  return 0;
}

int xoupd(void* writelist, int flags) {
  WriteList* wl = ds_write_list(writelist);
  if (!wl) return status(kDsBadHandle);
  DsHandle* h = wl->ds;
  if (h->cur < 0 || static_cast<size_t>(h->cur) >= h->out->nobs()) return status(kDsNoObservation);
  store(wl, static_cast<size_t>(h->cur));
  return 0;
}

int xoreq(void* request) { return request_routine(static_cast<DataSetRequest*>(request)); }

int xotemp(void** ds) {
  if (ds == nullptr) return status(kDsBadHandle);
  *ds = nullptr;
  static unsigned counter = 0;
  std::string error;
  HostDataSet* h = open_dataset("_TEMP" + std::to_string(++counter % 100000), true, &error);
  if (h == nullptr) return status(kDsBadHandle);
  ds_handle(h)->temporary = true;
  *ds = h;
  return 0;
}

int xofprc(void* request, int code, int mode) {
  auto* rq = static_cast<DataSetRequest*>(request);
  DsHandle* h = rq ? ds_handle(rq->handle) : nullptr;
  const std::string name = h ? ds_full_name(h) : std::string("(none)");
  log_message(102, mode == 4 ? 3 : 2, name.c_str(), code);
  return 0;
}

// ---- Variables ----------------------------------------------------------------

int xvfind(void* ds, const char* name, int length, int* number, int flags) {
  if (number) *number = 0;
  DsHandle* h = ds_handle(ds);
  if (!h || !name) return status(kDsBadHandle);
  if (length < 0) length = static_cast<int>(std::strlen(name));
  std::string_view n(name, length);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.remove_suffix(1);
  const int at = h->data()->find(n);
  if (at < 0) return static_cast<int>(kStatusVarNotFound);
  if (number) *number = at + 1;
  return 0;
}

int xvname(void* ds, int number, void** desc) {
  DsHandle* h = ds_handle(ds);
  if (!h || !desc) return status(kDsBadHandle);
  const DataSet& d = *h->data();
  if (number < 1 || static_cast<size_t>(number) > d.nvars()) return status(kDsNoVariable);
  if (h->descs.size() < d.nvars()) {
    h->descs.resize(d.nvars());
    h->desc_text.resize(2 * d.nvars());
  }
  const size_t j = number - 1;
  const Variable& v = d.var(j);
  auto& slot = h->descs[j];
  if (!slot) slot = std::make_unique<HostVarDescriptor>();
  HostVarDescriptor& out = *slot;
  out = HostVarDescriptor{};
  h->desc_text[2 * j] = v.name;
  h->desc_text[2 * j + 1] = v.label;
  out.name = h->desc_text[2 * j].c_str();
  out.name_length = static_cast<int16_t>(v.name.size());
  out.label = h->desc_text[2 * j + 1].c_str();
  out.label_length = static_cast<int16_t>(v.label.size());
  out.type = v.type == VarType::kNumeric ? 1 : 2;
  out.length = v.length;
  out.width = format_width(v);
  out.number = number;
  std::snprintf(out.format, sizeof out.format, "%s", v.format.c_str());
  const FormatSpec spec = parse_format(v.format, v.type == VarType::kChar);
  out.format_width = spec.width;
  out.format_decimals = spec.decimals;
  *desc = &out;
  return 0;
}

int xvnamei(void* desc) {
  if (!desc) return status(kDsBadHandle);
  *static_cast<HostVarDescriptor*>(desc) = HostVarDescriptor{};
  static_cast<HostVarDescriptor*>(desc)->type = 1;
  static_cast<HostVarDescriptor*>(desc)->length = 8;
  return 0;
}

int xvallv(void* ds) { return ds_handle(ds) ? 0 : status(kDsBadHandle); }
int xvsele(void* ds) { return ds_handle(ds) ? 0 : status(kDsBadHandle); }

int xffile(void* ds, int code, const int16_t* vars, int count) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  for (int i = 0; i < count && vars; ++i)
    if (vars[i] < 1 || static_cast<size_t>(vars[i]) > h->data()->nvars()) return status(kDsNoVariable);
  return 0;
}

// ---- Read lists ---------------------------------------------------------------

int xvgeti(void* ds, int count, void** readlist) {
  if (readlist) *readlist = nullptr;
  DsHandle* h = ds_handle(ds);
  if (!h || !readlist) return status(kDsBadHandle);
  auto rl = std::make_unique<ReadList>();
  rl->ds = h;
  rl->bindings.reserve(std::max(count, 0));
  *readlist = step_state_or_null()->add(std::move(rl));
  return 0;
}

int xvgetd(void* readlist, int var, void* dest, int reserved, int length, int kind, int r1, int r2) {
  ReadList* rl = ds_read_list(readlist);
  if (!rl || rl->ended || !dest) return status(kDsBadHandle);
  if (var < 1 || static_cast<size_t>(var) > rl->ds->data()->nvars()) return status(kDsNoVariable);
  ReadBinding b;
  b.var = var - 1;
  b.dest = static_cast<char*>(dest);
  b.length = length > 0 ? length : 8;
  b.formatted = kind == 4 || kind == 'v' || kind == 'V';
  const Variable& v = rl->ds->data()->var(b.var);
  b.numeric = v.type == VarType::kNumeric;
  if (b.formatted) b.spec = parse_format(v.format, v.type == VarType::kChar);
  if (b.formatted && b.numeric && b.length > 0) b.cache = std::make_shared<FormattedCache>();
  rl->bindings.push_back(b);
  return 0;
}

int xvgete(void* readlist) {
  ReadList* rl = ds_read_list(readlist);
  if (!rl) return status(kDsBadHandle);
  rl->ended = true;
  return 0;
}

int xvgett(void* readlist) {
  ReadList* rl = ds_read_list(readlist);
  if (!rl) return status(kDsBadHandle);
  rl->bindings.clear();
  rl->ds = nullptr;
  return 0;
}

int xyvget(void* readlist, int flags) {
  ReadList* rl = ds_read_list(readlist);
  if (!rl) return status(kDsBadHandle);
  DsHandle* h = rl->ds;
  if (h->cur < 0 || static_cast<size_t>(h->cur) >= h->nobs()) return status(kDsNoObservation);
  const DataSet& d = *h->data();
  const size_t obs = static_cast<size_t>(h->cur);
  for (const auto& b : rl->bindings) {
    // A number into a buffer of at least 8 bytes: the common case of a data
    // pass, copied without the general path's tests.
    if (b.numeric && !b.formatted && b.length >= 8) {
      const double x = d.num(obs, b.var);
      std::memcpy(b.dest, &x, sizeof x);
    } else {
      fetch(d, obs, b);
    }
  }
  return 0;
}

int xvget1f(void* ds, int var, double* value) {
  DsHandle* h = ds_handle(ds);
  if (!h || !value) return status(kDsBadHandle);
  if (var < 1 || static_cast<size_t>(var) > h->data()->nvars()) return status(kDsNoVariable);
  if (h->data()->var(var - 1).type != VarType::kNumeric) return status(kDsNoVariable);
  if (h->cur < 0) return status(kDsNoObservation);
  *value = h->data()->num(h->cur, var - 1);
  return 0;
}

int xvget1v(void* ds, int var, char* text16) {
  DsHandle* h = ds_handle(ds);
  if (!h || !text16) return status(kDsBadHandle);
  if (var < 1 || static_cast<size_t>(var) > h->data()->nvars()) return status(kDsNoVariable);
  if (h->cur < 0) return status(kDsNoObservation);
  const Variable& v = h->data()->var(var - 1);
  fetch(*h->data(), h->cur,
        ReadBinding{static_cast<size_t>(var - 1), text16, 16, true, parse_format(v.format, v.type == VarType::kChar),
                    v.type == VarType::kNumeric, nullptr});
  return 0;
}

int xvget1c(void* ds, int var, char* text, int length) {
  DsHandle* h = ds_handle(ds);
  if (!h || !text) return status(kDsBadHandle);
  if (var < 1 || static_cast<size_t>(var) > h->data()->nvars()) return status(kDsNoVariable);
  if (h->data()->var(var - 1).type != VarType::kChar) return status(kDsNoVariable);
  if (h->cur < 0) return status(kDsNoObservation);
  fetch(*h->data(), h->cur, ReadBinding{static_cast<size_t>(var - 1), text, length, false, FormatSpec{}, false, nullptr});
  return 0;
}

// ---- Write lists -----------------------------------------------------------------

int xvputi(void* ds, int count, int option, void** writelist) {
  if (writelist) *writelist = nullptr;
  DsHandle* h = ds_handle(ds);
  if (!h || !h->out || !writelist) return status(kDsBadHandle);
  auto wl = std::make_unique<WriteList>();
  wl->ds = h;
  wl->bindings.reserve(std::max(count, 0));
  *writelist = step_state_or_null()->add(std::move(wl));
  return 0;
}

int xvputcv(void* writelist, void* from, const int16_t* vars, int count, int flags) {
  WriteList* wl = ds_write_list(writelist);
  DsHandle* src = ds_handle(from);
  if (!wl || wl->ended || !src) return status(kDsBadHandle);
  const DataSet& s = *src->data();
  if (!vars) count = std::min<int>(count > 0 ? count : static_cast<int>(s.nvars()), static_cast<int>(s.nvars()));
  for (int i = 0; i < count; ++i) {
    const int number = vars ? vars[i] : i + 1;
    if (number < 1 || static_cast<size_t>(number) > s.nvars()) return status(kDsNoVariable);
    // The same variable copied twice (a BY variable also among the
    // variables copied) is written once.
    bool again = false;
    for (const WriteBinding& w : wl->bindings)
      again = again || (w.from == src && w.from_var == static_cast<size_t>(number - 1));
    if (again) continue;
    const int at = define_variable(*wl, s.var(number - 1), false);
    if (at < 0) continue;
    WriteBinding b;
    b.var = at;
    b.from = src;
    b.from_var = number - 1;
    wl->bindings.push_back(b);
  }
  return 0;
}

int xvputd(void* writelist, void* desc, int r1, void* buffer, int r2, int r3, int r4) {
  WriteList* wl = ds_write_list(writelist);
  auto* d = static_cast<HostVarDescriptor*>(desc);
  if (!wl || wl->ended || !d || !buffer || !d->name) return status(kDsBadHandle);
  Variable v;
  int nlen = d->name_length > 0 ? d->name_length : static_cast<int>(std::strlen(d->name));
  v.name.assign(d->name, nlen);
  while (!v.name.empty() && (v.name.back() == ' ' || v.name.back() == '\0')) v.name.pop_back();
  if (v.name.empty()) return status(kDsNoVariable);
  // Every variable a procedure writes keeps to the host's rule on names. A
  // name the user wrote has been held to it where it was read, so a longer
  // one here is a name the procedure makes (its own name for a statistic,
  // under VALIDVARNAME=V6).
  ds_shorten_made_name(*wl->ds->out, &v.name);
  v.type = d->type == 2 ? VarType::kChar : VarType::kNumeric;
  v.length = v.type == VarType::kNumeric ? 8 : std::clamp(d->length, 1, 32767);
  if (d->label && d->label_length > 0) {
    v.label.assign(d->label, d->label_length);
    while (!v.label.empty() && v.label.back() == ' ') v.label.pop_back();
  }
  v.format.assign(d->format, strnlen(d->format, sizeof d->format));
  const int length = v.length;
  const int at = define_variable(*wl, std::move(v), d->named_by_user != 0);
  if (at < 0) return 0;
  WriteBinding b;
  b.var = at;
  b.src = static_cast<const char*>(buffer);
  b.length = length;
  wl->bindings.push_back(b);
  return 0;
}

int xvnamuq(void* writelist, char* name, int field_length) {
  WriteList* wl = ds_write_list(writelist);
  if (!wl || !name || field_length <= 0) return status(kDsBadHandle);
  std::string_view given(name, static_cast<size_t>(field_length));
  given = given.substr(0, std::min(given.find('\0'), given.size()));
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  const DataSet& d = *wl->ds->out;
  const std::string made = unique_in(d, given);
  // A name in use (a variable of the user's named like the one the
  // procedure makes) is given anew with a note, as every such name is.
  const std::string cut = unique_made_name(given, nullptr);
  if (made != cut) log_message(102, 22, cut.c_str(), ds_full_name(wl->ds).c_str(), made.c_str());
  const size_t n = std::min(made.size(), static_cast<size_t>(field_length));
  std::memcpy(name, made.data(), n);
  std::memset(name + n, ' ', static_cast<size_t>(field_length) - n);
  return static_cast<int>(n);
}

int xvpute(void* writelist) {
  WriteList* wl = ds_write_list(writelist);
  if (!wl) return status(kDsBadHandle);
  wl->ended = true;
  return 0;
}

int xvputt(void* writelist) {
  WriteList* wl = ds_write_list(writelist);
  if (!wl) return status(kDsBadHandle);
  wl->bindings.clear();
  wl->ds = nullptr;
  return 0;
}

int xyvput(void* writelist, int flags) {
  WriteList* wl = ds_write_list(writelist);
  if (!wl) return status(kDsBadHandle);
  DsHandle* h = wl->ds;
  const size_t obs = h->out->append();
  store(wl, obs);
  h->add_pending = true;
  return 0;
}

}  // namespace svc

}  // namespace qor::host
