// Small helpers of the SEMRA steps: slots of the procedure statement, blank-
// padded fields, names, missing values and data-set labels.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "semra/semrarun.h"

namespace qor::semra {

// Shared conversions between host data and the run record: fixed-width, blank-padded fields become
// strings and back, statement slots become vectors, and host missing values and data-set labels
// get short accessors. Field text is cut or padded on writing and stripped on reading, so
// comparisons work on the stripped part. The output side builds on the same pieces: matrix_table
// labels its axes from the run's variable names or from moment_labels, which makes its entries
// with make_name. Most helpers keep no state of their own; HostPool owns its pool, and
// current_group_row moves the position in DATA=.
NameEntry make_name(const std::string& text) {
  NameEntry e;
  const size_t n = std::min<size_t>(text.size(), 32);
  std::memset(e.name, ' ', sizeof e.name);
  std::memcpy(e.name, text.data(), n);
  e.len = static_cast<int16_t>(n);
  return e;
}

HostPool::~HostPool() { reset(); }

// Clearing the pointer makes a repeated reset harmless, including the one the destructor makes
// after an explicit reset.
void HostPool::reset() {
  if (pool != nullptr) xmpoold(pool);
  pool = nullptr;
}

const OptionSlot& proc_slot(const SemraRun& run, int k) { return run.stmt_list->slots[k]; }

// A null statement, a slot of another kind or a slot without a list gives an empty vector, and a
// negative count is taken as 0.
std::vector<int16_t> slot_int16(const ParsedStatement* s, int k) {
  std::vector<int16_t> out;
  if (s == nullptr) return out;
  const OptionSlot& slot = s->slots[k];
  const auto* p = static_cast<const int16_t*>(slot.list);
  if (slot.kind != kSlotVariables || p == nullptr) return out;
  out.assign(p, p + std::max<int16_t>(0, slot_count(slot)));
  return out;
}

// Text longer than width is cut, and no terminating NUL is written.
void set_field(char* field, int width, const std::string& text) {
  std::memset(field, ' ', static_cast<size_t>(width));
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), static_cast<size_t>(width)));
}

// Trailing NULs are dropped like blanks, so a zero-filled field gives an empty string.
std::string field_text(const char* field, int width) {
  int n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  return std::string(field, static_cast<size_t>(n));
}

double moment_size(const SemraRun& run) {
  double size = 0;
  for (int i = 0; i < run.n && static_cast<size_t>(i) * (i + 3) / 2 < run.raw_moments.size(); ++i) {
    // In the packed lower triangle the diagonal element of row i lies at i(i+3)/2: 0, 2, 5, 9 for
    // the first four rows.
    const double d = run.raw_moments[static_cast<size_t>(i) * (i + 3) / 2];
    // Non-finite variances are passed over; if none is usable the size is 0, so a caller dividing
    // by it must allow for that.
    if (std::isfinite(d)) size = std::max(size, std::fabs(d));
  }
  return size;
}

// The text is stored in *name before the check, so it is set even when the result is false.
bool read_name(const std::vector<char>& field, std::string* name) {
  *name = field_text(field.data(), static_cast<int>(field.size()));
  return znamchk(name->data(), static_cast<int>(name->size()), 0) == 0;
}

bool same_name(const std::string& a, const std::string& b) {
  auto trim = [](const std::string& s) {
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
  };
  const size_t na = trim(a), nb = trim(b);
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

double missing() { return qor_missing_value('.'); }
double missing_minus_inf() { return qor_missing_value('M'); }
double missing_plus_inf() { return qor_missing_value('I'); }
bool is_missing(double v) { return qor_is_missing(v); }

// Without BY variables or without DATA= nothing is repositioned. Otherwise the rewind must precede
// the read, which then fetches one observation.
void current_group_row(SemraRun& run) {
  if (run.n_by == 0 || run.ds_data == nullptr) return;
  xbyrwnd(run.ds_data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(run.ds_data);
  rq.code = kDsNext;
  xybyget(&rq);
}

std::vector<NameEntry> moment_labels(const SemraRun& run) {
  std::vector<NameEntry> out;
  for (int i = 0; i < run.n; ++i)
    for (int j = 0; j <= i; ++j) {
      char buf[8];
      // The number is 1000 times the row plus the column, both 1-based: i = 2, j = 1 gives 3002,
      // hence _V3002.
      znamfix(0, "_V", 2, 1000 * (i + 1) + (j + 1), 6, buf, 8);
      NameEntry e = make_name(std::string(buf, 8));
      e.len = 8;
      out.push_back(e);
    }
  return out;
}

int matrix_table(SemraRun& run, const char* templ, const char* name, void* label, const double* data, int order,
                 const char* layout, bool moments, int width) {
  // The argument list holds a pointer into this vector, so it must stay alive until wobmth
  // returns.
  const std::vector<NameEntry> labels = moments ? moment_labels(run) : std::vector<NameEntry>();
  void* rows = moments ? const_cast<NameEntry*>(labels.data()) : static_cast<void*>(run.var_names.data());
  std::vector<OtbArgument> a = {otb_address(339, kOtbHandle, otbtxt(templ, -1)),
                                otb_address(138, kOtbHandle, otbtxt(name, -1)),
                                otb_address(296, kOtbHandle, label),
                                otb_address(389, kOtbDoubles, const_cast<double*>(data)),
                                otb_int(390, order),
                                otb_int(391, order),
                                otb_address(412, kOtbArray, rows)};
  if (!moments) {
    a.push_back(otb_address(414, kOtbCharRef, run.var_labels.empty() ? nullptr : run.var_labels.data()));
    a.push_back(otb_int(415, run.max_label_len));
  }
  // Rows and columns share one name array because the matrix is square, with the same variables or
  // moments on both axes.
  a.push_back(otb_address(402, kOtbArray, rows));
  a.push_back(otb_string(105, layout, 2));
  a.push_back(otb_int(278, width));
  a.push_back(otb_int(280, 1));
  a.push_back(otb_int(371, 1));
  return wobmth(run.otb_manager, nullptr, kOtbMatrix, static_cast<int>(a.size()), a.data());
}

void otb_failed(SemraRun& run, int result) {
  xprrlog(0, result);
  xexit(run.rc, 0);
}

// With a null handle the blank library and zero-length member both come out as empty strings.
DataSetLabel data_set_label(void* ds) {
  DataSetLabel l;
  char library[8];
  DataSetCountedText member{};
  std::memset(library, ' ', sizeof library);
  if (ds != nullptr) {
    xoinfo(ds, kDsItemLibrary, library);
    xoinfo(ds, kDsItemMember, &member);
  }
  l.library = field_text(library, 8);
  l.member = field_text(member.text, std::min<int>(member.length, static_cast<int>(sizeof member.text)));
  return l;
}

std::string upper_type(const char* t) {
  const uint8_t* up = v_global_gcb_anchor->translation->table[2];
  std::string s(8, ' ');
  // Exactly 8 bytes are read, so t needs no terminator but must be that long; the unsigned cast
  // keeps bytes above 127 from becoming negative indexes.
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(up[static_cast<uint8_t>(t[i])]);
  return s;
}

void memory_note(const SemraRun& run, double available) {
  if (run.pundoc) xpmlog(kSet, 49, available);
}

}  // namespace qor::semra
