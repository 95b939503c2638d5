// Debug switches: tags against switch words, with levels after "=", words
// ending in "*", a leading "-" on the tag, and the host's DEBUG option as
// the switch list. Expected values are worked by hand from the word rules.
#include "frame/zbugi.h"

#include <cstring>

#include "host/log.h"
#include "host/options.h"
#include "tests/lib/test_host.h"

namespace {

class zbugi_test : public qor::test::HostTest {
 protected:
  void TearDown() override { qor::host::reset_options(); }
};

TEST_F(zbugi_test, MatchesTagsAgainstSwitchWords) {
  struct Case {
    const char* text;
    const char* tag;
    int value;
  } const cases[] = {
      {"level=3 trace", "level", 3},
      {"level=3 trace", "- level", 3},
      {"level=3 trace", "lev", 0},
      {"level=3 trace", "trace", 1},
      {"level=3 trace", "tracer", 0},
      {"tr*", "tr", 1},
      {"tr*", "trace", 1},
      {"tr*", "tracer", 1},
      {"tr*", "t", 0},
      {"a=1  a=5", "a", 5},
      {"x_y", "x", 0},
      {"", "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.tag);
    EXPECT_EQ(zbugi_scan(c.text, static_cast<int>(std::strlen(c.text)), c.tag), c.value);
  }
}

TEST_F(zbugi_test, ReadsTheHostSwitchList) {
  EXPECT_EQ(zbugi("nlpitermsg"), 0);
  ASSERT_EQ(qor::host::set_option("DEBUG", "nlpitermsg=2 hgrpsize"), qor::host::OptionStatus::kSet);
  EXPECT_EQ(zbugi("-nlpitermsg"), 2);
  EXPECT_EQ(zbugi("hgrpsize"), 1);
  EXPECT_EQ(zbugi("other"), 0);
}

}  // namespace
