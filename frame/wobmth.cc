// The output-table dispatcher: finds a method in an object's class or its
// parents and runs it. The class records belong to the host; this file only
// reads them.
#include "frame/wobmth.h"

#include "frame/services.h"

namespace {

// Depth bound of a parent chain: a class chain longer than this is corrupt
// (a cycle), and the search ends as if the method were absent.
constexpr int kMaxClassDepth = 64;
// Bound of one bucket's chain, for the same reason.
constexpr int kMaxChainLength = 4096;

const MethodEntry* find_in_class(const ObjectClass* cls, int method) {
  if (cls->buckets == nullptr) return nullptr;
  const MethodEntry* entry = cls->buckets[static_cast<uint32_t>(method) & cls->mask];
  for (int n = 0; entry != nullptr && n < kMaxChainLength; ++n, entry = entry->next)
    if (entry->number == method) return entry;
  return nullptr;
}

}  // namespace

extern "C" int wobmth(void* object, const ObjectClass* cls, int method, int count,
                      OtbArgument* args) {
  if (cls == nullptr) {
    if (object == nullptr) return kOtbNoMethod;
    cls = *static_cast<const ObjectClass* const*>(object);
  }
  for (int depth = 0; cls != nullptr && depth < kMaxClassDepth; ++depth, cls = cls->parent) {
    const MethodEntry* entry = find_in_class(cls, method);
    if (entry == nullptr) continue;
    const MethodDescriptor* d = entry->method;
    return d->operation(object, entry->data, d->extra, count, args);
  }
  return kOtbNoMethod;
}

int qor_otb_call(void* object, int method, int count, OtbArgument* args) {
  const int rc = wobmth(object, nullptr, method, count, args);
  if (rc < 0) {
    xprrlog(0, rc);
    xexit(rc, 0);
  }
  return rc;
}

int qor_otb_release(void* object) {
  const ObjectClass* cls = *static_cast<const ObjectClass* const*>(object);
  int rc = kOtbNoMethod;
  if (cls->release != nullptr && cls->release->release != nullptr)
    rc = cls->release->release(object, cls->release_data, 4, 0, nullptr);
  if (rc < 0) {
    xprrlog(0, rc);
    xexit(rc, 0);
  }
  return rc;
}

void* qor_otb_new_manager(void* root) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                      otb_address(144, kOtbObject, nullptr)};
  qor_otb_call(root, kOtbCreate, 3, mk);
  return mk[2].value.address;
}

void qor_otb_proc_title(void* manager, int line, void* text) {
  OtbArgument t[] = {otb_int(440, line), otb_bool(2558, true), otb_int(148, -1),
                     otb_address(577, kOtbHandle, text)};
  qor_otb_call(manager, kOtbTitle, 4, t);
}
