// Adds one observation to an output data set: the write list's bound values
// are taken (xyvput) and the data set's request routine adds them; a failed
// step is reported with xofprc (mode 4) and the caller goes on.
#pragma once

#include "frame/dsserv.h"
#include "frame/services.h"

inline void qor_ds_append(void* ds, void* wl) {
  int rc = xyvput(wl, 0);
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(ds);
  rq.code = kDsAdd;
  if (rc == 0) rc = xoreq(&rq);
  if (rc != 0) xofprc(&rq, rc, 4);
}
