// Page files and cell areas for the sort library's own sort (see sort.h).
// A page file keeps numbered pages of one size on a utility file of the
// step, so page reads and writes meet the utility files' failures (and their
// fault injection) like any other file work.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "frame/records.h"
#include "host/directory.h"
#include "host/hostcore.h"
#include "host/run.h"
#include "frame/hostsort.h"
#include "frame/utilfile.h"

namespace qor::host {

namespace {

// Gives a sort numbered pages of one size, backed by a utility file. xcbopen settles the size and
// opens the file; xcbgetp holds a page in a buffer, which the caller uses directly until xcbwrtp
// stores it or xcbmlok gives it up unwritten. Calls on a page file look its handle up in the
// current step's list, and one that is not there gets kPageBad.
int status(uint32_t c) { return static_cast<int>(c); }

// Shared by all page files; zero or less means kPageMaxHolds applies.
int g_hold_limit = 0;

struct PageFile {
  void* util = nullptr;
  int size = 0;
  // Buffers by page number, from xcbgetp until the page is written or released.
  std::map<int, std::unique_ptr<uint8_t[]>> held;
  std::vector<std::unique_ptr<uint8_t[]>> spare;

  // A new buffer starts zeroed, but a spare one still carries the bytes of its earlier page.
  uint8_t* take(int page) {
    auto& slot = held[page];
    if (!slot) {
      if (!spare.empty()) {
        slot = std::move(spare.back());
        spare.pop_back();
      } else {
        slot = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
      }
    }
    return slot.get();
  }
  // The buffer is kept for the next take, so an address the caller still has may soon show another
  // page.
  void drop(std::map<int, std::unique_ptr<uint8_t[]>>::iterator it) {
    spare.push_back(std::move(it->second));
    held.erase(it);
  }
};

// The page files of a step. Their utility files belong to the step's
// utility-file state, which closes whatever is left open.
struct PageFiles : Resource {
  std::vector<std::unique_ptr<PageFile>> files;
  PageFile* find(void* handle) {
    for (auto& f : files)
      if (f.get() == handle) return f.get();
    return nullptr;
  }
};

PageFile* find_file(void* handle) {
  Step* step = current_step_or_null();
  PageFiles* files = step ? step->find<PageFiles>() : nullptr;
  return files ? files->find(handle) : nullptr;
}

// Pages count from 1: with 4096-byte pages, page 3 starts at 8192. The product is taken in double,
// so it cannot overflow an int.
double page_offset(const PageFile* f, int page) { return static_cast<double>(page - 1) * f->size; }

}  // namespace

void set_page_hold_limit(int holds) { g_hold_limit = holds; }

namespace svc {

// Changes the caller's size in place: 100000000 is cut to 67108864, and -1 becomes kPageSmallest.
int xcbpgsz(int* size) {
  if (size == nullptr) return status(kPageBad);
  if (*size == -2 || *size == 0) *size = kPageDefault;
  else if (*size < 0) *size = kPageSmallest;
  else if (*size > (1 << 26)) *size = 1 << 26;
  return 0;
}

int xcbopen(int* page_size, int reserved, void** file) {
  if (page_size == nullptr || file == nullptr) return status(kPageBad);
  *file = nullptr;
  Step* step = current_step_or_null();
  if (step == nullptr) return status(kPageBad);
  xcbpgsz(page_size);
  auto f = std::make_unique<PageFile>();
  f->size = *page_size;
  UtilFileOpenBlock block{};
  std::memcpy(block.member, "SORTPAGE", 8);
  block.flags = 0x80000008;
  const int rc = xcopen(&f->util, &block);
  if (rc < 0) return rc;
  *file = f.get();
  // The list owns the file through a pointer, so the handle stays valid when the vector grows.
  step->state<PageFiles>().files.push_back(std::move(f));
  return 0;
}

int xcbgetp(void* file, int page, int flag, void** address) {
  PageFile* f = find_file(file);
  if (f == nullptr || page < 1 || address == nullptr) return status(kPageBad);
  const bool was_held = f->held.count(page) != 0;
  uint8_t* buf = f->take(page);
  *address = buf;
  // Reading a held page again would overwrite changes not yet written; flag 16 skips the read,
  // leaving the buffer for the caller to fill.
  if (was_held || flag == 16) return 0;
  int rc = xcpntd(f->util, page_offset(f, page));
  if (rc == 0) rc = xcread(f->util, buf, f->size);
  if ((static_cast<uint32_t>(rc) & kStatusMask) == kStatusEndOfFile) rc = 0;  // the tail of a last page
  if (rc != 0) {
    // Only a page taken by this very call gets here, so no earlier hold is lost.
    f->drop(f->held.find(page));
    *address = nullptr;
  }
  return rc;
}

int xcbwrtp(void* file, int page) {
  PageFile* f = find_file(file);
  if (f == nullptr) return status(kPageBad);
  auto it = f->held.find(page);
  if (it == f->held.end()) return status(kPageBad);
  int rc = xcpntd(f->util, page_offset(f, page));
  if (rc == 0) rc = xcwrite(f->util, it->second.get(), f->size);
  // The hold ends even when the write failed, so the caller cannot simply repeat the call.
  f->drop(it);
  return rc;
}

int xcbmlok(void* file, int page) {
  PageFile* f = find_file(file);
  if (f == nullptr) return status(kPageBad);
  auto it = f->held.find(page);
  if (it == f->held.end()) return status(kPageBad);
  f->drop(it);
  return 0;
}

int xcbcnob(void* file, int code, int* holds, int flags) {
  PageFile* f = find_file(file);
  if (f == nullptr || holds == nullptr || code != 2) return status(kPageBad);
  const int limit = g_hold_limit > 0 ? g_hold_limit : kPageMaxHolds;
  // Asking for 50 holds under a limit of 20 sets *holds to 20 and returns kPageFewerGranted;
  // xcbgetp itself does not count holds.
  if (*holds > limit) {
    *holds = limit;
    return status(kPageFewerGranted);
  }
  return 0;
}

int xcbclos(void* file) {
  Step* step = current_step_or_null();
  PageFiles* files = step ? step->find<PageFiles>() : nullptr;
  if (files == nullptr) return status(kPageBad);
  for (auto it = files->files.begin(); it != files->files.end(); ++it)
    if (it->get() == file) {
      const int rc = xcclose((*it)->util, 1);
      // Frees the held and spare buffers too, whatever the close returned.
      files->files.erase(it);
      return rc;
    }
  return status(kPageBad);
}

int wmrpcf(HostMemHandler** area, int cell_size, int in_count, int out_count, int flags, void* task) {
  if (area == nullptr) return status(kPageBad);
  *area = cell_size > 0 ? xmpoolc(0, cell_size, 0) : nullptr;
  return *area != nullptr ? 0 : status(0x80002051u);
}

int wmglve() { return 0; }

HostMemHandler* xymheap() {
  HostCore* host = current_host();
  return host ? host->gcb()->second_handler : nullptr;
}

}  // namespace svc

}  // namespace qor::host
