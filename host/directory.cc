// Builds the service directory from host/services.def.
#include "host/directory.h"

#include <array>
#include <vector>

namespace qor::host {

namespace {

// Each row of services.def becomes one ServiceRow, its function's address cast to void*, so a
// caller must cast it back to the row's signature.
#define QOR_SERVICE(V, S, NAME, RET, PARAMS, ARGS) {V, S, #NAME, reinterpret_cast<void*>(&svc::NAME)},
#define QOR_SERVICE_NORETURN(V, S, NAME, PARAMS, ARGS) {V, S, #NAME, reinterpret_cast<void*>(&svc::NAME)},
#define QOR_SERVICE_VA(V, S, NAME, RET, PARAMS, VPARAMS, LAST, VARGS) \
  {V, S, #NAME, reinterpret_cast<void*>(&svc::NAME)},
const ServiceRow kRows[] = {
#include "host/services.def"
};
#undef QOR_SERVICE
#undef QOR_SERVICE_NORETURN
#undef QOR_SERVICE_VA

constexpr int kVectors = 512;

struct Directory {
  std::array<std::vector<void*>, kVectors> tables;
  std::array<void* const*, kVectors> index{};
  Directory() {
    for (const auto& row : kRows) {
      auto& t = tables[row.vector];
      // Rows may come in any order: slot 5 in an empty table makes six entries, and slots without
      // a row stay null.
      if (t.size() <= static_cast<size_t>(row.slot)) t.resize(row.slot + 1, nullptr);
      t[row.slot] = row.entry;
    }
    // Taken only once all rows are placed, since a resize may move a table's storage.
    for (int v = 0; v < kVectors; ++v) index[v] = tables[v].empty() ? nullptr : tables[v].data();
  }
};

}  // namespace

const ServiceRow* service_rows(int* count) {
  *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

void* const* const* service_directory() {
  // Built on the first call; later calls return the same index.
  static const Directory dir;
  return dir.index.data();
}

}  // namespace qor::host
