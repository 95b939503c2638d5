// Small helpers for the compiler tests: compile a program, give values to
// its inputs, run it and read its variables.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "frame/missing.h"
#include "host/cmpcore.h"
#include "tests/lib/test_host.h"

namespace qor::test {

class CmpTest : public HostTest {
 protected:
  // Compiles text; inputs are bound to doubles of the test (given kind 20).
  bool compile(const std::string& text, std::initializer_list<const char*> inputs = {}) {
    c_ = std::make_unique<host::cmp::Compiler>();
    c_->log_messages = false;
    if (c_->parse(text) != 0) return false;
    for (const char* name : inputs) bind(name);
    return true;
  }
  void bind(const char* name) {
    cells_[name] = 0;
    c_->bind(name, kCmpKindParm, &cells_[name]);
  }
  // Derivatives of outputs with respect to vars; returns the record.
  CmpDeriv derive(std::initializer_list<const char*> outputs,
                  std::initializer_list<const char*> vars, int kind = 101) {
    CmpList out{}, in{};
    for (const char* o : outputs) c_->list_add(&out, c_->find(o));
    for (const char* v : vars) c_->list_add(&in, c_->find(v));
    CmpDeriv rec{};
    c_->derive(&rec, &out, &in, kind);
    return rec;
  }
  CmpList list_of(std::initializer_list<CmpSymbol*> syms) {
    CmpList l{};
    for (CmpSymbol* s : syms) c_->list_add(&l, s);
    return l;
  }
  // Flow analysis, then code (as the procedures call them).
  bool generate() {
    c_->analyse();
    return c_->generate() == 0;
  }
  int run() { return c_->run(); }
  double& in(const char* name) { return cells_.at(name); }
  double value(const char* name) {
    CmpSymbol* s = c_->find(name);
    EXPECT_NE(s, nullptr) << name;
    return s == nullptr ? NAN : *s->value;
  }
  // The text of a character variable, trailing blanks kept.
  std::string text(const char* name) {
    CmpSymbol* s = c_->find(name);
    EXPECT_NE(s, nullptr) << name;
    if (s == nullptr) return "?";
    EXPECT_EQ(s->type, '$') << name;
    if (s->type != '$') return "?";
    return std::string(reinterpret_cast<const char*>(s->value), static_cast<size_t>(s->length));
  }
  bool has_diag(int number) const {
    for (const auto& d : c_->diagnostics())
      if (d.number == number) return true;
    return false;
  }
  std::string diags() const {
    std::string s;
    for (const auto& d : c_->diagnostics()) s += std::to_string(d.number) + ": " + d.text + "\n";
    return s;
  }

  std::unique_ptr<host::cmp::Compiler> c_;
  std::map<std::string, double> cells_;
};

}  // namespace qor::test
