// The message catalogue: every set file is well formed, and inserts are
// placed by number and type without ever reading user text as a format.
#include "host/catalogue.h"

#include <cstdarg>
#include <set>

#include <gtest/gtest.h>

#include "host/log.h"
#include "host/run.h"
#include "host/step.h"
#include "host/hostcore.h"

namespace {

using qor::host::place_inserts;

std::string Place(const char* text, ...) {
  va_list args;
  va_start(args, text);
  std::string out = place_inserts(text, args);
  va_end(args);
  return out;
}

TEST(Catalogue, EverySetFileParses) {
  ASSERT_FALSE(qor::host::message_files().empty());
  // Several files may share a set; a number must still appear only once in it.
  std::set<std::pair<int, int>> seen;
  for (const auto& f : qor::host::message_files()) {
    SCOPED_TRACE(f.set);
    std::vector<qor::host::Message> msgs;
    std::string error;
    EXPECT_TRUE(qor::host::parse_message_file(f.set, f.contents, &msgs, &error)) << error;
    EXPECT_FALSE(msgs.empty());
    for (const auto& m : msgs) EXPECT_TRUE(seen.insert({m.set, m.number}).second) << "repeated " << m.number;
  }
  ASSERT_NE(qor::host::find_message(100, 10), nullptr);
  EXPECT_EQ(qor::host::find_message(100, 10)->cls, "ERROR");
}

// A lookup finds each message of every set file with its own class and text
// (the build-time index points at the right file, offset and length), and
// nothing for a number or a set that no file gives.
TEST(Catalogue, LookupFindsEveryFileMessageAndNothingElse) {
  size_t checked = 0;
  for (const auto& f : qor::host::message_files()) {
    std::vector<qor::host::Message> msgs;
    std::string error;
    ASSERT_TRUE(qor::host::parse_message_file(f.set, f.contents, &msgs, &error)) << error;
    for (const auto& m : msgs) {
      SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number));
      const qor::host::Message* found = qor::host::find_message(m.set, m.number);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->set, m.set);
      EXPECT_EQ(found->number, m.number);
      EXPECT_EQ(found->cls, m.cls);
      EXPECT_EQ(found->text, m.text);
      // Asked again, the same message is handed out.
      EXPECT_EQ(qor::host::find_message(m.set, m.number), found);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
  const struct {
    int set, number;
  } absent[] = {{100, 0}, {100, 9999}, {100, -1}, {0, 1}, {99999, 1}, {-100, 1}};
  for (const auto& a : absent)
    EXPECT_EQ(qor::host::find_message(a.set, a.number), nullptr) << a.set << "/" << a.number;
}

TEST(Catalogue, RejectsMalformedLines) {
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"1 NOTE a\n1 NOTE b\n", "twice"},
      {"1 INFO a\n", "class"},
      {"x NOTE a\n", "number"},
      {"1 NOTE value %1q\n", "type"},
      {"1 NOTE value %2d only\n", "missing"},
      {"1 NOTE %1d and %1s\n", "two types"},
      {"1 NOTE bare %\n", "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<qor::host::Message> msgs;
    std::string error;
    EXPECT_FALSE(qor::host::parse_message_file(9, c.file, &msgs, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  std::vector<qor::host::Message> msgs;
  std::string error;
  EXPECT_TRUE(qor::host::parse_message_file(9, "# comment\n\n7 TEXT 100%% of %1s\r\n", &msgs, &error));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "100%% of %1s");
}

TEST(Catalogue, PlacesInsertsByNumberAndType) {
  EXPECT_EQ(Place("%2s has %1d rows", 12, "A"), "A has 12 rows");
  EXPECT_EQ(Place("x=%1g, %2t!", 0.25, 3, "abcdef"), "x=0.25, abc!");
  EXPECT_EQ(Place("%1s and %1s", "v"), "v and v");
  // A text insert holding directives stays plain text.
  EXPECT_EQ(Place("name %1s, 100%%", "%s%n%d"), "name %s%n%d, 100%");
  EXPECT_EQ(Place("%1t|", -4, "zz"), "|");
  // Missing values as numeric inserts.
  EXPECT_EQ(Place("EDF=%1g, RDF=%2g, v=%3g", 2.0, qor::host::HostCore::missing_value('.'),
                  qor::host::HostCore::missing_value('M')),
            "EDF=2, RDF=., v=.M");
}

TEST(Catalogue, UnknownNumberLogsSetAndNumber) {
  qor::host::StepReport report;
  qor::host::set_log_stream(nullptr);
  qor::host::run_step(report, [] {
    qor::host::log_message(100, 9999, 5, "ignored");
    qor::host::log_message(100, 20, "FOO");
    return 0;
  });
  qor::host::set_log_stream(stderr);
  ASSERT_EQ(report.log.size(), 2u);
  EXPECT_EQ(report.log[0].text, "message 100/9999 (no text in the catalogue)");
  EXPECT_EQ(report.log[1].cls, "ERROR");
  EXPECT_EQ(report.log[1].text, "Unknown option FOO.");
  EXPECT_EQ(qor::host::render_log_entry(report.log[1]), "ERROR: Unknown option FOO.");
}

}  // namespace
