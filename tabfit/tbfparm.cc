// The table of parameter estimates of a fit: per parameter its estimate,
// standard error, Wald chi-square and p-value, with confidence limits under
// CLPARM. Parameters are named by their effect and class levels (from the
// parameter-name table) or, when no such names exist, by their number.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "numeric/zreltol.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

// A chi-square below this is set to exactly 0 before its p-value is taken.
constexpr double kTiny = 1.110223024625157e-16;

// Copies the text out of the message storage, at most `cut` characters of it. A failed read or a
// null text gives an empty string, so callers need no test of their own.
std::string message_text(int number, size_t cut = std::string::npos) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(232, number, &text, &len) != 0 || text == nullptr) return std::string();
  return std::string(text, std::min(static_cast<size_t>(len), cut));
}

}  // namespace

// With `bounded` set, a level outside 0.0001 to 0.9999 is logged and moved to the nearer bound.
// This keeps the argument of zprobit in tbfparm away from 1: ALPHA=0 becomes 0.0001 and the
// quantile is taken at 0.99995. Without `bounded` the value comes back as given.
double tbf_alpha(const TbfProc* t, bool bounded) {
  const ParsedStatement* model = t->model;
  double alpha = slot_given(model, kModelAlpha) ? slot_number(model->slots[kModelAlpha]) : 0.05;
  if (bounded) {
    if (alpha < 0.0001) {
      xpmlog(232, 84);
      alpha = 0.0001;
    } else if (alpha > 0.9999) {
      xpmlog(232, 85);
      alpha = 0.9999;
    }
  }
  return alpha;
}

// Collects the rows as blocks first, because column widths and footnotes depend on their texts,
// then defines, opens and binds the table, and last fills the bound variables and emits one row
// per parameter.
void tbfparm(TbfProc* t) {
  TbfModel& m = t->m;
  const int P = m.P;
  const bool ml = t->mlInUse || t->ipfInUse;
  const bool clparm = t->clparm;
  const double alpha = tbf_alpha(t, clparm);
  // The class layout takes its texts ready-made from m.parmNames; the other shows the effect text
  // and a row number. The columns, widths and binds below all follow this flag.
  const bool classLayout = m.parmNames != nullptr && !t->nopredvar && !m.directDesign && m.kind != kFnRead &&
                           (t->design == nullptr || m.defaultLogits);
  // Digits of P, at least 3: P = 1000 gives 4. The test for P > 0 keeps log10 away from 0.
  const int parmWidth = std::max(3, P > 0 ? static_cast<int>(std::floor(std::log10(P))) + 1 : 1);
  // The rows: effect text and parameters of each block.
  struct Block {
    std::string text;
    int first = 0;
    int count = 0;
    std::vector<std::pair<std::string, int>> groups;
  };
  std::vector<Block> blocks;
  // Parameters per design column: one when the functions share columns, otherwise one for each of
  // the q functions.
  const int mm = m.sharedColumns ? 1 : m.q;
  bool footnote = false;
  if (t->intercept) blocks.push_back({message_text(114, 21), 0, m.gInt > 1 ? m.gInt : mm, {}});
  if (m.directDesign) {
    blocks.push_back({message_text(122, 21), 0, m.c, {}});
  } else {
    // effectColumns counts columns from 1, `first` counts parameters from 0. With q = 2 and no
    // shared columns, an effect at column 2 with 3 columns gets first = 2 and count = 6, so
    // parameters 2 to 7.
    for (int k = 0; k < m.effectCount; ++k) {
      const ParsedEffect* e = m.effects[k].effect;
      Block b{std::string(e->name_text, static_cast<size_t>(e->name_length)), mm * (m.effectColumns[k].first - 1),
              mm * m.effectColumns[k].count, {}};
      if (!tbf_substitute(t, e, &b.groups)) footnote = true;
      blocks.push_back(b);
    }
  }
  int E = 1;
  // The name table brings its own width and footnote flag, which replace what the loop over the
  // effects found.
  if (classLayout) {
    E = m.effectWidth;
    footnote = m.responseFootnote;
  } else {
    for (const Block& b : blocks) {
      E = std::max(E, static_cast<int>(b.text.size()));
      for (const auto& g : b.groups) E = std::max(E, static_cast<int>(g.first.size()));
    }
  }
  const int V = classLayout ? std::max(m.levelWidth, 1) : 0;
  const int N = classLayout ? m.functionWidth : 0;
  // The table.
  void* table = tbfotb::create(t->manager, "data", "Estimates", otbmsg(0, ml ? 120 : 121));
  {
    OtbArgument v[] = {tbfotb::handle(311, otbtxt("effectname", -1)),
                       tbfotb::handle(287, otbmsg(0, classLayout ? 86 : 61))};
    tbf_call(table, kOtbTemplateVars, 2, v);
  }
  // The binds below count through these columns with k under the same conditions, so a column
  // added here needs its bind at the same place.
  tbfotb::column(table, Column{kOtbCharRef, "Effect", nullptr, nullptr, nullptr, E});
  if (classLayout) tbfotb::column(table, Column{kOtbCharRef, "ClassValue", nullptr, nullptr, nullptr, V});
  if (classLayout && N > 0) tbfotb::column(table, Column{kOtbCharRef, "FunctionNumber", nullptr, nullptr, nullptr, N});
  if (!classLayout) tbfotb::column(table, Column{kOtbCharRef, "Parameter", nullptr, nullptr, nullptr, parmWidth});
  tbfotb::column(table, Column{kOtbDouble, "Estimate"});
  tbfotb::column(table, Column{kOtbCharRef, "Note", nullptr, nullptr, nullptr, 1});
  tbfotb::column(table, Column{kOtbDouble, "StdErr"});
  tbfotb::column(table, Column{kOtbDouble, "ChiSq", nullptr, otbmsg(0, 207)});
  tbfotb::column(table, Column{kOtbDouble, "ProbChiSq"});
  if (clparm) {
    OtbArgument v[] = {tbfotb::handle(311, otbtxt("alpha", -1)), otb_double(287, (1 - alpha) * 100)};
    tbf_call(table, kOtbTemplateVars, 2, v);
    tbfotb::column(table, Column{kOtbDouble, "Alpha", nullptr, nullptr, nullptr, 0, 6, 4});
    tbfotb::column(table, Column{kOtbDouble, "LowerCL"});
    tbfotb::column(table, Column{kOtbDouble, "UpperCL"});
  }
  // Status flags for "need" and the footnotes.
  bool redundant = false, restricted = false;
  for (int k = 0; k < P; ++k) {
    redundant |= m.status[k] == '2';
    restricted |= m.status[k] == '3' || m.status[k] == '4';
  }
  // An intercept, two effects and a redundant parameter, without the response footnote, give 1 + 2
  // + (1 + 1) = 5.
  const int need = (t->intercept ? 1 : 0) + (m.directDesign ? 1 : 0) + m.effectCount + (footnote ? 3 : 0) +
                   (redundant || restricted ? 1 + (redundant ? 1 : 0) + (restricted ? 1 : 0) : 0);
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.Estimates",
                              {tbfotb::var_text("eheader", otbmsg(0, ml ? 118 : 119)), tbfotb::var_int("need", need)});
  // The table is bound to the addresses of these buffers, so they must keep their size until it is
  // closed. A field that is not shown still has one character.
  std::vector<char> effect(static_cast<size_t>(E)), classValue(static_cast<size_t>(std::max(V, 1))),
      function(static_cast<size_t>(std::max(N, 1))), parameter(static_cast<size_t>(parmWidth));
  double estimate = 0, stderror = 0, chi = 0, prob = 0, alphaCell = alpha, lower = 0, upper = 0;
  char note = ' ';
  int k = 1;
  tbfotb::bind(table, k++, effect.data());
  if (classLayout) tbfotb::bind(table, k++, classValue.data());
  if (classLayout && N > 0) tbfotb::bind(table, k++, function.data());
  if (!classLayout) tbfotb::bind(table, k++, parameter.data());
  tbfotb::bind(table, k++, &estimate);
  tbfotb::bind(table, k++, &note);
  tbfotb::bind(table, k++, &stderror);
  tbfotb::bind(table, k++, &chi);
  tbfotb::bind(table, k++, &prob);
  if (clparm) {
    tbfotb::bind(table, k++, &alphaCell);
    tbfotb::bind(table, k++, &lower);
    tbfotb::bind(table, k++, &upper);
  }
  const double missing = qor_missing_value();
  // At alpha = 0.05 this is the 0.975 quantile, about 1.96.
  const double z = zprobit(1 - alpha / 2);
  // A holds the packed triangle of the covariance, P(P+1)/2 numbers, with the estimates right
  // behind it: for P = 3 they begin at A[6].
  const double* A = m.A;
  const double* beta = A + static_cast<long>(P) * (P + 1) / 2;
  const double betaSize = zsizeof(beta, static_cast<size_t>(P));
  int rowNumber = 0;
  for (const Block& b : blocks) {
    // Rows per group of a _RESPONSE_ substitution.
    const int per = !b.groups.empty() && m.responseDf > 0 ? b.count / m.responseDf : 0;
    size_t group = 0;
    int inGroup = 0;
    for (int i = 0; i < b.count; ++i) {
      const int p = b.first + i;
      if (p >= P) break;
      ++rowNumber;
      std::string text = b.text;
      if (!b.groups.empty()) {
        // Each group takes `per` times its second member in rows. A block of 6 parameters with
        // responseDf 3 has per = 2, so groups with 1 and 2 there get 2 and 4 rows. The last group
        // takes whatever remains.
        while (group + 1 < b.groups.size() && inGroup >= per * b.groups[group].second) {
          inGroup = 0;
          ++group;
        }
        text = b.groups[group].first;
        ++inGroup;
      }
      if (classLayout) {
        // A name row is fixed width without terminators: E characters of effect, one character
        // between, the class value, and the function number in the last N characters.
        const char* row = m.parmNames + static_cast<size_t>(p) * m.parmNameWidth;
        std::memcpy(effect.data(), row, static_cast<size_t>(E));
        tbf_field(classValue.data(), V, m.levelWidth > 0 ? row + E + 1 : nullptr, m.levelWidth > 0 ? V : 0);
        if (N > 0) std::memcpy(function.data(), row + m.parmNameWidth - N, static_cast<size_t>(N));
      } else {
        tbf_field(effect.data(), E, text.data(), static_cast<int>(text.size()));
        // The number is right-justified: row 12 in a field of 3 goes in at offset 1.
        const std::string number = std::to_string(rowNumber);
        tbf_field(parameter.data(), parmWidth, nullptr, 0);
        const int n = std::min(parmWidth, static_cast<int>(number.size()));
        std::memcpy(parameter.data() + parmWidth - n, number.data(), static_cast<size_t>(n));
      }
      // The same cells serve each row, so they start out missing; redundant and restricted rows
      // then show just an estimate and a mark.
      estimate = stderror = chi = prob = lower = upper = missing;
      note = ' ';
      const char s = m.status[p];
      if (s == '1') {
        estimate = beta[p];
        const double v = A[pk(p, p)];
        // A variance of 0 or less gives standard error 0 and chi-square 0, which avoids the root
        // of a negative number and a division by zero.
        stderror = v >= 0 ? std::sqrt(v) : 0;
        chi = v > 0 ? beta[p] * beta[p] / v : 0;
        if (chi < kTiny) chi = 0;
        prob = zpgx2(chi, 1);
        if (clparm) {
          lower = estimate - z * stderror;
          upper = estimate + z * stderror;
        }
      } else if (s == '2') {
        estimate = beta[p];
        note = '#';
      } else if (s == '3' || s == '4') {
        // Restricted to 0: what is left is the rounding of the correction,
        // judged against the size of the estimates.
        estimate = s == '4' && znegligible(beta[p], betaSize, 1e-12) ? 0 : beta[p];
        note = '*';
      }
      alphaCell = alpha;
      tbfotb::row(table);
    }
  }
  // Null where a footnote is not needed; those created are released after close has been given
  // them.
  void* restrictNote = restricted ? tbfotb::footnote(t->manager, otbmsg(0, 178)) : nullptr;
  void* responseNote = footnote ? tbfotb::footnote(t->manager, tbf_response_footnote_text(t)) : nullptr;
  void* redundantNote = redundant ? tbfotb::footnote(t->manager, otbmsg(0, 165)) : nullptr;
  tbfotb::close(t->manager, table, opened, restrictNote, responseNote, redundantNote);
  for (void* n : {restrictNote, responseNote, redundantNote})
    if (n != nullptr) qor_otb_release(n);
  m.responseFootnote = footnote;
}
