// The template entries (see otb_templates.h). One line per entry:
//   PATTERN  COLUMN  FORMAT  HEADING
// PATTERN is "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none
// or "HIDE"; HEADING the rest of the line, "-" for none, "''" for a column
// listed without a heading. A COLUMN written "@name" stands for the columns
// of that column template (an entry for the column's own name comes first).
// A COLUMN written
// "$name" is a template variable: with FORMAT "SHOW" its text is listed as a
// heading line of the table, with "TITLE" it heads the table in place of the
// label; a column variable with "SPAN" names the first column under the
// spanning heading HEADING (see the listing renderer); other variables only
// fill the template.
#include "host/otb_templates.h"

#include <cctype>
#include <map>
#include <sstream>
#include <utility>

namespace qor::host::otb {

namespace {

constexpr const char* kEntries = R"(
LMF.*                DF              -          DF
LMF.*                SS              -          Sum of Squares
LMF.*                MS              -          Mean Square
LMF.*                FValue          F8.2       F Value
LMF.*                ProbF           PVALUE6.4  Pr > F
LMF.*                tValue          F7.2       t Value
LMF.*                Probt           PVALUE6.4  Pr > |t|
LMF.*                ChiSq           -          Chi-Square
LMF.*                ProbChiSq       PVALUE6.4  Pr > ChiSq
LMF.*                StdErr          -          Standard Error
LMF.*                LowerCL         -          Lower CL
LMF.*                UpperCL         -          Upper CL
LMF.*                HypothesisType  HIDE       -
LMF.*                TypeITolerance  -          Type I Tolerance
LMF.*                TypeIITolerance -          Type II Tolerance
LMF.*                $hdep           SHOW       -
LMF.*                $htext          SHOW       -
LMF.*                $h1text         SHOW       -
LMF.*                $h2text         SHOW       -
LMF.*                $ehead          SHOW       -
LMF.*                Control         HIDE       -
LMF.Tests            $ehead          TITLE      -
LMF.Tests            ErrorType       HIDE       -
LMF.Tests            Error           HIDE       -
LMF.RTests           Error           HIDE       -
LMF.*                ProbtDiff       PVALUE6.4  -
LMF.*                LSMeanNumber    -          LSMean Number
LMF.ExpectedMeanSquares ExpectedMeanSquare - Expected Mean Square
LMF.*                CanCorr         -          Canonical Correlation
LMF.*                AdjCanCorr      -          Adjusted Canonical Correlation
LMF.*                SquCanCorr      -          Squared Canonical Correlation
LMF.*                LikelihoodRatio -          Likelihood Ratio
LMF.*                NumDF           BEST6.     Num DF
LMF.*                DenDF           F8.2       Den DF
LMF.*                CharRoot        -          Characteristic Root
LMF.*                Percent         F7.2       Percent
LMF.MultStat         Error           HIDE       -
LMF.*                ProbFGG         PVALUE6.4  Pr > F (G-G)
LMF.*                ProbFHF         PVALUE6.4  Pr > F (H-F)
LMF.MultStat         $dyn_head1      SHOW       -
LMF.MultStat         $hhead          SHOW       -
LMF.MultStat         $dyn_head4      SHOW       -
LMF.RootsNVectors    $spans          SPAN       Characteristic Vector V'EV=1
LMF.CanonicalStructure $spants       SPAN       Total Canonical Structure
LMF.CanonicalStructure $spanbs       SPAN       Between Canonical Structure
LMF.CanonicalStructure $spanws       SPAN       Within Canonical Structure
LMF.CanCoef          $spanss         SPAN       Standardized Canonical Coefficients
LMF.CanCoef          $spanrs         SPAN       Raw Canonical Coefficients
LMF.EstFunc          $coefs          SPAN       Coefficients
LMF.*                @mean           -          Mean
LMF.*                @SD             -          Std Dev
LMF.Means            $vars           SPAN       $hvar
LMF.MCLines          @LINE           -          ''
LMF.MCLines          @Eq             HIDE       -
LMF.MCLines          $comp           SHOW       -
LMF.MCLines          $spans          SPAN       Grouping
LMF.MCPairs          Significance    STARS.     ''
LMF.MCPairs          $hsig           SHOW       -
LMF.FitStatistics    RSquare         F8.6       R-Square
LMF.FitStatistics    CV              -          Coeff Var
LMF.FitStatistics    RootMSE         -          Root MSE
LMF.FitStatistics    DepMean         -          Mean
TIMEFIT.*            ChiSq           -          Chi-Square
TIMEFIT.*            ProbChiSq       PVALUE6.4  Pr > ChiSq
TIMEFIT.*            StdErr          -          Standard Error
TABFIT.*             Control         HIDE       -
TABFIT.*             ChiSq           -          Chi-Square
TABFIT.*             ProbChiSq       PVALUE6.4  Pr > ChiSq
TABFIT.*             StdErr          -          Standard Error
TABFIT.*             LowerCL         -          Lower Limit
TABFIT.*             UpperCL         -          Upper Limit
TABFIT.*             SampleSize      -          Sample Size
TABFIT.*             FunctionNum     -          Function Number
TABFIT.*             DFkey           -          ''
TABFIT.*             $aheader        SHOW       -
TABFIT.*             $eheader        SHOW       -
TABFIT.*             $cheader        SHOW       -
TABFIT.*             $rfheader       SHOW       -
TABFIT.*             $rdheader       SHOW       -
TABFIT.*             $pheader        SHOW       -
TABFIT.ResponseProbs $rfheader       HIDE       -
TABFIT.ResponseFreqs $rfheader       HIDE       -
)";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "stat.LMF.OverallANOVA" -> "LMF.OVERALLANOVA": the root is dropped.
std::string key_of(const std::string& path) {
  const size_t dot = path.find('.');
  return upper(dot == std::string::npos ? path : path.substr(dot + 1));
}

using Entries = std::map<std::pair<std::string, std::string>, TemplateColumn>;

const Entries& entries() {
  static const Entries table = [] {
    Entries e;
    std::istringstream in(kEntries);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string pattern, column, format;
      if (!(words >> pattern >> column >> format)) continue;
      std::string header;
      std::getline(words >> std::ws, header);
      TemplateColumn c;
      c.hidden = format == "HIDE";
      c.shown = format == "SHOW";
      c.title = format == "TITLE";
      c.span = format == "SPAN";
      if (format != "-" && !c.hidden && !c.shown && !c.title && !c.span) c.format = format;
      c.blank = header == "''";
      if (header != "-" && !c.blank) c.header = header;
      e[{upper(pattern), upper(column)}] = c;
    }
    return e;
  }();
  return table;
}

}  // namespace

const TemplateColumn* template_column(const std::string& path, const std::string& column) {
  if (path.empty()) return nullptr;
  const std::string key = key_of(path), name = upper(column);
  const Entries& e = entries();
  auto it = e.find({key, name});
  if (it != e.end()) return &it->second;
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return nullptr;
  it = e.find({key.substr(0, dot) + ".*", name});
  return it != e.end() ? &it->second : nullptr;
}

const TemplateColumn* column_entry(const std::string& path, const Column& column) {
  const TemplateColumn* t = template_column(path, column.name);
  if (t == nullptr && !column.path.empty()) t = template_column(path, "@" + column.path);
  return t;
}

bool variable_shown(const std::string& path, const std::string& name) {
  // A procedure without entries lists every text variable.
  const std::string key = key_of(path);
  const std::string proc = key.substr(0, key.find('.')) + ".";
  const Entries& e = entries();
  const auto first = e.lower_bound({proc, std::string()});
  if (first == e.end() || first->first.first.compare(0, proc.size(), proc) != 0) return true;
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->shown;
}

bool variable_title(const std::string& path, const std::string& name) {
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->title;
}

std::string span_heading(const std::string& path, const std::string& name) {
  const TemplateColumn* t = template_column(path, "$" + name);
  return t != nullptr && t->span ? t->header : std::string();
}

void apply_template(Table* table) {
  for (Column& c : table->columns) {
    const TemplateColumn* t = column_entry(table->path, c);
    if (t == nullptr) continue;
    if (c.label.empty() && !t->header.empty()) c.label = t->header;
    const bool ownFormat = !c.format.name.empty() || c.format.code != 99 || c.format.width > 0;
    if (!ownFormat && !t->format.empty()) c.format.name = t->format;
    c.hidden = c.hidden || t->hidden;
  }
}

}  // namespace qor::host::otb
