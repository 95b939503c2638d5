// The name of a data set as the listings show it.
#pragma once

#include <string>

namespace qor {

// "library.member" of an open data set (the library's blanks dropped).
std::string data_set_name(void* ds);

}  // namespace qor
