// Utility files through the module stubs: write, note, point, read to the
// end-of-file code, 64-bit positions, files closed at the end of the step,
// and a forced write failure that ends the step with code 1020.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <vector>

#include "frame/services.h"
#include "host/step.h"
#include "host/utilfile_int.h"
#include "tests/host/dsfixture.h"

namespace {

using qor::test::DataSetTest;

class utilfile : public DataSetTest {};

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(utilfile, WritesNotesPointsAndReadsToTheEnd) {
  UtilFileOpenBlock block{};
  std::memcpy(block.member, "UT1     ", 8);
  block.flags = 0x04000008;
  void* f = nullptr;
  ASSERT_EQ(qor_status(xcopen(&f, &block)), 0x1F822u);
  ASSERT_NE(f, nullptr);

  double pos[3];
  for (int r = 0; r < 3; ++r) {
    ASSERT_EQ(xcnoted(f, &pos[r]), 0);
    const double rec[2] = {r + 0.5, -r - 0.25};
    ASSERT_EQ(xcwrite(f, rec, sizeof rec), 0);
  }
  EXPECT_EQ(pos[0], 0);
  EXPECT_EQ(pos[2], 32);

  double rec[2];
  ASSERT_EQ(xcpntd(f, pos[1]), 0);
  ASSERT_EQ(xcread(f, rec, sizeof rec), 0);
  EXPECT_EQ(rec[0], 1.5);
  EXPECT_EQ(rec[1], -1.25);

  ASSERT_EQ(xcpoint(f, 0), 0);
  int records = 0, rc;
  while ((rc = xcread(f, rec, sizeof rec)) == 0) ++records;
  EXPECT_EQ(records, 3);
  EXPECT_EQ(qor_status(rc), kStatusEndOfFile);

  // Positions beyond 4 GiB.
  const double far = 5.0e9;
  ASSERT_EQ(xcpntd(f, far), 0);
  ASSERT_EQ(xcwrite(f, rec, 8), 0);
  double noted = 0;
  ASSERT_EQ(xcnoted(f, &noted), 0);
  EXPECT_EQ(noted, far + 8);
  ASSERT_EQ(xcpntd(f, far), 0);
  double back = 0;
  ASSERT_EQ(xcread(f, &back, 8), 0);
  EXPECT_EQ(back, rec[0]);

  // -2 empties the file for reuse.
  ASSERT_EQ(xcpntd(f, -2.0), 0);
  EXPECT_EQ(qor_status(xcread(f, rec, 8)), kStatusEndOfFile);
  EXPECT_EQ(xcclose(f, 1), 0);
  EXPECT_LT(xcwrite(f, rec, 8), 0) << "a closed file is refused";
}

// Records of many sizes written and read at positions that cross the file's
// in-memory window, jump back, overwrite, leave gaps and run past the end,
// against a plain byte vector holding what the file must contain.
TEST_F(utilfile, ScatteredRecordsReadBackAsWritten) {
  void* f = nullptr;
  ASSERT_EQ(qor_status(xcopen(&f, nullptr)), 0x1F822u);
  std::vector<unsigned char> model;
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  const int sizes[] = {1, 8, 20, 20, 96, 96, 4096, 70000, 300000, 700000};
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const int bytes = sizes[next() % 10];
    const uint64_t end = model.size();
    // Mostly appends; sometimes an overwrite, a gap past the end, or a read.
    const uint32_t what = next() % 10;
    uint64_t at = end;
    if (what < 2 && end > 0) at = next() % end;
    if (what == 2 && end > 0) at = end - 1 - next() % std::min<uint64_t>(end, 3000);
    if (what == 3) at = end + next() % 5000;
    ASSERT_EQ(xcpntd(f, static_cast<double>(at)), 0);
    if (what >= 7) {
      std::vector<unsigned char> got(static_cast<size_t>(bytes), 0xEE);
      at = end > 0 ? next() % end : 0;
      ASSERT_EQ(xcpntd(f, static_cast<double>(at)), 0);
      const int rc = xcread(f, got.data(), bytes);
      const uint64_t have = std::min<uint64_t>(static_cast<uint64_t>(bytes), end - at);
      EXPECT_EQ(rc == 0, have == static_cast<uint64_t>(bytes));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(have), model.begin() + static_cast<long>(at)));
      double noted = 0;
      ASSERT_EQ(xcnoted(f, &noted), 0);
      EXPECT_EQ(noted, static_cast<double>(at + have));
      continue;
    }
    std::vector<unsigned char> rec(static_cast<size_t>(bytes));
    for (auto& b : rec) b = static_cast<unsigned char>(next());
    ASSERT_EQ(xcwrite(f, rec.data(), bytes), 0);
    if (model.size() < at + rec.size()) model.resize(at + rec.size(), 0);
    std::copy(rec.begin(), rec.end(), model.begin() + static_cast<long>(at));
  }
  // The whole file, read in one pass of odd-sized pieces.
  ASSERT_EQ(xcpoint(f, 0), 0);
  std::vector<unsigned char> all(model.size() + 7);
  size_t got = 0;
  while (got < all.size()) {
    const int piece = static_cast<int>(std::min<size_t>(33333, all.size() - got));
    const int rc = xcread(f, all.data() + got, piece);
    if (rc != 0) {
      EXPECT_EQ(qor_status(rc), kStatusEndOfFile);
      break;
    }
    got += static_cast<size_t>(piece);
  }
  all.resize(model.size());
  EXPECT_TRUE(all == model);
  EXPECT_EQ(xcclose(f, 1), 0);
}

TEST_F(utilfile, StepEndClosesFilesLeftOpen) {
  end_step();
  const int before = open_descriptors();
  qor::host::StepReport report;
  qor::host::run_step(report, [] {
    void* f = nullptr;
    EXPECT_EQ(qor_status(xcopen(&f, nullptr)), 0x1F822u);
    EXPECT_EQ(qor::host::open_utility_files(), 1);
    return 0;
  });
  EXPECT_EQ(open_descriptors(), before);
  begin_step();
}

// Open utility files have no name in the temporary folder, so a run that is
// killed while they are open leaves nothing behind; they still work.
TEST_F(utilfile, OpenFilesLeaveNothingInTheTemporaryFolder) {
  const std::filesystem::path tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  void* f[3] = {};
  for (void*& h : f) ASSERT_EQ(qor_status(xcopen(&h, nullptr)), 0x1F822u);
  const double x = 2.5;
  ASSERT_EQ(xcwrite(f[1], &x, sizeof x), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  double y = 0;
  ASSERT_EQ(xcpoint(f[1], 0), 0);
  ASSERT_EQ(xcread(f[1], &y, sizeof y), 0);
  EXPECT_EQ(y, 2.5);
  for (void* h : f) EXPECT_EQ(xcclose(h, 0), 0);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(utilfile, ForcedWriteFailureEndsStepAndKeepsEarlierData) {
  commit("EARLIER", {N("x", {1, 2})});
  end_step();
  setenv("QOR_FAULT_UTIL", "write:3", 1);
  qor::host::StepReport report;
  const std::string csv_before = [&] {
    std::ifstream in(dir_ / "earlier.csv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto r = qor::host::run_step(report, [] {
    // The failing step also starts to replace the earlier data set.
    std::string error;
    HostDataSet* out = qor::host::open_dataset("earlier", true, &error);
    EXPECT_NE(out, nullptr);
    void* wl = nullptr;
    double x = 99;
    HostVarDescriptor d;
    xvnamei(&d);
    d.name = "x";
    d.name_length = 1;
    EXPECT_EQ(xvputi(out, 1, 0, &wl), 0);
    EXPECT_EQ(xvputd(wl, &d, 0, &x, 0, 0, 0), 0);
    EXPECT_EQ(xvpute(wl), 0);
    EXPECT_EQ(xyvput(wl, 0), 0);
    void* f = nullptr;
    EXPECT_EQ(qor_status(xcopen(&f, nullptr)), 0x1F822u);
    const char buf[10] = {};
    for (int i = 0; i < 5; ++i) {
      const int rc = xcwrite(f, buf, sizeof buf);
      if (rc < 0) {
        EXPECT_EQ(i, 2);
        xprrlog(0, rc);
        xexit(kExitUtilIo, 0);
      }
    }
    return 0;
  });
  unsetenv("QOR_FAULT_UTIL");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1020);
  std::vector<std::pair<int, int>> log;
  for (const auto& e : report.log) log.emplace_back(e.set, e.number);
  // The output data set left open is not committed, and says so (102/8).
  const std::vector<std::pair<int, int>> expected = {{102, 14}, {102, 11}, {100, 11}, {102, 8}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(report.log[1].cls, "ERROR");
  ASSERT_NE(store().find("earlier"), nullptr);
  EXPECT_EQ(store().find("earlier")->nobs(), 2u);
  std::ifstream in(dir_ / "earlier.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), csv_before);
  begin_step();
}

}  // namespace
