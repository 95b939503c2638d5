// The output-table objects driven as a module drives them, through wobmth
// only: manager, titles, a group with a note, a data table with every column
// type, a factoid and a matrix table. The listing must equal the golden text
// and the JSON must carry the same cells at full precision.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/wobmth.h"
#include "host/log.h"
#include "host/otb_object.h"
#include "host/print_file.h"
#include "host/step.h"
#include "tests/lib/listing_diff.h"
#include "tests/lib/test_host.h"

namespace {

// Captures the print file's text in memory so that each test can compare or search the listing,
// while the structured results come back separately in the StepReport that run_step fills.
class OtbObjects : public qor::test::HostTest {
 protected:
  // The print file is reached through an accessor and outlives a single test, so its stream and
  // page size are set again each time. This matters because one test below shrinks the page to 20
  // lines.
  void SetUp() override {
    qor::host::set_log_stream(nullptr);
    qor::host::print_file().set_stream(&listing_);
    qor::host::print_file().reset(80, 60);
  }
  // Detaches the stream before listing_ is destroyed with the fixture; otherwise the print file
  // would keep a pointer to a dead object.
  void TearDown() override {
    qor::host::print_file().set_stream(nullptr);
    qor::host::set_log_stream(stderr);
  }
  std::ostringstream listing_;
};

// Passes the byte count without the terminating NUL, so the receiver gets exactly the characters
// written in the test.
OtbArgument Str(uint16_t key, const char* text) {
  return otb_string(key, text, static_cast<int>(std::strlen(text)));
}
OtbArgument Txt(uint16_t key, const char* text) { return otb_address(key, kOtbHandle, otbtxt(text, -1)); }
// An argument for the callee to fill: the address starts out null, and Call reads it back from the
// array after the method has run.
OtbArgument Out(uint16_t key) { return otb_address(key, kOtbObject, nullptr); }

// Takes the argument array by reference so that N is deduced and the count passed on matches the
// list. out_index is the zero-based position of the Out argument within the array, not its key;
// with the default of -1 nothing is read back.
template <size_t N>
void* Call(void* object, int method, OtbArgument (&args)[N], int out_index = -1) {
  qor_otb_call(object, method, static_cast<int>(N), args);
  return out_index < 0 ? nullptr : args[out_index].value.address;
}

// Element routine of the matrix table: a symmetric 3 x 3 with exact thirds.
double Element(void* data, int i, int j) {
  // Indices are zero-based. Off the diagonal i + j runs from 1 to 3, so base[0] is never read, and
  // (i, j) and (j, i) share an entry. With the array used below, (0,1) gives 1/3, (0,2) gives
  // -0.25 and (1,2) gives 0.5.
  const double* base = static_cast<const double*>(data);
  return i == j ? 1.0 : base[i + j];
}

// One third has no finite decimal or binary form, so a cell that was rounded on its way to the
// JSON would no longer compare equal to it.
const double kThird = 1.0 / 3.0;

// The emitting module.
int EmitEverything() {
  void* root = nullptr;
  EXPECT_EQ(xobinit(&root, 0), 0);
  OtbArgument mk[] = {Str(143, "otb"), Str(146, "manager"), Out(144), otb_int(383, 103), otb_int(387, 1)};
  // The new object is read from position 2, where Out(144) stands in mk; inserting an argument
  // before it means changing this index too.
  void* mgr = Call(root, kOtbCreate, mk, 2);

  OtbArgument title1[] = {OtbArgument{}, otb_int(440, 1), otb_bool(2558, true), otb_int(148, -1),
                          Txt(577, "The TEST Procedure")};
  Call(mgr, kOtbTitle, title1);
  qor_otb_call(mgr, kOtbSection, 0, nullptr);

  OtbArgument grp[] = {Out(144), Str(138, "y"), Txt(296, "y"), Txt(288, "Dependent"), otb_bool(286, true)};
  // Here the Out argument comes first, hence index 0. The group stays open until it is released
  // further down, and what is emitted in between belongs to it.
  void* group = Call(mgr, kOtbGroup, grp, 0);
  OtbArgument title2[] = {OtbArgument{}, otb_int(440, 2), otb_int(148, -1), Txt(577, "Second title"),
                          otb_char(273, 'l')};
  Call(mgr, kOtbTitle, title2);
  OtbArgument title3[] = {OtbArgument{}, otb_int(440, 3), otb_int(148, -1), Txt(577, "Third title")};
  Call(mgr, kOtbTitle, title3);
  OtbArgument note[] = {Txt(577, "A note inside the group."), otb_char(273, 'l'), otb_int(371, 1)};
  Call(mgr, kOtbNote, note);

  // Data table: two template variables, five column types, three rows.
  OtbArgument mkt[] = {Str(143, "otb"), Str(146, "data"), Out(144), otb_int(148, -1),
                       Txt(138, "Scores"), Txt(296, "Scores by Subject")};
  void* table = Call(mgr, kOtbCreate, mkt, 2);
  // Names and values alternate, each name followed by its value. A value may be a text handle or
  // an integer, and both forms are used here.
  OtbArgument vars[] = {Txt(311, "hhead"), Txt(287, "Subjects of the trial"), Txt(311, "n"), otb_int(287, 3)};
  Call(table, kOtbTemplateVars, vars);
  // These five variables are the cells of the current row. The columns keep their addresses, so
  // they must stay in scope, at the same place, until the last row has been taken.
  char subject[8];
  int32_t count = 0;
  double mean = 0;
  char code[3];
  void* label = nullptr;
  // The subject buffer has no room for a terminator, so its size of 8 must be passed along and
  // must agree with the array's declaration.
  OtbArgument c1[] = {otb_int(103, kOtbCharRef), Txt(138, "Subject"), otb_address(285, kOtbCell, subject),
                      otb_int(289, 8)};
  OtbArgument c2[] = {otb_int(103, kOtbInt), Txt(138, "Count"), otb_address(285, kOtbCell, &count)};
  OtbArgument c3[] = {otb_int(103, kOtbDouble), Txt(138, "Mean"), otb_address(285, kOtbCell, &mean),
                      Txt(296, "Mean Score"), otb_int(272, 12), otb_int(270, 4)};
  // As with the subject, code holds exactly three characters and no NUL; the length given here is
  // what ends the text.
  OtbArgument c4[] = {otb_int(103, kOtbString), Txt(138, "Code"), otb_address(285, kOtbCell, code),
                      otb_int(289, 3)};
  // The cell is the address of the handle variable, not the handle itself, so each row can point
  // to a different text.
  OtbArgument c5[] = {otb_int(103, kOtbHandle), Txt(138, "Label"), otb_address(285, kOtbCell, &label)};
  Call(table, kOtbColumn, c1);
  Call(table, kOtbColumn, c2);
  Call(table, kOtbColumn, c3);
  Call(table, kOtbColumn, c4);
  Call(table, kOtbColumn, c5);
  // Closes the list of columns. It has to come after the last kOtbColumn, since a column sent
  // later is refused, as the strided test below shows.
  qor_otb_call(table, kOtbEndColumns, 0, nullptr);
  OtbArgument open[] = {Out(0), otb_address(0, kOtbObject, table), Txt(339, "stat.Test.Scores")};
  // Opening yields an object of its own. That object, not the table, is what kOtbClose takes
  // later, so both pointers are kept.
  void* opened = Call(mgr, kOtbOpen, open, 0);
  // The rows cover an ordinary value, the plain missing value and the special missing value A,
  // which the JSON keeps apart as a number, null and ".A". The texts are padded with blanks to the
  // full width of their cells.
  struct Row {
    const char* subject;
    int count;
    double mean;
    const char* code;
    const char* label;
  } rows[] = {{"alpha   ", 12, kThird, "A1 ", "first"},
              {"beta    ", 7, qor_missing_value('.'), "B22", "second"},
              {"gamma   ", -3, qor_missing_value('A'), "C  ", "third"}};
  for (const Row& r : rows) {
    // Copies all 8 characters, blanks included and without a terminator, because the cell is a
    // fixed-width field. The trailing blanks must be gone in the JSON, where "alpha   " becomes
    // "alpha".
    std::memcpy(subject, r.subject, 8);
    count = r.count;
    mean = r.mean;
    std::memcpy(code, r.code, 3);
    label = otbtxt(r.label, -1);
    // The request carries no arguments: the row is read from the bound variables as they stand, so
    // all five must be set before this call.
    qor_otb_call(table, kOtbRow, 0, nullptr);
  }
  qor_otb_call(table, kOtbEndRows, 0, nullptr);
  OtbArgument close[] = {otb_address(0, kOtbObject, opened)};
  Call(mgr, kOtbClose, close);

  // Clear titles from line 2 and close the group.
  OtbArgument clear[] = {OtbArgument{}, otb_int(442, 2)};
  Call(mgr, kOtbTitle, clear);
  // Releasing the group object is what ends the group. The factoid made after this point therefore
  // reports an empty list of groups, while the data table before it lists "Dependent y".
  qor_otb_release(group);

  // Factoid with widths, decimals and a named format.
  OtbArgument mkf[] = {Str(143, "otb"), Str(146, "factoid"), Out(144), Txt(339, "stat.Test.Info"),
                       otb_int(148, -1), Txt(267, "Model Information"), Txt(138, "Info"),
                       Txt(296, "Model Information")};
  void* factoid = Call(mgr, kOtbCreate, mkf, 2);
  // The four entries take an integer, a double, a double with a named format, and a text, so a
  // single value column has to hold mixed types. Width and decimals affect the listing alone: the
  // JSON must still hold 0.123456789 in full.
  OtbArgument f1[] = {Txt(296, "Observations"), otb_int(287, 3)};
  OtbArgument f2[] = {Txt(296, "R-Square"), otb_double(287, 0.123456789), otb_int(272, 8), otb_int(270, 4)};
  OtbArgument f3[] = {Txt(296, "Pr > F"), otb_double(287, 0.00003), Txt(340, "PVALUE6.4")};
  OtbArgument f4[] = {Txt(296, "Method"), Txt(287, "REML")};
  Call(factoid, kOtbAddFactoid, f1);
  Call(factoid, kOtbAddFactoid, f2);
  Call(factoid, kOtbAddFactoid, f3);
  Call(factoid, kOtbAddFactoid, f4);
  qor_otb_call(factoid, kOtbEndRows, 0, nullptr);

  // Matrix table with an element routine: the 17 records in their order.
  static const double offdiag[] = {0, kThird, -0.25, 0.5};
  // Passed by address, like offdiag above it, so the argument points at the variable and not at a
  // copy of the number.
  static const int32_t format = 4;
  // One array of handles serves as both row and column names, which suits a square symmetric
  // matrix.
  void* names[3] = {otbtxt("a", -1), otbtxt("b", -1), otbtxt("c", -1)};
  OtbArgument mx[] = {Txt(339, "stat.Test.Corr"),
                      Txt(138, "Corr"),
                      Txt(296, "Correlations"),
                      otb_address(112, kOtbRoutine, reinterpret_cast<void*>(&Element)),
                      otb_address(226, kOtbArray, offdiag),
                      otb_int(390, 3),
                      otb_int(391, 3),
                      otb_int(392, 3),
                      Str(105, "ff"),
                      otb_int(278, 10),
                      otb_address(393, kOtbFormatArray, &format),
                      otb_address(409, kOtbHandles, names),
                      otb_address(399, kOtbHandles, names),
                      Txt(267, "Pairwise"),
                      otb_int(366, 1),
                      otb_int(280, 1),
                      otb_int(419, 1)};
  // The matrix goes straight to the manager in one call. The blocked test below takes the other
  // route: it creates a matrix object, adds blocks to it and then sends kOtbMatrix to that object.
  Call(mgr, kOtbMatrix, mx);
  return 0;
}

// A file that can't be opened yields an empty string and no error of its own, so a wrong path
// shows up as a listing that differs from the expected text.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(OtbObjects, ListingAndJsonComeFromOneModel) {
  // EmitEverything runs as the body of a step; the report collects tables, notes and log entries
  // in the order they were emitted, which is why the checks below can go by position.
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, EmitEverything);
  ASSERT_FALSE(r.exited) << r.code;
  // The whole text is compared, so any change in spacing, paging or number format fails here and
  // requires the golden file to be updated with it.
  EXPECT_EQ(listing_.str(), ReadFile(QOR_SOURCE_DIR "/tests/host/data/otb_listing.txt"));

  ASSERT_EQ(report.tables.size(), 3u);
  const auto& scores = report.tables[0];
  EXPECT_EQ(scores["name"], "Scores");
  EXPECT_EQ(scores["path"], "stat.Test.Scores");
  EXPECT_EQ(scores["label"], "Scores by Subject");
  EXPECT_EQ(scores["groups"], nlohmann::json::array({"Dependent y"}));
  // The JSON knows fewer types than the columns do: the character reference, the fixed string and
  // the text handle all become "char", the integer becomes "int" and the double "num".
  const char* types[] = {"char", "int", "num", "char", "char"};
  ASSERT_EQ(scores["columns"].size(), 5u);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(scores["columns"][j]["type"], types[j]) << j;
  EXPECT_EQ(scores["columns"][2]["label"], "Mean Score");
  const auto& rows = scores["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"(["alpha", 12, 0.3333333333333333, "A1", "first"])"));
  EXPECT_EQ(rows[0][2].get<double>(), kThird);  // the double itself, not the listing's 4 decimals
  EXPECT_TRUE(rows[1][2].is_null());
  EXPECT_EQ(rows[2][2], ".A");
  EXPECT_EQ(rows[2][1], -3);
  // The JSON text round-trips the double exactly.
  EXPECT_EQ(nlohmann::json::parse(scores.dump())["rows"][0][2].get<double>(), kThird);

  const auto& info = report.tables[1];
  EXPECT_EQ(info["name"], "Info");
  EXPECT_EQ(info["groups"], nlohmann::json::array());
  EXPECT_EQ(info["rows"][1][1].get<double>(), 0.123456789);
  EXPECT_EQ(info["rows"][3][1], "REML");

  const auto& corr = report.tables[2];
  EXPECT_EQ(corr["name"], "Corr");
  ASSERT_EQ(corr["rows"].size(), 3u);
  // Row b is Element(1, 0), Element(1, 1) and Element(1, 2) behind the row name: 1/3 from base[1],
  // 1.0 from the diagonal and 0.5 from base[3].
  EXPECT_EQ(corr["rows"][1], nlohmann::json::parse(R"(["b", 0.3333333333333333, 1.0, 0.5])"));

  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0], "A note inside the group.");
}

// A manager for the tests below, made inside the running step.
void* Manager() {
  void* root = nullptr;
  xobinit(&root, 0);
  OtbArgument mk[] = {Str(143, "otb"), Str(146, "manager"), Out(144), otb_int(383, 103), otb_int(387, 1)};
  return Call(root, kOtbCreate, mk, 2);
}

TEST_F(OtbObjects, BlockedMatrixStacksItsBlocks) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    void* mgr = Manager();
    OtbArgument mk[] = {Str(143, "otb"), Str(146, "matrix"), Out(144)};
    void* matrix = Call(mgr, kOtbCreate, mk, 2);
    // A full 3 x 3 stored row by row, so the first row is 0, 1.5, -2.
    static const double t[9] = {0, 1.5, -2, -1.5, 0, 0.25, 2, -0.25, 0};
    static const double p[6] = {1, 0.2, 1, 0.00001, 0.5, 1};  // packed lower triangle
    // Names packed in slots of 5 characters, short ones padded with blanks: "one  ", "two  ",
    // "three". The lengths of 5 in the block's arguments must match this spacing.
    static const char names[] = "one  two  three";
    OtbArgument b1[] = {otb_address(389, kOtbDoubles, t), otb_int(390, 3), otb_int(391, 3), Str(105, "rf"),
                        otb_int(393, 99), otb_address(409, kOtbCharRef, names), otb_int(410, 5),
                        otb_int(411, 5), otb_address(399, kOtbCharRef, names), otb_int(400, 5)};
    Call(matrix, kOtbMatrixBlock, b1);
    // The second block brings no names of its own and only sets a label, "P", which shows up in
    // the Role column. The first block has no such label, so its Role is empty.
    OtbArgument b2[] = {otb_address(389, kOtbDoubles, p), otb_int(390, 3), otb_int(391, 3), Str(105, "sp"),
                        otb_int(393, 4), Str(471, "P")};
    Call(matrix, kOtbMatrixBlock, b2);
    OtbArgument tb[] = {Txt(339, "stat.Test.Diff"), Txt(138, "Diff"), Txt(296, "Differences"),
                        otb_int(278, 8), Txt(394, "i/j"), otb_int(366, 1), otb_int(280, 1)};
    Call(matrix, kOtbMatrix, tb);
    qor_otb_release(matrix);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  ASSERT_EQ(report.tables.size(), 1u);
  const auto& j = report.tables[0];
  // Five columns: the row name under "i/j", the Role that tells the blocks apart, and the three
  // matrix columns.
  ASSERT_EQ(j["columns"].size(), 5u);
  EXPECT_EQ(j["columns"][0]["label"], "i/j");
  EXPECT_EQ(j["columns"][1]["name"], "Role");
  EXPECT_EQ(j["columns"][4]["name"], "three");
  // Two blocks of three rows give six, interleaved by matrix row: index 0 is row "one" of the
  // first block, index 3 is row "two" of the second. The packed triangle supplies 0.2 and 1
  // directly, and 0.5 by symmetry from the third row. The row name is left blank on the second
  // line of each pair.
  ASSERT_EQ(j["rows"].size(), 6u);
  EXPECT_EQ(j["rows"][0], nlohmann::json::parse(R"(["one", "", 0.0, 1.5, -2.0])"));
  EXPECT_EQ(j["rows"][3], nlohmann::json::parse(R"(["", "P", 0.2, 1.0, 0.5])"));
  const std::string listing = listing_.str();
  // The packed value 0.00001 is too small for four decimals and must be listed as a bound, not as
  // zero.
  EXPECT_NE(listing.find("<.0001"), std::string::npos) << listing;
  EXPECT_NE(listing.find("i/j"), std::string::npos) << listing;
}

TEST_F(OtbObjects, StridedCellsAndSeveralRowsPerRequest) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    void* mgr = Manager();
    OtbArgument mk[] = {Str(143, "otb"), Str(146, "data"), Out(144), otb_int(148, -1), Txt(138, "Strided")};
    void* table = Call(mgr, kOtbCreate, mk, 2);
    static const char letters[] = "xyz";
    static const int32_t counts[] = {4, 5, 6};
    static const double values[] = {0.5, 1.5, 2.5};
    static const char codes[] = "aabbcc";
    // The value under key 133 is the step in bytes from one row's cell to the next. It equals the
    // element size in each column here: 1 for the letters, 4 for the int32_t counts, 8 for the
    // doubles and 2 for the codes.
    OtbArgument c1[] = {otb_int(103, kOtbChar), Txt(138, "L"), otb_address(285, kOtbCell, letters),
                        otb_int(133, 1)};
    OtbArgument c2[] = {otb_int(103, kOtbCount), Txt(138, "N"), otb_address(285, kOtbCell, counts),
                        otb_int(133, 4)};
    // Declared without a cell address; it must be bound before rows are requested, which the
    // kOtbBindCell call does.
    OtbArgument c3[] = {otb_int(103, kOtbDouble), Txt(138, "V"), otb_int(133, 8)};
    OtbArgument c4[] = {otb_int(103, kOtbString), Txt(138, "C"), otb_address(285, kOtbCell, codes),
                        otb_int(289, 2), otb_int(133, 2)};
    Call(table, kOtbColumn, c1);
    Call(table, kOtbColumn, c2);
    Call(table, kOtbColumn, c3);
    Call(table, kOtbColumn, c4);
    // The double column's cell is bound afterwards, by column number.
    OtbArgument bind[] = {otb_int(347, 3), otb_address(285, kOtbCell, values)};
    Call(table, kOtbBindCell, bind);
    qor_otb_call(table, kOtbEndColumns, 0, nullptr);
    OtbArgument open[] = {Out(0), otb_address(504, kOtbObject, table), Txt(339, "stat.Test.Strided")};
    void* opened = Call(mgr, kOtbOpen, open, 0);
    // A single request for three rows. The arrays are walked by their steps, so each must hold at
    // least three elements: the third code, for example, starts at byte 4 of "aabbcc".
    OtbArgument rows[] = {otb_int(354, 3)};
    Call(table, kOtbRow, rows);
    qor_otb_call(table, kOtbEndRows, 0, nullptr);
    OtbArgument close[] = {otb_address(0, kOtbObject, opened)};
    Call(mgr, kOtbClose, close);
    // A column after the end of the columns is refused.
    OtbArgument late[] = {otb_int(103, kOtbInt), Txt(138, "Late")};
    // Calls wobmth directly because the result code is needed. The step body returns 0 when the
    // column is refused, so the nonzero code checked below can't come from the body's own return
    // value.
    return wobmth(table, nullptr, kOtbColumn, 2, late) < 0 ? 0 : 1;
  });
  ASSERT_FALSE(r.exited) << r.code;
  // The refusal is logged as an ERROR, which fails the step.
  EXPECT_EQ(r.code, 2000);
  // The table closed before the refusal must still be reported complete, even though the step as a
  // whole has failed.
  ASSERT_EQ(report.tables.size(), 1u);
  EXPECT_EQ(report.tables[0]["path"], "stat.Test.Strided");
  EXPECT_EQ(report.tables[0]["rows"],
            nlohmann::json::parse(R"([["x", 4, 0.5, "aa"], ["y", 5, 1.5, "bb"], ["z", 6, 2.5, "cc"]])"));
}

TEST_F(OtbObjects, AttributesAndParentsAnswerTheLookUp) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    void* mgr = Manager();
    OtbArgument mk[] = {Str(143, "otb"), Str(146, "data"), Out(144), Txt(138, "T")};
    void* table = Call(mgr, kOtbCreate, mk, 2);
    OtbArgument vars[] = {Txt(311, "need"), otb_int(287, 4)};
    Call(table, kOtbTemplateVars, vars);
    // The second argument is a slot for the answer. The callee sets both its type and its value,
    // so the type has to be looked at before choosing which value member to read.
    OtbArgument ask[] = {Txt(0, "need"), otb_address(0, kOtbResult, nullptr)};
    EXPECT_EQ(wobmth(table, nullptr, kOtbAttribute, 2, ask), 0);
    EXPECT_EQ(ask[1].type, kOtbInt);
    EXPECT_EQ(ask[1].value.integer, 4);
    OtbArgument absent[] = {Txt(0, "other"), otb_address(0, kOtbResult, nullptr)};
    // Failures come back as negative integers; the cast to unsigned allows the comparison with the
    // code in its hexadecimal form.
    EXPECT_EQ(static_cast<uint32_t>(wobmth(table, nullptr, kOtbAttribute, 2, absent)), 0x80008026u);
    // This reserved name asks for the object's parent instead of a template variable. The answer
    // is the manager on which the table was created.
    OtbArgument parent[] = {Str(0, "^P_S_T^"), otb_address(0, kOtbResult, nullptr)};
    EXPECT_EQ(wobmth(table, nullptr, kOtbAttribute, 2, parent), 0);
    EXPECT_EQ(parent[1].value.address, mgr);
    return 0;
  });
  EXPECT_FALSE(r.exited);
}

TEST_F(OtbObjects, UnknownMethodOfAHostObjectEndsTheStep) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    void* root = nullptr;
    xobinit(&root, 0);
    qor_otb_call(root, 338, 0, nullptr);  // a table method sent to the root
    return 0;
  });
  // The step is ended from within the call, so the return 0 after it is not reached and the exit
  // code is that of the unknown method.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(static_cast<uint32_t>(r.code), 0x80008001u);
  ASSERT_FALSE(report.log.empty());
  EXPECT_EQ(report.log.back().number, 11);
}

TEST_F(OtbObjects, ClassesKeepRecordsAndBucketsWobmthCanWalk) {
  // Every method of the manager is reached through its bucket chain; a
  // method of the base class through the parent.
  const ObjectClass* mgr = qor::host::otb::class_of(qor::host::otb::Kind::kManager);
  ASSERT_NE(mgr->parent, nullptr);
  // These must be found in the manager's own table; the loop below doesn't go on to the parent
  // when a chain ends.
  const int methods[] = {147, 286, 300, 358, 388, 422, 428, 431, 435, 439, 446, 447};
  for (int m : methods) {
    // The low bits of the method number select the bucket, and entries that share a bucket are
    // linked through next. With a mask of 15, for instance, 147 and 435 would both land in bucket
    // 3, so the whole chain has to be followed. A null pointer at its end means the method is
    // absent.
    const MethodEntry* e = mgr->buckets[static_cast<uint32_t>(m) & mgr->mask];
    while (e != nullptr && e->number != m) e = e->next;
    EXPECT_NE(e, nullptr) << m;
  }
  const ObjectClass* group = qor::host::otb::class_of(qor::host::otb::Kind::kGroup);
  // A class may have no buckets at all, so code that walks them has to check the pointer before
  // indexing.
  EXPECT_EQ(group->buckets, nullptr);
  ASSERT_NE(group->release, nullptr);
}

}  // namespace

// A NaN or an infinity a procedure leaves in a cell is shown as missing,
// and one WARNING (100/62) names the table and its columns.
TEST_F(OtbObjects, NumbersThatAreNoResultsAreShownMissingWithAWarning) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    void* mgr = Manager();
    OtbArgument mk[] = {Str(143, "otb"), Str(146, "data"), Out(144), otb_int(148, -1), Txt(138, "Odd")};
    void* table = Call(mgr, kOtbCreate, mk, 2);
    // One usable number followed by a NaN and an infinity, read as three rows of the same column.
    static const double values[] = {1.5, std::nan(""), HUGE_VAL};
    OtbArgument c1[] = {otb_int(103, kOtbDouble), Txt(138, "Estimate"), otb_address(285, kOtbCell, values),
                        otb_int(133, 8)};
    Call(table, kOtbColumn, c1);
    qor_otb_call(table, kOtbEndColumns, 0, nullptr);
    OtbArgument open[] = {Out(0), otb_address(504, kOtbObject, table), Txt(339, "stat.Test.Odd")};
    void* opened = Call(mgr, kOtbOpen, open, 0);
    OtbArgument rows[] = {otb_int(354, 3)};
    Call(table, kOtbRow, rows);
    qor_otb_call(table, kOtbEndRows, 0, nullptr);
    OtbArgument close[] = {otb_address(0, kOtbObject, opened)};
    Call(mgr, kOtbClose, close);
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  ASSERT_EQ(report.tables.size(), 1u);
  EXPECT_EQ(report.tables[0]["rows"], nlohmann::json::parse(R"([[1.5], [null], [null]])"));
  // Two cells are bad but exactly one warning is expected: it is issued for the table, not for
  // each cell. Other log entries are ignored by matching both set and number.
  int warnings = 0;
  for (const auto& e : report.log)
    if (e.set == 100 && e.number == 62) {
      ++warnings;
      EXPECT_NE(e.text.find("Estimate"), std::string::npos) << e.text;
    }
  EXPECT_EQ(warnings, 1);
}

namespace {

using qor::host::otb::Cell;
using qor::host::otb::Column;
using qor::host::otb::ColumnKind;
using qor::host::otb::Table;
using qor::host::otb::Value;

// A table of n observations: their numbers and a value with decimals.
Table Observations(int n, const std::string& name = "Predicted") {
  // Builds the model directly, without going through wobmth, for the tests of paging and notes.
  // Each table has n rows under an integer and a decimal column.
  Table t;
  t.kind = "data";
  t.name = name;
  t.label = "Predicted Values";
  Column obs, pred;
  // Has no label, so the listing heads this column with its name; the second column has both and
  // is headed by its label.
  obs.name = "Observation";
  obs.kind = ColumnKind::kInt;
  pred.name = "Pred";
  pred.label = "Predicted Value";
  t.columns = {obs, pred};
  for (int i = 1; i <= n; ++i) {
    Cell a, b;
    a.value = Value::of_int(i);
    // The fraction .25 is exact in binary and ends the printed line, which lets the paging test
    // recognise and count table rows by searching for ".25" before a line end.
    b.value = Value::of_double(i + 0.25);
    t.rows.push_back({a, b});
  }
  return t;
}

// Replaces the whole list of titles in the shared state with this one and marks them as due. The
// step bodies call it before they emit anything.
void SetTitle(const char* title) {
  auto& st = qor::host::otb::state();
  st.titles = {title};
  st.titles_due = true;
}

}  // namespace

// A table that runs onto further pages goes on under the titles, the BY
// line and its column headings; a note (a table's own or one between
// tables) is never split across pages.
TEST_F(OtbObjects, PagesThatGoOnWithATableRepeatItsTitlesAndHeadings) {
  // Replaces the fixture's 60-line page. At 20 lines the table of 70 rows can't fit on three
  // pages, so it has to continue several times.
  qor::host::print_file().reset(80, 20);
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    SetTitle("The TEST Procedure");
    qor::host::otb::start_by_group("g=A", 1);
    Table t = Observations(70);
    // The slash that opens the text acts as the line separator, so this note prints as two lines,
    // which must stay together.
    t.notes = {"/The values are predicted/from the model of the step."};
    qor::host::otb::emit_table(t);
    // Short tables, each followed by a note of two lines, at every place of
    // a page.
    for (int n = 1; n <= 14; ++n) {
      // The row count grows by one each time, so the notes come up at varying distances from the
      // page end, including those where only one line would still fit.
      qor::host::otb::emit_table(Observations(n, "Short"));
      qor::host::otb::emit_note("/First line of note " + std::to_string(n) + "/second line of note " +
                                std::to_string(n));
    }
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  const std::vector<std::string> pages = qor::test::ListingPages(listing_.str());
  ASSERT_GT(pages.size(), 4u) << listing_.str();
  int rows = 0;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_NE(page.find("The TEST Procedure"), std::string::npos);
    EXPECT_NE(page.find("- g=A -"), std::string::npos);
    // Rows of a table only under its column headings.
    const size_t heading = page.find("Observation  Predicted Value");
    const size_t row = page.find(".25\n");
    if (row != std::string::npos) {
      EXPECT_LT(heading, row);
    }
    // Both lines of every note on the page of its first.
    for (int n = 1; n <= 14; ++n)
      EXPECT_EQ(page.find("First line of note " + std::to_string(n) + "\n") == std::string::npos,
                page.find("second line of note " + std::to_string(n) + "\n") == std::string::npos);
    // Each half must be present or absent together, which holds on pages without the note as well
    // as on the page that carries it whole. The numbered notes above are searched with their line
    // end, so that note 1 isn't mistaken for note 10.
    EXPECT_EQ(page.find("The values are predicted") == std::string::npos, page.find("from the model") == std::string::npos);
    for (size_t at = page.find(".25\n"); at != std::string::npos; at = page.find(".25\n", at + 1)) ++rows;
  }
  // 70 rows from the long table and 1 + 2 + ... + 14 = 105 from the short ones, 175 in all: no row
  // may be lost or repeated at a page break.
  EXPECT_EQ(rows, 70 + 14 * 15 / 2);
}

// Each BY group after the first starts a page of its own, under the titles.
TEST_F(OtbObjects, EachByGroupStartsAPageUnderTheTitles) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    SetTitle("The TEST Procedure");
    for (const char* group : {"g=A", "g=B", "g=C"}) {
      // The third character of the text gives the group's number: A becomes 1, B 2 and C 3.
      qor::host::otb::start_by_group(group, group[2] - 'A' + 1);
      qor::host::otb::emit_table(Observations(3));
    }
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  const std::vector<std::string> pages = qor::test::ListingPages(listing_.str());
  // Three rows come nowhere near filling a 60-line page, so the breaks are due to the groups
  // alone. Exactly three pages also means that the first group puts no empty page in front of
  // itself.
  ASSERT_EQ(pages.size(), 3u) << listing_.str();
  const char* groups[] = {"- g=A -", "- g=B -", "- g=C -"};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(pages[k]);
    const size_t title = pages[k].find("The TEST Procedure");
    const size_t by = pages[k].find(groups[k]);
    ASSERT_NE(by, std::string::npos);
    EXPECT_LT(title, by);
    EXPECT_LT(by, pages[k].find("Predicted Values"));
  }
}

// Each note of the report names the BY group it belongs to and the table
// it follows (its own table for a table's note), where it has them; the
// list of note texts stays as it was.
TEST_F(OtbObjects, NotesNameTheirByGroupAndTheTableTheyFollow) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, []() -> int {
    qor::host::otb::emit_note("Before any group.");
    for (const char* group : {"g=A", "g=B"}) {
      qor::host::otb::start_by_group(group, group[2] - 'A' + 1);
      // In the second group this note comes after the first group's table, yet it must name no
      // table: starting a group also ends the link to the last one.
      qor::host::otb::emit_note("At the start of the group.");
      // Both groups use the same table name, so only table_index, the position in the report's
      // list of tables, tells them apart.
      Table t = Observations(2, "Fit");
      t.notes = {"Of the table."};
      qor::host::otb::emit_table(t);
      qor::host::otb::emit_note("After the table.");
    }
    return 0;
  });
  ASSERT_FALSE(r.exited) << r.code;
  EXPECT_EQ(report.notes, nlohmann::json::parse(R"(["Before any group.",
      "At the start of the group.", "Of the table.", "After the table.",
      "At the start of the group.", "Of the table.", "After the table."])"));
  // Holds the same seven notes in the same order as the plain list. Where a note has no group or
  // no table the keys are left out entirely, not set to null.
  EXPECT_EQ(report.placed_notes, nlohmann::json::parse(R"([
      {"text": "Before any group."},
      {"text": "At the start of the group.", "by": "g=A"},
      {"text": "Of the table.", "by": "g=A", "table": "Fit", "table_index": 0},
      {"text": "After the table.", "by": "g=A", "table": "Fit", "table_index": 0},
      {"text": "At the start of the group.", "by": "g=B"},
      {"text": "Of the table.", "by": "g=B", "table": "Fit", "table_index": 1},
      {"text": "After the table.", "by": "g=B", "table": "Fit", "table_index": 1}])"));
}
