// The compiler through its service vector, as a procedure drives it: start,
// bind special symbols to its own doubles, lists, derivatives, value cells
// re-pointed into its own arrays, code, runs and reports.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <set>

#include "frame/services.h"
#include "host/cmp.h"
#include "host/cmpcore.h"
#include "tests/lib/test_host.h"

namespace qor::test {
namespace {

using Services = HostTest;

TEST_F(Services, AProcedureBindsItsSymbolsAndReadsItsDerivatives) {
  int32_t errors = 0, warnings = 0, status = 0;
  CmpInitBlock block{&errors, &warnings, &status, nullptr, nullptr};
  void* program = nullptr;
  ASSERT_EQ(wiinstl(0x7008B, "QORCMPA ", 1), 0);
  ASSERT_EQ(cmpinit(&block, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  // spare depends on a but no output reads it: it gets no derivative code
  // (its derivative would divide by zero at a = 3).
  ASSERT_EQ(c->parse("pred = a * exp(-k * t) + _OFFSET_; MODEL.y = pred; if pred > 100 then big = 1;"
                     " spare = sqrt(a - 3);"),
            0);

  // The procedure's own storage: parameters, a special symbol, the data value.
  double parms[2] = {2.0, 0.5};
  double offset = 10, t = 0;
  ASSERT_NE(cmpsyma("_OFFSET_", 8, 110, 8, &offset, &program), nullptr);
  EXPECT_EQ(cmpsyma("_OFFSET_", 8, 110, 4, &offset, &program), nullptr);  // a number is no 4-byte text
  CmpSymbol* tsym = cmpsyms("t", 1, &program);
  ASSERT_NE(tsym, nullptr);
  tsym->value = &t;
  tsym->var_number = 1;  // read from the data
  CmpList plist{};
  ASSERT_EQ(cmplsta(&plist, 1, &program), 0);
  for (const char* p : {"a", "k"}) {
    CmpSymbol* s = cmpsymd(p, 1, 20, 110, &program);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cmplst(&plist, s, &program), 0);  // grows past its capacity
  }
  EXPECT_EQ(plist.count, 2);
  // Parameters live in the procedure's array.
  for (int k = 0; k < 2; ++k) {
    plist.items[k]->value = &parms[k];
    plist.items[k]->storage = 'a';
  }
  CmpList model{};
  ASSERT_EQ(cmplstp(&model, "MODEL.", &program), 0);
  ASSERT_EQ(model.count, 1);
  EXPECT_EQ(std::string(model.items[0]->name, model.items[0]->name_len), "MODEL.y");

  ASSERT_EQ(cmpdfla(nullptr, 0, 0, 0, 1, &program), 0);
  int32_t e = -1, u = -1, o = -1;
  EXPECT_EQ(cmpchck(1, &e, &u, &o, &program), 0);
  EXPECT_EQ(e + u + o, 0);
  EXPECT_NE(cmpsyms("MODEL.y", 7, &program)->flags & kCmpAssigned, 0);

  CmpDeriv d1{}, d2{};
  ASSERT_EQ(cmpder(&d1, &model, &plist, 101, 112, 1, 0, &program), 0);
  ASSERT_EQ(cmpder(&d2, &d1.outputs, &plist, 201, 112, 1, 0, &program), 0);
  EXPECT_EQ(d1.n_outputs, 2);
  EXPECT_EQ(d1.depends[0], 1);
  // d2/da2 = 0 is not listed: (a,k) and (k,k) remain.
  EXPECT_EQ(d2.n_outputs, 2);
  std::vector<double*> g(2), h(2);
  ASSERT_EQ(cmplstg(&d1.outputs, g.data(), &program), 0);
  ASSERT_EQ(cmplstg(&d2.outputs, h.data(), &program), 0);
  CmpSymbol* zero = cmplit(0, 0, "0", 1, &program);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(*zero->value, 0);

  int32_t lag = -1;
  ASSERT_EQ(cmppdv(nullptr, nullptr, &lag, &program), 0);
  EXPECT_EQ(lag, 0);
  ASSERT_EQ(cmpgen(&program), 0);
  // Parameters moved after code generation: cmpexi re-reads the cells.
  double moved[2] = {3.0, 0.25};
  plist.items[0]->value = &moved[0];
  plist.items[1]->value = &moved[1];
  ASSERT_EQ(cmpexi(1, 0, 0, &program), 0);
  t = 2;
  int32_t err = -1, miss = -1;
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 1, 1, 1, &err, &miss, &program), 0);
  const double ex = std::exp(-0.5);
  EXPECT_DOUBLE_EQ(*cmpsyms("MODEL.y", 7, &program)->value, 3 * ex + 10);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(cmpsyms("@spare/@a", -1, &program), nullptr);
  EXPECT_DOUBLE_EQ(*g[d1.var_index[0] == 0 ? 0 : 1], ex);            // d/da
  EXPECT_DOUBLE_EQ(*g[d1.var_index[0] == 0 ? 1 : 0], -3 * 2 * ex);   // d/dk
  for (int m = 0; m < d2.n_outputs; ++m) {
    const int i = d1.var_index[d2.expr_index[m]], j = d2.var_index[m];
    const double want = (i + j == 1) ? -2 * ex : 3 * 4 * ex;  // (a,k) or (k,k)
    EXPECT_DOUBLE_EQ(*h[m], want) << i << "," << j;
  }
  // Mode 0 runs without the derivative code: values change, derivatives stay.
  t = 0;
  const double dk = *g[d1.var_index[0] == 0 ? 1 : 0];
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, &err, &miss, &program), 0);
  EXPECT_DOUBLE_EQ(*cmpsyms("MODEL.y", 7, &program)->value, 3 + 10);
  EXPECT_EQ(*g[d1.var_index[0] == 0 ? 1 : 0], dk);
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 1, 1, 1, &err, &miss, &program), 0);
  EXPECT_EQ(*g[d1.var_index[0] == 0 ? 1 : 0], 0);  // d/dk = -a t exp(-k t) at t = 0
  EXPECT_EQ(cmpfree(0, 0, &program), 0);
  EXPECT_EQ(program, nullptr);
}

TEST_F(Services, DerivativesWithReferencedSymbolsAndSecondOrder) {
  void* program = nullptr;
  ASSERT_EQ(cmpinit(nullptr, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  ASSERT_EQ(c->parse("h = w * b; est = a - 2 * h;"), 0);
  double a = 1, b = 3, w = 0.5;
  CmpList vars{}, outs{}, refs{};
  cmplst(&vars, cmpsyma("a", 1, 20, 8, &a, &program), &program);
  cmplst(&vars, cmpsyma("b", 1, 20, 8, &b, &program), &program);
  cmpsyma("w", 1, 110, 8, &w, &program);
  cmplst(&outs, cmpsyms("est", 3, &program), &program);
  CmpDeriv rec{};
  ASSERT_EQ(cmpderx(&rec, &outs, &vars, 20, &refs, 0, 2, 1, &program), 0);
  std::set<std::string> names;
  for (int k = 0; k < refs.count; ++k) names.insert(std::string(refs.items[k]->name, refs.items[k]->name_len));
  EXPECT_EQ(names, (std::set<std::string>{"a", "h", "w", "b"}));
  // First derivatives d/da = 1, d/db = -2w; the function is linear in a and b.
  EXPECT_EQ(rec.n_outputs, 2);
  ASSERT_EQ(cmpgen(&program), 0);
  ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 1, 1, 1, nullptr, nullptr, &program), 0);
  for (int k = 0; k < rec.n_outputs; ++k)
    EXPECT_EQ(*rec.outputs.items[k]->value, rec.var_index[k] == 0 ? 1.0 : -1.0);
}

// The types a program gives its symbols reach the procedures' checks: a
// special symbol or parameter the program makes a text stays a text when
// the procedure binds it to a double (SEMRA's 352/243, RANCURV's 503/39
// test the type), and the symbol lists select by kind and flags.
TEST_F(Services, ProgramTypesReachTheCallersChecks) {
  void* program = nullptr;
  ASSERT_EQ(cmpinit(nullptr, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  ASSERT_EQ(c->parse("_NOBS_ = 'many'; b = a * 2; d = 'x'; e = _DF_ + 1;"), 0);
  double nobs = 0, df = 3;
  CmpSymbol* s = cmpsyma("_NOBS_", 6, 110, 8, &nobs, &program);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, '$');
  EXPECT_NE(s->value, &nobs);  // not bound: the program writes a text
  CmpSymbol* dfs = cmpsyma("_DF_", 4, 110, 8, &df, &program);
  ASSERT_NE(dfs, nullptr);
  EXPECT_EQ(dfs->type, 'n');
  EXPECT_EQ(dfs->value, &df);
  EXPECT_EQ(cmpsyms("d", 1, &program)->type, '$');
  EXPECT_EQ(cmpsyms("b", 1, &program)->type, 'n');
  ASSERT_EQ(cmpdfla(nullptr, 0, 0, 0, 1, &program), 0);
  auto names = [](const CmpList& l) {
    std::set<std::string> out;
    for (int k = 0; k < l.count; ++k) out.insert(std::string(l.items[k]->name, l.items[k]->name_len));
    return out;
  };
  CmpList all{}, assigned{}, read{};
  ASSERT_EQ(cmplstb(&all, -1, -1, &program), 0);
  ASSERT_EQ(cmplstb(&assigned, -1, kCmpAssigned, &program), 0);
  ASSERT_EQ(cmplstb(&read, 0, kCmpRead, &program), 0);
  EXPECT_EQ(names(all), (std::set<std::string>{"_NOBS_", "b", "a", "d", "e", "_DF_"}));
  EXPECT_EQ(names(assigned), (std::set<std::string>{"_NOBS_", "b", "d", "e"}));
  EXPECT_EQ(names(read), (std::set<std::string>{"a"}));  // kind 0: _DF_ is the caller's (110)
}

// The services KURV's optimizer set-up and final tables use: names made of
// a prefix and a number, storage for a declared symbol's text, the walk of
// a derivative's dependencies (a derivative whose value is a constant has
// literals only), symbols by flags, and the trace after each run.
TEST_F(Services, NamesStorageDependenciesAndTrace) {
  void* program = nullptr;
  ASSERT_EQ(cmpinit(nullptr, &program), 0);
  auto* c = static_cast<host::cmp::Compiler*>(program);
  c->log_messages = false;
  ASSERT_EQ(c->parse("MODEL.y = a + b * x; DER.b = x; c = 2 * 3;"), 0);
  char name[16];
  EXPECT_EQ(cmpname(name, 11, "Proj", 3), 5);
  EXPECT_STREQ(name, "Proj3");
  EXPECT_EQ(cmpname(name, 5, "Bound", 12), 4);  // cut to the buffer
  EXPECT_STREQ(name, "Boun");
  CmpSymbol* bound = cmpsymd("Bound0", 6, 116, 110, &program);
  ASSERT_EQ(cmpsymi(bound, 40, &program), 0);
  std::memcpy(bound->value, "a <= b", 6);  // the caller keeps a text there
  EXPECT_EQ(bound->length, 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bound->value), 7), "a <= b ");

  double a = 1, b = 2, x = 3;
  CmpList vars{}, model{};
  cmplst(&vars, cmpsyma("a", 1, 20, 8, &a, &program), &program);
  cmplst(&vars, cmpsyma("b", 1, 20, 8, &b, &program), &program);
  cmpsyma("x", 1, 110, 8, &x, &program);
  cmplst(&model, cmpsyms("MODEL.y", -1, &program), &program);
  ASSERT_EQ(cmpdfla(nullptr, 0, 0, 0, 1, &program), 0);
  CmpDeriv d{};
  ASSERT_EQ(cmpder(&d, &model, &vars, 101, 112, 1, 0, &program), 0);
  ASSERT_EQ(d.n_outputs, 2);
  // d/da = 1: only literals; d/db = x; DER.b = x; c = 6.
  auto walk = [&](CmpSymbol* s) {
    std::vector<std::string> out;
    const int n = cmpdeps(&program, s, 0, 1, 0);
    for (CmpSymbol* p = cmpndep(&program, s, nullptr, 0, 1); p != nullptr; p = cmpndep(&program, s, p, 0, 1))
      out.push_back(p->kind == 'l' ? "literal " + std::to_string(*p->value) : std::string(p->name, p->name_len));
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
  };
  using V = std::vector<std::string>;
  CmpSymbol* da = d.outputs.items[d.var_index[0] == 0 ? 0 : 1];
  CmpSymbol* db = d.outputs.items[d.var_index[0] == 0 ? 1 : 0];
  EXPECT_EQ(walk(da), (V{"literal 1.000000"}));
  EXPECT_EQ(walk(db), (V{"x"}));
  EXPECT_EQ(walk(cmpsyms("DER.b", -1, &program)), (V{"x"}));
  EXPECT_EQ(walk(cmpsyms("c", 1, &program)), (V{"literal 6.000000"}));
  EXPECT_EQ(walk(cmpsyms("x", 1, &program)), (V{}));

  CmpList assigned{};
  ASSERT_EQ(cmplstf(&assigned, kCmpAssigned, &program), 0);
  EXPECT_EQ(assigned.count, 3);  // MODEL.y, DER.b, c

  // The trace stops after 1000 runs with a note.
  ASSERT_EQ(cmpgen(&program), 0);
  c->trace_level = 1;
  for (int k = 0; k < 1005; ++k) {
    ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, nullptr, nullptr, &program), 0);
    cmpexlg(&program);
  }
  int stops = 0;
  for (const auto& dg : c->diagnostics()) stops += dg.number == 47;
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace qor::test
