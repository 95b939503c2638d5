// First implementations of the core operations of vectors 0, 4 and 30; the
// foundation work replaces these with the full host.
#include <cstdio>
#include <cstdlib>

#include "host/directory.h"

namespace qor::host::svc {

// Answers host calls mostly with constants and keeps no state between them. vir2g hands the
// routine back as its own gate, so a call through the gate lands directly in the routine. Only
// xexit and xpslog reach beyond their arguments, both writing to stderr.
int vir2g(void* routine, void** gate, void* task, void* pidb) {
  *gate = routine;
  return 0;
}
int wzsxcmn(const char* a, int alen, const char* b, int blen, int x) { return 0; }
int wzsxeqn(const char* a, int alen, const char* b, int blen) { return 0; }
// Any nonzero code, negative ones included, becomes exit status 1.
void xexit(int code, int location) {
  std::fprintf(stderr, "qor: xexit(%d, %d)\n", code, location);
  std::exit(code ? 1 : 0);
}
HostMemHandler* xmpoolc(int kind, int block_size, int flags) { return nullptr; }
int xmpoold(HostMemHandler* pool) { return 0; }
void xmemmsg(double amount) {}
int xpmlog(int set, int number, va_list args) { return 0; }
int xprrlog(int reserved, int code) { return 0; }
const char* xoptcgt(const char* name, int* status) {
  *status = 0;
  return "";
}
int xoptigt(const char* name) { return 0; }
int xpopen(void* task) { return 0; }
int xpoutl(void* task, uint32_t* out_line) { return 0; }
uint32_t xpprnl(int reserved) { return 1; }
uint32_t xplogl(int reserved) { return 2; }
uint32_t xpmsgl(int reserved) { return 3; }
int xpselec(int reserved, int destination) { return 0; }
// Uses up args: a caller that needs the list again must va_copy it first.
int xpslog(const char* format, va_list args) { return std::vfprintf(stderr, format, args); }

}  // namespace qor::host::svc
