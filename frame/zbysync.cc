// BY-group synchronisation of a secondary data set (see zbysync.h).
#include "frame/zbysync.h"

#include "frame/services.h"
#include "frame/dsserv.h"

namespace {

// Library (8 characters) and member name of a data set, for message inserts.
struct DataSetName {
  char library[8];
  DataSetCountedText member;
};

void name_of(void* ds, DataSetName* out) {
  for (char& c : out->library) c = ' ';
  out->member.length = 0;
  xoinfo(ds, kDsItemLibrary, out->library);
  xoinfo(ds, kDsItemMember, &out->member);
}

}  // namespace

extern "C" int zbysync(void* main, void* secondary, int mode) {
  if (main == nullptr || secondary == nullptr) return 0;
  if (mode == 1 || mode == 2) {
    xbyrwnd(secondary, 'F');
    return 0;
  }
  if (mode != 0) {
    xebug("zbysync: invalid listrc");
    xexit(kExitInternal, 0);
  }
  const int r = xbysync(main, secondary);
  if (r < 0 || r > 2) {
    xebug("zbysync: invalid return code from xbysync");
    xexit(kExitInternal, 0);
  }
  if (r != 0) {
    DataSetName a, b;
    name_of(main, &a);
    name_of(secondary, &b);
    xpmlog(153, 5, 8, a.library, static_cast<int>(a.member.length), a.member.text, 8, b.library,
           static_cast<int>(b.member.length), b.member.text);
    if (r == 2) xexit(kExitStatement, 0);
  }
  return r;
}
