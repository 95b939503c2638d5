// Utility files: private scratch files of one procedure step (vector 39:
// xcopen, xcclose, xcwrite, xcread, xcpoint, xcnoted, xcpntd). Each file
// is opened unnamed in the temporary folder (O_TMPFILE; where the file
// system lacks it, mkstemp and unlink at once), so nothing is left behind
// after any kind of exit, a crash or a kill included; positions are 64-bit
// byte offsets (handed to modules as doubles). Every file still open when
// the step ends is closed then.
//
// Status codes: xcopen returns kUtilOpened (0x1F822) on success; other
// services return 0; kStatusEndOfFile (0x801) when a read finds fewer
// bytes than asked (the bytes found are delivered); a failure has bit 31
// set and is logged (set 102).
//
// Fault injection for tests of the failure paths: the environment variable
// QOR_FAULT_UTIL="write:N" (or "read:N", "open:N"; several separated by
// commas) makes the N-th such call of each step fail (counting from 1).
// The variable is read when a step first uses a utility file and again at
// each xcopen, so a change takes effect from the next open on.
#pragma once

#include <cstdint>

extern "C" {

// The open block of xcopen (184 bytes; callers zero it first).
struct UtilFileOpenBlock {
  char library[8];                        // 0  "WORK    " or blanks
  char reserved8[14];                     // 8
  char member[8];                         // 22 "UT1     ", blanks for none
  char reserved30[24];                    // 30
  char kind[8];                           // 54 "UTILITY "
  char reserved62[2];                     // 62
  uint32_t flags;                         // 64 0x04000008, 0x80000008, ...
  uint32_t word68;                        // 68 0 or 1
  char reserved72[112];                   // 72
};

}  // extern "C"

static_assert(sizeof(UtilFileOpenBlock) == 184, "open block layout");

enum : uint32_t {
  kUtilOpened = 0x1F822u,                 // xcopen: the file is open
  kUtilFailed = 0x80001F23u,              // the operating system refused (logged)
  kUtilBadHandle = 0x80001F24u,           // null or closed handle
};
