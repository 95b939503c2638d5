// The module loader: finds the shared library that serves a procedure in the
// build's library folder (../lib beside the folder of the running program),
// loads it, calls its mcn_main with the host control block, checks the image
// record it returns (marker, magic, the node list) and the procedure control
// node, and hands back the procedure main. Loaded libraries stay loaded until
// the session ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "frame/records.h"

namespace qor::host {

class HostCore;

// The module serving a procedure ("LMF" -> "qorlmf"), or "" when none does.
std::string module_for_procedure(std::string_view procedure);

// The folder holding the module libraries. QOR_MODULE_DIR in the environment
// overrides it (for installed layouts); otherwise ../lib from the folder of
// the running executable.
std::filesystem::path module_dir();

struct LoadedModule {
  std::string name;                        // "qorlmf"
  void* handle = nullptr;                  // dlopen handle
  const ImageInformation* image = nullptr; // what mcn_main returned
  const ProcedureControlNode* node = nullptr;
  int (*main)() = nullptr;
};

// Loads lib<module>.so and checks it. False with a reason when the library
// is missing, does not load, or its records are not those of a module.
bool load_module(const std::string& module, HostCore& host, LoadedModule* out,
                 std::string* error);

}  // namespace qor::host
