// SEMRA's model evaluation and derivative paths against R
// (tests/reference/semra_deriv.R): the inverse-form model matrices, the
// Jacobian pattern, the derivative modes with their rows in memory or in
// utility files, the finite differences, and the estimation driver's
// memory plan and stages.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"
#include "tests/semra/semra_forms.h"

namespace qor::test {
namespace {

class semra_deriv_e2e : public SemraTest {
 protected:
  // The last table of the name in the step.
  const nlohmann::json* Last(const std::string& name) const {
    const int n = TableCount(name);
    return n > 0 ? Table(name, n - 1) : nullptr;
  }
  // A column of the optimizer's ParameterEstimates, the parameters sorted
  // by name.
  std::vector<double> ByName(const std::string& column) const {
    std::vector<std::pair<std::string, double>> rows;
    if (const nlohmann::json* t = Last("ParameterEstimates"))
      for (size_t i = 0; i < (*t)["rows"].size(); ++i) rows.emplace_back(Text(*t, i, "Parameter"), Num(*t, i, column));
    std::sort(rows.begin(), rows.end());
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.second);
    return out;
  }
  // A value of the last fit summary.
  double Fit(const std::string& label) const {
    if (const nlohmann::json* t = Last("Fit"))
      for (const auto& row : (*t)["rows"])
        if (row[0] == label && row[1].is_number()) return row[1].get<double>();
    return std::nan("");
  }
};

// A COSAN model of x1-x6 whose terms hold a POSDEFINIT and a LOWER matrix
// in inverse form, an UPPER one as (I - C)^-1 and a SYMMETRIC one in
// inverse form; s21 is the off-diagonal element of the POSDEFINIT matrix.
std::string InverseForms(const std::string& s_type, const std::string& s21) {
  return "proc semra data=hs cov tech=none method=ml; var x1-x6;\n"
         "cosan f(3, gen) * s(3, " + s_type + ", inv) * a(3, low, inv) * d(3, dia)\n"
         "  + g(2, gen) * c(2, upp, imi) * q(2, sym, inv) + u(6, dia);\n"
         "matrix f [,1] = l1 l2 (0.9 0.5), [,2] = 0 0 l3 l4 (1.0 1.1), [,3] = 0 0 0 0 l5 l6 (0.6 0.73);\n"
         "matrix s [1,1] = s1 s2 s3 (1.2 1.1 1.3), [2,1] = s21 (" + s21 + ");\n"
         "matrix a [1,1] = 1 1 1, [2,1] = a21 (0.2), [3,1] = a31 (0.1), [3,2] = a32 (-0.15);\n"
         "matrix d [1,1] = d1 d2 d3 (0.8 0.9 0.7);\n"
         "matrix g [1,1] = 0.5 0.5, [1,2] = g12 (0.3), [6,1] = g61 (0.2);\n"
         "matrix c [1,2] = c12 (0.5);\n"
         "matrix q [1,1] = q1 q2 (2 3), [2,1] = q21 (0.5);\n"
         "matrix u [1,1] = th1 th2 th3 th4 th5 th6 (0.5 1.0 0.6 0.4 0.45 0.4);\nrun;";
}

// The inverses of every packed type give R's fit function and gradient;
// the shared layout of their places is measured (96 bytes: the two places
// of the first term serve the second term). A POSDEFINIT matrix that is
// not positive definite cannot be inverted, where the same matrix declared
// SYMMETRIC can.
TEST_F(semra_deriv_e2e, InverseFormMatrices) {
  ASSERT_EQ(RunSemra(InverseForms("psd", "0.3")), 4) << Log();
  EXPECT_NEAR(Fit("Fit Function"), Ref("inv_f0")[0], 1e-12 * Ref("inv_f0")[0]);
  ExpectClose(ByName("GradObj"), Ref("inv_g0"), 1e-8, "gradient");
  EXPECT_NE(Log().find("would save 96 bytes"), std::string::npos) << Log();
  RunSemra(InverseForms("psd", "2"));
  EXPECT_TRUE(Logged(352, 40));
  EXPECT_NE(Log().find("Matrix s cannot be inverted"), std::string::npos) << Log();
  EXPECT_TRUE(Logged(352, 434));
  ASSERT_EQ(RunSemra(InverseForms("sym", "2")), 4) << Log();
  EXPECT_FALSE(Logged(352, 40));
  EXPECT_TRUE(std::isfinite(Fit("Fit Function")));
}

}  // namespace
}  // namespace qor::test
