// Catalogue entries of collating tables ("TRANTAB " members; see sort.h).
// The host ships the Danish and Swedish sequences over Latin-1: byte order,
// with each language's three extra letters placed after Z (capitals) and
// after z (small letters). Pairs written during the run are kept in the
// session and found by later reads.
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/directory.h"
#include "host/options.h"
#include "host/run.h"
#include "frame/hostsort.h"

namespace qor::host {

namespace {

int status(uint32_t c) { return static_cast<int>(c); }

struct EntryRecord {
  uint16_t kind;
  std::array<uint8_t, 256> bytes;
};
using Entry = std::vector<EntryRecord>;

// A forward table (byte -> rank) and its inverse for a sequence that keeps
// byte order except for letters moved after Z and after z.
Entry national(const std::vector<uint8_t>& capitals, const std::vector<uint8_t>& smalls) {
  std::vector<uint8_t> order;
  auto moved = [&](int c) {
    for (uint8_t m : capitals)
      if (m == c) return true;
    for (uint8_t m : smalls)
      if (m == c) return true;
    return false;
  };
  for (int c = 0; c < 256; ++c) {
    if (moved(c)) continue;
    order.push_back(static_cast<uint8_t>(c));
    if (c == 'Z') order.insert(order.end(), capitals.begin(), capitals.end());
    if (c == 'z') order.insert(order.end(), smalls.begin(), smalls.end());
  }
  EntryRecord forward{'^', {}}, inverse{'_', {}};
  for (int rank = 0; rank < 256; ++rank) {
    forward.bytes[order[rank]] = static_cast<uint8_t>(rank);
    inverse.bytes[rank] = order[rank];
  }
  return {forward, inverse};
}

// Entries by upper-case name.
struct Catalogue : Resource {
  std::map<std::string, Entry> entries;
  Catalogue() {
    entries["DANISH"] = national({0xC6, 0xD8, 0xC5}, {0xE6, 0xF8, 0xE5});
    entries["SWEDISH"] = national({0xC5, 0xC4, 0xD6}, {0xE5, 0xE4, 0xF6});
  }
};

// The entry the sort library's reader falls back to for a name it does not
// find: two national sequences share the table of a neighbour.
const char* neighbour(const std::string& name) {
  if (name == "NORWEGIA") return "DANISH";
  if (name == "FINNISH") return "SWEDISH";
  return nullptr;
}

struct OpenEntry {
  bool writing = false;
  std::string name;
  Entry records;        // what is being written
  const Entry* reading = nullptr;
  size_t next = 0;
};

struct OpenEntries : Resource {
  std::vector<std::unique_ptr<OpenEntry>> open;
  OpenEntry* find(void* h) {
    for (auto& e : open)
      if (e.get() == h) return e.get();
    return nullptr;
  }
};

OpenEntries* open_entries() {
  Step* step = current_step_or_null();
  return step ? &step->state<OpenEntries>() : nullptr;
}

}  // namespace

bool collating_sequence_known(std::string_view value) {
  // The sort library takes the first 8 characters, without trailing blanks.
  std::string name(value.substr(0, 8));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name == "ASCII") return true;
  const auto& entries = current_session().state<Catalogue>().entries;
  const char* other = neighbour(name);
  return entries.count(name) != 0 || (other != nullptr && entries.count(other) != 0);
}

std::string collating_sequence_names() {
  std::string names = "ASCII";
  const auto& entries = current_session().state<Catalogue>().entries;
  for (const auto& [name, entry] : entries) names += ", " + name;
  if (entries.count("DANISH") != 0) names += ", NORWEGIAN";
  if (entries.count("SWEDISH") != 0) names += ", FINNISH";
  return names;
}

namespace svc {

int xhoopen(int reserved, const void* name_block, void** handle) {
  if (handle == nullptr || name_block == nullptr) return status(kEntryBadHandle);
  *handle = nullptr;
  OpenEntries* open = open_entries();
  if (open == nullptr) return status(kEntryBadHandle);
  const auto* block = static_cast<const HostEntryName*>(name_block);
  if (std::memcmp(block->memberType, "TRANTAB ", 8) != 0 || block->nameLength == 0 || block->nameLength > 32)
    return status(kEntryNotFound);
  std::string name(block->name, block->nameLength);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto& cat = current_session().state<Catalogue>();
  auto e = std::make_unique<OpenEntry>();
  e->name = name;
  if (block->mode == 2) {
    e->writing = true;
  } else {
    auto it = cat.entries.find(name);
    if (it == cat.entries.end()) return status(kEntryNotFound);
    e->reading = &it->second;
  }
  *handle = e.get();
  open->open.push_back(std::move(e));
  return 0;
}

int xhoread(void* handle, void* io_block) {
  OpenEntries* open = open_entries();
  OpenEntry* e = open ? open->find(handle) : nullptr;
  auto* io = static_cast<HostEntryIo*>(io_block);
  if (e == nullptr || e->writing || io == nullptr || io->buffer == nullptr) return status(kEntryBadHandle);
  if (e->next >= e->reading->size()) return status(kEntryNoRecord);
  const EntryRecord& r = (*e->reading)[e->next++];
  std::memcpy(io->buffer, r.bytes.data(), 256);
  io->length = 256;
  io->kind = r.kind;
  return 0;
}

int xhowrit(void* handle, const void* io_block) {
  OpenEntries* open = open_entries();
  OpenEntry* e = open ? open->find(handle) : nullptr;
  const auto* io = static_cast<const HostEntryIo*>(io_block);
  if (e == nullptr || !e->writing || io == nullptr || io->buffer == nullptr || io->length != 256)
    return status(kEntryBadHandle);
  EntryRecord r{io->kind, {}};
  std::memcpy(r.bytes.data(), io->buffer, 256);
  e->records.push_back(r);
  return 0;
}

int xhoclos(void* handle, int reserved) {
  OpenEntries* open = open_entries();
  if (open == nullptr) return status(kEntryBadHandle);
  for (auto it = open->open.begin(); it != open->open.end(); ++it)
    if (it->get() == handle) {
      if ((*it)->writing) current_session().state<Catalogue>().entries[(*it)->name] = std::move((*it)->records);
      open->open.erase(it);
      return 0;
    }
  return status(kEntryBadHandle);
}

}  // namespace svc

}  // namespace qor::host
