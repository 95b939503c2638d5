// The data-set store (see dataset.h).
#include "host/dataset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"
#include "host/text.h"

namespace qor::host {

namespace {

std::string csv_text(std::string_view s) {
  // Trailing blanks of the fixed-length value are not part of the text.
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const bool quote = s.find_first_of(",\"\n\r") != std::string_view::npos;
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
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

size_t DataSet::append() {
  for (auto& col : num_) col.push_back(HostCore::missing_value('.'));
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].type == VarType::kChar) chr_[vars_[i].slot].append(vars_[i].length, ' ');
  return nobs_++;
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

std::optional<std::string> normalise_dataset_name(std::string_view name) {
  std::string u = ascii_upper(name);
  if (u.rfind("WORK.", 0) == 0) u = u.substr(5);
  if (u.empty() || u.size() > 32) return std::nullopt;
  if (!(std::isalpha(static_cast<unsigned char>(u[0])) || u[0] == '_')) return std::nullopt;
  for (char c : u)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  return u;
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

std::string csv_number(double value) {
  const char which = missing_kind(value);
  if (which != 0) return which == '.' ? "." : std::string(".") + which;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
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
    buf_.append(text);
    if (buf_.size() >= (1u << 20)) flush();
  }
  // Writes the rest and renames; false with the reason in *error.
  bool finish(std::string* error) {
    flush();
    if (ok_) {
      const int closed = ::close(out_.fd);
      out_.fd = -1;
      if (closed != 0) fail("cannot write");
    }
    if (ok_ && ::renameat(dirfd_, tmp_.c_str(), dirfd_, target_.c_str()) != 0) fail("cannot replace");
    if (!ok_) {
      *error = why_;
      return false;  // the destructor removes the temporary
    }
    done_ = true;
    return true;
  }

 private:
  void fail(const char* what) {
    if (ok_) why_ = std::string(what) + " " + (dir_ / target_).string() + ": " + std::strerror(errno);
    ok_ = false;
  }
  void flush() {
    std::string_view rest = buf_;
    while (ok_ && !rest.empty()) {
      const ssize_t n = ::write(out_.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write");
      else rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
  }
  int dirfd_;
  std::filesystem::path dir_;
  std::string target_, tmp_, buf_, why_;
  Fd out_;
  bool ok_ = true, created_ = false, done_ = false;  // done_: renamed to the target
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

bool DataStore::write(const DataSet& ds, std::string* error) const {
  Fd dir;
  dir.fd = open_work_folder(work_dir_, error);
  if (dir.fd < 0) return false;
  const std::string lower = lower_case(ds.name());
  ReplacingFile csv(dir.fd, work_dir_, lower + ".csv");
  for (size_t j = 0; j < ds.nvars(); ++j) {
    if (j) csv.put(",");
    csv.put(ds.var(j).name);
  }
  csv.put("\n");
  for (size_t i = 0; i < ds.nobs(); ++i) {
    for (size_t j = 0; j < ds.nvars(); ++j) {
      if (j) csv.put(",");
      csv.put(ds.var(j).type == VarType::kNumeric ? csv_number(ds.num(i, j)) : csv_text(ds.chr(i, j)));
    }
    csv.put("\n");
  }
  nlohmann::json meta;
  meta["name"] = ds.name();
  meta["type"] = ds.type;
  meta["label"] = ds.label;
  meta["nobs"] = ds.nobs();
  auto& vars = meta["variables"] = nlohmann::json::array();
  for (size_t j = 0; j < ds.nvars(); ++j) {
    const auto& v = ds.var(j);
    vars.push_back({{"name", v.name},
                    {"type", v.type == VarType::kNumeric ? "num" : "char"},
                    {"length", v.length},
                    {"label", v.label},
                    {"format", v.format},
                    {"informat", v.informat}});
  }
  ReplacingFile json(dir.fd, work_dir_, lower + ".meta.json");
  json.put(json_text(meta, 2) + "\n");
  return csv.finish(error) && json.finish(error);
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

int open_work_file(const std::filesystem::path& work_dir, const std::filesystem::path& path, std::string* error) {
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
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

bool DataStore::commit(DataSet ds, std::string* error) {
  if (!write(ds, error)) return false;
  const std::string key = ds.name();
  sets_.insert_or_assign(key, std::make_shared<DataSet>(std::move(ds)));
  last_ = key;
  return true;
}

}  // namespace qor::host
