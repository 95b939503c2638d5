// Output data sets through the module stubs: write lists with copied and
// new variables, the add request, update in place, the CSV in the work
// folder, reading back in a later step, and the variable and information
// services. Expected values are the hand-made inputs passed through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "frame/services.h"
#include "host/dataset.h"
#include "tests/host/dsfixture.h"

namespace {

using qor::test::DataSetTest;

class dsserv : public DataSetTest {
 protected:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static HostVarDescriptor describe(const char* name, int type, int length) {
    HostVarDescriptor d;
    EXPECT_EQ(xvnamei(&d), 0);
    d.name = name;
    d.name_length = static_cast<int16_t>(std::strlen(name));
    d.type = static_cast<uint8_t>(type);
    d.length = length;
    return d;
  }
  // Commits KEEP (k = 1, 2), then opens an output KEEP of one numeric
  // variable x bound to *x: *out gets its handle and *wl its write list.
  void open_keep_output(double* x, HostDataSet** out, void** wl) {
    commit("KEEP", {N("k", {1, 2})});
    std::string error;
    *out = qor::host::open_dataset("keep", true, &error);
    ASSERT_NE(*out, nullptr) << error;
    ASSERT_EQ(xvputi(*out, 1, 8, wl), 0);
    HostVarDescriptor d = describe("x", 1, 8);
    ASSERT_EQ(xvputd(*wl, &d, 0, x, 0, 0, 0), 0);
    ASSERT_EQ(xvpute(*wl), 0);
  }
};

TEST_F(dsserv, WritesOutputThatLaterStepsReadAndTheWorkFolderHolds) {
  const double dot = qor::host::HostCore::missing_value('.');
  commit("SRC", {C("id", {"A", "B", "C"}, 1, ""), N("v", {1, dot, 2.5})});
  HostDataSet* src = open_in("src");
  std::string error;
  HostDataSet* res = qor::host::open_dataset("Work.Res", true, &error);
  ASSERT_NE(res, nullptr) << error;

  double pred = 0;
  char note[3];
  void* wl = nullptr;
  ASSERT_EQ(xvputi(res, 3, 32, &wl), 0);
  const int16_t copy[] = {1};
  ASSERT_EQ(xvputcv(wl, src, copy, 1, 0), 0);
  HostVarDescriptor dp = describe("pred", 1, 8);
  dp.label = "Predicted";
  dp.label_length = 9;
  ASSERT_EQ(xvputd(wl, &dp, 0, &pred, 0, 0, 0), 0);
  HostVarDescriptor dn = describe("note", 2, 3);
  ASSERT_EQ(xvputd(wl, &dn, 0, note, 0, 0, 0), 0);
  ASSERT_EQ(xvpute(wl), 0);
  const char type[8] = {'C', 'O', 'R', 'R', ' ', ' ', ' ', ' '};
  ASSERT_EQ(xoinfo(res, kDsItemSetType, const_cast<char*>(type)), 0);

  ASSERT_GT(xbynext(src), 0);
  DataSetRequest rq{};
  rq.handle = src;
  rq.code = kDsNext;
  int k = 0;
  while (xybyget(&rq) == 0 && rq.present) {
    double v;
    ASSERT_EQ(xvget1f(src, 2, &v), 0);
    pred = qor_is_missing(v) ? dot : 2 * v;
    std::memcpy(note, qor_is_missing(v) ? "no " : "ok ", 3);
    ASSERT_EQ(xyvput(wl, 0), 0);
    // The second observation goes out by xyvput alone; the others are
    // confirmed by the add request: each is written once either way.
    if (k++ != 1) {
      DataSetRequest add{};
      add.handle = res;
      ASSERT_EQ(res->request(&add), 0);
    }
  }
  EXPECT_EQ(qor::host::handle_data(res)->nobs(), 3u);
  end_step(0);

  EXPECT_EQ(slurp(dir_ / "res.csv"), "id,pred,note\nA,2,ok\nB,.,no\nC,5,ok\n");
  const std::string meta = slurp(dir_ / "res.meta.json");
  EXPECT_NE(meta.find("\"type\": \"CORR\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"label\": \"Predicted\""), std::string::npos) << meta;

  begin_step();
  HostDataSet* back = open_in("res");
  int number = 0;
  ASSERT_EQ(xvfind(back, "PRED", 4, &number, 0), 0);
  EXPECT_EQ(number, 2);
  ASSERT_EQ(xbynext(back), 1);
  DataSetRequest r2{};
  r2.handle = back;
  r2.code = kDsNext;
  std::vector<double> got;
  while (xybyget(&r2) == 0 && r2.present) {
    double v;
    ASSERT_EQ(xvget1f(back, number, &v), 0);
    got.push_back(v);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 2);
  EXPECT_TRUE(qor_is_missing(got[1]));
  EXPECT_EQ(got[2], 5);
}

TEST_F(dsserv, UpdatesObservationsInPlace) {
  std::string error;
  HostDataSet* out = qor::host::open_dataset("upd", true, &error);
  ASSERT_NE(out, nullptr);
  double y = 0, w = 0;
  void* wl = nullptr;
  ASSERT_EQ(xvputi(out, 2, 32, &wl), 0);
  HostVarDescriptor dy = describe("y", 1, 8), dw = describe("w", 1, 8);
  ASSERT_EQ(xvputd(wl, &dy, 0, &y, 0, 0, 0), 0);
  ASSERT_EQ(xvputd(wl, &dw, 0, &w, 0, 0, 0), 0);
  ASSERT_EQ(xvpute(wl), 0);
  for (double v : {1.0, 2.0, 3.0}) {
    y = v;
    w = qor::host::HostCore::missing_value('.');
    ASSERT_EQ(xyvput(wl, 0), 0);
  }

  // Second pass: read each observation back and fill w.
  ASSERT_EQ(xoreopn(out, 0x14000008), 0);
  void* rl = nullptr;
  int ny = 0;
  ASSERT_EQ(xvfind(out, "y", 1, &ny, 0), 0);
  ASSERT_EQ(xvgeti(out, 1, &rl), 0);
  ASSERT_EQ(xvgetd(rl, ny, &y, 0, 8, 8, 0, 0), 0);
  ASSERT_EQ(xvgete(rl), 0);
  DataSetRequest rq{};
  rq.handle = out;
  rq.code = kDsFirst;
  ASSERT_EQ(xopnt(&rq), 0);
  int n = 0;
  while (xoget(&rq) == 0 && rq.present) {
    ASSERT_EQ(xyvget(rl, 0), 0);
    w = 10 * y;
    ASSERT_EQ(xoupd(wl, 0), 0);
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_LT(xyvget(wl, 0), 0) << "a write list is no read list";
  EXPECT_LT(xyvput(rl, 0), 0) << "a read list is no write list";
  ASSERT_EQ(xoclose(out, 0), 0);
  EXPECT_EQ(xoclose(out, 0), static_cast<int>(kDsBadHandle)) << "a closed handle is refused";
  // Closed, the data set waits for the step's end; this step reads it.
  EXPECT_EQ(store().find("upd"), nullptr);
  EXPECT_EQ(qor::host::handle_data(open_in("upd"))->nobs(), 3u);
  end_step(0);
  const qor::host::DataSet* ds = store().find("upd");
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(ds->nobs(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ds->num(i, 0), i + 1.0);
    EXPECT_EQ(ds->num(i, 1), 10 * (i + 1.0));
  }
  EXPECT_EQ(slurp(dir_ / "upd.csv"), "y,w\n1,10\n2,20\n3,30\n");
}

// The services remember the handle and the read list they found last: one
// just used must still be refused once closed, and in the next step.
TEST_F(dsserv, HandlesJustUsedAreRefusedOnceClosedOrInTheNextStep) {
  commit("SRC", {N("v", {1, 2})});
  HostDataSet* a = open_in("src");
  HostDataSet* b = open_in("src");
  void* ra = nullptr;
  void* rb = nullptr;
  double va = 0, vb = 0;
  for (auto [h, rl, v] : {std::tuple{a, &ra, &va}, std::tuple{b, &rb, &vb}}) {
    ASSERT_EQ(xvgeti(h, 1, rl), 0);
    ASSERT_EQ(xvgetd(*rl, 1, v, 0, 8, 8, 0, 0), 0);
    ASSERT_EQ(xvgete(*rl), 0);
    ASSERT_EQ(xbynext(h), 1);
    DataSetRequest rq{};
    rq.handle = h;
    rq.code = kDsNext;
    ASSERT_EQ(xybyget(&rq), 0);
    ASSERT_TRUE(rq.present);
    ASSERT_EQ(xyvget(*rl, 0), 0);
  }
  EXPECT_EQ(va, 1);
  EXPECT_EQ(vb, 1);
  ASSERT_EQ(xvmiss(b, 0), 0);
  ASSERT_EQ(xoclose(b, 0), 0);
  EXPECT_EQ(xvmiss(b, 0), static_cast<int>(kDsBadHandle)) << "closed just after its last use";
  EXPECT_EQ(xyvget(rb, 0), static_cast<int>(kDsBadHandle)) << "the read list of a closed handle";
  ASSERT_EQ(xyvget(ra, 0), 0);
  ASSERT_EQ(xvmiss(a, 0), 0);
  end_step(0);
  begin_step();
  EXPECT_EQ(xyvget(ra, 0), static_cast<int>(kDsBadHandle)) << "a read list of the step before";
  EXPECT_EQ(xvmiss(a, 0), static_cast<int>(kDsBadHandle)) << "a handle of the step before";
  HostDataSet* c = open_in("src");
  EXPECT_EQ(xvmiss(c, 0), 0);
}

TEST_F(dsserv, DescribesVariablesAndDataSet) {
  commit("INFO", {N("Height", {1.5, 2}, "BEST8."), C("name", {"ann", "bo"}, 10, "$6.")}, "COV");
  HostDataSet* ds = open_in("info");
  int number = -1;
  EXPECT_EQ(qor_status(xvfind(ds, "weight", 6, &number, 0)), kStatusVarNotFound);
  EXPECT_EQ(number, 0);
  ASSERT_EQ(xvfind(ds, "NAME  ", 6, &number, 0), 0);
  EXPECT_EQ(number, 2);

  void* p = nullptr;
  ASSERT_EQ(xvname(ds, 2, &p), 0);
  const auto* d = static_cast<const HostVarDescriptor*>(p);
  EXPECT_EQ(std::string(d->name, d->name_length), "name");
  EXPECT_EQ(d->type, 2);
  EXPECT_EQ(d->length, 10);
  EXPECT_EQ(d->width, 6);
  EXPECT_EQ(d->number, 2);
  ASSERT_EQ(xvname(ds, 1, &p), 0);
  EXPECT_EQ(static_cast<const HostVarDescriptor*>(p)->type, 1);
  EXPECT_EQ(static_cast<const HostVarDescriptor*>(p)->width, 8);
  EXPECT_LT(xvname(ds, 3, &p), 0);
  EXPECT_LT(xvname(ds, 0, &p), 0);

  DataSetDescription desc;
  ASSERT_EQ(xoinfo(ds, kDsItemDescription, &desc), 0);
  EXPECT_EQ(desc.nvars, 2);
  EXPECT_EQ(desc.nobs, 2);
  EXPECT_EQ(std::string(desc.type, 8), "COV     ");
  char lib[8];
  ASSERT_EQ(xoinfo(ds, kDsItemLibrary, lib), 0);
  EXPECT_EQ(std::string(lib, 8), "WORK    ");
  DataSetCountedText member;
  ASSERT_EQ(xoinfo(ds, kDsItemMember, &member), 0);
  EXPECT_EQ(std::string(member.text, member.length), "INFO");
  int32_t value = 0;
  ASSERT_EQ(xoinfo(ds, kDsItemObsLength, &value), 0);
  EXPECT_EQ(value, 18);
  ASSERT_EQ(xoinfo(ds, kDsItemReady, &value), 0);
  EXPECT_EQ(value, 1);

  // The formatted value of a current observation.
  DataSetRequest rq{};
  rq.handle = ds;
  rq.code = kDsNext;
  ASSERT_EQ(xybyget(&rq), 0);
  char text[16];
  ASSERT_EQ(xvget1v(ds, 1, text), 0);
  EXPECT_EQ(std::string(text, 16), "1.5             ");
  char name[4];
  ASSERT_EQ(xvget1c(ds, 2, name, 4), 0);
  EXPECT_EQ(std::string(name, 4), "ann ");
  EXPECT_LT(xvget1f(ds, 2, nullptr), 0);

  // The handle's 32-bit number serves in its place.
  void* id = reinterpret_cast<void*>(static_cast<intptr_t>(qor::host::dataset_id(ds)));
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(xvfind(id, "height", -1, &number, 0), 0);
  EXPECT_EQ(number, 1);
  DataSetRequest by_id{};
  by_id.handle = static_cast<HostDataSet*>(id);
  by_id.code = kDsNext;
  ASSERT_EQ(xoreq(&by_id), 0);
  EXPECT_EQ(by_id.present, 1);
  EXPECT_EQ(by_id.position, 2);
  double h = 0;
  ASSERT_EQ(xvget1f(id, 1, &h), 0);
  EXPECT_EQ(h, 2);

  std::string error;
  EXPECT_EQ(qor::host::open_dataset("nosuch", false, &error), nullptr);
  EXPECT_EQ(qor::host::open_dataset("../etc/passwd", true, &error), nullptr) << "no path escapes";
}

// An output data set, left open or closed by the module, is committed only
// when the step ends well: a step that fails (an ERROR, even one logged
// after the close, or a failing code) replaces nothing.
TEST_F(dsserv, FailedStepLeavesEarlierDataSetInPlace) {
  struct Case {
    const char* what;
    bool closed;
    bool error_logged;
    int exit;
    bool committed;
  } cases[] = {
      {"left open, a failing code", false, false, 1020, false},
      {"closed, an ERROR after the close", true, true, 0, false},
      {"closed, a failing code", true, false, 2000, false},
      {"closed, warnings only", true, false, 4, true},
      {"closed, a good step", true, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostDataSet* out = nullptr;
    void* wl = nullptr;
    double x = 7;
    ASSERT_NO_FATAL_FAILURE(open_keep_output(&x, &out, &wl));
    ASSERT_EQ(xyvput(wl, 0), 0);
    if (c.closed) {
      ASSERT_EQ(xoclose(out, 0), 0);
    }
    if (c.error_logged) qor::host::log_message(102, 5, "WORK.OTHER", "a later failure");
    end_step(c.exit);
    const qor::host::DataSet* ds = store().find("keep");
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->var(0).name, c.committed ? "x" : "k");
    EXPECT_EQ(slurp(dir_ / "keep.csv"), c.committed ? "x\n7\n" : "k\n1\n2\n");
    begin_step();
  }
}

// A step that read its input by BY groups to the end and then ended with a
// failing code (a group was passed over) keeps the output of the groups
// that ran, each such data set with a warning (102/17); one stopped inside
// a group, one with an internal fault, and an output without observations
// leave the earlier data set as it was (102/8).
TEST_F(dsserv, StepFailingAfterItsLastByGroupKeepsWhatItWrote) {
  struct Case {
    const char* what;
    int groups_read;   // of the input's 3 BY groups; 4 asks once beyond the last
    int rows_written;  // one per group read, at most
    int exit;
    bool committed;
  } cases[] = {
      {"every group read, a group failed", 4, 2, 1, true},
      {"every group read, an ERROR code", 4, 2, 1008, true},
      {"every group read, good", 4, 3, 0, true},
      {"stopped in the last group", 3, 2, 1008, false},
      {"stopped in the first group", 1, 0, 1016, false},
      {"every group read, no observation written", 4, 0, 1, false},
      {"every group read, an internal fault", 4, 2, 9999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commit("IN", {N("g", {1, 1, 2, 3})});
    HostDataSet* in = open_in("in");
    std::string error;
    ASSERT_TRUE(qor::host::set_by_variables(in, {{"G", false}}, false, &error)) << error;
    HostDataSet* out = nullptr;
    void* wl = nullptr;
    double x = 0;
    ASSERT_NO_FATAL_FAILURE(open_keep_output(&x, &out, &wl));
    std::string rows = "x\n";
    for (int g = 1; g <= c.groups_read; ++g) {
      ASSERT_EQ(xbynext(in), g <= 3 ? g : 0);
      if (g > c.rows_written) continue;
      x = 10 * g;
      ASSERT_EQ(xyvput(wl, 0), 0);
      rows += std::to_string(10 * g) + "\n";
    }
    end_step(c.exit);
    const std::vector<int> notes = logged(102);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), 17), c.committed && c.exit != 0 ? 1 : 0);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), 8), c.committed ? 0 : 1);
    EXPECT_EQ(slurp(dir_ / "keep.csv"), c.committed ? rows : "k\n1\n2\n");
    begin_step();
  }
}

// A number that is no result (NaN, an infinity) is stored as missing, in the
// data set later steps read and in its CSV file, with a WARNING that names
// the variable (102/18).
TEST_F(dsserv, NonNumbersAreStoredAsMissingWithAWarning) {
  HostDataSet* out = nullptr;
  void* wl = nullptr;
  double x = 0;
  ASSERT_NO_FATAL_FAILURE(open_keep_output(&x, &out, &wl));
  for (double v : {std::nan(""), -std::numeric_limits<double>::infinity(), 3.0}) {
    x = v;
    ASSERT_EQ(xyvput(wl, 0), 0);
  }
  end_step(0);
  EXPECT_EQ(slurp(dir_ / "keep.csv"), "x\n.\n.\n3\n");
  const qor::host::DataSet* ds = store().find("keep");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(qor::host::missing_kind(ds->num(0, 0)), '.');
  EXPECT_EQ(qor::host::missing_kind(ds->num(1, 0)), '.');
  const std::vector<int> notes = logged(102);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), 18), 1);
  begin_step();
}

}  // namespace

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

qor::host::DataSet one_column(const std::string& name, const std::string& var, std::vector<double> values) {
  qor::host::DataSet ds(name);
  ds.add_variable(qor::host::Variable{var, qor::host::VarType::kNumeric, 8, "", "", ""});
  for (double v : values) ds.set_num(ds.append(), 0, v);
  return ds;
}

// Commits a data set over an earlier one in a child process that stops at
// the given point of the commit (QOR_FAULT_COMMIT): the child's exit status.
int commit_in_child(const fs::path& dir, const char* point) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("QOR_FAULT_COMMIT", point, 1);
    qor::host::DataStore st;
    st.set_work_dir(dir);
    std::string error;
    ::_exit(st.commit(one_column("KEEP", "y", {5, 6}), &error) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// A data set is its CSV file and its meta file: they are replaced together
// or not at all. A process killed before or between the two renames leaves
// a journal by which the next run over the folder completes the commit;
// a rename that fails puts the earlier CSV file back. No temporary is left.
TEST(DataSetCommit, CsvAndMetaFileAreReplacedTogether) {
  struct Case {
    const char* what;
    const char* point;
    bool killed;
    bool replaced;  // in the end, after the next run's recovery
  } cases[] = {
      {"killed before the first rename", "1", true, true},
      {"killed between the two renames", "2", true, true},
      {"the meta file's rename fails", "3", false, false},
      {"no fault", "0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char templ[] = "/tmp/qor-commit-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    {
      qor::host::DataStore st;
      st.set_work_dir(dir);
      std::string error;
      ASSERT_TRUE(st.commit(one_column("KEEP", "x", {1, 2}), &error)) << error;
    }
    const std::string old_csv = read_file(dir / "keep.csv"), old_meta = read_file(dir / "keep.meta.json");
    const int status = commit_in_child(dir, c.point);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status));
      // Between the renames the pair is torn until the folder is tidied.
      if (std::string(c.point) == "2") {
        EXPECT_EQ(read_file(dir / "keep.csv"), "y\n5\n6\n");
        EXPECT_EQ(read_file(dir / "keep.meta.json"), old_meta);
      }
      EXPECT_EQ(qor::host::recover_work_folder(dir), std::vector<std::string>{"keep"});
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.replaced ? 0 : 1);
      EXPECT_TRUE(qor::host::recover_work_folder(dir).empty());
    }
    if (c.replaced) {
      EXPECT_EQ(read_file(dir / "keep.csv"), "y\n5\n6\n");
      EXPECT_NE(read_file(dir / "keep.meta.json").find("\"name\": \"y\""), std::string::npos);
    } else {
      EXPECT_EQ(read_file(dir / "keep.csv"), old_csv);
      EXPECT_EQ(read_file(dir / "keep.meta.json"), old_meta);
    }
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"keep.csv", "keep.meta.json"}));
    fs::remove_all(dir);
  }
}

// The temporaries of processes that no longer run are removed, in the work
// folder and its plot folders; those of a running process, links and other
// files stay.
TEST(DataSetCommit, StaleTemporariesOfDeadProcessesAreRemoved) {
  char templ[] = "/tmp/qor-stale-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead), live = std::to_string(::getppid());
  fs::create_directory(dir / "gseg");
  for (const std::string& name : std::vector<std::string>{"a.csv." + d + ".1.tmp", "a.csv." + d + ".1.tmp.old", "gseg/p1.svg." + d + ".3.tmp",
                                  "b.csv." + live + ".2.tmp", "notes.txt", "a.csv.x.1.tmp"})
    std::ofstream(dir / name) << "x";
  fs::create_symlink("/etc/hostname", dir / ("c.csv." + d + ".4.tmp"));
  EXPECT_TRUE(qor::host::recover_work_folder(dir).empty());
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"a.csv.x.1.tmp", "b.csv." + live + ".2.tmp",
                                                         "c.csv." + d + ".4.tmp", "gseg", "notes.txt"}));
  EXPECT_TRUE(folder_names(dir / "gseg").empty());
  fs::remove_all(dir);
}

// The CSV writer's buffer grows with the rows it holds: one observation of
// 10^5 variables is written within a few MB (a child process whose address
// space may grow by 256 MB at most writes it).
TEST(DataSetCommit, WideRecordIsWrittenInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own mappings need an unlimited address space";
#endif
  char templ[] = "/tmp/qor-wide-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  qor::host::DataSet ds("WIDE");
  for (int j = 0; j < 100000; ++j)
    ds.add_variable(qor::host::Variable{"x" + std::to_string(j), qor::host::VarType::kNumeric, 8, "", "", ""});
  ds.append();
  for (int j = 0; j < 100000; ++j) ds.set_num(0, static_cast<size_t>(j), j + 0.5);
  const pid_t child = ::fork();
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    struct rlimit rl {limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    qor::host::DataStore st;
    st.set_work_dir(dir);
    std::string error;
    bool ok = false;
    try {
      ok = st.write(ds, &error);
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(fs::file_size(dir / "wide.csv"), 1000000u);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The work folder's CSV text of a number is the shortest text that reads
// back exactly, as std::to_chars gives it (the writer takes a quicker road
// for short decimals, which must come out the same): decimals of every
// length and scale, integers with trailing zeros on both sides of the
// exponent form's length, and values near the limits of that road.
TEST(CsvNumber, SameTextAsToChars) {
  std::vector<double> values = {0.1,      0.5,      -2.25,     1e-5,     1.5e-5,   0.0001,    0.00012,  1e-4 / 3,
                                100000,   1e5,      1200000,   1e6,      12300000, 1e14 + 1,  999999999999999.0,
                                1e15,     123.456,  -47.4102,  0.3,      2.0 / 3,  1e-7,      5e-324,   1.7e308,
                                -0.0,     0.0,      42,        4.35,     0.07,     1234567.125, 9007199254740993.0};
  uint64_t s = 12345;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  };
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(next() % 17), decimals = static_cast<int>(next() % 20);
    double m = static_cast<double>(next() % 100000000000000000ULL);
    for (int d = 17; d > digits; --d) m = std::floor(m / 10);
    values.push_back((next() & 1 ? -1 : 1) * m / std::pow(10.0, decimals));
  }
  for (double v : values) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0);  // a negative zero is written 0
    ASSERT_EQ(qor::host::csv_number(v), std::string(buf, r.ptr)) << v;
  }
}

}  // namespace
