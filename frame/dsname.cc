/*
 * Joins a data set's library and member names, fetched by separate xoinfo calls, with a dot.
 */
#include "frame/dsname.h"

#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"
#include "frame/dsserv.h"

namespace qor {

std::string data_set_name(void* ds) {
  char library[8];
  std::memset(library, ' ', sizeof library);
  DataSetCountedText member{};
  xoinfo(ds, kDsItemLibrary, library);
  xoinfo(ds, kDsItemMember, &member);
  // The library is a fixed eight-character field; the member brings its length.
  return field_text(library, sizeof library) + "." + field_text(member.text, static_cast<size_t>(member.length));
}

}  // namespace qor
