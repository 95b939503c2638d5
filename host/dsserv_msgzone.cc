// The message zone: pools of blocks that hold message texts fetched
// without a caller buffer (zmsgsav, zmsgtxa). A pool lives until it is
// ended or the step ends; emptying it frees every block at once.
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "host/directory.h"
#include "host/run.h"

extern "C" struct MessagePool {
  std::vector<std::unique_ptr<char[]>> blocks;   // every block handed out since the last emptying
};

namespace qor::host {

namespace {

class MessageZone : public Resource {
 public:
  std::vector<std::unique_ptr<MessagePool>> pools;
  MessagePool* find(MessagePool* p) {
    for (auto& q : pools)
      if (q.get() == p) return p;
    return nullptr;
  }
};

MessageZone* zone() {
  Step* step = current_step_or_null();
  return step ? &step->state<MessageZone>() : nullptr;
}

}  // namespace

namespace svc {

MessagePool* zprlzmi(int reserved, int size) {
  MessageZone* z = zone();
  if (!z) return nullptr;
  z->pools.push_back(std::make_unique<MessagePool>());
  return z->pools.back().get();
}

int zprlzmr(MessagePool* pool, int a, int b) {
  MessageZone* z = zone();
  if (!z || !z->find(pool)) return -1;
  pool->blocks.clear();
  return 0;
}

int zprlzme(MessagePool* pool) {
  MessageZone* z = zone();
  if (!z || !z->find(pool)) return -1;
  for (auto it = z->pools.begin(); it != z->pools.end(); ++it)
    if (it->get() == pool) {
      z->pools.erase(it);
      break;
    }
  return 0;
}

void* zprlzmg(MessagePool* pool, int size) {
  MessageZone* z = zone();
  if (!z || !z->find(pool) || size < 0) return nullptr;
  std::unique_ptr<char[]> block(new (std::nothrow) char[size > 0 ? size : 1]());
  if (!block) return nullptr;
  pool->blocks.push_back(std::move(block));
  return pool->blocks.back().get();
}

}  // namespace svc

}  // namespace qor::host
