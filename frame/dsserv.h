// Records of the data-set services as modules see them: the data-set handle,
// the 11-word observation request, the variable descriptor and the
// data-set description. The services themselves are rows of
// host/services.def (vectors 203 and 205); handles travel through them as
// void*, and module code casts them to the records here when it reads a
// field.
//
// The protocol, in the order a procedure uses it:
//
//   Reading by BY groups (input data sets):
//     while (xbynext(ds) > 0) {            // positions at the next group
//       xbyrwnd(ds, 'B');                  // back to the group start
//       DataSetRequest rq{}; rq.handle = static_cast<HostDataSet*>(ds);
//       rq.code = kDsNext;
//       while (xybyget(&rq) == 0 && rq.present) xyvget(readlist, 0);
//     }
//   Or a group's numeric columns whole: after xbyrwnd (ds, 'B'),
//   xybycols (ds, 0, nullptr, nullptr, 0) tells how many observations the
//   group has left, and xybycols (ds, nvars, vars, dest, max) copies them
//   into one array per variable and leaves the last one current.
//   Or a group's numeric column in place, read-only: xybycolp (ds, var,
//   &column, &start) gives the group's count, its first value and the
//   data-set number of its first observation (0-based), so that the
//   observation xybyget delivers at `position` is column[position - 1 -
//   start]; the cursor does not move.
//   A read list binds variables to buffers: xvgeti (ds, count, &rl),
//   xvgetd per variable, xvgete; xyvget moves the current observation's
//   values into the buffers; xvgett ends the list.
//
//   Writing (output data sets):
//     xvputi (ds, count, option, &wl); xvputcv (copy variables of another
//     data set); xvnamei (&desc) + fill + xvputd (wl, &desc, 0, buffer, 0,
//     0, 0) per new variable; xvpute (wl). Per observation: xyvput (wl, 0)
//     takes the bound values, then the data set's request routine
//     (handle->request) with a zeroed request naming the data set adds the
//     observation. An observation taken by xyvput and not yet added is
//     added by the next xyvput or when the data set is closed, so either
//     step alone also writes it once.
//
//   A handle may also be given as its 32-bit number (the int32 of a
//   data-set option slot) cast to void*, also in DataSetRequest::handle;
//   xoreq (rq) then runs the data set's request routine without touching
//   the record.
//
//   Updating in place: xoreopn (ds, 0x14000008) makes the written
//   observations readable; xopnt positions, xoget reads one, xyvget fetches
//   its values and xoupd (wl, 0) writes the write list's values over it.
#pragma once

#include <cstdint>

#include "frame/zfmtreq.h"

extern "C" {

struct DataSetRequest;

// Flags of HostDataSet::flags.
enum : uint32_t {
  kDsByRead = 0x1,     // observations are read with xybyget (always set here)
  kDsOutput = 0x2,     // opened for output
  kDsUpdate = 0x4,     // reopened: written observations can be read and rewritten
};

// Request codes of DataSetRequest::code.
enum : uint32_t {
  kDsAdd = 0,          // output: add the observation taken by xyvput
  kDsFirst = 1,        // position at the first observation
  kDsPosition = 2,     // position at observation `position` (1-based)
  kDsNext = 11,        // read the next observation
};

// Modes of xoclose.
enum : int {
  kDsCloseKeep = 0,      // an output is committed when the step ends well
  kDsCloseDiscard = 8,   // an output is dropped: the part of the step that made it ended without results
};

// Status codes of the data-set services (compared after kStatusMask).
enum : uint32_t {
  kDsNoVariable = 0x80001F91u,   // no such variable number
  kDsBadHandle = 0x80001F92u,    // null or closed handle, or a list in the wrong state
  kDsNoObservation = 0x80001F93u, // no current observation to fetch or rewrite
  kDsWriteFailed = 0x80001F94u,  // the observation could not be added
};

// The record behind a data-set handle. The handle is the address of this
// record; the host keeps its own state behind `host`.
struct HostDataSet {
  uint32_t flags;                         // kDs* bits
  int32_t status;                         // code of the last request (0 ok)
  int32_t obs_present;                    // nonzero while an observation is current
  int32_t obs_count;                      // observations read or added through requests
  int (*request)(DataSetRequest* rq);     // the data set's own request routine
  void* host;                             // host state; modules never touch it
};

// The 11-word observation request. Owners zero it and set handle, flags
// and code.
struct DataSetRequest {
  HostDataSet* handle;                    // word 0: the data set; null for none
  uint32_t reserved1[5];                  // words 1-5: zero
  uint32_t flags;                         // word 6: 0x08 host request, 0x40 count and report
  uint32_t code;                          // word 7: kDsNext, kDsFirst, kDsPosition, kDsAdd
  int32_t present;                        // word 8: nonzero when an observation was delivered
  int32_t position;                       // word 9: 1-based number of the current observation; input of kDsPosition
  int32_t status;                         // word 10: code of the request (0 ok)
};

// A variable's description (xvname gives the data set's, xvnamei clears
// one for xvputd).
struct HostVarDescriptor {
  int16_t name_length;                    // characters of name
  int16_t label_length;                   // characters of label (0: none)
  const char* name;                       // name text (need not end in NUL)
  const char* label;                      // label text
  uint8_t type;                           // 1 numeric, 2 character
  uint8_t named_by_user;                  // xvputd: 1 for a statistic the statements name (its
                                          // name already in use leaves it out, with a warning)
  uint8_t reserved9[2];                   // zero
  int32_t length;                         // bytes of a value: 8 numeric, 1..32767 character
  int32_t width;                          // formatted width in characters
  int32_t number;                         // 1-based variable number in its data set (callers may set it)
  char format[32];                        // format text, NUL-terminated ("BEST12.", "8.2", "$10."); empty: default
  int32_t format_width;                   // w of the format (0: default)
  int32_t format_decimals;                // d of the format
};

// Data-set description of xoinfo item 1.
struct DataSetDescription {
  int32_t nvars;                          // number of variables
  int32_t nobs;                           // number of observations
  char type[8];                           // TYPE= value, blank-padded ("CORR    ")
  uint16_t label_length;                  // characters of label
  char label[256];                        // label text, blank-padded
};

// A counted text of xoinfo items 12, 22 and 81: 16-bit length, then the text.
struct DataSetCountedText {
  uint16_t length;                        // characters
  char text[256];                         // text (blank-padded to its capacity on output)
};

}  // extern "C"

// xoinfo items.
enum : int {
  kDsItemDescription = 1,     // DataSetDescription*
  kDsItemNvars4 = 4,          // int32*: number of variables
  kDsItemObsLength = 9,       // int32*: bytes of one observation (8 per numeric, length per character)
  kDsItemLibrary = 11,        // char[8]: library name, blank-padded ("WORK    ")
  kDsItemMember = 12,         // DataSetCountedText*: member name
  kDsItemState = 15,          // uint32*: state bits (0x8 written, 0x10000000 replaced)
  kDsItemNobs = 17,           // int32*: number of observations (0 when unknown)
  kDsItemSetType = 21,        // const char[8]: sets the TYPE= value (output data sets)
  kDsItemSetLabel = 22,       // const DataSetCountedText*: sets the label (length 40 at most is usual)
  kDsItemReady = 23,          // int32*: 1 ready for reading (selection complete), 0 not, -1 failed
  kDsItemNameLength = 67,     // int32*: longest variable name allowed (32)
  kDsItemNvars = 70,          // int32*: number of variables
  kDsItemName = 81,           // DataSetCountedText*: "WORK.NAME"
};
