// Collating tables: a forward table (byte to rank) and an inverse table
// (rank to byte), stored as the '^' and '_' records of a "TRANTAB "
// catalogue entry.
#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"
#include "sortlib/zsort.h"

namespace {

// Entry name handed to the reader and writer: a 16-bit length, then text.
struct EntryName {
  uint16_t length;
  char text[32];
};

// Zeroing the whole block first means every field not set below goes to the host as zero.
void fill_block(HostEntryName* block, const EntryName* name, bool writing) {
  std::memset(block, 0, sizeof *block);
  // A length of 40 is cut to 32, the size of EntryName::text, so the copy stays inside the source.
  const int len = name->length > 32 ? 32 : name->length;
  block->nameLength = static_cast<uint16_t>(len);
  std::memcpy(block->name, name->text, static_cast<size_t>(len));
  std::memcpy(block->memberType, "TRANTAB ", 8);
  block->writeFlag = writing ? 0x0200 : 0;
  block->mode = writing ? 2 : 1;
}

EntryName entry_name(const char* name8) {
  EntryName e{};
  e.length = static_cast<uint16_t>(wzstrip(name8, 8));
  std::memcpy(e.text, name8, e.length);
  return e;
}

bool masked_is(int rc, uint32_t c) { return qor_status(rc) == qor_status(static_cast<int>(c)); }

}  // namespace

extern "C" {

int zgetttb(const char* name8, uint8_t* forward, uint8_t* inverse) {
  const EntryName e = entry_name(name8);
  return zgettab(&e, forward, inverse);
}

// Returns 0 when every requested table was delivered, 1 when forward was wanted but the entry
// begins with its inverse record, 2 when the first read reports kSortTableIncomplete, and
// otherwise an error code. Each non-null buffer must hold 256 bytes.
int zgettab(const void* entry, uint8_t* forward, uint8_t* inverse) {
  if (forward == nullptr && inverse == nullptr) return 0;
  const auto* name = static_cast<const EntryName*>(entry);
  HostEntryName block;
  fill_block(&block, name, false);
  // Upper-casing comes before the open so that the fallback comparisons below also match a name
  // given in lower case.
  for (int i = 0; i < block.nameLength; ++i)
    if (block.name[i] >= 'a' && block.name[i] <= 'z') block.name[i] = static_cast<char>(block.name[i] - 'a' + 'A');
  void* handle = nullptr;
  int rc = xhoopen(0, &block, &handle);
  if (rc != 0 && masked_is(rc, kSortTableMissing)) {
    // Two national sequences share the table of a neighbour.
    const char* retry = nullptr;
    if (block.nameLength == 8 && std::memcmp(block.name, "NORWEGIA", 8) == 0) retry = "DANISH";
    if (block.nameLength == 7 && std::memcmp(block.name, "FINNISH", 7) == 0) retry = "SWEDISH";
    if (retry != nullptr) {
      // The block is reused, so the old name is wiped first; DANISH copied over NORWEGIA would
      // otherwise leave IA behind it.
      std::memset(block.reserved0, 0, sizeof block.reserved0);
      std::memset(block.name, 0, sizeof block.name);
      block.nameLength = static_cast<uint16_t>(std::strlen(retry));
      std::memcpy(block.name, retry, block.nameLength);
      rc = xhoopen(0, &block, &handle);
    }
  }
  if (rc != 0) return rc;
  // The kind of the first record is known only after the read, so it lands here and the caller's
  // buffers stay untouched until then.
  uint8_t area[256];
  HostEntryIo io{};
  io.buffer = area;
  rc = xhoread(handle, &io);
  if (rc != 0) {
    xhoclos(handle, 0);
    return masked_is(rc, kSortTableIncomplete) ? 2 : rc;
  }
  if (io.kind == '_') {
    xhoclos(handle, 0);
    if (inverse != nullptr) std::memcpy(inverse, area, 256);
    return forward != nullptr ? 1 : 0;
  }
  if (forward != nullptr) std::memcpy(forward, area, 256);
  if (inverse == nullptr) {
    xhoclos(handle, 0);
    return 0;
  }
  HostEntryIo next{};
  next.buffer = inverse;
  rc = xhoread(handle, &next);
  // Reduced to the plain constant so that callers can compare directly. By now forward, if wanted,
  // is already filled.
  if (rc != 0 && masked_is(rc, kSortTableIncomplete)) rc = static_cast<int>(kSortTableIncomplete);
  xhoclos(handle, 0);
  return rc;
}

int zputttb(const char* name8, const uint8_t* forward, const uint8_t* inverse) {
  const EntryName e = entry_name(name8);
  return zputtab(&e, forward, inverse);
}

// Writes forward before inverse, the order zgettab expects when it reads the entry back. A null
// table is skipped.
int zputtab(const void* entry, const uint8_t* forward, const uint8_t* inverse) {
  HostEntryName block;
  fill_block(&block, static_cast<const EntryName*>(entry), true);
  void* handle = nullptr;
  int rc = xhoopen(0, &block, &handle);
  if (rc != 0) return rc;
  if (forward != nullptr) {
    HostEntryIo io{};
    io.buffer = const_cast<uint8_t*>(forward);
    io.length = 256;
    io.kind = '^';
    rc = xhowrit(handle, &io);
  }
  if (rc == 0 && inverse != nullptr) {
    HostEntryIo io{};
    io.buffer = const_cast<uint8_t*>(inverse);
    io.length = 256;
    io.kind = '_';
    rc = xhowrit(handle, &io);
  }
  // The close is attempted even after a failed write, whose code then outranks the result of the
  // close.
  const int closed = xhoclos(handle, 0);
  return rc != 0 ? rc : closed;
}

}  // extern "C"
