// Message save and split over the host's message zone (see zprlzm.h).
#include "frame/zprlzm.h"

#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"

namespace {

// Callers of zmsgsav receive this shared array itself on failure, not a copy, so it must be told
// apart from a pool block.
char kMissingWhole[] = "????";
char kMissingSplit[] = "/?/?/?/?/";

// The procedure's message-pool slot, or null outside a procedure.
MessagePool** pool_slot() {
  // The result is the address of the slot rather than the pool, which lets zmsgsav store a new
  // pool there or clear it.
  HostControlBlock* gcb = v_global_gcb_anchor;
  if (gcb == nullptr || gcb->task == nullptr || gcb->task->run == nullptr || gcb->task->run->proc == nullptr)
    return nullptr;
  return &gcb->task->run->proc->message_pool;
}

// The message text, or the stand-in when the catalogue has none.
void fetch(int group, int number, const char* missing, const char** text, int* len) {
  // A negative length counts as missing, but a length of zero is kept as an empty message.
  if (wkread(group, number, text, len) != 0 || *text == nullptr || *len < 0) {
    *text = missing;
    *len = static_cast<int>(std::strlen(missing));
  }
}

}  // namespace

extern "C" char* zmsgsav(int group, int number, char* buffer, int length) {
  MessagePool** slot = pool_slot();
  if (group == -1) {
    MessagePool* pool = zprlzmi(0, number);
    if (pool == nullptr) {
      xmemmsg(xmemdef());
      return kMissingWhole;
    }
    if (slot != nullptr) *slot = pool;
    return reinterpret_cast<char*>(pool);
  }
  if (group == 0) {
    if (slot != nullptr && *slot != nullptr) zprlzmr(*slot, 0, 0);
    return nullptr;
  }
  if (group == -2) {
    if (slot != nullptr && *slot != nullptr) {
      zprlzme(*slot);
      *slot = nullptr;
    }
    return nullptr;
  }
  const char* text;
  int len;
  fetch(group, number, kMissingWhole, &text, &len);
  // For a text of 5 characters, length 0 becomes -6: the capacity is then 5 and a pool block takes
  // 6 bytes, the last for the NUL.
  if (length == 0) length = -len - 1;
  const int capacity = length < 0 ? -length - 1 : length;
  if (len > capacity) {
    xebug("error in message file: group=%i message=%i length=%i; %s", group, number, len,
          "error detected by zmsgsav.");
    xpslog("message length exceeds maximum allowed length of %i.", capacity);
    len = capacity;
  }
  if (buffer == nullptr) {
    if (slot != nullptr && *slot == nullptr) zmsgsav(-1, -1, nullptr, 0);
    MessagePool* pool = slot != nullptr ? *slot : nullptr;
    const int bytes = length < 0 ? -length : length;
    buffer = pool != nullptr ? static_cast<char*>(zprlzmg(pool, bytes)) : nullptr;
    if (buffer == nullptr) {
      xpslog("%1zOut of memory in zmsgsav for group=%i message=%i msglen=%i len=%i.", group, number, len, length);
      xmemmsg(xmemdef());
      return kMissingWhole;
    }
  }
  wzstmov(text, len, buffer, length);
  return buffer;
}

extern "C" char* zmsgtxa(int group, int number, char* buffer, int width, int count) {
  const char* text;
  int len;
  fetch(group, number, kMissingSplit, &text, &len);
  if (buffer == nullptr) {
    MessagePool** slot = pool_slot();
    if (slot != nullptr && *slot == nullptr) zmsgsav(-1, -1, nullptr, 0);
    MessagePool* pool = slot != nullptr ? *slot : nullptr;
    if (pool == nullptr) return nullptr;
    buffer = static_cast<char*>(zprlzmg(pool, width * count));
    if (buffer == nullptr) return nullptr;
  }
  int state = 0, pieces = 0;
  // Every call yields one piece; the one after which the state is negative is the last.
  for (int guard = 0; guard <= len + 1; ++guard) {
    // The guard allows at most len + 2 passes, so the loop ends even if the state does not turn
    // negative.
    int start = 0, plen = 0, fourth = 0;
    ztxnext(0x20000, text, len, 0x7FFFFFFF, &state, &start, &plen, &fourth);
    if (plen > width) {
      xebug("error in message file: group=%i message=%i length=%i; %s", group, number, len,
            "error detected by zmsgtxa.");
      xpslog("length of substring %i is %i which exceeds maximum allowed length of %i.", pieces + 1, plen, width);
      plen = width;
    }
    // Pieces beyond count are still counted but not stored, which keeps the writes inside width *
    // count bytes and lets the closing report give the number found.
    if (pieces < count) wzstmov(text + start, plen, buffer + pieces * width, width);
    ++pieces;
    if (state < 0) break;
  }
  if (pieces != count) {
    xebug("error in message file: group=%i message=%i length=%i; %s", group, number, len,
          "error detected by zmsgtxa.");
    xpslog("found %i strings when exactly %i were required.", pieces, count);
  }
  return buffer;
}
