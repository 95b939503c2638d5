// Fixture of the graphics tests: a host with a current step and a work
// folder (tests/host/dsfixture.h), the SVG files the step wrote, an XML
// check by an outside parser, and readers of the drawn elements.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/dsfixture.h"

namespace qor::test {

// One element of an SVG file with its attributes.
struct SvgElement {
  std::string tag;
  std::string text;  // the character data of a text element
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string attr(const std::string& name) const {
    for (const auto& [k, v] : attrs)
      if (k == name) return v;
    return "";
  }
  double num(const std::string& name) const { return std::stod(attr(name)); }
};

class GraphicsTest : public DataSetTest {
 protected:
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file of the k-th plot the step listed.
  std::filesystem::path PlotFile(size_t k = 0) const {
    if (k >= report_->plots.size()) return {};
    return dir_ / report_->plots[k]["file"].get<std::string>();
  }
  std::string Svg(size_t k = 0) const { return ReadFile(PlotFile(k)); }

  // Checks that a file is well-formed XML with xmllint or, where it is
  // missing, python3's parser. Returns "" when well-formed, "skip" when
  // neither is present, else the parser's complaint.
  static std::string XmlProblem(const std::filesystem::path& file) {
    const std::string out = file.string() + ".xmlcheck";
    std::string cmd;
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0)
      cmd = "xmllint --noout '" + file.string() + "' >'" + out + "' 2>&1";
    else if (std::system("command -v python3 >/dev/null 2>&1") == 0)
      cmd = "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + file.string() +
            "' >'" + out + "' 2>&1";
    else
      return "skip";
    const int rc = std::system(cmd.c_str());
    const std::string why = ReadFile(out);
    std::filesystem::remove(out);
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? "" : why.empty() ? "parser failed" : why;
  }

  // The elements of an SVG text (flat; nesting is ignored).
  static std::vector<SvgElement> Elements(const std::string& svg) {
    std::vector<SvgElement> out;
    static const std::regex tag(R"(<([a-zA-Z]+)((?:\s+[a-zA-Z0-9:\-]+="[^"]*")*)\s*(/?)>)");
    static const std::regex attr(R"re(([a-zA-Z0-9:\-]+)="([^"]*)")re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator(); ++it) {
      SvgElement e;
      e.tag = (*it)[1];
      const std::string a = (*it)[2];
      for (auto at = std::sregex_iterator(a.begin(), a.end(), attr); at != std::sregex_iterator(); ++at)
        e.attrs.push_back({(*at)[1], (*at)[2]});
      if (e.tag == "text" && (*it)[3].length() == 0) {
        const size_t from = static_cast<size_t>(it->position() + it->length());
        e.text = svg.substr(from, svg.find("</text>", from) - from);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  static std::vector<SvgElement> Tagged(const std::string& svg, const std::string& tag) {
    std::vector<SvgElement> out;
    for (auto& e : Elements(svg))
      if (e.tag == tag) out.push_back(e);
    return out;
  }
};

// Percent to device pixels, as the host draws.
inline double Px(double x) { return x * 8.0; }
inline double Py(double y) { return 600.0 - y * 6.0; }

}  // namespace qor::test
