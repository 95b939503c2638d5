// xexit and xprrlog: the end of a procedure and the report of a host code.
#include "host/exit.h"

#include <cstdio>

#include "host/directory.h"
#include "host/log.h"

namespace qor::host {

std::optional<ExitInfo> catch_exit(const std::function<void()>& body) {
  try {
    body();
  } catch (const ExitUnwind& e) {
    return ExitInfo{e.code, e.location};
  }
  return std::nullopt;
}

namespace svc {

void xexit(int code, int location) { throw ExitUnwind{code, location}; }

int xprrlog(int reserved, int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code) & 0x803FFFFFu);
  log_message(100, 11, code, hex);
  return 0;
}

}  // namespace svc

}  // namespace qor::host
