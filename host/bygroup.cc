// BY groups of input data sets and the observation cursor: a group is a run
// of observations with equal BY values. In ascending order (the default) or
// DESCENDING order per variable, each group's BY values must come strictly
// after those of the group before it; data out of that order end the step
// with message 102/1 and code 1008 when xbynext reaches them, instead of
// forming a wrong group (the groups before them have been delivered). NOTSORTED
// groups consecutive equal values without the check. Missing values sort
// below every number: ._ first, then ., then .A to .Z.
#include <algorithm>
#include <cstring>

#include "host/directory.h"
#include "host/dsserv_int.h"
#include "host/formats.h"
#include "host/hostcore.h"
#include "host/log.h"
#include "host/otb_object.h"
#include "host/run.h"

namespace qor::host {

namespace {

int status(uint32_t code) { return static_cast<int>(code); }

// The step's input moved to another BY group (0: past the last one).
void group_moved(int group) {
  if (Step* step = current_step_or_null()) step->state<DsStep>().group_changed(group);
}

// Rank of a number in the sort order: missing values first.
int missing_rank(double v) {
  const char c = missing_kind(v);
  if (c == 0) return 100;
  if (c == '_') return 0;
  if (c >= 'A' && c <= 'Z') return 2 + (c - 'A');
  return 1;
}

int compare_numbers(double a, double b) {
  const int ra = missing_rank(a), rb = missing_rank(b);
  if (ra != 100 || rb != 100) return ra < rb ? -1 : ra > rb ? 1 : 0;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Compares variable `var` of observations i and j: -1, 0, 1.
int compare_values(const DataSet& d, size_t var, size_t i, size_t j) {
  if (d.var(var).type == VarType::kNumeric) return compare_numbers(d.num(i, var), d.num(j, var));
  const int c = d.chr(i, var).compare(d.chr(j, var));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool same_key(const DsHandle* h, size_t i, size_t j) {
  for (const auto& k : h->by)
    if (compare_values(*h->data(), k.var, i, j) != 0) return false;
  return true;
}

// "a=1 b=x" from the formatted BY values of observation obs.
std::string key_text(const DsHandle* h, size_t obs) {
  std::string out;
  for (const auto& k : h->by) {
    std::string v = format_cell(*h->data(), obs, k.var);
    const size_t b = v.find_first_not_of(' ');
    const size_t e = v.find_last_not_of(' ');
    v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    if (!out.empty()) out += ' ';
    out += h->data()->var(k.var).name + "=" + v;
  }
  return out;
}

std::string by_statement_text(const DsHandle* h) {
  std::string out;
  for (const auto& k : h->by) {
    if (!out.empty()) out += ' ';
    if (k.descending) out += "DESCENDING ";
    out += h->data()->var(k.var).name;
  }
  return out;
}

// Equality of the BY values of observation i of a and j of b (by name and type).
bool keys_match(const DsHandle* a, size_t i, const DsHandle* b, const std::vector<size_t>& bvars, size_t j) {
  for (size_t n = 0; n < a->by.size(); ++n) {
    const DataSet& da = *a->data();
    const DataSet& db = *b->data();
    const size_t va = a->by[n].var, vb = bvars[n];
    if (da.var(va).type == VarType::kNumeric) {
      if (compare_numbers(da.num(i, va), db.num(j, vb)) != 0) return false;
    } else {
      std::string_view x = da.chr(i, va), y = db.chr(j, vb);
      while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
      while (!y.empty() && y.back() == ' ') y.remove_suffix(1);
      if (x != y) return false;
    }
  }
  return true;
}

// Variables of b matching a's BY variables by name: 0, 1 (one missing) or 2 (another type).
int match_by_variables(const DsHandle* a, const DsHandle* b, std::vector<size_t>* bvars, bool report) {
  bvars->clear();
  for (const auto& k : a->by) {
    const Variable& va = a->data()->var(k.var);
    const int at = b->data()->find(va.name);
    if (at < 0) {
      if (report) log_message(102, 6, va.name.c_str(), ds_full_name(b).c_str());
      return 1;
    }
    if (b->data()->var(at).type != va.type) {
      if (report)
        log_message(102, 7, va.name.c_str(), ds_full_name(b).c_str(), ds_full_name(a).c_str());
      return 2;
    }
    bvars->push_back(static_cast<size_t>(at));
  }
  return 0;
}

}  // namespace

bool ds_find_group_end(DsHandle* h) {
  const size_t n = h->nobs();
  size_t e = std::min(h->gstart, n);
  if (e < n) {
    ++e;
    while (e < n && same_key(h, h->gstart, e)) ++e;
  }
  h->gend = e;
  h->group_known = true;
  return true;
}

namespace {

// True when the group starting at `next` may follow the one starting at
// `prev` in the BY order; logs 102/1 otherwise.
bool in_order(const DsHandle* h, size_t prev, size_t next) {
  if (h->notsorted || h->by.empty() || next >= h->nobs()) return true;
  for (const auto& k : h->by) {
    int c = compare_values(*h->data(), k.var, prev, next);
    if (k.descending) c = -c;
    if (c < 0) return true;
    if (c > 0) break;
  }
  log_message(102, 1, ds_full_name(h).c_str(), by_statement_text(h).c_str(), key_text(h, next).c_str(),
              key_text(h, prev).c_str());
  return false;
}

// Reports a single read in the request and the handle: present or not, the
// 1-based observation number, and the count of observations read.
int finish_read(DataSetRequest* rq, DsHandle* h, bool got) {
  rq->present = got ? 1 : 0;
  rq->position = got ? static_cast<int32_t>(h->cur + 1) : 0;
  rq->status = 0;
  h->pub.obs_present = rq->present;
  if (got) ++h->pub.obs_count;
  return 0;
}

}  // namespace

void ds_rewind_first(DsHandle* h) {
  h->gstart = 0;
  h->gend = 0;
  h->group_known = false;
  h->group_no = 0;
  h->groups_ended = false;
  h->next = 0;
  h->cur = -1;
  h->pub.obs_present = 0;
}

bool ds_read_in_group(DsHandle* h) {
  if (!h->group_known) ds_find_group_end(h);
  // Without BY variables the whole data set is one group.
  const size_t end = h->by.empty() ? h->nobs() : h->gend;
  if (h->next >= end) return false;
  h->cur = static_cast<long>(h->next++);
  return true;
}

namespace svc {

int xbynext(void* ds) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  h->groups_ended = false;
  if (h->group_no < 0) return 0;
  if (h->by.empty()) {
    // Without BY variables the whole data set is the one group, an empty
    // data set too: the procedure finds no observation in it and says so.
    if (h->group_no > 0) {
      h->groups_ended = true;
      group_moved(0);
      return 0;
    }
    h->gstart = 0;
    h->gend = h->nobs();
    h->group_known = true;
  } else {
    if (h->group_no > 0) {
      if (!h->group_known) ds_find_group_end(h);
      const size_t prev = h->gstart;
      h->gstart = h->gend;
      h->group_known = false;
      if (!in_order(h, prev, h->gstart)) {
        // Out of order: no further groups, nothing wrongly grouped.
        h->group_no = -1;
        h->gstart = h->gend = h->nobs();
        h->group_known = true;
        h->next = h->gstart;
        h->cur = -1;
        h->pub.obs_present = 0;
        // The data cannot be analysed as the BY statement says: the step ends.
        xexit(kExitStatement, 0);
      }
    }
    if (h->gstart >= h->nobs()) {
      // An empty data set read by BY groups has none: the step analyses
      // nothing, which is an error (said once).
      if (h->group_no == 0 && h->nobs() == 0) {
        log_message(102, 16, ds_full_name(h).c_str());
        h->group_no = -1;
      }
      // Every group was delivered: the step has read its input to the end.
      h->groups_ended = h->group_no > 0;
      if (h->groups_ended) group_moved(0);
      h->next = h->gstart;
      h->cur = -1;
      h->pub.obs_present = 0;
      return 0;
    }
    ds_find_group_end(h);
    // The output that follows belongs to this group: the listing heads it
    // with the BY line and the report's tables carry the values.
    if (current_step_or_null() != nullptr) otb::start_by_group(key_text(h, h->gstart), h->group_no + 1);
  }
  h->next = h->gstart;
  h->cur = -1;
  h->pub.obs_present = 0;
  h->by_read = true;
  group_moved(++h->group_no);
  return h->group_no;
}

int xbyrwnd(void* ds, int mode) {
  DsHandle* h = ds_handle(ds);
  if (!h) return status(kDsBadHandle);
  if (mode == 'F' || mode == 'f') {
    ds_rewind_first(h);
    return 0;
  }
  h->next = h->gstart;
  h->cur = -1;
  h->pub.obs_present = 0;
  return 0;
}

int xopnt2(void* ds) { return xbyrwnd(ds, 'F'); }

int xbylist(void* main, void* secondary) {
  DsHandle* a = ds_handle(main);
  DsHandle* b = ds_handle(secondary);
  if (!a || !b) return 2;
  std::vector<size_t> bvars;
  const int rc = match_by_variables(a, b, &bvars, true);
  if (rc != 0) return rc;
  b->by.clear();
  for (size_t n = 0; n < bvars.size(); ++n) b->by.push_back({bvars[n], a->by[n].descending});
  b->notsorted = a->notsorted;
  ds_rewind_first(b);
  return 0;
}

int xbysync(void* main, void* secondary) {
  DsHandle* a = ds_handle(main);
  DsHandle* b = ds_handle(secondary);
  if (!a || !b) return 2;
  if (a->by.empty()) {
    // No BY groups: the secondary is read whole.
    ds_rewind_first(b);
    b->by.clear();
    return 0;
  }
  std::vector<size_t> bvars;
  if (match_by_variables(a, b, &bvars, true) != 0) return 2;
  if (b->by.size() != bvars.size()) {
    b->by.clear();
    for (size_t n = 0; n < bvars.size(); ++n) b->by.push_back({bvars[n], a->by[n].descending});
    b->notsorted = a->notsorted;
  }
  const size_t key = a->gstart < a->nobs() ? a->gstart : a->nobs();
  if (key >= a->nobs()) return 1;
  // The secondary's group with the main group's BY values.
  const size_t n = b->nobs();
  size_t s = 0;
  while (s < n && !keys_match(a, key, b, bvars, s)) ++s;
  b->group_no = std::max(b->group_no, 1);
  b->cur = -1;
  b->pub.obs_present = 0;
  if (s >= n) {
    b->gstart = b->gend = n;
    b->group_known = true;
    b->next = n;
    return 1;
  }
  size_t e = s + 1;
  while (e < n && keys_match(a, key, b, bvars, e)) ++e;
  b->gstart = s;
  b->gend = e;
  b->group_known = true;
  b->next = s;
  return 0;
}

const char* xbyline(void* ds, int* length) {
  DsHandle* h = ds_handle(ds);
  if (length) *length = 0;
  if (!h || h->by.empty() || h->gstart >= h->nobs()) return nullptr;
  h->byline = key_text(h, h->gstart);
  if (length) *length = static_cast<int>(h->byline.size());
  return h->byline.c_str();
}

int xybyget(void* request) {
  auto* rq = static_cast<DataSetRequest*>(request);
  if (!rq) return status(kDsBadHandle);
  DsHandle* h = ds_handle(rq->handle);
  if (!h) return rq->status = status(kDsBadHandle);
  const bool got = ds_read_in_group(h);
  if (!got) h->cur = -1;
  return finish_read(rq, h, got);
}

int xybycols(void* ds, int nvars, const int32_t* vars, double* const* dest, int max) {
  DsHandle* h = ds_handle(ds);
  if (!h || nvars < 0 || (nvars > 0 && !vars)) return status(kDsBadHandle);
  const DataSet* d = h->data();
  if (!d) return status(kDsBadHandle);
  for (int k = 0; k < nvars; ++k)
    if (vars[k] < 1 || static_cast<size_t>(vars[k]) > d->nvars() ||
        d->var(static_cast<size_t>(vars[k] - 1)).type != VarType::kNumeric)
      return status(kDsNoVariable);
  if (!h->group_known) ds_find_group_end(h);
  const size_t end = h->by.empty() ? h->nobs() : h->gend;
  const size_t left = h->next < end ? end - h->next : 0;
  if (!dest) return static_cast<int>(std::min<size_t>(left, 0x7fffffff));
  const size_t n = std::min(left, static_cast<size_t>(std::max(max, 0)));
  // The columns are copied whole: the same values one xybyget and xyvget
  // per observation would hand out.
  for (int k = 0; k < nvars; ++k) {
    if (n == 0) break;  // nothing to copy: a destination may be null
    if (!dest[k]) return status(kDsBadHandle);
    const double* col = d->num_column(static_cast<size_t>(vars[k] - 1)) + h->next;
    if (n > 0) std::memcpy(dest[k], col, n * sizeof(double));
  }
  if (n > 0) {
    h->next += n;
    h->cur = static_cast<long>(h->next - 1);
    h->pub.obs_present = 1;
    h->pub.obs_count += static_cast<int32_t>(n);
  }
  return static_cast<int>(n);
}

int xybycolp(void* ds, int var, const double** column, int32_t* start) {
  DsHandle* h = ds_handle(ds);
  if (!h || !column || !start) return status(kDsBadHandle);
  // Only committed input data stay where they are while the step reads them.
  if (h->out || !h->in) return status(kDsBadHandle);
  const DataSet* d = h->data();
  if (var < 1 || static_cast<size_t>(var) > d->nvars() || d->var(static_cast<size_t>(var - 1)).type != VarType::kNumeric)
    return status(kDsNoVariable);
  if (!h->group_known) ds_find_group_end(h);
  const size_t first = h->by.empty() ? 0 : std::min(h->gstart, h->nobs());
  const size_t end = h->by.empty() ? h->nobs() : std::max(first, std::min(h->gend, h->nobs()));
  if (end > 0x7fffffff) return status(kDsBadHandle);  // positions are 32-bit
  *column = d->num_column(static_cast<size_t>(var - 1)) + first;
  *start = static_cast<int32_t>(first);
  return static_cast<int>(end - first);
}

int xoget(void* request) {
  auto* rq = static_cast<DataSetRequest*>(request);
  if (!rq) return status(kDsBadHandle);
  DsHandle* h = ds_handle(rq->handle);
  if (!h) return rq->status = status(kDsBadHandle);
  const bool got = h->next < h->nobs();
  h->cur = got ? static_cast<long>(h->next++) : -1;
  return finish_read(rq, h, got);
}

int xopnt(void* request) {
  auto* rq = static_cast<DataSetRequest*>(request);
  if (!rq) return status(kDsBadHandle);
  DsHandle* h = ds_handle(rq->handle);
  if (!h) return rq->status = status(kDsBadHandle);
  size_t at = 0;
  if (rq->code == kDsPosition) {
    if (rq->position < 1 || static_cast<size_t>(rq->position) > h->nobs())
      return rq->status = status(kDsNoObservation);
    at = static_cast<size_t>(rq->position - 1);
  }
  h->next = at;
  h->cur = -1;
  h->pub.obs_present = 0;
  return rq->status = 0;
}

}  // namespace svc

}  // namespace qor::host
