// grammargen: builds the parse tables of one grammar file.
//
//   grammargen NAME GRAMMAR_FILE OUTPUT_CC REPORT
//
// Writes the C++ tables (qor::grammar::NAME_tables) to OUTPUT_CC and the
// report of symbols, FIRST/FOLLOW sets and the prediction table to REPORT.
// Any problem in the grammar, an LL(1) conflict above all, is printed with
// its line and the program exits with 1, which fails the build.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/grammargen/grammar.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "grammargen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: grammargen NAME GRAMMAR_FILE OUTPUT_CC REPORT\n";
    return 2;
  }
  const std::string name = argv[1], file = argv[2];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "grammargen: cannot read " << file << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string errors;
  qor::grammargen::Grammar g;
  qor::grammargen::Tables t;
  if (!qor::grammargen::read_grammar(text.str(), file, g, errors) ||
      !qor::grammargen::build_tables(g, t, errors)) {
    std::cerr << errors;
    return 1;
  }
  if (!write_file(argv[4], qor::grammargen::write_report(t, name)) ||
      !write_file(argv[3], qor::grammargen::write_tables_cc(t, name, file)))
    return 1;
  return 0;
}
