// Names in the procedures' statements and programs, and the names the
// procedures make, under the host's one rule (a variable name has at most 32
// characters, 8 under VALIDVARNAME=V6): a longer name the user writes is
// refused whole, never cut and taken for another; a valid name is never
// refused for a prefix the compiler puts before it; a name a procedure makes
// is shortened and made unique and the step goes on. Also: the DATA step
// keeps TYPE= and LABEL= under programming statements, and a WARNING at the
// step's end gives the warnings code.
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/semra/semra_fixture.h"

namespace qor::test {
namespace {

// A name of n characters beginning with c.
std::string Name(char c, size_t n) { return c + std::string(n - 1, 'm'); }

const std::string kLine = "data d; input x y @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2\n;\nrun;\n";

class names_e2e : public SemraTest {
 protected:
  // The log lines that refuse `name` whole (100/73).
  bool RefusedWhole(const std::string& name) const {
    const auto& s = Step();
    if (!s.contains("log")) return false;
    for (const auto& e : s["log"])
      if (e["set"] == 100 && e["number"] == 73 && e["text"].get<std::string>().find("The name " + name + " ") == 0)
        return true;
    return false;
  }
  // The header of a work-folder CSV file, cell by cell.
  std::vector<std::string> Header(const std::string& file) const {
    const auto rows = Csv(file);
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }
};

// A name one character longer than a parameter's, which a name cut to 32
// characters would take for that parameter: each statement refuses it with
// 100/73 naming it whole, and the step makes no estimates (the fits used to
// bound, fix or merge the 32-character parameter without a word).
TEST_F(names_e2e, ALongNameIsNeverTakenForTheParameterItBeginsWith) {
  const std::string p32 = Name('p', 32), p33 = p32 + "x";
  const std::string a38 = Name('l', 37) + "a", b38 = Name('l', 37) + "b";
  const std::string cfa = "lineqs general = " + a38 + " fspat + " + b38 +
                          " fverb + e1, picture = l3 fspat + e2, blocks = l4 fspat + e3,\n"
                          "  maze = l5 fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\n"
                          "std fspat fverb = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6;\ncov fspat fverb = phi;\nrun;\n";
  const std::string phi32 = "lineqs general = l1 fspat + l2 fverb + e1, picture = l3 fspat + e2, blocks = l4 fspat + e3,\n"
                            "  maze = l5 fspat + e4, reading = l6 fverb + e5, vocab = l7 fverb + e6;\n"
                            "std fspat fverb = 1 1, e1-e6 = th1 th2 th3 th4 th5 th6;\ncov fspat fverb = " +
                            p32 + ";\n";
  const struct {
    const char* place;
    std::string program;
    std::string name;
    const char* estimates;  // the table a fit would have printed
  } cases[] = {
      {"KURV BOUNDS", kLine + "proc kurv data=d; parms a=0 " + p32 + "=1; bounds " + p33 + " > 5;\n model y = a + " +
                          p32 + "*x; run;\n",
       p33, "ParameterEstimates"},
      {"RANCURV BOUNDS", kLine + "proc rancurv data=d; parms a=0 " + p32 + "=1 s2=1; bounds " + p33 +
                             " > 2.5;\n model y ~ normal(a + " + p32 + "*x, s2); run;\n",
       p33, "ParameterEstimates"},
      {"SEMRA LINEQS", AbilityData() + "proc semra data=ability cov method=ml;\n" + cfa, a38, "ParameterEstimates"},
      {"SEMRA LINCON", AbilityData() + "proc semra data=ability cov method=ml;\n" + phi32 + "lincon " + p33 +
                           " <= 0.3;\nrun;\n",
       p33, "ParameterEstimates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    EXPECT_EQ(Run(c.program), 255) << Log();
    EXPECT_TRUE(RefusedWhole(c.name)) << Log();
    EXPECT_EQ(Table(c.estimates), nullptr);
    EXPECT_EQ(Table("Fit"), nullptr);
  }
}

// TABFIT reads a RESTRICT parameter's number from its name as written: a
// name of nine characters (b0000002x) is no parameter, and the refusal
// quotes it whole (its first eight characters would fix B2 at 0).
TEST_F(names_e2e, TabfitRestrictReadsTheWholeName) {
  const std::string data =
      "data c; input r $ s $ w @@; datalines;\na x 12 a y 8 b x 5 b y 15 c x 9 c y 11\n;\nrun;\n";
  EXPECT_NE(Run(data + "proc tabfit data=c; weight w; model s = r; restrict b0000002x = 0; run;\n"), 0) << Log();
  EXPECT_TRUE(Logged(232, 175)) << Log();
  EXPECT_NE(Log().find("The RESTRICT parameter b0000002x must be"), std::string::npos) << Log();
  // The same number written in eight characters is B2.
  EXPECT_EQ(Run(data + "proc tabfit data=c; weight w; model s = r; restrict b0000002 = 0; run;\n"), 0) << Log();
}

// The rule holds for the names the user wrote, not for the compiler's
// prefixes: KURV's dependent (MODEL.y), derivatives DER.p and DER.p.q,
// FAMLIN's FWDLINK, INVLINK, VARIANCE and DEVIANCE functions take names of
// 32 characters, and under VALIDVARNAME=V6 names of 8.
TEST_F(names_e2e, CompilerPrefixesDoNotCountAgainstANameWrittenInFull) {
  const std::string y32 = Name('r', 32), p29 = Name('s', 29), a28 = Name('a', 28), b28 = Name('b', 28);
  const std::string famlin_data = "data f; input y x @@; datalines;\n2 1 3 2 6 3 7 4 12 5 15 6 20 7 22 8\n;\nrun;\n";
  auto famlin = [&](const std::string& f, const std::string& g, const std::string& v, const std::string& dv) {
    return famlin_data + "proc famlin data=f; model y = x;\n  fwdlink " + f + " = log(_MEAN_);\n  invlink " + g +
           " = exp(_XBETA_);\n  variance " + v + " = _MEAN_;\n  deviance " + dv +
           " = 2 * (_RESP_ * log(_RESP_ / _MEAN_) - (_RESP_ - _MEAN_));\nrun;\n";
  };
  const struct {
    const char* what;
    const char* option;
    std::string program;
  } cases[] = {
      {"a dependent of 32 characters", "",
       "data d; input x " + y32 + " @@; datalines;\n1 2.1 2 3.9 3 6.2 4 7.8 5 10.1 6 12.2\n;\nrun;\n"
       "proc kurv data=d; parms a=0 b=1; model " + y32 + " = a + b*x; run;\n"},
      {"DER.p of a parameter of 29 characters", "",
       kLine + "proc kurv data=d; parms a=0 " + p29 + "=1; model y = a + " + p29 + "*x;\n der.a = 1; der." + p29 +
           " = x; run;\n"},
      {"DER.p.q of parameters of 28 characters", "",
       kLine + "proc kurv data=d method=newton; parms " + a28 + "=0 " + b28 + "=1; model y = " + a28 + " + " + b28 +
           "*x;\n der." + a28 + " = 1; der." + b28 + " = x; der." + a28 + "." + a28 + " = 0; der." + a28 + "." +
           b28 + " = 0; der." + b28 + "." + b28 + " = 0; run;\n"},
      {"DER.slope under V6", "--option VALIDVARNAME=V6",
       kLine + "proc kurv data=d; parms a=0 slope=1; model y = a + slope*x; der.a = 1; der.slope = x; run;\n"},
      {"FAMLIN's functions of 24 to 32 characters", "",
       famlin(Name('f', 32), Name('g', 24), Name('v', 28), Name('w', 30))},
      {"FAMLIN's functions under V6", "--option VALIDVARNAME=V6", famlin("f", "g", "v", "dvname8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.program, c.option), 0) << Log();
    EXPECT_FALSE(Logged(100, 73)) << Log();
    EXPECT_NE(Table("ParameterEstimates"), nullptr) << Log();
  }
  // Both KURV examples run under V6 (their dependents have more than two
  // characters).
  for (const char* example : {"kurv_logistic", "kurv_bounds"}) {
    SCOPED_TRACE(example);
    const std::string program = Read(std::filesystem::path(QOR_SOURCE_DIR) / "examples" / (std::string(example) + ".qor"));
    EXPECT_EQ(Run(program, "--option VALIDVARNAME=V6"), 0) << Log();
    EXPECT_FALSE(Logged(100, 73)) << Log();
  }
}

// KURV's OUTPUT names its variables as written or not at all: 33
// characters, or 9 under V6, are refused whole.
TEST_F(names_e2e, KurvOutputNamesAreNeverCut) {
  const std::string model = "proc kurv data=d; parms a=0 b=1; model y = a + b*x; output out=o p=";
  for (const auto& [name, option] : {std::pair<std::string, std::string>{Name('p', 33), ""},
                                     std::pair<std::string, std::string>{Name('p', 9), "--option VALIDVARNAME=V6"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir_ / "work");
    EXPECT_EQ(Run(kLine + model + name + "; run;\n", option), 255) << Log();
    EXPECT_TRUE(RefusedWhole(name)) << Log();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "o.csv"));
  }
}

// Names a procedure makes are shortened and made unique by the host's rule,
// and the step goes on: TIMEFIT's and DOSRES's OUTEST= variables of
// parameters whose names fall together when cut (two interactions of long
// names; under V6 the levels of a CLASS variable longer than 8 characters)
// get distinct names, each PARMS value that of its parameter, each COV row
// named like its column; RANCURV's Der_ variables of parameters of 32
// characters (or 8 under V6); MANOVA's names from a PREFIX= of 32
// characters (8 under V6) in LMF and JOVRA.
TEST_F(names_e2e, MadeNamesAreShortenedAndMadeUnique) {
  const std::string a = Name('a', 20), b1 = Name('b', 19) + "1", b2 = Name('b', 19) + "2";
  const std::string surv =
      "data s; length g $ 10; input t cens " + a + " " + b1 + " " + b2 + " k $ @@;\n"
      "g = 'treatment' || k;\ndatalines;\n"
      "8.011 0 0.17 0.38 0.82 1 6.325 0 0.81 0.37 0.06 2 4.082 0 0.38 0.17 0.8 1 3.903 0 0.33 0.54 0.77 2\n"
      "5.648 1 0.6 0.49 0.83 1 6.134 0 0.6 0.49 0.98 2 2.208 0 0.12 0.17 0.28 1 4.624 1 0.29 0.72 0.1 2\n"
      "3.227 0 0.58 0.99 0.41 1 5.964 0 0.6 0.25 0.54 2 9.061 0 0.53 0.36 0.81 1 3.366 0 0.53 0.03 0.1 2\n"
      "4.114 0 0.43 0.78 0.99 1 4.741 0 0.37 0.61 0.8 2 7.202 0 0.96 0.45 0.06 1 2.781 0 0.09 0.23 0.38 2\n"
      "3.942 1 0.22 0.63 0.68 1 8.411 0 0.82 0.42 0.47 2 5.127 0 0.72 0.41 0.17 1 6.703 0 0.47 0.13 0.4 2\n"
      ";\nrun;\n";
  const struct {
    const char* what;
    const char* option;
    std::string proc;
    size_t most;
  } fits[] = {
      {"TIMEFIT, two interactions of long names", "",
       "proc timefit data=s outest=e covout; model t*cens(1) = " + a + "*" + b1 + " " + a + "*" + b2 + "; run;\n", 32},
      {"TIMEFIT under V6, levels of 10 characters", "--option VALIDVARNAME=V6",
       "proc timefit data=s outest=e covout; class g; model t*cens(1) = g " + std::string("x1234567") + "; run;\n", 8},
      {"DOSRES under V6, levels of 10 characters", "--option VALIDVARNAME=V6",
       "proc dosres data=s outest=e covout; class cens g; model cens = x1234567*g; run;\n", 8},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(f.what);
    std::string program = surv;
    if (std::string(f.option).empty()) {
      program += f.proc;
    } else {
      // Under V6 the covariate is x1234567 (the data step's names keep the rule).
      program = "data s; length g $ 10; input t cens x1234567 k $ @@;\ng = 'treatment' || k;\ndatalines;\n"
                "8.011 0 0.17 1 6.325 0 0.81 2 4.082 0 0.38 1 3.903 0 0.33 2 5.648 1 0.6 1 6.134 0 0.6 2\n"
                "2.208 0 0.12 1 4.624 1 0.29 2 3.227 0 0.58 1 5.964 0 0.6 2 9.061 0 0.53 1 3.366 0 0.53 2\n"
                "4.114 0 0.43 1 4.741 0 0.37 2 7.202 0 0.96 1 2.781 0 0.09 2 3.942 1 0.22 1 8.411 0 0.82 2\n"
                ";\nrun;\n" +
                f.proc;
    }
    ASSERT_EQ(Run(program, f.option), 0) << Log();
    const auto rows = Csv("e.csv");
    ASSERT_GE(rows.size(), 2u) << Log();
    const std::vector<std::string>& header = rows.front();
    std::set<std::string> seen;
    for (const std::string& h : header) {
      EXPECT_LE(h.size(), f.most) << h;
      EXPECT_TRUE(seen.insert(h).second) << h << " named twice";
    }
    // The PARMS row holds each estimate under its own parameter's variable,
    // in the order of the estimates table (the response's column is first).
    const nlohmann::json* pe = Table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    const int first = QorRun::Column(*pe, "Estimate");
    ASSERT_GE(first, 0);
    size_t col = 0;
    while (col < header.size() && header[col] != "_LNLIKE_") ++col;
    col += 2;  // the response
    for (size_t r = 0; r < (*pe)["rows"].size() && col < header.size(); ++r) {
      const auto& cell = (*pe)["rows"][r][static_cast<size_t>(first)];
      if (!cell.is_number() || Text(*pe, r, "DF") == "0") continue;
      SCOPED_TRACE(header[col]);
      while (col < header.size() && rows[1][col] == "0" && cell.get<double>() != 0) ++col;
      ASSERT_LT(col, header.size());
      EXPECT_NEAR(std::stod(rows[1][col]), cell.get<double>(), 1e-12 * std::fabs(cell.get<double>()));
      ++col;
    }
    // Every COV row is named like a column.
    const size_t name_col = 1;
    for (size_t r = 2; r < rows.size(); ++r) {
      if (rows[r][2] == "COV" && rows[r][name_col] != "Scale") {
        EXPECT_TRUE(seen.count(rows[r][name_col])) << rows[r][name_col];
      }
    }
  }

  // RANCURV: PREDICT ... DER with a parameter of 32 characters (8 under V6).
  for (const auto& [p, option] : {std::pair<std::string, std::string>{Name('c', 32), ""},
                                  std::pair<std::string, std::string>{Name('c', 8), "--option VALIDVARNAME=V6"}}) {
    SCOPED_TRACE("RANCURV DER, " + p);
    ASSERT_EQ(Run(kLine + "proc rancurv data=d; parms a=0 " + p + "=1 s2=1;\n model y ~ normal(a + " + p +
                      "*x, s2);\n predict a + " + p + "*x out=pr der; run;\n",
                  option),
              0)
        << Log();
    const size_t most = option.empty() ? 32 : 8;
    const std::vector<std::string> header = Header("pr.csv");
    std::set<std::string> seen(header.begin(), header.end());
    EXPECT_EQ(seen.size(), header.size());
    int ders = 0;
    for (const std::string& h : header) {
      EXPECT_LE(h.size(), most) << h;
      ders += h.rfind("Der_", 0) == 0;
    }
    EXPECT_EQ(ders, 3);
    EXPECT_TRUE(seen.count(("Der_" + p).substr(0, most))) << Work("pr.csv").substr(0, 300);
  }

  // MANOVA PREFIX= in LMF and JOVRA.
  const std::string iris =
      "data ir; input g y1 y2 y3 @@; datalines;\n1 5.1 3.5 1.4 1 4.9 3.0 1.4 1 4.7 3.2 1.3 1 4.6 3.1 1.5\n"
      "2 7.0 3.2 4.7 2 6.4 3.2 4.5 2 6.9 3.1 4.9 2 5.5 2.3 4.0 3 6.3 3.3 6.0 3 5.8 2.7 5.1 3 7.1 3.0 5.9\n"
      "3 6.3 2.9 5.6\n;\nrun;\n";
  for (const char* proc : {"lmf", "jovra"})
    for (const auto& [prefix, option] : {std::pair<std::string, std::string>{Name('d', 32), ""},
                                         std::pair<std::string, std::string>{Name('d', 8), "--option VALIDVARNAME=V6"}}) {
      SCOPED_TRACE(std::string(proc) + " PREFIX=" + prefix);
      ASSERT_EQ(Run(iris + "proc " + proc + " data=ir; class g; model y1 y2 y3 = g / nouni;\n manova h=g m=y1 - y2, y2 - y3 prefix=" +
                        prefix + " / printe; run; quit;\n",
                    option),
                0)
          << Log();
      const nlohmann::json* t = Table("MANOVATransform");
      ASSERT_NE(t, nullptr);
      const std::string cut = prefix.substr(0, prefix.size() - 1);
      EXPECT_EQ(Text(*t, 0, "RowName"), cut + "1");
      EXPECT_EQ(Text(*t, 1, "RowName"), cut + "2");
    }
}

// The DATA step's programming statements (KEEP, a subsetting IF) leave the
// data set's TYPE= and LABEL= as the DATA statement gives them: SEMRA reads
// the ability covariances as a covariance matrix (lavaan's chi-square,
// tests/reference/semra_units.R) and HIERGRP the towns' road distances as
// distances (R's average linkage, tests/reference/datastep_types.R).
TEST_F(names_e2e, ProgrammingStatementsKeepTheDataSetsTypeAndLabel) {
  std::string ability = AbilityData();
  ability.replace(ability.find("datalines;"), 10,
                  "keep _type_ _name_ general picture blocks maze reading vocab;\ndatalines;");
  ASSERT_EQ(Run(ability + AbilityModel("method=ml", "run;\n")), 0) << Log();
  const auto& chisq = Ref("units_ml_chisq");
  EXPECT_NEAR(Fit("Chi-Square"), chisq[0], 1e-6 * chisq[0]) << Log();
  EXPECT_EQ(Fit("Chi-Square DF"), chisq[1]);

  const std::string towns = std::string("data towns(type=distance label='Road distances');\n  input town $ a b c d e f;\n") +
                            "  if a >= 0;\n  datalines;\n"
                            "Amber 0 . . . . .\nBirch 41 0 . . . .\nCedar 97 88 0 . . .\nDune 103 79 35 0 . .\n"
                            "Elm 210 188 142 121 0 .\nFern 232 205 160 139 29 0\n;\nrun;\n";
  ASSERT_EQ(Run(towns + "proc hiergrp data=towns method=average nonorm; var a b c d e f; id town; run;\n"), 0) << Log();
  const std::string meta = Work("towns.meta.json");
  EXPECT_NE(meta.find("\"type\": \"DISTANCE\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"label\": \"Road distances\""), std::string::npos) << meta;
  const nlohmann::json* history = Table("ClusterHistory");
  ASSERT_NE(history, nullptr) << Log();
  const double heights[] = {29, 35, 41, 92.199511929293863, 178.54236192007767};
  ASSERT_EQ((*history)["rows"].size(), std::size(heights));
  for (size_t r = 0; r < std::size(heights); ++r)
    EXPECT_NEAR(Num(*history, r, "Distance"), heights[r], 1e-12 * heights[r]) << r;
}

// A numbered range between names of 32 characters whose numbers go beyond
// the longs (a name list of SEMRA's STRUCTEQ, a variable list of LMF's ID)
// is no range: refused with 101/15 (the parser looped for ever).
TEST_F(names_e2e, ANumberBeyondTheLongsMakesNoRange) {
  const std::string a = "a" + std::string("2345678901234567890123456789012");
  const std::string b = a.substr(0, 31) + "9";
  for (const std::string& step : {"proc semra data=d; structeq " + a + " - " + b + "; run;\n",
                                  "proc lmf data=d; model y = x; id " + a + "-" + b + "; run; quit;\n"}) {
    SCOPED_TRACE(step);
    EXPECT_NE(Run(kLine + step), 0) << Log();
    EXPECT_TRUE(Logged(101, 15)) << Log();
  }
}

// `text` with each name `word` (in any case) become `by`.
std::string Renamed(const std::string& text, const std::string& word, const std::string& by) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && ident(text[j])) ++j;
    if (j == i) {
      out += text[i++];
      continue;
    }
    std::string name = text.substr(i, j - i), up = name;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += up == word ? by : name;
    i = j;
  }
  return out;
}

// A variable named NUMERIC, CHAR or CHARACTER (the words of the lists
// a-NUMERIC-b, a-CHARACTER-b), or E (TEST's E=), is a variable wherever a
// name is read: each step gives every table the step with the variable
// renamed gives. The list expander dropped the three words even standing
// alone (a CLASS variable became continuous, WEIGHT, OFFSET=, the trials
// of events/trials, BY, VAR and ID were lost) and LMF and JOVRA ended the
// MODEL's effects at E.
TEST_F(names_e2e, AVariableNamedLikeAListWordIsTheVariable) {
  // Three groups of four records, sorted by v.
  const std::string rows =
      "12.1 1.5 1 5.2 1 0 1 2 14.3 2.5 2 7.1 0 1 1 1 11.0 3.5 1 3.3 1 1 1 2 16.8 4.5 2 9.0 1 0 1 1\n"
      "15.2 1.0 1 4.4 1 1 2 2 18.9 2.0 2 8.3 0 2 2 1 17.5 3.0 1 6.6 1 1 2 2 21.3 4.0 2 2.9 1 2 2 1\n"
      "19.4 0.5 1 7.7 0 2 3 2 24.1 1.5 2 5.5 1 3 3 1 22.2 2.5 1 3.9 1 1 3 2 27.0 3.5 2 6.1 1 2 3 1\n";
  // The step with `@` for the variable's name.
  const struct {
    const char* what;
    const char* name;
    const char* step;
  } cases[] = {
      {"LMF CLASS", "numeric", "proc lmf data=d; class @; model y = @ x; run; quit;"},
      {"LMF WEIGHT", "numeric", "proc lmf data=d; model y = x; weight @; run; quit;"},
      {"LMF FREQ", "char", "proc lmf data=d; freq @; model y = x; run; quit;"},
      {"LMF MODEL effect E", "e", "proc lmf data=d; class @; model y = @ x / solution; run; quit;"},
      {"LMF TEST of E", "e", "proc lmf data=d; class @ g; model y = @ g @*g; test h=@ E=@*g; run; quit;"},
      {"JOVRA MODEL effect E", "e", "proc jovra data=d; class @; model y x = @; run; quit;"},
      {"FAMLIN OFFSET=", "numeric", "proc famlin data=d; model r = x / dist=poisson offset=@; run;"},
      {"FAMLIN CLASS", "character", "proc famlin data=d; class @; model y = @ x; run;"},
      {"DOSRES trials", "numeric", "proc dosres data=d; model r/@ = x; run;"},
      {"TIMEFIT BY", "numeric", "proc timefit data=d; model t*cens(0) = x; by @; run;"},
      {"HIERGRP VAR and ID", "numeric", "proc hiergrp data=d method=average; var @ y t; id @; run;"},
      {"REMLA CLASS", "char", "proc remla data=d; class @; model y = @ x; run;"},
      {"TABFIT response", "character", "proc tabfit data=d; weight w; model @ = g; run;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string word = c.name, other(word.size(), 'q');
    std::string up = word;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto run = [&](const std::string& name) {
      std::string step = c.step;
      for (size_t at = step.find('@'); at != std::string::npos; at = step.find('@', at)) step.replace(at, 1, name);
      const int status = Run("data d; input y x g t cens r v w @@; " + name + " = v; datalines;\n" + rows +
                             ";\nrun;\n" + step + "\n");
      // The step's report, its notes of time and memory left out, the name
      // made alike.
      nlohmann::json report = Step();
      nlohmann::json log = nlohmann::json::array();
      for (const auto& e : report["log"])
        if (!(e["set"] == 100 && (e["number"] == 1 || e["number"] == 5))) log.push_back(e);
      report["log"] = log;
      return std::make_pair(status, Renamed(report.dump(), up, other));
    };
    const auto named = run(word);
    const auto renamed = run(other);
    EXPECT_EQ(named.first, 0) << Log();
    EXPECT_EQ(renamed.first, 0) << Log();
    EXPECT_EQ(named.second, renamed.second);
  }
}

// A WARNING logged as the step's resources go (a MAKE table REMLA never
// made) gives the warnings code like any other.
TEST_F(names_e2e, AWarningAtTheStepsEndGivesTheWarningsCode) {
  const std::string data = "data d; input g y @@; datalines;\n1 2.1 1 2.5 1 2.2 2 3.9 2 4.1 2 3.7 3 6.2 3 5.9 3 6.0\n;\nrun;\n";
  EXPECT_EQ(Run(data + "proc remla data=d; class g; model y = g; make 'NoSuchTable' out=nt; run;\n"), 4) << Log();
  EXPECT_TRUE(Logged(100, 71)) << Log();
  EXPECT_EQ(Step()["exit"], 4);
}

}  // namespace
}  // namespace qor::test
