// Message save and split over the procedure's message pool: whole texts
// into a buffer or the pool, cut texts with their report, the stand-in for a
// missing message, and pieces of a split text. Expected texts are the
// catalogue's own (find_message) and the stand-in "/?/?/?/?/".
#include "frame/zprlzm.h"

#include <cstring>

#include "frame/services.h"
#include "host/catalogue.h"
#include "tests/host/dsfixture.h"

namespace {

class zprlzm_test : public qor::test::DataSetTest {
 protected:
  // Plain log lines (xpslog) of the step.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : report_->log)
      if (e.set == 0) out.push_back(e.text);
    return out;
  }
};

TEST_F(zprlzm_test, SavesWholeTextsIntoBufferOrPool) {
  const qor::host::Message* m = qor::host::find_message(102, 4);
  ASSERT_NE(m, nullptr);
  const std::string text = m->text;
  ASSERT_GT(text.size(), 12u);
  ProcInstance* proc = v_global_gcb_anchor->task->run->proc;
  ASSERT_EQ(proc->message_pool, nullptr);

  // Length 0 without a buffer: a NUL-terminated copy from the pool, made on demand.
  char* copy = zmsgsav(102, 4, nullptr, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), text);
  EXPECT_NE(proc->message_pool, nullptr);

  // A blank-padded field, and a cut text with its report.
  std::vector<char> field(text.size() + 4, 'x');
  EXPECT_EQ(zmsgsav(102, 4, field.data(), static_cast<int>(field.size())), field.data());
  EXPECT_EQ(std::string(field.data(), field.size()), text + "    ");
  char small[13];
  EXPECT_EQ(zmsgsav(102, 4, small, -13), small);
  EXPECT_EQ(std::string(small), text.substr(0, 12));
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back(), "message length exceeds maximum allowed length of 12.");

  // A message the catalogue lacks.
  char none[8];
  zmsgsav(102, 999, none, -8);
  EXPECT_EQ(std::string(none), "????");

  // Empty, then end the pool.
  EXPECT_EQ(zmsgsav(0, 0, nullptr, 0), nullptr);
  EXPECT_NE(proc->message_pool, nullptr);
  EXPECT_EQ(zmsgsav(-2, 0, nullptr, 0), nullptr);
  EXPECT_EQ(proc->message_pool, nullptr);
}

TEST_F(zprlzm_test, SplitsTextsIntoPieces) {
  // A missing message stands in as "/?/?/?/?/": four pieces of "?".
  char buf[4 * 3];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(zmsgtxa(102, 999, buf, 3, 4), buf);
  EXPECT_EQ(std::string(buf, sizeof buf), "?  ?  ?  ?  ");
  EXPECT_TRUE(lines().empty());

  // Fewer slots than pieces: two stored, the count reported.
  char two[2 * 3];
  EXPECT_EQ(zmsgtxa(102, 999, two, 3, 2), two);
  EXPECT_EQ(std::string(two, sizeof two), "?  ?  ");
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines().back(), "found 4 strings when exactly 2 were required.");

  // Without a buffer the pieces go to the pool.
  char* pooled = zmsgtxa(102, 999, nullptr, 2, 4);
  ASSERT_NE(pooled, nullptr);
  EXPECT_EQ(std::string(pooled, 8), "? ? ? ? ");
}

}  // namespace
