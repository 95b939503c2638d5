// qor_msgindex: writes, at build time, the index of the message sets: for
// every set the lines that hold messages, ascending by number (where two give
// one number the first is kept), each as file, offset and length in the
// compiled-in set files. The catalogue then finds a message by two binary
// searches instead of scanning and sorting a set's files at its first use.
//   qor_msgindex OUT.cc FILE.msg...   (the files in the order they are embedded)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/msgline.h"

namespace {

struct Line {
  long number;
  size_t file;
  size_t offset;
  size_t length;
};

// The set a file serves: its name's leading digits ("172-lsmeans.msg" -> 172).
bool set_of(const std::string& path, long* set) {
  const size_t slash = path.find_last_of('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  size_t d = 0;
  *set = qor::host::leading_number(name, &d);
  return *set >= 0 && d > 0 && name[0] != ' ' && name[0] != '\t';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qor_msgindex OUT.cc FILE.msg...\n");
    return 2;
  }
  std::map<long, std::vector<Line>> sets;  // by set number, lines in file order
  for (int i = 2; i < argc; ++i) {
    long set = 0;
    if (!set_of(argv[i], &set)) {
      std::fprintf(stderr, "qor_msgindex: %s is not named after its set number\n", argv[i]);
      return 1;
    }
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "qor_msgindex: %s cannot be read\n", argv[i]);
      return 1;
    }
    auto& lines = sets[set];
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      size_t d = 0;
      const long number = qor::host::leading_number(std::string_view(text).substr(pos, end - pos), &d);
      if (number >= 0) lines.push_back({number, static_cast<size_t>(i - 2), pos, end - pos});
      pos = end + 1;
    }
  }
  std::ostringstream out;
  out << "// Generated from host/messages/*.msg by qor_msgindex. Do not edit.\n"
         "namespace qor::host::embedded {\n"
         "struct IndexedLine {\n  int number;\n  unsigned file;\n  unsigned offset;\n"
         "  unsigned length;\n};\n"
         "struct SetLines {\n  int set;\n  const IndexedLine* lines;\n  unsigned long count;\n};\n";
  std::ostringstream table;
  for (auto& [set, lines] : sets) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.number < b.number; });
    lines.erase(std::unique(lines.begin(), lines.end(),
                            [](const Line& a, const Line& b) { return a.number == b.number; }),
                lines.end());
    out << "static const IndexedLine kLines" << set << "[] = {\n";
    for (const Line& l : lines)
      out << "    {" << l.number << ", " << l.file << "u, " << l.offset << "u, " << l.length << "u},\n";
    if (lines.empty()) out << "    {0, 0u, 0u, 0u},\n";
    out << "};\n";
    table << "    {" << set << ", kLines" << set << ", " << lines.size() << "ul},\n";
  }
  if (sets.empty()) table << "    {0, nullptr, 0ul},\n";
  out << "extern const SetLines kSetLines[];\nextern const unsigned long kSetLinesCount;\n"
      << "const SetLines kSetLines[] = {\n" << table.str() << "};\n"
      << "const unsigned long kSetLinesCount = " << sets.size() << "ul;\n"
      << "}  // namespace qor::host::embedded\n";
  const std::string path = std::string(argv[1]);
  std::string old;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (old == out.str()) return 0;  // unchanged: nothing that includes it rebuilds
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << out.str();
  return o ? 0 : 1;
}
