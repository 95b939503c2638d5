// A host for unit tests that link module code statically: it builds the host
// control block and points v_global_gcb_anchor at it for the test's life.
#pragma once

#include <gtest/gtest.h>

#include "host/hostcore.h"

namespace qor::test {

// Base fixture: every test in a suite derived from it runs with a host.
class HostTest : public ::testing::Test {
 protected:
  HostTest() { host_.attach(); }
  qor::host::HostCore host_;
};

}  // namespace qor::test
