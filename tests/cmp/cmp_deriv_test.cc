// Symbolic derivatives: values, gradients and Hessians of the NIST nonlinear
// models and of a table of programs against R's deriv (fixtures made by
// tests/reference/cmp_*.R), third derivatives against central differences of
// the compiled Hessian, and the absence of code for zero terms.
#include <fstream>
#include <sstream>

#include "tests/cmp/cmp_fixture.h"

namespace qor::test {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// |a - b| within 1e-12 of the larger magnitude, or of the vector's scale for
// entries that cancel to about zero.
void expect_close(double ours, double ref, double scale, const std::string& what) {
  const double tol = 1e-12 * std::max({std::fabs(ours), std::fabs(ref)}) + 1e-14 * scale;
  EXPECT_NEAR(ours, ref, tol) << what;
}

// Full derivative arrays of one output read back from the three records.
class DerivTest : public CmpTest {
 protected:
  // Compiles "f = expr;" (or a program) with parameters b1..bn and data x, x1, x2.
  void setup(const std::string& program, int np) {
    std::vector<const char*> none;
    ASSERT_TRUE(compile(program)) << diags();
    np_ = np;
    names_.clear();
    for (int k = 1; k <= np; ++k) names_.push_back("b" + std::to_string(k));
    for (const auto& n : names_) bind(n.c_str());
    for (const char* d : {"x", "x1", "x2"}) {
      if (c_->find(d) != nullptr) {
        cells_[d] = 0;
        CmpSymbol* s = c_->bind(d, kCmpKindBound, &cells_[d]);
        s->var_number = 1;
      }
    }
    CmpList f = list_of({c_->find("f")});
    CmpList parms{};
    for (const auto& n : names_) c_->list_add(&parms, c_->find(n));
    r1_ = CmpDeriv{};
    r2_ = CmpDeriv{};
    r3_ = CmpDeriv{};
    ASSERT_EQ(c_->derive(&r1_, &f, &parms, 101), 0) << diags();
    ASSERT_EQ(c_->derive(&r2_, &r1_.outputs, &parms, 201), 0) << diags();
    ASSERT_EQ(c_->derive(&r3_, &r2_.outputs, &parms, 301), 0) << diags();
    ASSERT_TRUE(generate()) << diags();
  }
  void set(const std::vector<double>& b) {
    for (int k = 0; k < np_; ++k) in(names_[k].c_str()) = b[k];
  }
  std::vector<double> gradient() {
    std::vector<double> g(np_, 0.0);
    for (int k = 0; k < r1_.n_outputs; ++k) g[r1_.var_index[k]] = *r1_.outputs.items[k]->value;
    return g;
  }
  // H[i][j] from the second record: its expression index names a first
  // derivative, whose variable gives the row.
  std::vector<std::vector<double>> hessian() {
    std::vector<std::vector<double>> h(np_, std::vector<double>(np_, 0.0));
    for (int k = 0; k < r2_.n_outputs; ++k) {
      const int i = r1_.var_index[r2_.expr_index[k]];
      const int j = r2_.var_index[k];
      h[i][j] = h[j][i] = *r2_.outputs.items[k]->value;
    }
    return h;
  }
  double third(int i, int j, int k) {
    std::vector<int> want{i, j, k};
    std::sort(want.begin(), want.end());
    for (int m = 0; m < r3_.n_outputs; ++m) {
      const int e2 = r3_.expr_index[m];
      std::vector<int> have{r1_.var_index[r2_.expr_index[e2]], r2_.var_index[e2],
                            r3_.var_index[m]};
      std::sort(have.begin(), have.end());
      if (have == want) return *r3_.outputs.items[m]->value;
    }
    return 0.0;
  }
  // Third derivatives against central differences of the Hessian.
  void check_third(const std::vector<double>& b) {
    double scale = 0;
    std::vector<double> t;
    set(b);
    ASSERT_EQ(run(), 0);
    for (int i = 0; i < np_; ++i)
      for (int j = 0; j < np_; ++j)
        for (int k = 0; k < np_; ++k) {
          t.push_back(third(i, j, k));
          scale = std::max(scale, std::fabs(t.back()));
        }
    for (int k = 0; k < np_; ++k) {
      const double h = 1e-5 * std::max(std::fabs(b[k]), 1e-3);
      std::vector<double> up = b, down = b;
      up[k] += h;
      down[k] -= h;
      set(up);
      ASSERT_EQ(run(), 0);
      const auto hu = hessian();
      set(down);
      ASSERT_EQ(run(), 0);
      const auto hd = hessian();
      for (int i = 0; i < np_; ++i)
        for (int j = 0; j < np_; ++j) {
          const double fd = (hu[i][j] - hd[i][j]) / (2 * h);
          const double exact = t[(i * np_ + j) * np_ + k];
          EXPECT_NEAR(exact, fd, 1e-5 * scale + 1e-6 * std::fabs(fd))
              << "d3 / d b" << i + 1 << " d b" << j + 1 << " d b" << k + 1;
        }
    }
  }

  // One fixture row: name, point, b.., x1, x2, value, gradient, lower Hessian.
  void check_row(const std::vector<std::string>& f, int np) {
    size_t at = 2;
    std::vector<double> b;
    for (int k = 0; k < np; ++k) b.push_back(std::stod(f[at++]));
    const double x1 = std::stod(f[at++]), x2 = std::stod(f[at++]);
    if (cells_.count("x")) in("x") = x1;
    if (cells_.count("x1")) in("x1") = x1;
    if (cells_.count("x2")) in("x2") = x2;
    set(b);
    ASSERT_EQ(run(), 0) << diags();
    const double fv = std::stod(f[at++]);
    expect_close(value("f"), fv, std::fabs(fv), "value");
    const auto g = gradient();
    std::vector<double> gr;
    double gscale = 0;
    for (int k = 0; k < np; ++k) gscale = std::max(gscale, std::fabs(std::stod(f[at + k])));
    for (int k = 0; k < np; ++k) expect_close(g[k], std::stod(f[at++]), gscale, "d/db" + std::to_string(k + 1));
    const auto h = hessian();
    double hscale = 0;
    for (size_t k = at; k < f.size(); ++k) hscale = std::max(hscale, std::fabs(std::stod(f[k])));
    for (int i = 0; i < np; ++i)
      for (int j = 0; j <= i; ++j)
        expect_close(h[i][j], std::stod(f[at++]), hscale,
                     "d2/db" + std::to_string(i + 1) + "db" + std::to_string(j + 1));
  }

  int np_ = 0;
  std::vector<std::string> names_;
  CmpDeriv r1_{}, r2_{}, r3_{};
};

TEST_F(DerivTest, NistModelsAgreeWithR) {
  std::ifstream models(QOR_SOURCE_DIR "/tests/data/cmp/nist_models.txt");
  std::map<std::string, std::pair<int, std::string>> table;
  std::string line;
  while (std::getline(models, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, '|');
    table[f[0]] = {std::stoi(f[1]), f[2]};
  }
  ASSERT_EQ(table.size(), 27u);
  std::ifstream fixture(QOR_SOURCE_DIR "/tests/data/cmp/nist_derivs.csv");
  std::string current;
  int rows = 0;
  while (std::getline(fixture, line)) {
    const auto f = split(line, ',');
    const std::string name = f[0];
    const auto& [np, expr] = table.at(name);
    SCOPED_TRACE(name);
    if (name != current) {
      setup("f = " + expr + ";", np);
      if (HasFatalFailure()) return;
      current = name;
    }
    check_row(f, np);
    ++rows;
    if (f[1] == "1" && rows % 3 == 1) {
      std::vector<double> b;
      for (int k = 0; k < np; ++k) b.push_back(std::stod(f[2 + k]));
      check_third(b);
    }
  }
  EXPECT_EQ(rows, 162);
}

TEST_F(DerivTest, ProgramTableAgreesWithR) {
  std::ifstream models(QOR_SOURCE_DIR "/tests/data/cmp/expr_models.txt");
  std::map<std::string, std::pair<int, std::string>> table;
  std::string line;
  while (std::getline(models, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, '|');
    table[f[0]] = {std::stoi(f[1]), f[2]};
  }
  std::ifstream fixture(QOR_SOURCE_DIR "/tests/data/cmp/expr_derivs.csv");
  int rows = 0;
  while (std::getline(fixture, line)) {
    const auto f = split(line, ',');
    const auto& [np, program] = table.at(f[0]);
    SCOPED_TRACE(f[0]);
    setup(program, np);
    if (HasFatalFailure()) return;
    check_row(f, np);
    std::vector<double> b;
    for (int k = 0; k < np; ++k) b.push_back(std::stod(f[2 + k]));
    check_third(b);
    ++rows;
  }
  EXPECT_EQ(rows, static_cast<int>(table.size()));
}

// The derivative of a >< b and a <> b is that of the operand chosen.
TEST_F(DerivTest, MinAndMaxOperatorsTakeTheChosenOperandsDerivative) {
  const struct {
    const char* program;
    std::vector<double> b;
    double f;
    std::vector<double> g;
  } cases[] = {
      {"f = (b1 * x) >< (b2 + x);", {1, 5}, 2, {2, 0}},   // 2 < 7: b1 * x
      {"f = (b1 * x) >< (b2 + x);", {5, 1}, 3, {0, 1}},   // 10 > 3: b2 + x
      {"f = (b1 * x) <> b2 ** 2;", {1, 3}, 9, {0, 6}},  // 2 < 9: b2 ** 2
      {"f = (b1 * x) <> b2 ** 2;", {4, 1}, 8, {2, 0}},  // 8 > 1: b1 * x
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    setup(c.program, 2);
    if (HasFatalFailure()) return;
    in("x") = 2;
    set(c.b);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(value("f"), c.f);
    EXPECT_EQ(gradient(), c.g);
  }
}

// Parameters read through an array, by constant or computed subscripts,
// copied into another array or multiplied up in a DO loop, have the
// derivatives of the program written with their names, to the third order.
// A store into the parameters' own array leaves their derivatives the
// seeds, as an assignment by name does.
TEST_F(DerivTest, ParametersThroughArraysDeriveAsTheirNames) {
  const std::string named = "f = b1 * exp(-b2 * x) + b3 * x ** 2 + b1 * b2 * b3;";
  const std::string doubled = "b1 = 2 * b1; b2 = 2 * b2; b3 = 2 * b3; " + named;
  const struct {
    std::string reference, program;
  } cases[] = {
      {named, "array p[3] b1-b3; f = p[1] * exp(-p[2] * x) + p[3] * x ** 2 + p[1] * p[2] * p[3];"},
      {named,
       "array p[3] b1-b3; k = 1; f = p[k] * exp(-p[k + 1] * x) + p[k + 2] * x ** 2 + p[k] * p[k + 1] * p[k + 2];"},
      {named,
       "array p[3] b1-b3; array q[3] q1-q3; do i = 1 to 3; q[i] = p[i]; end;"
       " f = q1 * exp(-q2 * x) + q3 * x ** 2 + q1 * q2 * q3;"},
      {named,
       "array p[3] b1-b3; pr = 1; do i = 1 to 3; pr = pr * p[i]; end; f = p[1] * exp(-p[2] * x) + p[3] * x ** 2 + pr;"},
      {doubled,
       "array p[0:2] b1-b3; do i = 0 to 2; p[i] = 2 * p[i]; end; j = 2;"
       " f = p[j - 2] * exp(-p[j - 1] * x) + p[j] * x ** 2 + p[0] * p[1] * p[2];"},
  };
  auto all = [&](const std::string& program) {
    std::vector<double> v;
    setup(program, 3);
    if (HasFatalFailure()) return v;
    in("x") = 1.25;
    set({1.5, 0.7, -0.4});
    EXPECT_EQ(run(), 0);
    v.push_back(value("f"));
    for (double g : gradient()) v.push_back(g);
    for (const auto& row : hessian())
      for (double h : row) v.push_back(h);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) v.push_back(third(i, j, k));
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<double> want = all(c.reference), got = all(c.program);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(want.size(), 1u + 3 + 9 + 27);
    for (size_t k = 0; k < got.size(); ++k) expect_close(got[k], want[k], std::fabs(want[0]), std::to_string(k));
  }
}

// The derivative code drops the zero terms it makes; the user's own term
// 0*b3 stays in the value, which is missing when b3 is.
TEST_F(DerivTest, NoCodeForZeroTerms) {
  setup("f = b1*x + b2 + 0*b3;", 3);
  // Linear in b1 and b2, free of b3: no second derivatives, no b3 output.
  EXPECT_EQ(r1_.n_outputs, 2);
  EXPECT_EQ(r2_.n_outputs, 0);
  EXPECT_EQ(r3_.n_outputs, 0);
  const std::string code = c_->listing();
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('@') == std::string::npos) continue;
    EXPECT_EQ((line + " ").find(" 0 "), std::string::npos) << code;
  }
  // The value's four operations, its two derivatives (copies of x and 1),
  // its store, the check, the end.
  EXPECT_LE(c_->code_size(), 9u) << code;
  in("x") = 2;
  set({3, 4, 5});
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(value("f"), 10);
  EXPECT_EQ(gradient(), (std::vector<double>{2, 1, 0}));
  set({3, 4, qor_missing_value('A')});
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(qor_is_missing(value("f")));
  EXPECT_EQ(gradient(), (std::vector<double>{2, 1, 0}));
}

}  // namespace
}  // namespace qor::test
