// Utility files (see utilfile.h).
#include "host/utilfile_int.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/records.h"
#include "host/directory.h"
#include "host/log.h"
#include "host/run.h"

namespace qor::host {

namespace {

int status(uint32_t code) { return static_cast<int>(code); }

// The folder for utility files: TMPDIR, else /tmp.
std::string temp_folder() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Opens an unnamed scratch file in the temporary folder: O_TMPFILE where the
// file system has it (the file never has a name, so nothing can remain after
// any kind of exit), else mkstemp and unlink at once. -1 with errno set on
// failure.
int open_unnamed_file() {
  const std::string dir = temp_folder();
#ifdef O_TMPFILE
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // EISDIR/EOPNOTSUPP/EINVAL: no O_TMPFILE here; other errors are real but
  // the fallback reports them just as well.
#endif
  std::string templ = dir + "/qor-util-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd2 = mkostemp(buf.data(), O_CLOEXEC);
  if (fd2 >= 0) unlink(buf.data());
  return fd2;
}

// One utility file with a window of kWindow bytes kept in memory: records
// are written into it and read from it, and the file is touched only when
// an access leaves the window, so a pass over many small records costs a
// few large reads and writes instead of one system call per record.
constexpr int64_t kWindow = int64_t{1} << 18;

struct UtilFile {
  int fd = -1;
  int64_t pos = 0;               // current position
  int64_t size = 0;              // bytes in the file, the window's included
  std::string name;              // member name for messages
  // The window's bytes, made when first needed and left unset: only its
  // first winLen bytes are ever read, and a write beyond them sets the
  // bytes between to zero (a small file touches a few of its pages only).
  std::unique_ptr<char[]> win;
  int64_t winBase = -1;          // file position of win[0]; -1 no window
  int64_t winLen = 0;            // valid bytes of the window
  int64_t dirtyLo = 0, dirtyHi = 0;  // bytes of the window not yet in the file
  bool dirty = false;
  ~UtilFile() {
    if (fd >= 0) close(fd);
  }
};

// Writes the window's changed bytes to the file; errno on failure.
int flush_window(UtilFile* f) {
  while (f->dirty && f->dirtyLo < f->dirtyHi) {
    const ssize_t n = pwrite(f->fd, f->win.get() + (f->dirtyLo - f->winBase), f->dirtyHi - f->dirtyLo,
                             f->dirtyLo);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    f->dirtyLo += n;
  }
  f->dirty = false;
  return 0;
}

// Makes the window hold the block that contains position; errno on failure.
int load_window(UtilFile* f, int64_t position) {
  if (const int e = flush_window(f)) return e;
  if (!f->win) f->win.reset(new char[static_cast<size_t>(kWindow)]);
  f->winBase = position - position % kWindow;
  f->winLen = 0;
  while (f->winLen < kWindow) {
    const ssize_t n = pread(f->fd, f->win.get() + f->winLen, kWindow - f->winLen, f->winBase + f->winLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      f->winBase = -1;
      return errno;
    }
    if (n == 0) break;
    f->winLen += n;
  }
  return 0;
}

bool in_window(const UtilFile* f, int64_t position) {
  return f->winBase >= 0 && position >= f->winBase && position < f->winBase + kWindow;
}

// Calls of one kind counted for QOR_FAULT_UTIL.
struct FaultCounter {
  int opens = 0, writes = 0, reads = 0;
};

// The faults QOR_FAULT_UTIL asks for: "kind:N" items separated by commas.
// The variable is read when the step's utility files start and again at
// every open, not on each read and write (which come once per record).
struct FaultPlan {
  struct Item {
    std::string kind;
    int n;
  };
  std::vector<Item> items;
  void load() {
    items.clear();
    const char* spec = std::getenv("QOR_FAULT_UTIL");
    if (!spec) return;
    const std::string s(spec);
    size_t at = 0;
    while (at <= s.size()) {
      const size_t comma = s.find(',', at);
      const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      const size_t colon = item.find(':');
      if (colon != std::string::npos) items.push_back({item.substr(0, colon), std::atoi(item.c_str() + colon + 1)});
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // True when the plan hits call number n of this kind.
  bool hits(const char* kind, int n) const {
    for (const Item& i : items)
      if (i.n == n && i.kind == kind) return true;
    return false;
  }
};

// The step's utility files; closed when the step ends.
class UtilStep : public Resource {
 public:
  UtilStep() { faults.load(); }
  std::vector<std::unique_ptr<UtilFile>> files;
  FaultCounter counts;
  FaultPlan faults;
  UtilFile* last = nullptr;  // the file found last (reads and writes come in runs)
  UtilFile* find(void* handle) {
    if (last != nullptr && last == handle && last->fd >= 0) return last;
    for (auto& f : files)
      if (f.get() == handle && f->fd >= 0) return last = f.get();
    return nullptr;
  }
};

UtilStep* util_state() {
  Step* step = current_step_or_null();
  return step ? &step->state<UtilStep>() : nullptr;
}

std::string member_name(const UtilFileOpenBlock* block) {
  if (!block) return "(scratch)";
  std::string m(block->member, sizeof block->member);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\0')) m.pop_back();
  return m.empty() ? "(scratch)" : m;
}

int fail(int message, const UtilFile* f, const std::string& why) {
  log_message(102, message, f ? f->name.c_str() : "(none)", why.c_str());
  return status(kUtilFailed);
}

int set_position(UtilFile* f, double position) {
  if (position == -2.0) {
    f->dirty = false;
    f->winBase = -1;
    if (ftruncate(f->fd, 0) != 0) return fail(13, f, std::strerror(errno));
    f->pos = 0;
    f->size = 0;
    return 0;
  }
  if (position < 0 || position > 9.0e15) return fail(13, f, "negative or too large position");
  f->pos = static_cast<int64_t>(position);
  return 0;
}

}  // namespace

int open_utility_files() {
  UtilStep* st = util_state();
  if (!st) return 0;
  int n = 0;
  for (auto& f : st->files)
    if (f->fd >= 0) ++n;
  return n;
}

namespace svc {

int xcopen(void** handle, const void* block) {
  if (!handle) return status(kUtilBadHandle);
  *handle = nullptr;
  UtilStep* st = util_state();
  if (!st) return status(kUtilBadHandle);
  auto f = std::make_unique<UtilFile>();
  f->name = member_name(static_cast<const UtilFileOpenBlock*>(block));
  st->faults.load();
  if (st->faults.hits("open", ++st->counts.opens)) {
    log_message(102, 14, "open", st->counts.opens);
    return fail(10, f.get(), "fault injection");
  }
  f->fd = open_unnamed_file();
  if (f->fd < 0) return fail(10, f.get(), std::strerror(errno));
  *handle = f.get();
  st->files.push_back(std::move(f));
  return status(kUtilOpened);
}

int xcclose(void* handle, int disposition) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f) return status(kUtilBadHandle);
  const int e = flush_window(f);
  close(f->fd);
  f->fd = -1;
  return e ? fail(11, f, std::strerror(e)) : 0;
}

int xcwrite(void* handle, const void* buffer, int bytes) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f || (!buffer && bytes > 0) || bytes < 0) return status(kUtilBadHandle);
  if (st->faults.hits("write", ++st->counts.writes)) {
    log_message(102, 14, "write", st->counts.writes);
    return fail(11, f, "fault injection");
  }
  const char* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < bytes) {
    const int64_t at = f->pos + done;
    if (!in_window(f, at))
      if (const int e = load_window(f, at)) return fail(11, f, std::strerror(e));
    const int64_t off = at - f->winBase;
    const int64_t chunk = std::min<int64_t>(bytes - done, kWindow - off);
    // Bytes between the valid data and a write beyond it read as zeros.
    if (off > f->winLen) std::memset(f->win.get() + f->winLen, 0, static_cast<size_t>(off - f->winLen));
    std::memcpy(f->win.get() + off, p + done, static_cast<size_t>(chunk));
    if (!f->dirty) {
      f->dirty = true;
      f->dirtyLo = at;
      f->dirtyHi = at + chunk;
    } else {
      f->dirtyLo = std::min(f->dirtyLo, std::min(at, f->winBase + f->winLen));
      f->dirtyHi = std::max(f->dirtyHi, at + chunk);
    }
    f->winLen = std::max(f->winLen, off + chunk);
    f->size = std::max(f->size, at + chunk);
    done += chunk;
  }
  f->pos += bytes;
  return 0;
}

int xcread(void* handle, void* buffer, int bytes) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f || (!buffer && bytes > 0) || bytes < 0) return status(kUtilBadHandle);
  if (st->faults.hits("read", ++st->counts.reads)) {
    log_message(102, 14, "read", st->counts.reads);
    return fail(12, f, "fault injection");
  }
  char* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < bytes) {
    const int64_t at = f->pos + done;
    if (at >= f->size) break;
    if (!in_window(f, at) || at >= f->winBase + f->winLen)
      if (const int e = load_window(f, at)) return fail(12, f, std::strerror(e));
    const int64_t off = at - f->winBase;
    if (off >= f->winLen) break;
    const int64_t chunk = std::min<int64_t>(bytes - done, f->winLen - off);
    std::memcpy(p + done, f->win.get() + off, static_cast<size_t>(chunk));
    done += chunk;
  }
  f->pos += done;
  return done < bytes ? static_cast<int>(kStatusEndOfFile) : 0;
}

int xcpoint(void* handle, int position) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f) return status(kUtilBadHandle);
  return set_position(f, position);
}

int xcnoted(void* handle, double* position) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f || !position) return status(kUtilBadHandle);
  *position = static_cast<double>(f->pos);
  return 0;
}

int xcpntd(void* handle, double position) {
  UtilStep* st = util_state();
  UtilFile* f = st ? st->find(handle) : nullptr;
  if (!f) return status(kUtilBadHandle);
  return set_position(f, position);
}

}  // namespace svc

}  // namespace qor::host
