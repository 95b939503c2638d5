// cmppars: a step's procedure statements go to the procedure's grammar and
// its programming statements to the compiler, both keeping their lines.
#include <cmath>
#include <cstring>
#include <string>

#include "frame/missing.h"
#include "frame/services.h"
#include "host/cmpcore.h"
#include "kurv/kurvg.h"
#include "lmf/lmfg.h"
#include "frame/dsserv.h"
#include "host/llparse.h"
#include "host/semanticsint.h"
#include "tests/host/parse_fixture.h"

namespace qor::grammar {
extern const GrammarTables hooked_tables;
}  // namespace qor::grammar

namespace qor::test {
namespace {

using Pars = ParseTest;

TEST_F(Pars, ProcedureAndProgrammingStatementsAreSeparated) {
  qor::host::set_parse_input(
      "LMF DATA=cls; CLASS a;\n"
      "z = x * 2;\n"
      "if z > 1 then do; w2 = z; end;\n"
      "MODEL y1 = a;\n");
  void* program = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, nullptr};
  ASSERT_EQ(cmpinit(&block, &program), 0);
  static_cast<host::cmp::Compiler*>(program)->log_messages = false;
  int32_t counters[10] = {};
  StatementHooks none{};
  EXPECT_EQ(cmppars(lmfg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program), 0);
  EXPECT_EQ(counters[6], 4);  // z =, IF, W2 = inside the group, END
  EXPECT_NE(Find("MODEL"), nullptr);
  EXPECT_NE(cmpsyms("z", 1, &program), nullptr);
  EXPECT_NE(cmpsyms("w2", 2, &program), nullptr);
  EXPECT_EQ(cmpsyms("CLASS", 5, &program), nullptr);
  EXPECT_EQ(errors, 0);
}

TEST_F(Pars, AProgrammingErrorKeepsItsLineAndFailsTheParse) {
  qor::host::set_parse_input("LMF DATA=cls; CLASS a;\nMODEL y1 = a;\n\nz = (x + 1;\n");
  void* program = nullptr;
  int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, nullptr};
  ASSERT_EQ(cmpinit(&block, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  int32_t counters[10] = {};
  StatementHooks none{};
  EXPECT_EQ(cmppars(lmfg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program),
            qor::host::kParseStatementError);
  EXPECT_EQ(errors, 1);
  ASSERT_FALSE(c->diagnostics().empty());
  EXPECT_EQ(c->diagnostics()[0].number, 1);
  EXPECT_EQ(c->diagnostics()[0].line, 4);
  EXPECT_NE(Find("MODEL"), nullptr);
}

// Character variables of DATA= are texts from the parse on; a variable the
// procedure declares without a type (a SUBJECT) takes its type when bound
// to the data; the read list fills both, blank-padded to their lengths.
TEST_F(Pars, CharacterVariablesOfTheInputDataSetPassThrough) {
  {
    qor::host::DataSet ds("SUBJ");
    qor::host::Variable id, site, y;
    id.name = "id";
    id.type = qor::host::VarType::kChar;
    id.length = 10;
    site.name = "site";
    site.type = qor::host::VarType::kChar;
    site.length = 3;
    y.name = "y";
    ds.add_variable(id);
    ds.add_variable(site);
    ds.add_variable(y);
    const char* ids[] = {"patient-01", "patient-2"};
    const char* sites[] = {"ab", "cde"};
    for (int i = 0; i < 2; ++i) {
      ds.append();
      ds.set_chr(static_cast<size_t>(i), 0, ids[i]);
      ds.set_chr(static_cast<size_t>(i), 1, sites[i]);
      ds.set_num(static_cast<size_t>(i), 2, i + 1.0);
    }
    std::string why;
    ASSERT_TRUE(qor::host::current_session().state<qor::host::DataStore>().commit(ds, &why)) << why;
  }
  qor::host::set_parse_input(
      "LMF DATA=subj; CLASS id;\nif id =: 'patient-0' then k = y; else k = -y;\nMODEL y = id;\n");
  void* program = nullptr;
  ASSERT_EQ(cmpinit(nullptr, &program), 0);
  static_cast<host::cmp::Compiler*>(program)->log_messages = false;
  int32_t counters[10] = {};
  StatementHooks none{};
  ASSERT_EQ(cmppars(lmfg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program), 0);
  CmpSymbol* id = cmpsyms("id", 2, &program);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->type, '$');
  EXPECT_EQ(id->length, 10);
  CmpSymbol* site = cmpsymd("site", 4, 118, 32, &program);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->type, ' ');
  void* data = qor::host::current_step().find<qor::host::Parser>()->sem().data_handle;
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(cmprslv(data, &program), 0);
  EXPECT_EQ(site->type, '$');
  EXPECT_EQ(site->length, 3);
  EXPECT_NE(site->flags & kCmpDataVar, 0);
  ASSERT_EQ(cmpdfla(nullptr, 0, 0, 0, 1, &program), 0);
  void* read = nullptr;
  int32_t lag = 0;
  ASSERT_EQ(cmppdv(data, &read, &lag, &program), 0);
  ASSERT_EQ(cmpgen(&program), 0);
  double* cell = nullptr;
  CmpList k{};
  cmplst(&k, cmpsyms("k", 1, &program), &program);
  cmplstg(&k, &cell, &program);
  ASSERT_GT(xbynext(data), 0);
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(data);
  rq.code = kDsNext;
  std::vector<std::string> ids, sites;
  std::vector<double> ks;
  while (xybyget(&rq) == 0 && rq.present) {
    ASSERT_EQ(xyvget(read, 0), 0);
    cmpexi(0, 0, 0, &program);
    ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, nullptr, nullptr, &program), 0);
    ids.emplace_back(reinterpret_cast<const char*>(id->value), 10);
    sites.emplace_back(reinterpret_cast<const char*>(site->value), 3);
    ks.push_back(*cell);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"patient-01", "patient-2 "}));
  EXPECT_EQ(sites, (std::vector<std::string>{"ab ", "cde"}));
  EXPECT_EQ(ks, (std::vector<double>{1, -2}));
}

// A procedure statement whose right side is an expression (the grammar's
// routine 40) is compiled as the assignment KEYWORD.name = expression, in
// its place among the programming statements and on its own lines; a
// compound name followed by "=" (DER.b0 = ...) is an assignment already.
class ParsExpr : public ParseTest {
 protected:
  void SetUp() override {
    block_ = CmpInitBlock{&errors_, &warnings_, &status_, nullptr, nullptr};
    ASSERT_EQ(cmpinit(&block_, &program_), 0);
    compiler()->log_messages = false;
  }
  host::cmp::Compiler* compiler() { return static_cast<host::cmp::Compiler*>(program_); }
  int Pars(const std::string& text) {
    qor::host::set_parse_input(text);
    int32_t counters[10] = {};
    StatementHooks none{};
    const int rc = cmppars(kurvg(), &context_, 0, &none, nullptr, nullptr, counters, 1, &program_);
    n_prog_ = counters[6];
    return rc;
  }
  // Runs the program once with x bound to a cell; returns MODEL.<dep>.
  double Run(const char* dep, double x, double b0, double b1) {
    double xv = x, p0 = b0, p1 = b1;
    cmpsyma("x", 1, 110, 8, &xv, &program_);
    cmpsyma("b0", 2, 110, 8, &p0, &program_);
    cmpsyma("b1", 2, 110, 8, &p1, &program_);
    cmpdfla(nullptr, 0, 0, 0, 1, &program_);
    int32_t lag = 0;
    EXPECT_EQ(cmppdv(nullptr, nullptr, &lag, &program_), 0);
    EXPECT_EQ(cmpgen(&program_), 0);
    cmpexi(1, 0, 0, &program_);
    cmpexi(0, 0, 0, &program_);
    int32_t err = 0, miss = 0;
    EXPECT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 0, &err, &miss, &program_), 0);
    CmpSymbol* m = cmpsyms(dep, -1, &program_);
    return m == nullptr ? -1 : *m->value;
  }
  void* program_ = nullptr;
  int32_t errors_ = 0, warnings_ = 0, status_ = 0;
  CmpInitBlock block_{};
  int n_prog_ = 0;
};

TEST_F(ParsExpr, ModelStatementBecomesAnAssignmentInProgramOrder) {
  // t is assigned before the MODEL statement and changed after it: the
  // model sees the first value only when the order is kept.
  EXPECT_EQ(Pars("KURV DATA=cls;\n"
                 "PARMS b0=1 b1=2;\n"
                 "t = exp(-b1*x);\n"
                 "MODEL y1 = b0*(1 - t);\n"
                 "DER.b0 = 1 - t;\n"
                 "t = 99;\n"),
            0);
  EXPECT_EQ(errors_, 0);
  EXPECT_EQ(n_prog_, 4);
  CmpSymbol* m = cmpsyms("MODEL.y1", -1, &program_);
  ASSERT_NE(m, nullptr);
  CmpSymbol* d = cmpsyms("DER.b0", -1, &program_);
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(Run("MODEL.y1", 0.5, 3.0, 2.0), 3.0 * (1 - std::exp(-1.0)), 1e-14);
  EXPECT_NEAR(*d->value, 1 - std::exp(-1.0), 1e-14);
  // The PARMS statement stays a procedure record.
  EXPECT_NE(Find("PARMS"), nullptr);
  EXPECT_NE(Find("MODEL"), nullptr);
}

TEST_F(ParsExpr, AnExpressionErrorKeepsItsLineAndColumn) {
  EXPECT_NE(Pars("KURV DATA=cls;\nPARMS b0=1;\n\nMODEL y1 = b0 * (x + ;\n"), 0);
  EXPECT_GE(errors_, 1);
  ASSERT_FALSE(compiler()->diagnostics().empty());
  EXPECT_EQ(compiler()->diagnostics()[0].line, 4);
  EXPECT_GE(compiler()->diagnostics()[0].column, 20);
}

TEST_F(ParsExpr, AModelStatementSplitOverLinesIsStillCompiled) {
  EXPECT_EQ(Pars("KURV DATA=cls;\nPARMS b0=2 b1=1;\nMODEL\n y1 = b0 +\n x;\n"), 0);
  EXPECT_EQ(errors_, 0);
  EXPECT_DOUBLE_EQ(Run("MODEL.y1", 5.0, 2.0, 1.0), 7.0);
}

TEST_F(ParsExpr, AModelStatementWithoutExpressionIsASyntaxError) {
  EXPECT_NE(Pars("KURV DATA=cls;\nPARMS b0=1;\nMODEL y1;\n"), 0);
  EXPECT_EQ(cmpsyms("MODEL.y1", -1, &program_), nullptr);
}

// A procedure whose statements carry expressions for the compiler
// (grammar routine 62) and whose MODEL hook (routine 60) writes statements
// of its own after the MODEL statement, as RANCURV's does, reading the
// response and the argument expressions through cmplsti and cmppnam and
// pushing the text back with xttpshx and xttpshb.
class ParsHooked : public ParseTest {
 protected:
  static GrammarTables* Grammar() {
    static GrammarTables g;
    g = qor::grammar::hooked_tables;
    return &g;
  }
  // Writes _ll, the normal log-likelihood of the response, after the MODEL
  // statement.
  static int ModelHook(int a, int b, void* program) {
    const auto* model = static_cast<const ParsedStatement*>(context()->cur_stmt);
    CmpList resp{}, args{};
    if (cmplsti(&resp, &model->slots[1], program) != 0 || cmplsti(&args, &model->slots[2], program) != 0 ||
        resp.count != 1 || args.count != 2)
      return 1;
    char r[256], m[256], v[256];
    cmppnam(r, resp.items[0]);
    cmppnam(m, args.items[0]);
    cmppnam(v, args.items[1]);
    void* anchor = xtanch();
    if (xttpshx(anchor) != 0) return 1;
    const std::string lines[] = {std::string("if ") + r + " = . then _ll = .;", "else do;",
                                 std::string("_resid = ") + r + " - " + m + ";",
                                 std::string("_ll = -0.5 * (_resid**2 / ") + v + " + log(" + v + "));", "end;"};
    for (const std::string& line : lines) xttpshb(anchor, line.c_str(), static_cast<int>(line.size()));
    return 0;
  }
  static ModuleContext* context() { return current_; }
  int Pars(const std::string& text) {
    current_ = &context_;
    qor::host::set_parse_input(text);
    block_ = CmpInitBlock{&errors_, &warnings_, &status_, nullptr, nullptr};
    EXPECT_EQ(cmpinit(&block_, &program_), 0);
    static_cast<host::cmp::Compiler*>(program_)->log_messages = false;
    int32_t counters[10] = {};
    StatementHooks hooks{};
    hooks.parse_hook = &ModelHook;
    return cmppars(Grammar(), &context_, 0, &hooks, nullptr, nullptr, counters, 1, &program_);
  }
  CmpSymbol* Sym(const char* name) { return cmpsyms(name, -1, &program_); }
  std::string Diags() {
    std::string out;
    for (const auto& d : static_cast<host::cmp::Compiler*>(program_)->diagnostics())
      out += std::to_string(d.number) + " line " + std::to_string(d.line) + ": " + d.text + "\n";
    for (int n : Messages()) out += "parser " + std::to_string(n) + "\n";
    return out;
  }
  void* program_ = nullptr;
  int32_t errors_ = 0, warnings_ = 0, status_ = 0;
  CmpInitBlock block_{};
  static inline ModuleContext* current_ = nullptr;
};

TEST_F(ParsHooked, ExpressionsAndPushedBackStatementsTakeTheirPlaces) {
  ASSERT_EQ(Pars("HOOKED DATA=cls FLOW;\n"
                 "mu = b0 + b1 * x;\n"
                 "MODEL y1 ~ NORMAL(mu, s2 * 2);\n"
                 "twice = _ll * 2;\n"
                 "ESTIMATE 'diff' b1 - b0;\n"
                 "ID y2 y3;\n"),
            0)
      << Diags();
  EXPECT_EQ(errors_, 0);
  // The statements' expressions are program symbols with generated names.
  CmpList est{}, ids{}, args{};
  ASSERT_EQ(cmplsti(&est, &Find("ESTIMATE")->slots[2], &program_), 0);
  ASSERT_EQ(cmplsti(&args, &Find("MODEL")->slots[2], &program_), 0);
  ASSERT_EQ(cmplsti(&ids, &Head()->slots[7], &program_), 0);
  ASSERT_EQ(est.count, 1);
  ASSERT_EQ(args.count, 2);
  char name[256];
  EXPECT_EQ(cmppnam(name, args.items[0]), 7);
  EXPECT_STREQ(name, "_EXPR1_");
  ASSERT_EQ(ids.count, 2);
  EXPECT_EQ(std::string(ids.items[1]->name, ids.items[1]->name_len), "y3");
  EXPECT_EQ(static_cast<host::cmp::Compiler*>(program_)->trace_level, 1);  // FLOW
  // Run it: _ll follows the MODEL statement and precedes twice.
  double b0 = 1, b1 = 3, s2 = 0.5, x = 2, y1 = 6;
  cmpsyma("b0", 2, 110, 8, &b0, &program_);
  cmpsyma("b1", 2, 110, 8, &b1, &program_);
  cmpsyma("s2", 2, 110, 8, &s2, &program_);
  cmpsyma("x", 1, 110, 8, &x, &program_);
  cmpsyma("y1", 2, 110, 8, &y1, &program_);
  ASSERT_EQ(cmpdfla(nullptr, 0, 0, 0, 1, &program_), 0);
  ASSERT_EQ(cmpgen(&program_), 0);
  cmpexi(1, 0, 0, &program_);
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, nullptr, nullptr, &program_), 0);
  const double mu = 1 + 3 * 2, v = 2 * 0.5;
  const double ll = -0.5 * ((6 - mu) * (6 - mu) / v + std::log(v));
  EXPECT_DOUBLE_EQ(*Sym("_ll")->value, ll);
  EXPECT_DOUBLE_EQ(*Sym("twice")->value, 2 * ll);
  EXPECT_DOUBLE_EQ(*est.items[0]->value, 2);
  EXPECT_DOUBLE_EQ(*args.items[1]->value, 1);
  y1 = qor_missing_value('.');
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, nullptr, nullptr, &program_), 0);
  EXPECT_TRUE(qor_is_missing(*Sym("_ll")->value));
}

// Outside the compiler's parse the pushed-back text is read by the
// procedure's own grammar, after the statement that pushed it.
TEST_F(ParsHooked, PushedBackTextFollowsTheStatementInAPlainParse) {
  current_ = &context_;
  StatementHooks hooks{};
  hooks.parse_hook = [](int, int, void*) {
    void* anchor = xtanch();
    const char* text = "ID y3;";
    return xttpshx(anchor) | xttpshb(anchor, text, static_cast<int>(std::strlen(text)));
  };
  ASSERT_EQ(Parse(Grammar(), "HOOKED DATA=cls;\nMODEL y1 ~ NORMAL(1, 2);\nID y2;\n", &hooks), 0);
  EXPECT_EQ(Ints(Head()->slots[7]), (std::vector<int>{3, 2}));  // CLS: y3 (variable 3) first
}

}  // namespace
}  // namespace qor::test
