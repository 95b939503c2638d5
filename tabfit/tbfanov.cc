// The analysis-of-variance table of a fit: a Wald chi-square for the
// intercept, each effect (each effect of the _RESPONSE_= list within an
// effect that involves _RESPONSE_) or each column group of a design matrix,
// and a last line for the whole model: the residual chi-square of weighted
// least squares or the likelihood-ratio chi-square of maximum likelihood and
// iterative proportional fitting, with degrees of freedom adjusted for zero
// cells and margins.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zpgx2.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfotb.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;
using tbfotb::Column;

namespace {

// Builds the ANOVA table in three stages: it settles the model degrees of freedom D, gathers the
// sources as lists of parameter positions, then prints one row per source and a closing line for
// the model. The rows are tested by wald, except the one of a design matrix without groups, which
// is tested from sums that tbfcpxx gathered. The tests read m.A after the fit, a packed lower
// triangle with the covariances in its first P rows and the estimates in row P. The status
// characters tell which parameters count: '1' adds a degree of freedom and '2' makes a test
// redundant.
constexpr double kTiny = 1.110223024625157e-16;

// A key of '*' marks a test with fewer degrees of freedom than its parameters call for; a
// redundant test keeps chi at 0 and is printed as missing.
struct Test {
  int df = 0;
  char key = ' ';
  bool redundant = false;
  double chi = 0;
  double p = 0;
};

// Wald test of the parameters `parms` (0-based); `dfGiven` < 0: counted.
Test wald(const TbfProc* t, const std::vector<int>& parms, int dfGiven, bool* partial) {
  const TbfModel& m = t->m;
  const long P = m.P;
  const double* A = m.A;
  // Row P of the packed triangle starts after P(P+1)/2 elements: with P = 3 the estimates are
  // elements 6 to 8 and element 9 is the corner.
  const double* b = A + P * (P + 1) / 2;
  const char* status = m.status;
  Test r;
  int df = 0;
  for (int k : parms) {
    if (status[k] == '1') ++df;
    if (status[k] == '2') r.redundant = true;
  }
  r.df = dfGiven >= 0 ? dfGiven : df;
  const int n = static_cast<int>(parms.size());
  if (r.df != n) {
    r.key = '*';
    *partial = true;
  }
  if (!r.redundant) {
    if (n == 1) {
      const int k = parms[0];
      const double v = A[pk(k, k)];
      // With one parameter the statistic is the squared estimate over its variance: an estimate of
      // 2 with variance 0.5 gives 8. A variance of 0 gives 0 instead of a division by zero.
      r.chi = status[k] == '1' && v > 0 ? b[k] * b[k] / v : 0;
    } else if (n > 1) {
      // The covariances V of the chosen parameters are copied and bordered by their estimates b,
      // with 0 in the corner; two parameters need 6 packed elements. Sweeping the pivots leaves
      // -b'V^-1 b in the corner, hence the sign change below. Working on a copy leaves m.A intact
      // for the other rows.
      std::vector<double> M(static_cast<size_t>(n + 1) * (n + 2) / 2, 0.0);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) M[static_cast<size_t>(pk(i, j))] = A[pk(parms[i], parms[j])];
        M[static_cast<size_t>(pk(n, i))] = b[parms[i]];
      }
      std::vector<char> st(static_cast<size_t>(n) + 2, '0');
      std::vector<double> ref(static_cast<size_t>(n) + 1);
      // Parameters whose status is not '1' are not swept, so they add nothing to the chi-square.
      for (int i = 0; i < n; ++i)
        if (status[parms[i]] == '1') zsweep(M.data(), i, n + 1, st.data(), ref.data(), 0);
      r.chi = -M[static_cast<size_t>(pk(n, n))];
    }
  }
  // Rounding can leave a tiny or negative value; it becomes 0 before the probability is taken.
  if (r.chi < kTiny) r.chi = 0;
  r.p = zpgx2(r.chi, r.df);
  return r;
}

std::vector<int> range(int first, int n) {
  std::vector<int> v(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

std::string message_text(int number) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(232, number, &text, &len) != 0 || text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(len));
}

}  // namespace

// Returns 0, or kExitSetup after logging a bad column group. The groups are checked before the
// table is created, so a failure leaves no half-built table behind.
int tbfanov(TbfProc* t) {
  TbfModel& m = t->m;
  const ParsedStatement* model = t->model;
  const bool ipfOnly = t->ipfInUse && !t->ipfParm;
  const bool lrDf = t->ipfInUse && (!t->ipfParm || stmt_flag(model, kClparm));
  const int P = m.P;
  const bool ml = t->mlInUse || t->ipfInUse;
  // Model degrees of freedom.
  int D = 0;
  if (lrDf) {
    // Z counts the cells whose fitted value is zero to within 1e-10.
    int Z = 0;
    for (int k = 0; k < t->profileCount; ++k)
      if (m.fitted != nullptr && std::fabs(m.fitted[k]) < 1e-10) ++Z;
    // The option picks how D is adjusted. With P = 5, Z = 2, one excluded cell and one zero
    // margin, 1 gives D = 4, 2 gives 7, and other values, or no option, give 6. A larger D leaves
    // fewer residual degrees of freedom.
    const int df = slot_given(model, kModelDf) ? static_cast<int>(slot_number(model->slots[kModelDf])) : 0;
    if (df == 1)
      D = P - 1;
    else if (df == 2)
      D = P - 1 + Z + t->excluded;
    else
      D = P - 1 + Z + t->excluded - m.zeroMargins;
  } else {
    for (int k = 0; k < P; ++k) D += m.status[k] == '1';
  }
  // The sources.
  struct Row {
    std::string source;
    std::vector<int> parms;
    int dfGiven = -1;
    bool whole = false;  // design matrix without groups: the model test
  };
  std::vector<Row> rows;
  bool footnote = false;
  if (!ipfOnly) {
    // Parameters per design column: one when the response functions share the columns, else q, one
    // for each function.
    const int mm = m.sharedColumns ? 1 : m.q;
    if (t->intercept) rows.push_back({message_text(114), range(0, m.gInt > 1 ? m.gInt : mm)});
    if (m.directDesign) {
      const int groups = slot_count(model->slots[kModelGroupEnds]);
      if (groups == 0) {
        Row r;
        r.source = message_text(115);
        r.whole = true;
        rows.push_back(r);
      } else {
        const double* columns = slot_list<const double>(model, kModelGroupColumns);
        const int16_t* ends = slot_list<const int16_t>(model, kModelGroupEnds);
        const char* labels = slot_list<const char>(model, kModelGroupLabels);
        const int lw = model->slots[kModelGroupLabels].width > 0 ? model->slots[kModelGroupLabels].width : 24;
        int prev = 0;
        for (int g = 0; g < groups; ++g) {
          // The ends are running positions in the column list: ends 2 and 5 describe groups of two
          // and three columns.
          const int n = ends[g] - prev;
          if (n > m.c) {
            xpmlog(232, 41, n, m.c);
            return kExitSetup;
          }
          Row r;
          std::string label(labels + static_cast<size_t>(g) * lw, static_cast<size_t>(lw));
          // For an all-blank label the search finds nothing and the position wraps to 0, so the
          // label becomes empty.
          label.erase(label.find_last_not_of(' ') + 1);
          r.source = label;
          int df = 0;
          for (int i = prev; i < ends[g]; ++i) {
            const int col = static_cast<int>(columns[i]);
            if (col < 1 || col > m.c) {
              xpmlog(232, 42, col, m.c);
              return kExitSetup;
            }
            // Listed columns count from 1, parameter positions from 0.
            r.parms.push_back(col - 1);
            df += m.status[col - 1] == '1';
          }
          r.dfGiven = df;
          rows.push_back(r);
          prev = ends[g];
        }
      }
    } else {
      for (int k = 0; k < m.effectCount; ++k) {
        const ParsedEffect* e = m.effects[k].effect;
        const std::string name(e->name_text, static_cast<size_t>(e->name_length));
        // Design columns count from 1 and each spans mm parameters: column 3 with mm = 2 starts at
        // position 4.
        const int first = (m.effectColumns[k].first - 1) * mm;
        const int count = mm * m.effectColumns[k].count;
        std::vector<std::pair<std::string, int>> groups;
        const bool ok = tbf_substitute(t, e, &groups);
        if (!ok) footnote = true;
        if (ok && groups.size() > 1) {
          // Parameters for each response degree of freedom: 6 columns over 3 give 2, so groups
          // with 1 and 2 degrees take 2 and 4 consecutive positions from `first`.
          const int per = m.responseDf > 0 ? m.effectColumns[k].count / m.responseDf : 0;
          int at = first;
          for (const auto& [gname, df] : groups) {
            const int n = per * df;
            rows.push_back({gname, range(at, n)});
            at += n;
          }
        } else {
          rows.push_back({ok && groups.size() == 1 ? groups[0].first : name, range(first, count)});
        }
      }
    }
  }
  // The source width.
  int w = 1;
  for (const Row& r : rows) w = std::max(w, static_cast<int>(r.source.size()));
  const std::string last = message_text(ml ? 116 : 117);
  w = std::max(w, static_cast<int>(last.size()));
  const int need = ipfOnly ? 6 : m.effectCount + 2 + (t->intercept ? 1 : 0) + (footnote ? 3 : 0);
  // The table.
  void* table = tbfotb::create(t->manager, "data", "ANOVA", otbmsg(0, 112));
  tbfotb::column(table, Column{kOtbCharRef, "Source", nullptr, nullptr, nullptr, w});
  tbfotb::column(table, Column{kOtbInt, "DF"});
  tbfotb::column(table, Column{kOtbCharRef, "DFkey", nullptr, nullptr, nullptr, 1});
  tbfotb::column(table, Column{kOtbDouble, "ChiSq"});
  tbfotb::column(table, Column{kOtbDouble, "ProbChiSq"});
  tbfotb::column(table, Column{kOtbChar, "Control"});
  void* opened = tbfotb::open(t->manager, table, "Zoru.Tabfit.ANOVA",
                              {tbfotb::var_text("aheader", otbmsg(0, ml ? 111 : 112)), tbfotb::var_int("need", need)});
  std::vector<char> source(static_cast<size_t>(w));
  int32_t df = 0;
  char key = ' ';
  double chi = 0, prob = 0;
  char control = ' ';
  // The row variables are bound once; each row is made by overwriting them and calling
  // tbfotb::row.
  tbfotb::bind(table, 1, source.data());
  tbfotb::bind(table, 2, &df);
  tbfotb::bind(table, 3, &key);
  tbfotb::bind(table, 4, &chi);
  tbfotb::bind(table, 5, &prob);
  tbfotb::bind(table, 6, &control);
  const double missing = qor_missing_value();
  bool partial = false;
  for (const Row& r : rows) {
    tbf_field(source.data(), w, r.source.data(), static_cast<int>(r.source.size()));
    Test s;
    if (r.whole) {
      // A design matrix without groups: the test of the whole model.
      double M[3] = {m.sumW, m.sumWF, m.sumFWF};
      char st[3] = "00";
      double ref[2];
      if (m.sumW > 0) {
        zsweep(M, 0, 2, st, ref, 0);
        const long Pp = P;
        s.chi = M[2] - m.A[pk(Pp, Pp)];
      }
      if (s.chi > kTiny) {
        s.df = D - 1;
      } else {
        s.chi = 0;
        s.df = 0;
        s.key = '*';
        partial = true;
      }
      s.p = zpgx2(s.chi, s.df);
    } else {
      s = wald(t, r.parms, r.dfGiven, &partial);
    }
    df = s.df;
    key = s.key;
    chi = s.df == 0 || s.redundant ? missing : s.chi;
    prob = s.df == 0 || s.redundant ? missing : s.p;
    control = ' ';
    tbfotb::row(table);
  }
  // The model line.
  double total = 0;
  if (t->mlInUse)
    total = 2 * (m.logLikSat - m.logLik);
  else if (t->ipfInUse)
    total = m.ipfChiSquare;
  else
    total = m.A[pk(P, P)];
  if (total < kTiny) total = 0;
  // Each population offers its cells less one, or its q functions, and D is taken off. Four cells,
  // three populations and D = 5 leave 9 - 5 = 4.
  int rdf = lrDf ? (t->cellCount - 1) * t->populationCount - D : m.q * t->populationCount - D;
  bool negative = false;
  tbf_field(source.data(), w, last.data(), static_cast<int>(last.size()));
  key = ' ';
  control = '1';
  // Iterative proportional fitting can take off more than there is. The line then shows 0 degrees
  // and missing values, and a count below 0 also brings a footnote and a log message.
  if (rdf <= 0 && t->ipfInUse) {
    negative = rdf < 0;
    df = 0;
    chi = prob = missing;
  } else {
    df = std::max(rdf, 0);
    chi = df == 0 ? missing : total;
    prob = df == 0 ? missing : zpgx2(total, df);
  }
  tbfotb::row(table);
  // Footnotes.
  void* note1 = nullptr;
  void* note2 = nullptr;
  void* text = partial ? otbmsg(0, 43) : nullptr;
  if (negative) {
    const bool adjest = slot_given(model, kModelDf) && static_cast<int>(slot_number(model->slots[kModelDf])) == 2;
    const int extra = adjest ? 231 : 229;
    void* more = otbmsg(0, adjest ? 160 : 223);
    text = text != nullptr ? otbtxts("%k %k", 5, text, more) : more;
    xpmlog(232, extra);
  }
  if (text != nullptr) note1 = tbfotb::footnote(t->manager, text);
  if (footnote) note2 = tbfotb::footnote(t->manager, tbf_response_footnote_text(t));
  tbfotb::close(t->manager, table, opened, note1, note2);
  // The footnotes are passed to tbfotb::close, so they are released after it.
  if (note1 != nullptr) qor_otb_release(note1);
  if (note2 != nullptr) qor_otb_release(note2);
  // tbfbeta reads this flag to put the same footnote under its matrices.
  m.responseFootnote = footnote;
  return 0;
}
