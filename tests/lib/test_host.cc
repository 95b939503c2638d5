// Test host support (see test_host.h).
#include "tests/lib/test_host.h"
