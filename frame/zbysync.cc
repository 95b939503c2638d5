// BY-group synchronisation of a secondary data set (see zbysync.h).
#include "frame/zbysync.h"

#include "frame/services.h"
#include "frame/dsserv.h"
#include "frame/strings.h"

namespace {

// Library (8 characters, blank-padded) and member name of a data set, for
// message inserts; libraryLength leaves out the padding ("WORK.RAW").
struct DataSetName {
  char library[8];
  int libraryLength;
  DataSetCountedText member;
};

void name_of(void* ds, DataSetName* out) {
  for (char& c : out->library) c = ' ';
  out->member.length = 0;
  xoinfo(ds, kDsItemLibrary, out->library);
  xoinfo(ds, kDsItemMember, &out->member);
  out->libraryLength = static_cast<int>(qor::field_text(out->library, sizeof out->library).size());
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
    xpmlog(153, 5, a.libraryLength, a.library, static_cast<int>(a.member.length), a.member.text,
           b.libraryLength, b.library, static_cast<int>(b.member.length), b.member.text);
    if (r == 2) xexit(kExitStatement, 0);
  }
  return r;
}
