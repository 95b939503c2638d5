// The module loader (see loader.h).
#include "host/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/hostcore.h"
#include "host/run.h"

namespace qor::host {

namespace {

using McnMain = const ImageInformation* (*)(HostControlBlock*, void*);

// Libraries loaded in this session, closed when it ends.
struct LoadedLibraries : Resource {
  // Keyed by module name, so a second load of a module in the session reuses its handle.
  std::map<std::string, void*> handles;
  ~LoadedLibraries() override {
    // The image, node and main pointers of a LoadedModule lead into these libraries and must not
    // be used after this.
    for (auto& [name, h] : handles) dlclose(h);
  }
};

bool check_image(const ImageInformation* image, const std::string& module, std::string* error) {
  // The text has 22 characters; the two NULs that fill the array are compared as well.
  static const char kMarker[24] = "QOR_Image_Information=";
  if (std::memcmp(image->marker, kMarker, sizeof kMarker) != 0) {
    *error = "the image record has no marker";
    return false;
  }
  if (image->magic != 0xB0BDEBEDu || image->eight != 8) {
    *error = "the image record has the wrong magic number";
    return false;
  }
  if (image->pcns == nullptr || image->pcns[0] == nullptr) {
    *error = "the image record lists no procedure control node";
    return false;
  }
  const ProcedureControlNode* node = image->pcns[0];
  if (node->ffff != 0xFFFF || node->x400a != 0x400 || node->x400b != 0x400 || node->three != 3 ||
      node->fifteen != 15 || node->main == nullptr) {
    *error = "the procedure control node is malformed";
    return false;
  }
  // The node's name is padded with blanks and has no NUL: "qorlmf" is compared as "qorlmf" and two
  // blanks.
  char name[8];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, module.data(), module.size() < 8 ? module.size() : 8);
  if (std::memcmp(node->name, name, sizeof name) != 0) {
    *error = "the procedure control node names another module";
    return false;
  }
  return true;
}

}  // namespace

// Ignores case; procedures may share a module, as "lmf" and "jovra" both give "qorlmf". An unknown
// procedure gives an empty string, which load_module refuses as a name.
std::string module_for_procedure(std::string_view procedure) {
  static const std::map<std::string, std::string> kModules = {
      {"LMF", "qorlmf"},         {"JOVRA", "qorlmf"},     {"REMLA", "qorremla"},
      {"FAMLIN", "qorfamli"},    {"TIMEFIT", "qortimef"}, {"DOSRES", "qortimef"},
      {"TABFIT", "qortabfi"},    {"HIERGRP", "qorhierg"}, {"KURV", "qorkurv"},
      {"RANCURV", "qorrancu"},   {"SEMRA", "qorsemra"},   {"RESFAC", "qortabfi"},
  };
  std::string p(procedure);
  for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = kModules.find(p);
  return it == kModules.end() ? std::string() : it->second;
}

std::filesystem::path module_dir() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("QOR_MODULE_DIR"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib";
  // Goes two levels up from the program: /opt/x/bin/host gives /opt/x/lib.
  return (exe.parent_path().parent_path() / "lib").lexically_normal();
}

bool load_module(const std::string& module, HostCore& host, LoadedModule* out,
                 std::string* error) {
  // The name becomes part of a file name below, so letting in only lower-case letters and digits
  // keeps out slashes and dots.
  for (char c : module)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))) {
      *error = "not a module name";
      return false;
    }
  // The loop above accepts an empty name; eight is the width of the node's name field.
  if (module.empty() || module.size() > 8) {
    *error = "not a module name";
    return false;
  }
  auto& libs = current_session().state<LoadedLibraries>();
  void* handle = nullptr;
  if (auto it = libs.handles.find(module); it != libs.handles.end()) {
    handle = it->second;
  } else {
    const auto path = module_dir() / ("lib" + module + ".so");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      *error = path.string() + " does not exist";
      return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a step; RTLD_LOCAL
    // keeps apart the modules' symbols, which share the names mcn_main and vi_mcn.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      *error = why != nullptr ? why : "dlopen failed";
      return false;
    }
    // Recorded before the checks below, so a library that fails them is still closed with the
    // session.
    libs.handles.emplace(module, handle);
  }
  auto mcn_main = reinterpret_cast<McnMain>(dlsym(handle, "mcn_main"));
  const auto* vi_mcn = static_cast<const ImageInformation*>(dlsym(handle, "vi_mcn"));
  if (mcn_main == nullptr || vi_mcn == nullptr) {
    *error = "mcn_main or vi_mcn is not exported";
    return false;
  }
  // Runs on each load, also when the handle was already there.
  const ImageInformation* image = mcn_main(host.gcb(), host.task());
  if (image != vi_mcn) {
    *error = "mcn_main did not return vi_mcn";
    return false;
  }
  if (!check_image(image, module, error)) return false;
  // out is filled only after every check has passed; a failed load leaves it as it was.
  out->name = module;
  out->handle = handle;
  out->image = image;
  out->node = image->pcns[0];
  out->main = image->pcns[0]->main;
  return true;
}

}  // namespace qor::host
