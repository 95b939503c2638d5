// The data-set store (see dataset.h).
#include "host/dataset.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"
#include "host/log.h"
#include "host/options.h"
#include "host/text.h"

namespace qor::host {

namespace {

// Appends a character value to a CSV line: without its trailing blanks,
// quoted (with doubled quotes) when it holds a comma, a quote or a newline.
void append_csv_text(std::string& out, std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const bool quote = s.find_first_of(",\"\n\r") != std::string_view::npos;
  if (!quote) {
    out.append(s);
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The shortest text of a value that is a plain decimal of at most 15
// significant digits, at least 1e-5 and below 1e15, written to buf; its
// length, or 0 for any other value (to_chars then writes it). Distinct
// decimals of 15 significant digits read as distinct doubles, so when some
// such decimal reads back as the value, it is the value scaled to 15
// digits and rounded, less its trailing zeros: the digits to_chars
// chooses, in fixed form wherever that is no longer than the exponent form.
int short_decimal_text(double value, char* buf) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double a = std::fabs(value);
  if (!(a >= 1e-5 && a < 1e15)) return 0;
  // e: the power of ten of the leading digit; the value times 10^k lies in
  // [1e14, 1e15) with k = 14 - e.
  int e = 0;
  if (a >= 1) {
    while (e < 14 && a >= kPow10[e + 1]) ++e;
  } else {
    e = -1;
    while (a < 1 / kPow10[-e]) --e;
  }
  int k = 14 - e;
  const double scaled = a * kPow10[k];
  if (!(scaled < 1e15)) return 0;
  uint64_t m = static_cast<uint64_t>(scaled + 0.5);
  // Its trailing zeros, eight, four, two and one at a time (constant
  // divisors, which compile to multiplications).
  while (k >= 8 && m % 100000000 == 0) {
    m /= 100000000;
    k -= 8;
  }
  if (k >= 4 && m % 10000 == 0) {
    m /= 10000;
    k -= 4;
  }
  if (k >= 2 && m % 100 == 0) {
    m /= 100;
    k -= 2;
  }
  if (k >= 1 && m % 10 == 0) {
    m /= 10;
    k -= 1;
  }
  if ((k == 0 ? static_cast<double>(m) : static_cast<double>(m) / kPow10[k]) != a) return 0;
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  int len = 0;
  if (value < 0) buf[len++] = '-';
  if (k == 0) {
    // An integer: its trailing zeros make the exponent form shorter when
    // they are more than four.
    int zeros = 0;
    while (zeros < n - 1 && digits[n - 1 - zeros] == '0') ++zeros;
    if (zeros > 4) return 0;
    std::memcpy(buf + len, digits, static_cast<size_t>(n));
    return len + n;
  }
  if (n <= k) {
    // 0.00ddd, unless the exponent form is shorter.
    const int zeros = k - n;
    if (2 + zeros + n > n + (n > 1 ? 1 : 0) + 4) return 0;
    buf[len++] = '0';
    buf[len++] = '.';
    std::memset(buf + len, '0', static_cast<size_t>(zeros));
    len += zeros;
    std::memcpy(buf + len, digits, static_cast<size_t>(n));
    return len + n;
  }
  std::memcpy(buf + len, digits, static_cast<size_t>(n - k));
  len += n - k;
  buf[len++] = '.';
  std::memcpy(buf + len, digits + (n - k), static_cast<size_t>(k));
  return len + k;
}

// Appends a numeric value as csv_number gives it.
void append_csv_number(std::string& out, double value) {
  const char which = missing_kind(value);
  if (which != 0) {
    out += '.';
    if (which != '.') out += which;
    return;
  }
  if (!std::isfinite(value)) {
    out += '.';
    return;
  }
  if (value == 0) {
    out += '0';  // never "-0"
    return;
  }
  char buf[64];
  if (const int n = short_decimal_text(value, buf); n > 0) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The CSV lines of observations [begin, end). Numbers go straight into the
// text: at most 32 characters each with their comma.
void append_csv_rows(std::string& out, const DataSet& ds, size_t begin, size_t end) {
  std::vector<const double*> columns(ds.nvars(), nullptr);
  for (size_t j = 0; j < ds.nvars(); ++j)
    if (ds.var(j).type == VarType::kNumeric) columns[j] = ds.num_column(j);
  for (size_t i = begin; i < end; ++i) {
    for (size_t j = 0; j < ds.nvars(); ++j) {
      if (columns[j] == nullptr) {
        if (j) out += ',';
        append_csv_text(out, ds.chr(i, j));
        continue;
      }
      const size_t at = out.size();
      out.resize(at + 32);
      char* p = out.data() + at;
      if (j) *p++ = ',';
      const double v = columns[j][i];
      const char which = missing_kind(v);
      if (which != 0) {
        *p++ = '.';
        if (which != '.') *p++ = which;
      } else if (!std::isfinite(v)) {
        // No result (NaN, an infinity): never "nan" or "inf" in a data set.
        *p++ = '.';
      } else if (v == 0) {
        *p++ = '0';  // a negative zero (x*0 with x < 0) is written 0, never "-0"
      } else if (const int n = short_decimal_text(v, p); n > 0) {
        p += n;
      } else {
        p = std::to_chars(p, out.data() + at + 32, v).ptr;
      }
      out.resize(static_cast<size_t>(p - out.data()));
    }
    out += '\n';
  }
}

// Hands the CSV lines of every observation to put, in order: the lines of
// ready as they are, the others formatted in rounds of pieces by threads
// side by side.
template <class Put>
void write_csv_rows(Put put, const DataSet& ds, const CsvRowText* ready) {
  // A piece holds up to 32,768 rows, fewer for wide rows, so that it stays
  // near 4 MB of text whatever the width (a row of 10^5 variables is a
  // piece of its own).
  const size_t row_bytes = ds.nvars() * 8 + 1;
  const size_t kRows = std::clamp<size_t>((size_t{4} << 20) / row_bytes, 1, 32768);
  const size_t threads = std::min<size_t>(8, usable_cores());
  std::vector<std::string> pieces(threads);
  auto format_rows = [&](size_t begin, size_t end) {
    for (size_t first = begin; first < end; first += kRows * threads) {
      auto format = [&](size_t k) {
        const size_t a = std::min(end, first + k * kRows), b = std::min(end, a + kRows);
        pieces[k].clear();
        pieces[k].reserve((b - a) * row_bytes);
        append_csv_rows(pieces[k], ds, a, b);
      };
      std::vector<std::thread> running;
      for (size_t k = 1; k < threads && first + k * kRows < end; ++k) running.emplace_back(format, k);
      format(0);
      for (auto& t : running) t.join();
      for (size_t k = 0; k < threads && first + k * kRows < end; ++k) put(pieces[k]);
    }
  };
  size_t next = 0;
  if (ready != nullptr)
    for (const CsvRowText::Run& run : ready->runs) {
      format_rows(next, run.first);
      put(run.text);
      next = run.first + run.count;
    }
  format_rows(next, ds.nobs());
}

}  // namespace

int DataSet::find(std::string_view name) const {
  const std::string u = ascii_upper(name);
  for (size_t i = 0; i < vars_.size(); ++i)
    if (ascii_upper(vars_[i].name) == u) return static_cast<int>(i);
  return -1;
}

int DataSet::add_variable(Variable v) {
  VarSlot s;
  static_cast<Variable&>(s) = std::move(v);
  if (s.type == VarType::kNumeric) {
    s.length = 8;
    s.slot = num_.size();
    num_.emplace_back(nobs_, HostCore::missing_value('.'));
  } else {
    if (s.length < 1) s.length = 8;
    s.slot = chr_.size();
    chr_.emplace_back(static_cast<size_t>(s.length) * nobs_, ' ');
  }
  vars_.push_back(std::move(s));
  return static_cast<int>(vars_.size() - 1);
}

void DataSet::widen(size_t var, int length) {
  VarSlot& v = vars_[var];
  if (v.type != VarType::kChar || length <= v.length) return;
  const size_t from = static_cast<size_t>(v.length), to = static_cast<size_t>(length);
  std::string wide(to * nobs_, ' ');
  const std::string& old = chr_[v.slot];
  for (size_t i = 0; i < nobs_; ++i) wide.replace(i * to, from, old, i * from, from);
  chr_[v.slot] = std::move(wide);
  v.length = length;
}

size_t DataSet::append() {
  for (auto& col : num_) col.push_back(HostCore::missing_value('.'));
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].type == VarType::kChar) chr_[vars_[i].slot].append(vars_[i].length, ' ');
  return nobs_++;
}

void DataSet::truncate(size_t n) {
  if (n >= nobs_) return;
  for (auto& col : num_) col.resize(n);
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].type == VarType::kChar) chr_[vars_[i].slot].resize(n * static_cast<size_t>(vars_[i].length));
  nobs_ = n;
}

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void DataSet::grow_columns(size_t n, bool fill) {
  for (auto& col : num_) {
    if (n >= kHugeRows && col.capacity() < nobs_ + n) {
      // Columns of millions of rows: in huge pages, the kernel fills them
      // with a fault every 2 MB in place of one every 4 kB.
      col.reserve(nobs_ + n);
      advise_huge_pages(col.data(), col.capacity() * sizeof(double));
    }
    if (fill)
      col.resize(nobs_ + n, HostCore::missing_value('.'));
    else
      col.resize(nobs_ + n);
  }
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].type == VarType::kChar) chr_[vars_[i].slot].append(n * static_cast<size_t>(vars_[i].length), ' ');
}

size_t DataSet::append_rows(size_t n) {
  grow_columns(n, true);
  const size_t first = nobs_;
  nobs_ += n;
  return first;
}

size_t DataSet::append_unset_rows(size_t n) {
  grow_columns(n, false);
  const size_t first = nobs_;
  nobs_ += n;
  return first;
}

std::string_view DataSet::chr(size_t obs, size_t var) const {
  const auto& v = vars_[var];
  return std::string_view(chr_[v.slot]).substr(obs * v.length, v.length);
}

void DataSet::set_chr(size_t obs, size_t var, std::string_view text) {
  const auto& v = vars_[var];
  char* dst = chr_[v.slot].data() + obs * v.length;
  const size_t n = utf8_cut(text, static_cast<size_t>(v.length));
  if (n > 0) std::memcpy(dst, text.data(), n);
  std::memset(dst + n, ' ', v.length - n);
}

size_t longest_variable_name() {
  const std::string* v = option_text("VALIDVARNAME");
  return v != nullptr && *v == "V6" ? 8 : 32;
}

size_t longest_name(NameKind kind) { return kind == NameKind::kDataSet ? 32 : longest_variable_name(); }

namespace {

// The names a step has refused already (upper case, with their kind): a
// name refused by the parse and again by the program it belongs to is
// reported once.
struct RefusedNames : Resource {
  std::vector<std::string> names;
  bool first(const std::string& key) {
    if (std::find(names.begin(), names.end(), key) != names.end()) return false;
    names.push_back(key);
    return true;
  }
};

}  // namespace

bool name_fits(std::string_view name, NameKind kind) {
  std::string_view member = name;
  if (kind == NameKind::kDataSet && member.size() >= 5 && ascii_upper(member.substr(0, 5)) == "WORK.")
    member.remove_prefix(5);
  const size_t most = longest_name(kind);
  if (member.size() <= most) return true;
  Step* step = current_step_or_null();
  const std::string key = std::to_string(static_cast<int>(kind)) + ascii_upper(member);
  if (step != nullptr && !step->state<RefusedNames>().first(key)) return false;
  if (kind == NameKind::kDataSet) {
    log_message(100, 75, std::string(member).c_str(), static_cast<int>(most));
  } else {
    const std::string* v = option_text("VALIDVARNAME");
    log_message(100, 73, std::string(member).c_str(), static_cast<int>(most), v != nullptr ? v->c_str() : "");
  }
  return false;
}

bool variable_name_fits(std::string_view name) { return name_fits(name, NameKind::kVariable); }

bool dataset_name_fits(std::string_view name) { return name_fits(name, NameKind::kDataSet); }

std::string unique_made_name(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  const size_t most = longest_variable_name();
  std::string base(name.substr(0, std::min(name.size(), most)));
  if (!taken || !taken(base)) return base;
  for (unsigned long k = 2;; ++k) {
    const std::string digits = std::to_string(k);
    if (digits.size() >= most) return base;  // every name of this length is in use
    std::string made = base.substr(0, std::min(base.size(), most - digits.size())) + digits;
    if (!taken(made)) return made;
  }
}

std::optional<std::string> normalise_dataset_name(std::string_view name) {
  std::string u = ascii_upper(name);
  if (u.rfind("WORK.", 0) == 0) u = u.substr(5);
  if (u.empty() || u.size() > 32) return std::nullopt;
  if (!(std::isalpha(static_cast<unsigned char>(u[0])) || u[0] == '_')) return std::nullopt;
  for (char c : u)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  return u;
}

bool DataStore::has_variable(std::string_view name) const {
  for (const auto& [key, ds] : sets_)
    if (ds != nullptr && ds->find(name) >= 0) return true;
  return false;
}

const DataSet* DataStore::find(std::string_view name) const {
  auto n = normalise_dataset_name(name);
  if (!n) return nullptr;
  auto it = sets_.find(*n);
  return it == sets_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const DataSet> DataStore::share(std::string_view name) const {
  auto n = normalise_dataset_name(name);
  if (!n) return nullptr;
  auto it = sets_.find(*n);
  return it == sets_.end() ? nullptr : it->second;
}

DataSet* DataStore::find_mutable(std::string_view name) {
  return const_cast<DataSet*>(std::as_const(*this).find(name));
}

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string csv_number(double value) {
  std::string out;
  append_csv_number(out, value);
  return out;
}

namespace {

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A new file of a folder written under a temporary name and renamed to its
// target when complete. The temporary is created exclusively and never
// through a link (a name planted there is passed over); the rename replaces
// the target's directory entry itself, so a link of that name goes and its
// target stays as it was. An unfinished file is removed. The folder is
// given as an open descriptor (see open_work_folder).
class ReplacingFile {
 public:
  ReplacingFile(int dirfd, const std::filesystem::path& dir, const std::string& target)
      : dirfd_(dirfd), dir_(dir), target_(target) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100 && out_.fd < 0 && dirfd_ >= 0; ++attempt) {
      tmp_ = target + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
      out_.fd = ::openat(dirfd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (out_.fd < 0 && errno != EEXIST) break;
    }
    created_ = out_.fd >= 0;
    if (!created_) fail("cannot create a temporary file for");
  }
  ~ReplacingFile() {
    if (created_ && !done_) ::unlinkat(dirfd_, tmp_.c_str(), 0);
  }
  void put(std::string_view text) {
    if (text.size() >= (1u << 20)) {
      flush();
      write_all(text);
      return;
    }
    buf_.append(text);
    if (buf_.size() >= (1u << 20)) flush();
  }
  // Writes the rest and closes the temporary; false with the reason in
  // *error (the destructor then removes the temporary).
  bool complete(std::string* error) {
    flush();
    if (ok_) {
      const int closed = ::close(out_.fd);
      out_.fd = -1;
      if (closed != 0) fail("cannot write");
    }
    if (!ok_) *error = why_;
    return ok_;
  }
  // Renames the complete temporary over the target. The file replaced, when
  // there was one, keeps a second name that *old then holds (when old is
  // given): freeing a large file's blocks takes time, which its caller may
  // spend later (and elsewhere) by removing that name, and a commit of two
  // files puts it back when the second cannot be replaced.
  bool replace(std::string* error, std::filesystem::path* old = nullptr) {
    std::filesystem::path kept;
    if (ok_ && old != nullptr) {
      // A link of the target itself (not of what a symbolic link names),
      // under a new name of our own; without it the rename frees the file.
      const std::string kept_leaf = tmp_ + ".old";
      if (::linkat(dirfd_, target_.c_str(), dirfd_, kept_leaf.c_str(), 0) == 0) kept = dir_ / kept_leaf;
    }
    if (ok_ && ::renameat(dirfd_, tmp_.c_str(), dirfd_, target_.c_str()) != 0) fail("cannot replace");
    if (!ok_) {
      if (!kept.empty()) ::unlink(kept.c_str());
      *error = why_;
      return false;  // the destructor removes the temporary
    }
    done_ = true;
    if (old != nullptr) *old = std::move(kept);
    return true;
  }
  bool finish(std::string* error) { return complete(error) && replace(error); }
  const std::string& temporary() const { return tmp_; }
  const std::string& target() const { return target_; }

 private:
  void fail(const char* what) {
    if (ok_) why_ = std::string(what) + " " + (dir_ / target_).string() + ": " + std::strerror(errno);
    ok_ = false;
  }
  void flush() {
    write_all(buf_);
    buf_.clear();
  }
  void write_all(std::string_view rest) {
    while (ok_ && !rest.empty()) {
      const ssize_t n = ::write(out_.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write");
      else rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  int dirfd_;
  std::filesystem::path dir_;
  std::string target_, tmp_, buf_, why_;
  Fd out_;
  bool ok_ = true, created_ = false, done_ = false;  // done_: renamed to the target
};

// QOR_FAULT_COMMIT=N (a test switch): the commit of a data set stops at its
// point N: 1 before its CSV file replaces the old one, 2 between the CSV
// file and its meta file (the process is killed there: SIGKILL, as a crash
// or the user would end it), 3 fails the meta file's rename.
int commit_fault_point() {
  const char* v = std::getenv("QOR_FAULT_COMMIT");
  return v != nullptr ? std::atoi(v) : 0;
}

void commit_fault(int point) {
  if (commit_fault_point() == point && point != 3) ::kill(::getpid(), SIGKILL);
}

// The journal of a commit of two files: the temporaries and targets of both,
// written (under a temporary name, then renamed) before the first rename
// and removed after the second. Its name, NAME.csv.PID.N.commit, tells the
// process that wrote it.
class Journal {
 public:
  Journal(int dirfd, const std::filesystem::path& dir, const ReplacingFile& a, const ReplacingFile& b)
      : dirfd_(dirfd) {
    name_ = a.temporary();
    name_.replace(name_.size() - 4, 4, ".commit");  // NAME.csv.PID.N.tmp -> .commit
    ReplacingFile f(dirfd, dir, name_);
    f.put(a.temporary() + "\n" + a.target() + "\n" + b.temporary() + "\n" + b.target() + "\n");
    ok_ = f.finish(&why_);
    if (ok_ && commit_fault_point() == 3) {
      // The meta file's rename fails: its temporary is no longer there.
      ::unlinkat(dirfd, b.temporary().c_str(), 0);
    }
  }
  ~Journal() {
    if (ok_) ::unlinkat(dirfd_, name_.c_str(), 0);
  }
  bool written(std::string* error) {
    if (!ok_) *error = why_;
    return ok_;
  }
 private:
  int dirfd_;
  std::string name_, why_;
  bool ok_ = false;
};

// Opens the work folder (made when missing) as a descriptor; -1 with the
// reason in *error.
int open_work_folder(const std::filesystem::path& work_dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  if (ec) {
    *error = "cannot create the work folder " + work_dir.string() + ": " + ec.message();
    return -1;
  }
  const int fd = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) *error = "cannot open the work folder " + work_dir.string() + ": " + std::strerror(errno);
  return fd;
}

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace {

// Both files of a data set, written whole under temporary names.
struct StagedFiles {
  std::unique_ptr<ReplacingFile> csv, json;
  std::filesystem::path old_csv, old_json;  // second names of the files replaced
  bool installed = false;
};

bool stage_files(int dirfd, const std::filesystem::path& work_dir, const DataSet& ds, const CsvRowText* ready,
                 StagedFiles* out, std::string* error) {
  const std::string lower = lower_case(ds.name());
  out->csv = std::make_unique<ReplacingFile>(dirfd, work_dir, lower + ".csv");
  ReplacingFile& csv = *out->csv;
  for (size_t j = 0; j < ds.nvars(); ++j) {
    if (j) csv.put(",");
    csv.put(ds.var(j).name);
  }
  csv.put("\n");
  write_csv_rows([&csv](std::string_view text) { csv.put(text); }, ds, ready);
  if (ready != nullptr && ready->changed && ready->changed()) {
    *error = "its input file changed while it was read";
    return false;
  }
  // The meta file: the data set's descriptors and one object per variable,
  // the text of each variable's object made on its own so that a data set
  // of many variables never holds them all as JSON values at once.
  nlohmann::json head;
  head["label"] = ds.label;
  head["name"] = ds.name();
  head["nobs"] = ds.nobs();
  head["type"] = ds.type;
  std::string meta = json_text(head, 2);
  meta.resize(meta.size() - 2);  // "\n}"
  meta += ",\n  \"variables\": [";
  for (size_t j = 0; j < ds.nvars(); ++j) {
    const auto& v = ds.var(j);
    const nlohmann::json var = {{"name", v.name},
                                {"type", v.type == VarType::kNumeric ? "num" : "char"},
                                {"length", v.length},
                                {"label", v.label},
                                {"format", v.format},
                                {"informat", v.informat}};
    meta += j ? ",\n    " : "\n    ";
    const std::string text = json_text(var, 2);
    for (char c : text) {
      meta += c;
      if (c == '\n') meta += "    ";
    }
  }
  meta += ds.nvars() ? "\n  ]\n}" : "]\n}";
  out->json = std::make_unique<ReplacingFile>(dirfd, work_dir, lower + ".meta.json");
  out->json->put(meta);
  out->json->put("\n");
  return csv.complete(error) && out->json->complete(error);
}

// Puts both staged files in place of their targets. A journal names the
// pair first, so that a process killed between the two renames leaves what
// the next run over this folder completes (recover_work_folder). When the
// second rename fails the first is undone: the data set stays as it was.
bool install_files(int dirfd, const std::filesystem::path& work_dir, StagedFiles& f, std::string* error) {
  Journal journal(dirfd, work_dir, *f.csv, *f.json);
  if (!journal.written(error)) return false;
  commit_fault(1);
  if (!f.csv->replace(error, &f.old_csv)) return false;
  commit_fault(2);
  if (!f.json->replace(error, &f.old_json)) {
    if (!f.old_csv.empty())
      ::renameat(dirfd, f.old_csv.filename().c_str(), dirfd, f.csv->target().c_str());
    else
      ::unlinkat(dirfd, f.csv->target().c_str(), 0);
    f.old_csv.clear();
    return false;
  }
  f.installed = true;
  return true;
}

// Takes back installed files: the files they replaced return, or the new
// ones go when there were none.
void uninstall_files(int dirfd, StagedFiles& f) {
  if (!f.installed) return;
  for (auto [file, old] : {std::pair{f.csv.get(), &f.old_csv}, std::pair{f.json.get(), &f.old_json}}) {
    if (!old->empty())
      ::renameat(dirfd, old->filename().c_str(), dirfd, file->target().c_str());
    else
      ::unlinkat(dirfd, file->target().c_str(), 0);
    old->clear();
  }
  f.installed = false;
}

}  // namespace

void DataStore::remove_replaced(std::vector<std::filesystem::path> olds) const {
  // One removal at a time: the one before has had a whole step to finish.
  for (auto& t : removals_) t.join();
  removals_.clear();
  // Freeing a large file's blocks takes a while, so the removal goes on
  // beside the next step; a small file goes at once, faster than a thread
  // (and the memory arena a new thread takes) can be started.
  constexpr off_t kRemoveAtOnce = off_t{4} << 20;
  std::vector<std::filesystem::path> large;
  for (auto& old : olds) {
    if (old.empty()) continue;
    struct stat st {};
    if (::stat(old.c_str(), &st) == 0 && st.st_size <= kRemoveAtOnce)
      ::unlink(old.c_str());
    else
      large.push_back(std::move(old));
  }
  if (!large.empty())
    removals_.emplace_back([large] {
      for (const auto& old : large) ::unlink(old.c_str());
    });
}

bool DataStore::write(const DataSet& ds, std::string* error, const CsvRowText* ready) const {
  Fd dir;
  dir.fd = open_work_folder(work_dir_, error);
  if (dir.fd < 0) return false;
  StagedFiles files;
  if (!stage_files(dir.fd, work_dir_, ds, ready, &files, error)) return false;
  if (!install_files(dir.fd, work_dir_, files, error)) return false;
  remove_replaced({files.old_csv, files.old_json});
  return true;
}

// VALIDVARNAME=UPCASE: the variables of every data set written are named
// in upper case.
static void upcase_names_if_asked(DataSet& ds) {
  if (const std::string* rule = option_text("VALIDVARNAME"); rule != nullptr && *rule == "UPCASE")
    for (size_t j = 0; j < ds.nvars(); ++j) ds.var(j).name = ascii_upper(ds.var(j).name);
}

bool DataStore::commit_all(std::vector<DataSet> sets, std::string* error, size_t* failed) {
  *failed = 0;
  if (sets.empty()) return true;
  for (DataSet& ds : sets) upcase_names_if_asked(ds);
  Fd dir;
  dir.fd = open_work_folder(work_dir_, error);
  if (dir.fd < 0) return false;
  // Every file is written whole before any replaces its target, and a
  // target that cannot be replaced takes back the ones replaced before it.
  std::vector<StagedFiles> staged(sets.size());
  for (size_t i = 0; i < sets.size(); ++i)
    if (!stage_files(dir.fd, work_dir_, sets[i], nullptr, &staged[i], error)) {
      *failed = i;
      return false;
    }
  for (size_t i = 0; i < sets.size(); ++i)
    if (!install_files(dir.fd, work_dir_, staged[i], error)) {
      for (size_t j = i; j-- > 0;) uninstall_files(dir.fd, staged[j]);
      *failed = i;
      return false;
    }
  std::vector<std::filesystem::path> olds;
  for (StagedFiles& f : staged) {
    olds.push_back(std::move(f.old_csv));
    olds.push_back(std::move(f.old_json));
  }
  remove_replaced(std::move(olds));
  for (DataSet& ds : sets) {
    const std::string key = ds.name();
    sets_.insert_or_assign(key, std::make_shared<DataSet>(std::move(ds)));
    last_ = key;
  }
  return true;
}

DataStore::~DataStore() {
  for (auto& t : removals_) t.join();
}

bool write_work_folder_file(const std::filesystem::path& work_dir, const std::string& folder,
                            const std::string& leaf, std::string_view content, std::string* error) {
  Fd work;
  work.fd = open_work_folder(work_dir, error);
  if (work.fd < 0) return false;
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos ||
      leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    *error = "not a name of the work folder: " + folder + "/" + leaf;
    return false;
  }
  if (::mkdirat(work.fd, folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + (work_dir / folder).string() + ": " + std::strerror(errno);
    return false;
  }
  // The folder itself is never reached through a link.
  Fd dir;
  dir.fd = ::openat(work.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) {
    *error = (work_dir / folder).string() + " is not a folder of the work folder: " + std::strerror(errno);
    return false;
  }
  ReplacingFile file(dir.fd, work_dir / folder, leaf);
  file.put(content);
  return file.finish(error);
}

namespace {

// The process id in a temporary's or journal's name NAME.PID.N.SUFFIX (the
// suffixes .tmp, .tmp.old, .commit), or 0 when the name has another form.
pid_t writer_of(std::string_view name, std::string_view* suffix) {
  for (std::string_view sfx : {".tmp.old", ".tmp", ".commit"}) {
    if (name.size() <= sfx.size() || name.substr(name.size() - sfx.size()) != sfx) continue;
    std::string_view rest = name.substr(0, name.size() - sfx.size());
    // .N then .PID, each of digits only.
    long parts[2] = {0, 0};
    for (long& part : parts) {
      const size_t dot = rest.rfind('.');
      if (dot == std::string_view::npos || dot + 1 == rest.size() || rest.size() - dot > 11) return 0;
      for (char c : rest.substr(dot + 1)) {
        if (c < '0' || c > '9') return 0;
        part = part * 10 + (c - '0');
      }
      rest = rest.substr(0, dot);
    }
    if (rest.empty() || parts[1] <= 0) return 0;
    *suffix = sfx;
    return static_cast<pid_t>(parts[1]);
  }
  return 0;
}

// True when no process of that id runs (this process counts as dead: a name
// with its id was left by an earlier process that had the same id).
bool writer_is_gone(pid_t pid) {
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

bool regular_file_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Completes the commit a journal names: each temporary still there replaces
// its target (both were whole before the journal was written). The name of
// the data set completed, or empty when the journal is not one of ours.
std::string complete_commit(int dirfd, const std::string& journal) {
  Fd in;
  in.fd = ::openat(dirfd, journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) return {};
  char buf[4096];
  const ssize_t n = ::read(in.fd, buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  std::vector<std::string> lines;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 4) return {};
  for (size_t i = 0; i < 4; i += 2) {
    const std::string& tmp = lines[i];
    const std::string& target = lines[i + 1];
    std::string_view sfx;
    if (!plain_name(tmp) || !plain_name(target) || !is_dataset_file_name(target) ||
        writer_of(tmp, &sfx) == 0 || sfx != ".tmp" || tmp.rfind(target + ".", 0) != 0)
      return {};
  }
  for (size_t i = 0; i < 4; i += 2)
    if (regular_file_at(dirfd, lines[i])) ::renameat(dirfd, lines[i].c_str(), dirfd, lines[i + 1].c_str());
  const std::string& csv = lines[1];
  return csv.size() > 4 ? csv.substr(0, csv.size() - 4) : csv;
}

// Removes the temporaries of dead writers in one folder; with journals,
// first completes the commits they name.
void clear_folder(int dirfd, const std::filesystem::path& dir, std::vector<std::string>* completed) {
  std::vector<std::string> journals, stale;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view sfx;
    const pid_t pid = writer_of(name, &sfx);
    if (pid == 0 || !writer_is_gone(pid)) continue;
    (sfx == ".commit" ? journals : stale).push_back(name);
  }
  for (const auto& j : journals) {
    if (completed != nullptr) {
      if (std::string ds = complete_commit(dirfd, j); !ds.empty()) completed->push_back(ds);
    }
    ::unlinkat(dirfd, j.c_str(), 0);
  }
  for (const auto& t : stale)
    if (regular_file_at(dirfd, t)) ::unlinkat(dirfd, t.c_str(), 0);
}

}  // namespace

std::vector<std::string> recover_work_folder(const std::filesystem::path& work_dir) {
  std::vector<std::string> completed;
  std::string error;
  Fd dir;
  dir.fd = open_work_folder(work_dir, &error);
  if (dir.fd < 0) return completed;
  clear_folder(dir.fd, work_dir, &completed);
  // The folders of plots (never through a link).
  std::error_code ec;
  for (std::filesystem::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::string leaf = it->path().filename().string();
    Fd sub;
    sub.fd = ::openat(dir.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub.fd >= 0) clear_folder(sub.fd, it->path(), nullptr);
  }
  return completed;
}

bool is_dataset_file_name(std::string_view name) {
  const std::string lower = lower_case(name);
  for (const char* suffix : {".csv", ".meta.json"}) {
    const size_t at = lower.find(suffix);
    if (at == std::string::npos || at == 0) continue;
    // NAME.csv, NAME.meta.json and their temporaries NAME.csv.*.
    if (at + std::strlen(suffix) == lower.size() || lower[at + std::strlen(suffix)] == '.')
      return normalise_dataset_name(lower.substr(0, at)).has_value();
  }
  return false;
}

int open_work_file(const std::filesystem::path& work_dir, const std::filesystem::path& path, std::string* error,
                   bool replace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path work = fs::canonical(work_dir, ec);
  if (ec) {
    *error = "the work folder " + work_dir.string() + " cannot be reached: " + ec.message();
    return -1;
  }
  const fs::path full = path.is_relative() ? work_dir / path : path;
  // The folder of the file, with every link resolved, must lie in the work
  // folder; the file itself is opened without following a link.
  const fs::path parent = fs::canonical(full.parent_path(), ec);
  const fs::path leaf = full.filename();
  const fs::path rel = ec ? fs::path() : parent.lexically_relative(work);
  if (ec || leaf.empty() || leaf == "." || leaf == ".." || rel.empty() || *rel.begin() == "..") {
    *error = "it is not a file of the work folder";
    return -1;
  }
  if (rel == "." && is_dataset_file_name(leaf.string())) {
    *error = "it is a data set's own file";
    return -1;
  }
  Fd dir;
  dir.fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // O_NONBLOCK: a FIFO without a reader is refused, not waited for.
  const int fd = ::openat(dir.fd, leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = "it is not a regular file";
    return -1;
  }
  if (replace && ::ftruncate(fd, 0) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

bool DataStore::commit(DataSet ds, std::string* error, const CsvRowText* ready) {
  upcase_names_if_asked(ds);
  if (!write(ds, error, ready)) return false;
  const std::string key = ds.name();
  sets_.insert_or_assign(key, std::make_shared<DataSet>(std::move(ds)));
  last_ = key;
  return true;
}

}  // namespace qor::host
