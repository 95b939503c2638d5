// Reading a small input data set of RANCURV (COVDATA=, PARMS DATA=) whole:
// from its first observation, through a read list already bound.
#pragma once

#include "frame/dsserv.h"
#include "frame/services.h"

namespace qor::rancurv {

// Rewinds ds to its start and moves up to max observations (all when max
// is negative) into the buffers of the read list rl, calling row(r) with
// the observation's number (from 0) after each. Returns the number read.
template <class F>
int rcv_read_rows(void* ds, void* rl, int max, F&& row) {
  xbyrwnd(ds, 'F');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(ds);
  rq.flags = 0x40;
  rq.code = kDsNext;
  int r = 0;
  for (; max < 0 || r < max; ++r) {
    if (xybyget(&rq) != 0) {
      xofprc(&rq, rq.status, 1);
      break;
    }
    if (!rq.present) break;
    xyvget(rl, 0);
    row(r);
  }
  return r;
}

}  // namespace qor::rancurv
