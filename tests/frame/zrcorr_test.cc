// The special matrix data-set reader on TYPE=CORR data sets made from known
// raw data. Inputs and expected covariances, crossproducts, means and
// standard deviations come from tests/reference/zrcorr.R (R's cor, cov,
// crossprod, colMeans and sd on the same raw data).
#include "frame/zrcorr.h"

#include <cmath>
#include <vector>

#include "classlib/xsparse.h"
#include "frame/services.h"
#include "tests/host/dsfixture.h"
#include "tests/lib/compare.h"

namespace {

using qor::test::Close;
using qor::test::DataSetTest;

// From tests/reference/zrcorr.R.
constexpr double kMean[3] = {5.3375000000000004, 12.75, 1.4375};
// These divide by n - 1 = 7, so their squares are the diagonal of kCovPacked: 1.36375 squared is
// 1.85982.
constexpr double kStd[3] = {1.3637527006651275, 2.9154759474226504, 0.55275285099736415};
constexpr double kCorr[3][3] = {{1, 0.9799899744036259, 0.6497872204383105},
                                {0.9799899744036259, 1, 0.72468499180849233},
                                {0.6497872204383105, 0.72468499180849233, 1}};
// Lower triangle by rows, with (i, j) at i(i+1)/2 + j. Element 1 is the covariance of x2 and x1:
// 0.97999 * 1.36375 * 2.91548 = 3.89643.
constexpr double kCovPacked[6] = {1.8598214285714287,  3.8964285714285718, 8.5,
                                  0.48982142857142857, 1.1678571428571427, 0.30553571428571424};
// Sums of products about zero, not about the means: the first is 7 * 1.85982 + 8 * 5.3375 squared
// = 240.93.
constexpr double kCrossPacked[6] = {240.92999999999998, 571.69999999999993, 1360,
                                    64.810000000000002, 154.79999999999998, 18.670000000000002};
constexpr double kColSums[3] = {42.700000000000003, 102, 11.5};
// Root mean squares about zero with divisor n: sqrt(1360 / 8) = 13.0384 for x2.
constexpr double kUstd[3] = {5.4878274389780151, 13.038404810405298, 1.5276616117452191};

class zrcorr_test : public DataSetTest {
 protected:
  // A statement record whose slot 2 lists the analysis variables.
  struct Statement {
    // The room for four more slots keeps slots[2] inside the storage however few slots the struct
    // itself declares.
    alignas(ParsedStatement) unsigned char bytes[sizeof(ParsedStatement) + 4 * sizeof(OptionSlot)] = {};
    std::vector<int16_t> vars;
    ParsedStatement* get() { return reinterpret_cast<ParsedStatement*>(bytes); }
    explicit Statement(std::vector<int16_t> v) : vars(std::move(v)) {
      OptionSlot& s = get()->slots[2];
      set_slot_count(s, static_cast<int16_t>(vars.size()));
      // The slot points into this object's own vector, so the Statement must outlive the read, and
      // a copy would still point at the original's list.
      s.list = vars.data();
    }
  };

  struct Row {
    std::string type, name;
    double v[3];
  };

  // Commits a special data set; with_name false leaves out _NAME_.
  void make(const std::string& ds, const std::vector<Row>& rows, const std::string& type, bool with_name = true) {
    Column t = C("_TYPE_", {}, 8), nm = C("_NAME_", {}, 8);
    Column x[3] = {N("x1", {}), N("x2", {}), N("x3", {})};
    for (const auto& r : rows) {
      t.chr.push_back(r.type);
      nm.chr.push_back(r.name);
      for (int j = 0; j < 3; ++j) x[j].num.push_back(r.v[j]);
    }
    std::vector<Column> cols = {t};
    if (with_name) cols.push_back(nm);
    // The x columns go in last and side by side, because read() finds x1 and takes the next two
    // variable numbers for x2 and x3.
    for (auto& c : x) cols.push_back(c);
    commit(ds, cols, type);
  }

  std::vector<Row> corr_rows() const {
    return {{"MEAN", "", {kMean[0], kMean[1], kMean[2]}},
            {"STD", "", {kStd[0], kStd[1], kStd[2]}},
            {"N", "", {8, 8, 8}},
            {"CORR", "x1", {kCorr[0][0], kCorr[0][1], kCorr[0][2]}},
            {"CORR", "x2", {kCorr[1][0], kCorr[1][1], kCorr[1][2]}},
            {"CORR", "x3", {kCorr[2][0], kCorr[2][1], kCorr[2][2]}}};
  }

  // Runs zrcorr on the first BY group of data set `ds` over x1..x3.
  struct Out {
    int rc = 0;
    int uncorrected = 0;
    // Sized for kind U, whose border makes the order 4 and the packed triangle 4 * 5 / 2 = 10; the
    // other kinds fill 6 and 3. The arrays start without values, so check only elements the read
    // is known to set.
    double matrix[10], means[4], stds[4], row[4], divisor = 0, sumwgt = 0, count = 0;
  };
  Out read(const std::string& ds, int kind, const char* type, int uncorrected = 0) {
    HostDataSet* h = open_in(ds);
    int first = 0;
    xvfind(h, "x1", 2, &first, 0);
    // Kind U lists a leading 0 for the border, which moves x1..x3 to positions 1 to 3 in every
    // result.
    Statement st(kind == 'U' ? std::vector<int16_t>{0, int16_t(first), int16_t(first + 1), int16_t(first + 2)}
                             : std::vector<int16_t>{int16_t(first), int16_t(first + 1), int16_t(first + 2)});
    Out o;
    o.uncorrected = uncorrected;
    // The data set must stand on a BY group before zrcorr reads it.
    EXPECT_GT(xbynext(h), 0);
    o.rc = zrcorr(h, kind, st.get(), 2, &o.uncorrected, type, o.matrix, o.means, o.stds, o.row, "DF      ",
                  &o.divisor, &o.sumwgt, &o.count);
    return o;
  }
};

TEST_F(zrcorr_test, CorrelationsReadAsCovariancesEqualRawCovariance) {
  make("RC1", corr_rows(), "CORR");
  // Asking for COV of a data set with only CORR rows falls back to them (note 230/28).
  for (const char* type : {"CORR    ", "COV     "}) {
    SCOPED_TRACE(type);
    // The log keeps growing over both passes, so only messages past this mark belong to the
    // current read.
    const size_t logged_before = logged(230).size();
    Out o = read("RC1", 'C', type);
    EXPECT_EQ(o.rc, 0);
    for (int e = 0; e < 6; ++e) EXPECT_TRUE(Close(o.matrix[e], kCovPacked[e], 1e-13)) << e;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Close(o.means[i], kMean[i], 1e-15));
      EXPECT_TRUE(Close(o.stds[i], kStd[i], 1e-13));
    }
    EXPECT_EQ(o.count, 8);
    EXPECT_EQ(o.sumwgt, 8);
    // The rows hold no DF observation, so the divisor is the count less one, 8 - 1.
    EXPECT_EQ(o.divisor, 7);
    const std::vector<int> all = logged(230);
    const std::vector<int> notes(all.begin() + logged_before, all.end());
    EXPECT_EQ(notes, type[2] == 'V' ? std::vector<int>{28} : std::vector<int>{});
  }
}

TEST_F(zrcorr_test, BorderedCrossproductsForKindU) {
  make("RC2", corr_rows(), "CORR");
  Out o = read("RC2", 'U', "corr");
  EXPECT_EQ(o.rc, 0);
  // The flag goes in as 0 and comes back as 1, since crossproducts are not corrected for the mean.
  EXPECT_EQ(o.uncorrected, 1);
  EXPECT_EQ(o.matrix[0], 8);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Row i + 1 of the bordered triangle starts with the column sum, and the crossproducts follow
    // one place on. For i = 1 the sum 102 is element 3, and elements 4 and 5 are packed
    // crossproducts 1 and 2.
    EXPECT_TRUE(Close(o.matrix[(i + 1) * (i + 2) / 2], kColSums[i], 1e-14));
    for (int j = 0; j <= i; ++j)
      EXPECT_TRUE(Close(o.matrix[(i + 1) * (i + 2) / 2 + j + 1], kCrossPacked[i * (i + 1) / 2 + j], 1e-13));
    EXPECT_TRUE(Close(o.means[i + 1], kMean[i], 1e-15));
    EXPECT_TRUE(Close(o.stds[i + 1], kUstd[i], 1e-13));
  }
  // The border acts as a variable that is 1 in every observation: mean 1, deviation 0, and the
  // count 8 as its own crossproduct.
  EXPECT_EQ(o.means[0], 1);
  EXPECT_EQ(o.stds[0], 0);
  EXPECT_EQ(o.divisor, 8);
}

TEST_F(zrcorr_test, DefectsAreReported) {
  const Row m = {"MEAN", "", {kMean[0], kMean[1], kMean[2]}};
  const Row s = {"STD", "", {kStd[0], kStd[1], kStd[2]}};
  const Row c1 = {"CORR", "x1", {1, 0.5, 0.25}}, c2 = {"CORR", "x2", {0.5, 1, 0.125}},
            c3 = {"CORR", "x3", {0.25, 0.125, 1}};
  // Dividing by the root of both diagonals turns 0.5 into about 0.500025. The x3, x2 entry stays
  // 0.125 because both of its diagonals are already 1.
  const double r12 = 0.5 / std::sqrt(0.9999), r13 = 0.25 / std::sqrt(0.9999);
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* type;
    bool with_name;
    int kind;
    int rc;
    std::vector<int> notes;        // set-230 messages in order
    double count;                  // expected count (NAN: not checked)
    std::vector<double> matrix;    // expected packed matrix (empty: not checked)
  };
  // Without _NAME_, rows are matched by position (note 10), and a fourth CORR row for three
  // variables ends the read with 108. UCORR rows cannot give kind C and also return 108. Differing
  // counts 8, 7, 9 yield the smallest, 7.
  const Case cases[] = {
      {"RNONAME", {m, s, {"N", "", {8, 8, 8}}, c1, c2, c3}, "CORR", false, 'R', 0, {10}, 8,
       {1, 0.5, 1, 0.25, 0.125, 1}},
      {"RTOOMANY", {m, s, c1, c2, c3, c3}, "CORR", false, 'R', 108, {10, 21}, NAN, {}},
      {"RUCORR",
       {{"USTD", "", {1, 2, 3}}, {"UCORR", "x1", {1, 0.5, 0.25}}, {"UCORR", "x2", {0.5, 1, 0.125}},
        {"UCORR", "x3", {0.25, 0.125, 1}}},
       "UCORR", true, 'C', 108, {36}, NAN, {}},
      {"RNDIFF", {m, s, {"N", "", {8, 7, 9}}, c1, c2, c3}, "CORR", true, 'R', 0, {11}, 7, {}},
      // The diagonal of 0.9999 is noted and rescaled: NOTEs only, so the
      // read succeeds (a result of 4 would claim a WARNING).
      {"RDIAG", {m, s, {"N", "", {8, 8, 8}}, {"CORR", "x1", {0.9999, 0.5, 0.25}}, c2, c3}, "CORR", true, 'R', 0,
       {22, 18}, 8, {1, r12, 1, r13, 0.125, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.name, c.rows, c.type, c.with_name);
    const size_t before = logged(230).size();
    Out o = read(c.name, c.kind, c.type);
    EXPECT_EQ(o.rc, c.rc);
    const std::vector<int> all = logged(230);
    const std::vector<int> notes(all.begin() + before, all.end());
    EXPECT_EQ(notes, c.notes);
    // NAN compares unequal to everything, itself included, so the unchecked cases must be skipped
    // by this test.
    if (!std::isnan(c.count)) {
      EXPECT_EQ(o.count, c.count);
    }
    for (size_t e = 0; e < c.matrix.size(); ++e) EXPECT_TRUE(Close(o.matrix[e], c.matrix[e], 1e-15)) << e;
  }
}

}  // namespace
