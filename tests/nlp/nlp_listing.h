// Optimizer tests that read what a run prints: the listing and the log
// captured in memory, an output manager for the optimizer's tables, and a
// golden file read whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/wobmth.h"
#include "host/log.h"
#include "host/print_file.h"
#include "tests/lib/test_host.h"

namespace nlp_test {

class ListingTest : public qor::test::HostTest {
 protected:
  void SetUp() override {
    logf_ = open_memstream(&logbuf_, &loglen_);
    qor::host::set_log_stream(logf_);
    qor::host::print_file().set_stream(&listing_);
    qor::host::print_file().reset(80, 60);
  }
  void TearDown() override {
    qor::host::print_file().set_stream(nullptr);
    qor::host::set_log_stream(stderr);
    std::fclose(logf_);
    std::free(logbuf_);
  }
  std::string log() {
    std::fflush(logf_);
    return std::string(logbuf_, loglen_);
  }
  std::ostringstream listing_;
  FILE* logf_ = nullptr;
  char* logbuf_ = nullptr;
  size_t loglen_ = 0;
};

inline std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An output manager of the optimizer's message set for the tables of a run.
inline void* manager() {
  void* root = nullptr;
  xobinit(&root, 0);
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "manager", 7),
                      otb_address(144, kOtbObject, nullptr), otb_int(383, 549), otb_int(387, 1)};
  qor_otb_call(root, kOtbCreate, 5, mk);
  return mk[2].value.address;
}

}  // namespace nlp_test
