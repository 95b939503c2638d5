// Bad programs and bad data: each gets a numbered message and a clean
// result, never a crash.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "host/log.h"
#include "tests/cmp/cmp_fixture.h"

namespace qor::test {
namespace {

using Errors = CmpTest;
namespace fs = std::filesystem;

std::string diag_text(const host::cmp::Compiler& c, int number) {
  for (const auto& d : c.diagnostics())
    if (d.number == number) return d.text;
  return "";
}

TEST_F(Errors, SyntaxErrorsAreRepairedAtLeastCost) {
  struct Case {
    const char* program;
    const char* repair;
  } cases[] = {
      {"y = (x + 1;", "inserted \")\""},
      {"y = x +* 2;", "deleted \"*\""},
      {"y = x + 2 z = 3;", "inserted \";\""},
      {"if x > 1 y = 2;", "inserted \"THEN\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_FALSE(compile(c.program, {"x"}));
    ASSERT_TRUE(has_diag(1)) << diags();
    EXPECT_NE(diag_text(*c_, 1).find(c.repair), std::string::npos) << diags();
    EXPECT_EQ(c_->errors(), 1) << diags();
  }
  // A later good statement is still read after a bad one.
  EXPECT_FALSE(compile("y = x +* 2; z = x * 3;", {"x"}));
  EXPECT_NE(c_->find("z"), nullptr);
}

TEST_F(Errors, UnknownNamesAndRefusedStatements) {
  struct Case {
    const char* program;
    int message;
  } cases[] = {
      {"y = foo(x);", 2},
      {"y = exp(x, 2);", 3},
      {"call foo(x);", 40},
      {"struct s;", 4},
      {"y = put(x, bad.);", 41},
      {"goto nowhere;", 5},
      {"a: y = 1; a: y = 2;", 6},
      {"do; y = 1;", 8},
      {"y = 1; end;", 9},
      {"else y = 2;", 28},
      {"array a[2] a1 a2; y = a;", 25},
      {"format y 99.; y = x;", 48},
      {"attrib y size=8; y = x;", 48},
      {"attrib y length=x; y = x;", 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_FALSE(compile(c.program, {"x"}));
    EXPECT_TRUE(has_diag(c.message)) << diags();
  }
  // A variable that nothing gives a value.
  // A variable that nothing gives a value: a note once, however often the
  // flow analysis runs, and no error.
  ASSERT_TRUE(compile("y = x + zz;", {"x"}));
  EXPECT_EQ(c_->analyse(), 0);
  EXPECT_EQ(c_->analyse(), 0);
  EXPECT_EQ(c_->uninitialised(), 1);
  EXPECT_EQ(c_->diagnostics().size(), 1u);
  EXPECT_NE(diag_text(*c_, 13).find("zz"), std::string::npos) << diags();
}

TEST_F(Errors, ArithmeticFaultsGiveMissingAndACodeNotedOncePerStatement) {
  ASSERT_TRUE(compile("y = 1 / x; z = log(x - 5); w = sqrt(x - 1); ok = x + 1;", {"x"}));
  ASSERT_TRUE(generate());
  for (int pass = 0; pass < 3; ++pass) {
    in("x") = 0;
    EXPECT_EQ(run(), kCmpRunMath);
    EXPECT_TRUE(qor_is_missing(value("y")));
    EXPECT_TRUE(qor_is_missing(value("z")));
    EXPECT_TRUE(qor_is_missing(value("w")));
    EXPECT_EQ(value("ok"), 1);
  }
  in("x") = 10;
  EXPECT_EQ(run(), kCmpRunOk);
  EXPECT_EQ(value("y"), 0.1);
  int division_notes = 0, invalid_notes = 0;
  for (const auto& d : c_->diagnostics()) {
    division_notes += d.number == 14;
    invalid_notes += d.number == 15;
  }
  EXPECT_EQ(division_notes, 1);
  EXPECT_EQ(invalid_notes, 2);
  EXPECT_EQ(c_->statements()[0].faults, 3);
  c_->report_missing();
  EXPECT_NE(diag_text(*c_, 17).find("3 time(s)"), std::string::npos) << diags();
}

// A result beyond the range of doubles is a missing value with its note,
// whether it is computed, folded from constants or written as a literal, and
// whether it goes to a variable or to an array element (where it was stored
// as an infinity or a bare NaN before).
TEST_F(Errors, OverflowsAndInvalidResultsNeverReachAVariable) {
  const struct {
    const char* program;
    const char* target;
  } cases[] = {
      {"y = x * 1e308;", "y"},
      {"y = 1e308 * 10;", "y"},
      {"y = 1e999;", "y"},
      {"array a[2] a1 a2; a[1] = x * 1e308;", "a1"},
      {"array a[2] a1 a2; a[2] = log(x - 20);", "a2"},
      {"array a[2] a1 a2; a[1] = -1e999;", "a1"},
      {"array a[2] a1 a2; i = 2; a[i] = exp(x * 100);", "a2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    ASSERT_TRUE(compile(tc.program, {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = 10;
    EXPECT_EQ(run(), kCmpRunMath);
    EXPECT_TRUE(qor_is_missing(value(tc.target))) << value(tc.target);
    EXPECT_TRUE(has_diag(15)) << diags();
  }
  // A missing value stored in an element stays the one it was.
  ASSERT_TRUE(compile("array a[1] a1; a[1] = x + 1;", {"x"}));
  ASSERT_TRUE(generate());
  in("x") = qor_missing_value('B');
  EXPECT_EQ(run(), kCmpRunOk);
  EXPECT_EQ(std::memcmp(&c_->find("a1")->value[0], &cells_.at("x"), sizeof(double)), 0);
}

TEST_F(Errors, RunawayProgramsStopWithAFatalCode) {
  struct Case {
    const char* program;
    int code;
    int message;
  } cases[] = {
      {"link a; return; a: y = 1; link a; return;", kCmpRunFatal, 18},
      {"y = 0; do while (1); y = y + 1; end;", kCmpRunFatal, 19},
      {"y = 0; do i = 1 to 10 by 0; y = y + 1; end;", kCmpRunFatal, 19},
      {"top: y = 1; goto top;", kCmpRunFatal, 19},
      {"array a[3] a1-a3; a[x + 3] = 1;", kCmpRunFatal, 20},
      {"abort;", kCmpRunFatal, 21},
      {"if x < 0; y = 1;", kCmpRunDelete, 0},
      {"y = 1; stop; y = 2;", kCmpRunStop, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_TRUE(compile(c.program, {"x"})) << diags();
    c_->loop_limit = 10000;
    ASSERT_TRUE(generate()) << diags();
    in("x") = 1;
    EXPECT_EQ(run(), c.code);
    if (c.message != 0) {
      EXPECT_TRUE(has_diag(c.message)) << diags();
    }
  }
}

// PUT's lines to the log are bounded over the whole step: an endless loop
// that writes stops with a fatal code and its message after a million
// lines, long before the loop limit; lines written a few a run count
// together.
TEST_F(Errors, PutStopsAtTheBoundOfTheLog) {
  qor::host::set_log_stream(nullptr);
  ASSERT_TRUE(compile("do while (1); put 'x'; end;"));
  c_->loop_limit = 500'000'000;
  ASSERT_TRUE(generate()) << diags();
  EXPECT_EQ(run(), kCmpRunFatal);
  EXPECT_TRUE(has_diag(56)) << diags();
  EXPECT_EQ(c_->put_log_lines, 1'000'001);
  // Two lines a run: the run that passes the bound is the 500,001st.
  ASSERT_TRUE(compile("put 'a' / 'b';"));
  ASSERT_TRUE(generate()) << diags();
  int runs = 0, code = 0;
  while (runs < 600'000 && (code = run()) == kCmpRunOk) ++runs;
  EXPECT_EQ(code, kCmpRunFatal);
  EXPECT_EQ(runs, 500'000);
  qor::host::set_log_stream(stderr);
}

TEST_F(Errors, LongAndDeepPrograms) {
  std::string text = "v0 = x;\n";
  for (int k = 1; k < 10000; ++k)
    text += "v" + std::to_string(k) + " = v" + std::to_string(k - 1) + " + x;\n";
  ASSERT_TRUE(compile(text, {"x"}));
  ASSERT_TRUE(generate());
  in("x") = 0.5;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(value("v9999"), 5000);
  // Derivatives through the whole chain.
  CmpDeriv rec = derive({"v9999"}, {"x"});
  ASSERT_TRUE(generate());
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(rec.n_outputs, 1);
  EXPECT_EQ(*rec.outputs.items[0]->value, 10000);

  // A statement of 40,000 chained terms, and long chains of products and
  // comparisons, compile, run and differentiate without deep recursion.
  std::string sum = "y = x";
  for (int k = 1; k < 40000; ++k) sum += k % 3 == 2 ? " - x" : " + x";
  std::string prod = "p = 1";
  for (int k = 1; k < 5000; ++k) prod += k % 2 ? " * x" : " / x";
  std::string cmp = "c = 0";
  for (int k = 1; k < 5000; ++k) cmp += " < x + " + std::to_string(k);
  ASSERT_TRUE(compile(sum + ";\n" + prod + ";\n" + cmp + ";\n", {"x"})) << diags();
  CmpDeriv chain = derive({"y", "p"}, {"x"});
  ASSERT_TRUE(generate());
  in("x") = 0.5;
  EXPECT_EQ(run(), 0);
  // 26,666 plus signs and 13,333 minus signs.
  EXPECT_DOUBLE_EQ(value("y"), 0.5 * (1 + 26666 - 13333));
  EXPECT_DOUBLE_EQ(value("p"), 0.5);
  EXPECT_EQ(value("c"), 1);
  ASSERT_EQ(chain.n_outputs, 2);
  EXPECT_DOUBLE_EQ(*chain.outputs.items[0]->value, 1 + 26666 - 13333);
  EXPECT_DOUBLE_EQ(*chain.outputs.items[1]->value, 1);
  in("x") = -1;  // 0 < x + 1 fails
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(value("c"), 0);

  // Nesting beyond the reader's depth is an error, not a stack overflow.
  std::string deep = "y = " + std::string(5000, '(') + "x" + std::string(5000, ')') + ";";
  EXPECT_FALSE(compile(deep, {"x"}));
  EXPECT_TRUE(has_diag(24)) << diags();
  std::string ifs;
  for (int k = 0; k < 2000; ++k) ifs += "if x > 0 then ";
  EXPECT_FALSE(compile(ifs + "y = 1;", {"x"}));
}

// Every form of nesting counts against one depth: 10,000 levels of any of
// them (or of the forms mixed) are refused with the depth message, never
// a stack overflow, and 20 levels of each compile and run.
TEST_F(Errors, EveryFormOfNestingMeetsOneDepthLimit) {
  struct Form {
    const char* name;
    const char* open;   // repeated before the operand
    const char* close;  // repeated after it
    double value;       // of 20 levels with x = 0.5
  } forms[] = {
      {"function calls", "abs(", ")", 0.5},
      {"calls of several arguments", "max(0, ", ")", 0.5},
      {"character functions", "left(trim(", "))", 0.5},
      {"array subscripts", "v{", "}", 0.5},
      {"subscripts in brackets", "v[", "]", 0.5},
      {"parentheses", "(", ")", 0.5},
      {"unary minus", "-", "", 0.5},
      {"NOT", "not ", "", 1},
      {"powers", "1 ** ", "", 1},
      {"sums in parentheses", "(1 + ", ") - 1", 0.5},
      {"IF expressions", "if 1 then ", " else 0", 0.5},
      {"calls and subscripts mixed", "abs(v{", "})", 0.5},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const bool text = std::string(f.open).find("trim") != std::string::npos;
    auto program = [&](int depth) {
      std::string e;
      for (int k = 0; k < depth; ++k) e += f.open;
      e += text ? "'0.5'" : "x";
      for (int k = 0; k < depth; ++k) e += f.close;
      const std::string decl = "array v{1} vv (1); ";
      return decl + (text ? "length y $ 8; y = " : "y = ") + e + ";";
    };
    // Subscripts into a one-element array: every level reads element 1.
    const bool subscript = std::string(f.open).find('v') != std::string::npos;
    EXPECT_FALSE(compile(program(10000), {"x"})) << f.name;
    EXPECT_TRUE(has_diag(24)) << diags();
    ASSERT_TRUE(compile(program(20), {"x"})) << diags();
    ASSERT_TRUE(generate()) << diags();
    in("x") = subscript ? 1 : 0.5;
    EXPECT_EQ(run(), 0) << diags();
    if (text) {
      EXPECT_EQ(this->text("y"), "0.5     ");
    } else {
      EXPECT_EQ(value("y"), subscript ? 1 : f.value);
    }
  }
}

// Routines are copied in at each call: four calls a level over six levels
// (4,096 copies) compile and give f6(1) = 4^6 + 40,960 = 45,056
// (f_i(x) = 4^i x + c_i, c_0 = 1, c_i = 6 4^(i-1) + 4 c_(i-1)); over
// fifteen levels the copies would pass the program's bound, and the call
// that would pass it is refused once, at once, without the memory the
// copies would take.
TEST_F(Errors, CopiesOfRoutinesAreBounded) {
  auto program = [](int levels) {
    std::string text = "function f0(x); return (x + 1); endsub;\n";
    for (int i = 1; i <= levels; ++i) {
      const std::string g = "f" + std::to_string(i - 1);
      text += "function f" + std::to_string(i) + "(x); return (" + g + "(x) + " + g + "(x + 1) + " + g +
              "(x + 2) + " + g + "(x + 3)); endsub;\n";
    }
    return text + "y = f" + std::to_string(levels) + "(z);\n";
  };
  ASSERT_TRUE(compile(program(6), {"z"})) << diags();
  ASSERT_TRUE(generate()) << diags();
  in("z") = 1;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(value("y"), 45056);
  EXPECT_FALSE(compile(program(15), {"z"}));
  EXPECT_TRUE(has_diag(55)) << diags();
  EXPECT_EQ(c_->errors(), 1) << diags();
}

class Files : public CmpTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_cmp_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "prog");
    std::ofstream(dir_ / "prog" / "part.inc") << "y = x * 3;\n";
    std::ofstream(dir_ / "secret.inc") << "y = 666;\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool compile_in(const std::string& text) {
    c_ = std::make_unique<host::cmp::Compiler>();
    c_->log_messages = false;
    c_->work_dir = dir_ / "work";
    c_->program_dir = dir_ / "prog";
    const bool ok = c_->parse(text) == 0;
    bind("x");
    return ok;
  }
  fs::path dir_;
};

TEST_F(Files, FileOnlyInsideTheWorkFolder) {
  for (const std::string bad : {"/tmp/evil.txt", "../evil.txt", "sub/../../evil.txt"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compile_in("file '" + bad + "'; put x;"));
    EXPECT_TRUE(has_diag(10));
  }
  ASSERT_TRUE(compile_in("file 'out.txt'; put 'value' x=; file log;")) << diags();
  ASSERT_TRUE(generate());
  in("x") = 2.5;
  EXPECT_EQ(run(), 0);
  c_.reset();  // closes the file
  std::ifstream out(dir_ / "work" / "out.txt");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "value x=2.5");
}

// A FILE takes ten million lines of one step at most: an endless loop
// that writes to one stops there, long before the loop limit.
TEST_F(Files, PutToAFileStopsAtItsBound) {
  ASSERT_TRUE(compile_in("file 'out.txt'; do while (1); put 'x'; end;")) << diags();
  c_->loop_limit = 500'000'000;
  ASSERT_TRUE(generate());
  EXPECT_EQ(run(), kCmpRunFatal);
  EXPECT_TRUE(has_diag(58)) << diags();
  c_.reset();  // closes the file
  EXPECT_EQ(fs::file_size(dir_ / "work" / "out.txt"), 20'000'000u);
}

TEST_F(Files, IncludeOnlyFromTheProgramFolder) {
  ASSERT_TRUE(compile_in("include 'part.inc'; z = y + 1;")) << diags();
  ASSERT_TRUE(generate());
  in("x") = 2;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(value("z"), 7);
  for (const std::string bad : {"../secret.inc", "/etc/passwd", "sub/part.inc"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compile_in("include '" + bad + "';"));
    EXPECT_TRUE(has_diag(11)) << diags();
  }
  EXPECT_FALSE(compile_in("include 'absent.inc';"));
  EXPECT_TRUE(has_diag(12));
}

TEST_F(Errors, DerivativeNotAvailableIsAnError) {
  ASSERT_TRUE(compile("f = probchi(x, b1);", {"b1"}));
  cells_["x"] = 1;
  c_->bind("x", kCmpKindBound, &cells_["x"]);
  CmpList f = list_of({c_->find("f")});
  CmpList b = list_of({c_->find("b1")});
  CmpDeriv rec{};
  EXPECT_EQ(c_->derive(&rec, &f, &b, 101), 1);
  EXPECT_TRUE(has_diag(22)) << diags();
}

// A derivative record tells its variables apart in 16 bits: first
// derivatives with respect to more than 32,767 variables, or a second
// derivative whose index (variables + j1 (j1 + 1)/2 + j2) passes 32,767,
// are refused with a message, never written under a wrapped index. A
// second derivative within the range is made as before.
TEST_F(Errors, DerivativesBeyondTheRecordsIndexesAreRefused) {
  std::string names;
  for (int k = 1; k <= 40000; ++k) names += " b" + std::to_string(k);
  ASSERT_TRUE(compile("array b{40000}" + names + "; f = b1 * b40000;")) << diags();
  CmpList f = list_of({c_->find("f")});
  CmpList all{};
  for (int k = 1; k <= 40000; ++k) c_->list_add(&all, c_->find("b" + std::to_string(k)));
  CmpDeriv rec{};
  EXPECT_EQ(c_->derive(&rec, &f, &all, 101), 1);
  EXPECT_TRUE(has_diag(59)) << diags();

  std::string program = "f = x299 * x300 + x1 * x2;";
  ASSERT_TRUE(compile(program)) << diags();
  CmpList g = list_of({c_->find("f")});
  CmpList xs{};
  for (int k = 1; k <= 300; ++k) {
    const std::string name = "x" + std::to_string(k);
    cells_[name] = 1;
    c_->bind(name.c_str(), kCmpKindParm, &cells_[name]);
    c_->list_add(&xs, c_->find(name));
  }
  CmpDeriv second{};
  ASSERT_EQ(c_->derive(&second, &g, &xs, 101), 0) << diags();
  EXPECT_EQ(c_->append_second(&second, &xs), 1);
  EXPECT_TRUE(has_diag(59)) << diags();
  // Within the range: d2f/dx1 dx2 = 1 at index 300 + 1 + 0.
  ASSERT_TRUE(compile("f = x1 * x2 + x299;")) << diags();
  CmpList h = list_of({c_->find("f")});
  CmpList ys{};
  for (int k = 1; k <= 300; ++k) {
    const std::string name = "x" + std::to_string(k);
    c_->bind(name.c_str(), kCmpKindParm, &cells_[name]);
    c_->list_add(&ys, c_->find(name));
  }
  CmpDeriv ok{};
  ASSERT_EQ(c_->derive(&ok, &h, &ys, 101), 0) << diags();
  EXPECT_EQ(c_->append_second(&ok, &ys), 0) << diags();
  bool found = false;
  for (int k = 0; k < ok.n_outputs; ++k) found = found || ok.var_index[k] == 301;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qor::test
