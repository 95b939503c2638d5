// One multivariate hypothesis test and the output pieces MANOVA and
// REPEATED share (see lmfmvtab.h).
#include "lmf/lmfmvtab.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/dsserv.h"
#include "lmf/lmfcon.h"
#include "lmf/lmflabel.h"
#include "lmf/lmfmv.h"
#include "frame/otbreq.h"
#include "lmf/lmftabl.h"
#include "lmf/lmfutop.h"
#include "lmf/zcmprss.h"

namespace {

void* txt(const std::string& s) { return otbtxt(s.c_str(), static_cast<int>(s.size())); }
void* txt(const char* s) { return otbtxt(s, -1); }

// The records of a column variable: its name, then its value.
void add_var(std::vector<OtbArgument>* to, const std::string& name, const OtbArgument& value) {
  to->push_back(otb_address(311, kOtbHandle, txt(name)));
  to->push_back(value);
}
OtbArgument text_value(const std::string& s) { return otb_address(287, kOtbHandle, txt(s)); }

// A data table made column by column, opened with a template, row by row.
class Table {
 public:
  // The new table is also stored as the current table in the shared state, replacing the one there
  // before, so helpers that take no table argument work on this one until the next table is made.
  Table(const char* name, void* label) {
    table_ = lmfotb::create_table(lmf_state()->otbManager, name, label);
    lmf_state()->otbTable = table_;
  }
  void var(const char* name, void* value) { lmfotb::template_var(table_, name, value); }
  // A double column; label, column template and column variables (name,
  // text value pairs) when given.
  void dbl(const char* name, double* cell, int width = 0, int decimals = -1000, void* label = nullptr,
           const char* path = nullptr, const std::vector<OtbArgument>& vars = {}) {
    // The column keeps the address of the cell, not its value: callers declare the columns first,
    // then change the cells and call row() for each line. The cells must therefore stay where they
    // are until the last row is out. A width of 0 and decimals of -1000 mean that no such record
    // is sent, which leaves the format to the template.
    std::vector<OtbArgument> a = {otb_int(103, kOtbDouble), otb_address(138, kOtbHandle, txt(name)),
                                  otb_address(285, kOtbCell, cell)};
    if (width > 0) a.push_back(otb_int(272, width));
    if (decimals != -1000) a.push_back(otb_int(270, decimals));
    if (label != nullptr) a.push_back(otb_address(296, kOtbHandle, label));
    if (path != nullptr) a.push_back(otb_address(339, kOtbHandle, txt(path)));
    a.insert(a.end(), vars.begin(), vars.end());
    qor_otb_call(table_, kOtbColumn, static_cast<int>(a.size()), a.data());
  }
  void integer(const char* name, int32_t* cell) { lmfotb::int_column(table_, name, cell); }
  void text(const char* name, char* cell, int width) { lmfotb::text_column(table_, name, cell, width); }
  void open(const char* templ) {
    // The open table is kept apart from the table itself because close() hands it back to the
    // manager; open() must come after the columns and before the first row().
    open_ = lmfotb::open_table(lmf_state()->otbManager, table_, templ);
    lmf_state()->otbOpenTable = open_;
  }
  void row() { lmfotb::emit_row(table_); }
  void close(const std::vector<void*>& notes = {}) {
    // The rows have to be ended on the table before the manager closes it. The notes travel with
    // the close request, in the order given.
    qor_otb_call(table_, kOtbEndRows, 0, nullptr);
    std::vector<OtbArgument> a = {otb_address(0, kOtbObject, open_)};
    for (void* n : notes) a.push_back(otb_address(378, kOtbHandle, n));
    qor_otb_call(lmf_state()->otbManager, kOtbClose, static_cast<int>(a.size()), a.data());
  }

 private:
  void* table_ = nullptr;
  void* open_ = nullptr;
};

// Fills a fixed-width cell with text, blank-padded.
void put_text(char* cell, int width, const std::string& s) {
  // Blanking the whole cell first removes what a longer earlier text left behind. Text longer than
  // the width is cut, and no terminator is written, so the cell can only be read by its width.
  std::memset(cell, ' ', static_cast<size_t>(width));
  std::memcpy(cell, s.data(), std::min(s.size(), static_cast<size_t>(width)));
}

// Title of an SSCP matrix: message 209 (H) or 210 (E), the type's label,
// message 211 and the name.
int set_titles(int kind, std::string* buffer, int type, const char* name, int nameLength) {
  LmfState* s = lmf_state();
  // The type asked for survives only if it is 5 or one of 1 to 4 whose bit is set in ssTypes[0];
  // type 3, for example, tests 0x80 >> 3 = 0x10. Anything else falls back to the default type, and
  // flag 0x20 overrides all of this with 6. The type settled on is returned, since the caller must
  // take its degrees of freedom and matrix from the same type as the title.
  if (s->flags & 0x20) type = 6;
  else if (type != 5 && !(type >= 1 && type <= 4 && (s->ssTypes[0] & (0x80 >> type))))
    type = s->defaultSSType;
  std::string t = mv_text(172, kind == 'H' ? 209 : 210) + " " + lmf_ss_label(s, type) + " " + mv_text(172, 211);
  // A negative length stands for a zero-terminated name, and a null name then counts as length 0
  // and is left out of the title.
  if (nameLength < 0) nameLength = name ? static_cast<int>(std::strlen(name)) : 0;
  if (nameLength > 0 && name) t += " " + std::string(name, static_cast<size_t>(nameLength));
  if (t.size() > 500) t.resize(500);
  *buffer = t;
  return type;
}

}  // namespace

// Blanks and zero bytes are removed from the end only, so those inside the text stay. A negative
// length is taken as 0, and text made up of nothing but blanks gives an empty string.
std::string mv_trimmed(const char* text, int length) {
  std::string s(text, static_cast<size_t>(std::max(length, 0)));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void mv_total_covariance(double N, int n, double* out) {
  LmfState* s = lmf_state();
  // The file holds the n sums directly ahead of the crossproduct record, so the two reads must
  // stay in this order after the single positioning. The record is read in its stored form and
  // zcmprss turns it into the packed matrix in out.
  std::vector<double> sums(static_cast<size_t>(n)), raw(static_cast<size_t>(mv_packed_size(n)));
  lmf_point(kSSFile, s->sscpPosition);
  lmf_read(kSSFile, sums.data(), 8 * static_cast<int64_t>(n));
  lmf_read(kSSFile, raw.data(), s->ssRecordLength);
  zcmprss(raw.data(), out, n);
  // The sums and crossproducts are weighted: the means are the weighted
  // means (W the total weight, N without a WEIGHT variable) and the
  // crossproducts are taken about them, divided by the count less 1, as the
  // MEANS statement's standard deviations are.
  const double W = s->design.sumWeights > 0 ? s->design.sumWeights : N;
  // The shift of each response, where there is one, is taken out of its weighted sum before
  // dividing. With W = 10, a sum of 120 and a shift of 10, the mean is (120 - 100) / 10 = 2, so
  // the correction below is made on the shifted scale.
  std::vector<double> mean(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j)
    mean[static_cast<size_t>(j)] = (sums[static_cast<size_t>(j)] - (s->depShift ? W * s->depShift[j] : 0)) / W;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      // Only the lower triangle is stored, row after row, so element (i, j) with j <= i sits j
      // places after the start of row i. With W = N = 10, both means 2 and a crossproduct of 58,
      // the result is (58 - 40) / 9 = 2. N must be greater than 1.
      double& c = out[mv_packed_size(i) + j];
      c = (c - W * mean[static_cast<size_t>(i)] * mean[static_cast<size_t>(j)]) / (N - 1);
    }
}

// The packed buffers take their size from hMatrix.size(), and members are initialized in the order
// the class declares them, so hMatrix has to be declared ahead of them. The scratch area work
// holds 9n values plus one packed matrix.
MvBuffers::MvBuffers(int n)
    : hMatrix(static_cast<size_t>(mv_packed_size(n))),
      eMatrix(hMatrix.size()),
      work(9 * static_cast<size_t>(n) + hMatrix.size()),
      hWork(hMatrix.size()),
      eCopy(hMatrix.size()),
      vectors(static_cast<size_t>(n) * static_cast<size_t>(n)),
      roots(static_cast<size_t>(n)),
      totalCov(hMatrix.size()) {}

// The request only borrows these addresses. The buffers must outlive it and must not be resized
// while it is in use; after a move or resize, bind has to be called again.
void MvBuffers::bind(MvTestRequest* req) {
  req->hMatrix = hMatrix.data();
  req->eMatrix = eMatrix.data();
  req->work = work.data();
  req->hWork = hWork.data();
  req->eCopy = eCopy.data();
  req->vectors = vectors.data();
  req->roots = roots.data();
  req->totalCov = totalCov.data();
}

// Type 6 shares the degrees of freedom of type 1, in line with the type % 5 that lmfrmss uses to
// pick the matrix. Type 5, used for contrasts, has no entry here and gives -9999 like other
// unknown types; contrasts get theirs from mv_contrast_df.
int mv_df_of_type(int type, int effect) {
  LmfState* s = lmf_state();
  switch (type) {
    case 1:
    case 6: return s->typeIDF[effect];
    case 2: return s->typeIIDF[effect];
    case 3: return s->typeIIIDF[effect];
    case 4: return s->typeIVDF[effect];
    default: return -9999;
  }
}

namespace {

// The four criteria of one hypothesis (table MultStat).
void put_mul(MvTestRequest* req, int r, int heading) {
  // The first three places hold S, M and N. Each criterion c then uses places 3 to 7 of its own
  // block of eight for value, F, numerator and denominator degrees of freedom and probability, so
  // criterion 2 has its value in res[19] and its probability in res[23].
  double res[32];
  if (zmulcom(req->roots, req->nVars, req->eDF, req->hDF, r, res) != 0) return;
  // One format serves all four rows, so the decimals come from the largest absolute value in each
  // column, with missing values passed over. Starting F at 100 keeps room for three digits before
  // the point even when the F values are small, and F never gets more than 4 decimals.
  double vmax = 0, fmax = 100;
  for (int c = 0; c < 4; ++c) {
    if (!qor_is_missing(res[8 * c + 3])) vmax = std::max(vmax, std::fabs(res[8 * c + 3]));
    if (!qor_is_missing(res[8 * c + 4])) fmax = std::max(fmax, std::fabs(res[8 * c + 4]));
  }
  const int vdec = lmfpfmt(vmax, 13, 8);
  const int fdec = std::min(lmfpfmt(fmax, 9, 4), 4);
  std::string labels[4];
  size_t width = 0;
  for (int c = 0; c < 4; ++c) {
    labels[c] = mv_text(193, 5 + c);
    width = std::max(width, labels[c].size());
  }
  // The limit of 25 matches the stat buffer below, which has 26 bytes; raising one means raising
  // the other.
  width = std::min<size_t>(width, 25);
  Table t("MultStat", otbmsg(172, 363));
  t.var("dyn_head1", otbmsgs(172, heading, req->hypName.c_str()));
  t.var("hhead", txt(req->hTitle));
  t.var("ehead", txt(req->eTitle));
  char smn[128];
  std::snprintf(smn, sizeof smn, "S=%-12g    M=%-12g    N=%-12g", res[0], res[1], res[2]);
  t.var("dyn_head4", txt(smn));
  char error[56], stat[26];
  double value = 0, f = 0, ndf = 0, ddf = 0, p = 0;
  t.text("Error", error, 55);
  t.text("Statistic", stat, static_cast<int>(width));
  t.dbl("Value", &value, 12, vdec);
  t.dbl("FValue", &f, 8, fdec);
  t.dbl("NumDF", &ndf);
  t.dbl("DenDF", &ddf);
  t.dbl("ProbF", &p);
  t.open("stat.LMF.MultStat");
  // The first four characters of the error title are dropped for this column. A title of four
  // characters or fewer leaves the cell blank.
  put_text(error, 55, req->eTitle.size() > 4 ? req->eTitle.substr(4) : "");
  for (int c = 0; c < 4; ++c) {
    put_text(stat, static_cast<int>(width), labels[c]);
    value = res[8 * c + 3];
    f = res[8 * c + 4];
    ndf = res[8 * c + 5];
    ddf = res[8 * c + 6];
    p = res[8 * c + 7];
    t.row();
  }
  std::vector<void*> notes;
  // The notes depend on S: none when S is 1, both when it is 2, and only the first when it is 3 or
  // more.
  const int S = static_cast<int>(res[0]);
  if (S >= 2) notes.push_back(otbmsg(193, 3));
  if (S == 2) notes.push_back(otbmsg(193, 4));
  t.close(notes);
}

// Characteristic roots and vectors (table CharStruct).
void lmfrv(MvTestRequest* req, double* lambda, int k) {
  const int p = req->nVars;
  // The decimals of the root column follow the first root that is not missing. Roots can be
  // missing because lmfrma marks those whose ratio cannot be formed; if none is usable, 6 decimals
  // are taken.
  double first = qor_missing_value('.');
  for (int i = 0; i < p; ++i)
    if (!qor_is_missing(lambda[i])) {
      first = lambda[i];
      break;
    }
  const int rdec = qor_is_missing(first) ? 6 : mv_fmt(first, 12);
  double vmax = 0;
  for (int i = 0; i < k * p; ++i) vmax = std::max(vmax, std::fabs(req->vectors[i]));
  const int vdec = vmax == 0 ? 5 : mv_fmt(vmax, 12);
  // The percentages are based on the sum over all p roots, not just the k printed, with missing
  // roots left out. Roots below 1e-12 are set to 0 in the caller's array, so rounding noise
  // neither prints nor enters the sum.
  double sum = 0;
  for (int i = 0; i < p; ++i)
    if (!qor_is_missing(lambda[i])) {
      if (lambda[i] < 1e-12) lambda[i] = 0;
      sum += lambda[i];
    }
  Table t("CharStruct", otbmsg(172, 357));
  t.var("hh", txt(req->hTitle));
  t.var("he", txt(req->eTitle));
  if (req->flags & kMvRepeated) t.var("htrans", txt("; ;" + req->legend));
  else if (req->transform) t.var("htrans", otbmsg(172, 62));
  double root = 0, pct = 0;
  std::vector<double> row(static_cast<size_t>(p));
  t.dbl("CharRoot", &root, 12, rdec);
  t.dbl("Percent", &pct);
  for (int j = 0; j < p; ++j) {
    // The names lie one after another in fixed-width, blank-padded fields without terminators, so
    // name j is cut out by position and its padding removed before it can serve as a column name.
    std::string name(req->varNames + static_cast<long>(j) * req->nameWidth, static_cast<size_t>(req->nameWidth));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::vector<OtbArgument> vars;
    if (j == 0) add_var(&vars, "spans", text_value(name));
    t.dbl(name.c_str(), &row[static_cast<size_t>(j)], 12, vdec, nullptr, "vec", vars);
  }
  t.open("ZORU.LMF.RootsNVectors");
  const double miss = qor_missing_value('.');
  for (int i = 0; i < k; ++i) {
    root = lambda[i];
    // Roots 3 and 1 give 75 and 25 percent. A missing root has a missing percentage, a single root
    // counts as 100 whatever its size, and a sum of zero gives a missing value instead of a
    // division by zero.
    if (qor_is_missing(root)) pct = miss;
    else if (k == 1) pct = 100;
    else pct = sum > 0 ? root * 100 / sum : miss;
    for (int j = 0; j < p; ++j) row[static_cast<size_t>(j)] = req->vectors[i * p + j];
    t.row();
  }
  t.close();
}

// Canonical analysis: CanAnalysis, CanStructure and CanCoef.
void lmfcan(MvTestRequest* req, int r) {
  const int p = req->nVars, q = req->hDF;
  // With output off this is null and mv_close accepts it, so the calculations go on and the
  // OUTSTAT= observations are still written when no table is printed.
  void* group = mv_group("Canonical", otbmsg(172, 358));
  std::vector<CanonicalRecord> rec(static_cast<size_t>(std::max(p, 1)));
  // zcancom fills one record per canonical correlation and returns their count, which sizes
  // everything below. When there are none, the group just opened still has to be closed before
  // leaving.
  const int k = zcancom(req->roots, p, req->eDF, q, r, rec.data());
  if (k <= 0) {
    mv_close(group);
    return;
  }
  const bool out = mv_output_on();
  if (out) {
    double fmax = 100;
    for (int i = 0; i < k; ++i)
      if (!qor_is_missing(rec[static_cast<size_t>(i)].fValue)) fmax = std::max(fmax, rec[static_cast<size_t>(i)].fValue);
    const int fdec = std::min(lmfpfmt(fmax, 9, 4), 4);
    Table t("CanAnalysis", otbmsg(172, 364));
    t.var("hhead", txt(req->hTitle));
    t.var("ehead", txt(req->eTitle));
    if (req->flags & kMvRepeated) t.var("vhead", otbmsgs(172, 391, req->legend.c_str()));
    else if (req->transform) t.var("vhead", otbmsg(172, 62));
    int32_t number = 0;
    // The columns are bound to the fields of this one record, so a row is made by copying the next
    // result over it. The columns must never point into rec directly, or each row would repeat the
    // same record.
    CanonicalRecord cur{};
    t.integer("Number", &number);
    t.dbl("CanCorr", &cur.canCorr);
    t.dbl("AdjCanCorr", &cur.adjCanCorr);
    t.dbl("StdErr", &cur.stdErr);
    t.dbl("SquCanCorr", &cur.squCanCorr);
    t.dbl("Eigenvalue", &cur.eigenvalue);
    t.dbl("Difference", &cur.difference);
    t.dbl("Proportion", &cur.proportion);
    t.dbl("Cumulative", &cur.cumulative);
    t.dbl("LikelihoodRatio", &cur.likelihoodRatio);
    t.dbl("FValue", &cur.fValue, 8, fdec);
    t.dbl("NumDF", &cur.numDF);
    t.dbl("DenDF", &cur.denDF);
    t.dbl("ProbF", &cur.probF);
    t.open("stat.LMF.Canonical");
    for (int i = 0; i < k; ++i) {
      number = i + 1;
      cur = rec[static_cast<size_t>(i)];
      t.row();
    }
    t.close(k == 1 ? std::vector<void*>{otbmsg(278, 19)} : std::vector<void*>{});
  }
  // OUTSTAT= observations of the canonical analysis (untransformed responses only).
  LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  // Values are stored by response through patternYs, which only makes sense when the analysis
  // variables are the responses themselves. That is why a transformation or a repeated analysis
  // rules the data set out.
  const bool outstat = req->transform == nullptr && s->outstatSet != nullptr && s->outstatVars != nullptr &&
                       s->outstatSscpOn && s->outstatSscp != nullptr && !(req->flags & kMvRepeated);
  // Each call refills the shared output variables and writes one observation. The name is
  // blank-padded or cut to its width, while the type is copied as exactly 8 bytes, so the type
  // strings passed in must be padded to 8 characters. A nonzero return code from the write is
  // handed to xofprc.
  auto write_obs = [&](const char* type, const std::string& name, const double* values) {
    std::memset(s->outstatName, ' ', static_cast<size_t>(s->outstatNameWidth));
    std::memcpy(s->outstatName, name.data(), std::min(name.size(), static_cast<size_t>(s->outstatNameWidth)));
    std::memcpy(s->outstatType, type, 8);
    for (int j = 0; j < p; ++j) s->outstatSscp[d.patternYs[j]] = values[j];
    const int rc = xyvput(s->outstatVars, 0);
    if (rc != 0) {
      DataSetRequest rq{};
      rq.handle = static_cast<HostDataSet*>(s->outstatSet);
      xofprc(&rq, rc, 4);
    }
  };
  if (outstat) {
    const double miss = qor_missing_value('.');
    // These variables have no meaning for canonical results, so they are set to missing once,
    // together with the source name, and keep those values for all the observations written below.
    s->outstatDF = s->outstatSS = s->outstatF = s->outstatProb = miss;
    std::memset(s->outstatSource, ' ', static_cast<size_t>(s->outstatSourceWidth));
    std::memcpy(s->outstatSource, req->hypName.data(),
                std::min(req->hypName.size(), static_cast<size_t>(std::min(s->outstatSourceWidth, s->nameLen))));
    std::vector<double> cc(static_cast<size_t>(p));
    // The canonical correlation is the square root of the root of H against E + H, so a root of
    // 0.64 gives 0.8. Negative values are raised to 0 before the square root. All p places are
    // filled, including those beyond the k correlations reported.
    for (int j = 0; j < p; ++j) cc[static_cast<size_t>(j)] = std::sqrt(std::max(req->roots[j], 0.0));
    write_obs("CANCORR ", std::string(), cc.data());
  }
  const size_t kp = static_cast<size_t>(k) * p;
  std::vector<double> ts(kp), bs(kp), ws(kp);
  // The same vectors are set against the total covariance, the hypothesis matrix and the error
  // matrix in turn. The latter two come from hWork and eCopy, the copies lmfrma keeps because
  // hMatrix and eMatrix have been through zcanht by now. A nonzero flag from any of the three
  // leads to the note after the structure table.
  int flag = struc(req->totalCov, req->vectors, p, k, ts.data());
  if (outstat)
    for (int i = 0; i < k; ++i) write_obs("STRUCTUR", "CAN" + std::to_string(i + 1), ts.data() + static_cast<long>(i) * p);
  flag |= struc(req->hWork, req->vectors, p, k, bs.data());
  flag |= struc(req->eCopy, req->vectors, p, k, ws.data());
  std::vector<char> name(static_cast<size_t>(req->nameWidth) + 1);
  // One table of the variables with 3 (structure) or 2 (coefficients) blocks of k columns.
  // Each block of k columns "<prefix><i>" is labelled "Can<i>" under the
  // column template "can"; its first column names the block's first and last
  // columns in the span variables ("spant"+"s"/"e" for the prefix "TCan").
  auto blocks = [&](const char* tname, int label, const char* templ, const std::vector<const char*>& prefixes,
                    const std::vector<const std::vector<double>*>& data, const std::vector<int>& decimals) {
    if (!out) return;
    Table t(tname, otbmsg(172, label));
    t.text("Variable", name.data(), req->nameWidth);
    // Column i of block b has cell b * k + i. The vector gets its full size here and must not grow
    // afterwards, since the columns hold addresses into it.
    std::vector<double> cells(prefixes.size() * static_cast<size_t>(k));
    auto column_name = [](const char* prefix, int i) {
      char nm[32];
      std::snprintf(nm, sizeof nm, "%s%d", prefix, i);
      return std::string(nm);
    };
    for (size_t b = 0; b < prefixes.size(); ++b)
      for (int i = 0; i < k; ++i) {
        const std::string nm = column_name(prefixes[b], i + 1);
        const bool last = i == k - 1;
        const std::string span = std::string("span") + static_cast<char>(std::tolower(prefixes[b][0]));
        std::vector<OtbArgument> vars;
        // The last column of each block gets other glue and spacing values than the columns before
        // it, which sets the blocks apart in the header.
        add_var(&vars, "cglue", otb_int(287, last ? 0 : 10));
        add_var(&vars, "cspace", otb_int(287, last ? 3 : 1));
        if (i == 0) {
          add_var(&vars, span + "s", text_value(nm));
          add_var(&vars, span + "e", text_value(column_name(prefixes[b], k)));
        }
        // Decimals of -1000 also suppress the width, so the structure table is formatted by its
        // template, while the coefficients use width 11 with the decimals worked out from their
        // largest value.
        t.dbl(nm.c_str(), &cells[b * static_cast<size_t>(k) + static_cast<size_t>(i)],
              decimals[b] == -1000 ? 0 : 11, decimals[b], txt(column_name("Can", i + 1)), "can", vars);
      }
    t.open(templ);
    // The table runs by variable, but the data are stored by canonical variate, p values each, so
    // this loop transposes them. With p = 3, variable 2 of variate 1 is element 1 * 3 + 2 = 5.
    for (int j = 0; j < p; ++j) {
      put_text(name.data(), req->nameWidth, std::string(req->varNames + static_cast<long>(j) * req->nameWidth,
                                                        static_cast<size_t>(req->nameWidth)));
      for (size_t b = 0; b < prefixes.size(); ++b)
        for (int i = 0; i < k; ++i)
          cells[b * static_cast<size_t>(k) + static_cast<size_t>(i)] = (*data[b])[static_cast<size_t>(i * p + j)];
      t.row();
    }
    t.close();
  };
  blocks("CanStructure", 359, "ZORU.LMF.CanonicalStructure", {"TCan", "BCan", "WCan"}, {&ts, &bs, &ws},
         {-1000, -1000, -1000});
  if (flag && out) {
    OtbArgument n[] = {otb_address(577, kOtbHandle, otbmsg(172, 63)), otb_int(371, 1)};
    qor_otb_call(lmf_state()->otbManager, kOtbNote, 2, n);
  }
  std::vector<double> raw(kp), std_(kp);
  // Raw coefficients are the vectors times the square root of the error degrees of freedom;
  // standardized ones are also multiplied by the total standard deviation of the variable. With 16
  // degrees of freedom, a vector element of 0.05 and a variance of 4, they are 0.2 and 0.4. A
  // variable without positive variance gets a standardized coefficient of 0.
  const double sv = std::sqrt(static_cast<double>(req->eDF));
  double rmax = 0, smax = 0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < p; ++j) {
      const double tv = req->totalCov[mv_packed_size(j) + j];
      const double sj = tv > 0 ? std::sqrt(tv) * sv : 0;
      const double v = req->vectors[i * p + j];
      raw[static_cast<size_t>(i * p + j)] = sv * v;
      std_[static_cast<size_t>(i * p + j)] = v * sj;
      rmax = std::max(rmax, std::fabs(sv * v));
      smax = std::max(smax, std::fabs(v * sj));
    }
  blocks("CanCoef", 360, "ZORU.LMF.CanCoef", {"SCan", "RCan"}, {&std_, &raw},
         {lmfpfmt(smax, 11, 8), lmfpfmt(rmax, 11, 8)});
  // The data set receives the raw coefficients, not the standardized ones.
  if (outstat)
    for (int i = 0; i < k; ++i) write_obs("SCORE   ", "CAN" + std::to_string(i + 1), raw.data() + static_cast<long>(i) * p);
  mv_close(group);
}

}  // namespace

void* mv_txt(const std::string& s) { return txt(s); }

namespace {

// The variables of one part of an effect, in order.
std::vector<int16_t> sorted(const int16_t* list, int n) {
  // Sorting is done on a copy, so the effect keeps its own variable order. A negative count is
  // taken as an empty list.
  std::vector<int16_t> v(list, list + std::max(n, 0));
  std::sort(v.begin(), v.end());
  return v;
}

// Two effects match when each of the three parts holds the same variables in whatever order, so
// A*B equals B*A. The parts are compared separately, so a variable that is crossed in one effect
// and nested in the other makes them differ.
bool same_effect(const ParsedEffect* a, const ParsedEffect* b) {
  if (a->cont_count != b->cont_count || a->crossed_count != b->crossed_count || a->nested_count != b->nested_count)
    return false;
  return sorted(a->var_list, a->cont_count) == sorted(b->var_list, b->cont_count) &&
         sorted(a->crossed_list, a->crossed_count) == sorted(b->crossed_list, b->crossed_count) &&
         sorted(a->nested_list, a->nested_count) == sorted(b->nested_list, b->nested_count);
}

}  // namespace

// The result is the model's own record rather than the term passed in, so its effect_index is the
// one the degrees-of-freedom arrays are indexed by. Both ends of the range are included, empty
// entries are skipped, and null means that the term is not in the model.
const ParsedEffect* mv_model_effect(const ParsedEffect* term) {
  const GmDesign& d = lmf_state()->design;
  if (term == nullptr || d.effects == nullptr) return nullptr;
  for (int k = static_cast<int>(d.firstEffect); k <= d.effectCount; ++k)
    if (d.effects[k] && same_effect(d.effects[k], term)) return d.effects[k];
  return nullptr;
}

// Contrasts are numbered from 1 here and from 0 in lmfcon_df.
double mv_contrast_df(int index) { return lmfcon_df(index - 1); }

// Printing needs both an output manager and a clear 0x08 flag; either one missing turns off the
// tables but not the calculations.
bool mv_output_on() {
  const LmfState* s = lmf_state();
  return s->otbManager != nullptr && !(s->flags & 0x08);
}

// The message is copied into a string of its own, and a message that cannot be read gives an empty
// string, so titles can be joined without checking.
std::string mv_text(int set, int number) {
  const char* text = nullptr;
  int len = 0;
  if (wkread(set, number, &text, &len) == 0 && text) return std::string(text, static_cast<size_t>(len));
  return {};
}

void* mv_group(const char* name, void* label, const char* kind, int width) {
  if (!mv_output_on()) return nullptr;
  // The first record goes in with a null address and comes back holding the new group, which is
  // what the function returns. It must stay first in the list. The width is only used when a kind
  // is given.
  std::vector<OtbArgument> a = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, txt(name)),
                                otb_address(296, kOtbHandle, label)};
  if (kind) {
    a.push_back(otb_string(288, kind, static_cast<int>(std::strlen(kind))));
    a.push_back(otb_bool(286, true));
    if (width > 0) a.push_back(otb_int(289, width));
  }
  a.push_back(otb_bool(435, false));
  qor_otb_call(lmf_state()->otbManager, kOtbGroup, static_cast<int>(a.size()), a.data());
  return a[0].value.address;
}

// Null is accepted because mv_group returns it when output is off, so callers can pair the two
// calls without a test.
void mv_close(void* group) {
  if (group) qor_otb_release(group);
}

void mv_title(int line, void* text) {
  if (lmf_state()->otbManager == nullptr) return;
  // A null text sends the line number alone under a different record. mv_summary uses this form
  // before it puts a new title on a line and once more when it has finished.
  if (text == nullptr) {
    OtbArgument a[] = {otb_int(442, line)};
    qor_otb_call(lmf_state()->otbManager, kOtbTitle, 1, a);
    return;
  }
  OtbArgument a[] = {otb_int(440, line), otb_int(148, -1), otb_address(577, kOtbHandle, text)};
  qor_otb_call(lmf_state()->otbManager, kOtbTitle, 3, a);
}

// Names are laid end to end in equal fields, the layout the tables expect for row and column
// names. With width 4, Y1 and Total become "Y1  Tota": short names are padded, long ones cut. One
// extra byte holds the closing zero, so even an empty list gives a valid string.
std::vector<char> mv_fixed_names(const std::vector<std::string>& names, int width) {
  std::vector<char> out(names.size() * static_cast<size_t>(width) + 1, ' ');
  for (size_t i = 0; i < names.size(); ++i)
    std::memcpy(out.data() + i * static_cast<size_t>(width), names[i].data(),
                std::min(names[i].size(), static_cast<size_t>(width)));
  out.back() = '\0';
  return out;
}

// There is no check here that output is on, so callers must make it first. The layout must have at
// least two characters; when it starts with r, the column count is also passed in record 392,
// otherwise 0. The name and value of the dynamic variable are used only when both are given.
void mv_matrix_table(const char* templ, const char* name, void* label, const double* data, int rows, int cols,
                     const char* layout, const char* rowNames, int rowWidth, const char* colNames, int colWidth,
                     void* header, const char* dynName, const std::string* dynValue) {
  std::vector<OtbArgument> a = {otb_address(339, kOtbHandle, txt(templ)),
                                otb_address(138, kOtbHandle, txt(name)),
                                otb_address(296, kOtbHandle, label),
                                otb_address(389, kOtbDoubles, data),
                                otb_int(390, rows),
                                otb_int(391, cols),
                                otb_int(392, layout[0] == 'r' ? cols : 0),
                                otb_string(105, layout, 2),
                                otb_int(278, 0),
                                otb_int(393, 99),
                                otb_address(409, kOtbCharRef, rowNames),
                                otb_int(410, rowWidth),
                                otb_int(411, rowWidth),
                                otb_address(399, kOtbCharRef, colNames),
                                otb_int(400, colWidth),
                                otb_int(401, colWidth),
                                otb_int(366, 1),
                                otb_int(371, 2),
                                otb_int(280, 1)};
  if (header) a.push_back(otb_address(267, kOtbHandle, header));
  if (dynName && dynValue) {
    a.push_back(otb_address(473, kOtbHandle, txt(dynName)));
    a.push_back(otb_address(474, kOtbHandle, txt(*dynValue)));
  }
  qor_otb_call(lmf_state()->otbManager, kOtbMatrix, static_cast<int>(a.size()), a.data());
}

// Correlations and their probabilities are sent as two blocks of one matrix object, which then
// prints them stacked in a single table. The first block carries the variable names and 6
// decimals, the second the P_ prefix and 4 decimals. Both point into local vectors, so the object
// must be printed and released before this function returns.
void lmfpcor(const double* e, int p, bool transformed, const char* names, int nameWidth, double eDF) {
  if (!mv_output_on()) return;
  const size_t n = static_cast<size_t>(mv_packed_size(p));
  std::vector<double> r(n), pv(n), sd(static_cast<size_t>(p));
  mv_partial_corr(e, p, eDF, r.data(), pv.data(), sd.data());
  void* mgr = lmf_state()->otbManager;
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "matrix", 6), otb_address(144, kOtbObject, nullptr)};
  qor_otb_call(mgr, kOtbCreate, 3, mk);
  void* m = mk[2].value.address;
  OtbArgument b1[] = {otb_address(389, kOtbDoubles, r.data()),
                      otb_int(390, p),
                      otb_int(391, p),
                      otb_string(105, "sf", 2),
                      otb_address(409, kOtbCharRef, names),
                      otb_int(410, nameWidth),
                      otb_int(411, nameWidth),
                      otb_address(399, kOtbCharRef, names),
                      otb_int(400, nameWidth),
                      otb_int(401, nameWidth),
                      otb_int(393, 6)};
  qor_otb_call(m, kOtbMatrixBlock, 11, b1);
  OtbArgument b2[] = {otb_address(389, kOtbDoubles, pv.data()), otb_int(390, p), otb_int(391, p),
                      otb_string(105, "sp", 2), otb_int(393, 4), otb_string(471, "P_", 2)};
  qor_otb_call(m, kOtbMatrixBlock, 6, b2);
  OtbArgument t[] = {otb_address(339, kOtbHandle, txt("Zoru.LMF.StackedMatrix")),
                     otb_address(138, kOtbHandle, txt("PartialCorr")),
                     otb_address(296, kOtbHandle, otbmsg(172, 361)),
                     otb_address(267, kOtbHandle, otbmsg(172, transformed ? 245 : 244)),
                     otb_address(394, kOtbHandle, otbmsgs(172, 152, static_cast<int>(eDF))),
                     otb_int(278, std::max(nameWidth, 9)),
                     otb_int(366, 1),
                     otb_char(397, ';'),
                     otb_char(396, ';'),
                     otb_int(419, 1)};
  qor_otb_call(m, kOtbMatrix, 10, t);
  qor_otb_release(m);
}

// Kind E fills the error matrix, title and degrees of freedom of the request, the other kinds the
// hypothesis side. E or H without an effect means the model's residual error, and C reads a stored
// contrast. For another kind only hDF is set, to 0, which lmfrma then reports as a hypothesis that
// cannot be tested.
void lmfrmss(int kind, const ParsedEffect* effect, int index, int* type, MvTestRequest* req) {
  LmfState* s = lmf_state();
  const bool e = kind == 'E';
  double* dest = e ? req->eMatrix : req->hMatrix;
  std::string* title = e ? &req->eTitle : &req->hTitle;
  int df = 0;
  if ((kind == 'E' || kind == 'H') && effect == nullptr) {
    df = s->errorDF;
    *title = mv_text(172, 199);
    lmfuget(11, dest, 0, 0);
  } else if (kind == 'E' || kind == 'H') {
    *type = set_titles(kind, title, *type, effect->name_text, effect->name_length);
    // The type has to be settled by set_titles first, as it may replace the one asked for. The
    // matrix is then fetched with type % 5, which leaves 1 to 4 alone and turns 6 into 1, the same
    // pairing mv_df_of_type makes.
    df = mv_df_of_type(*type, effect->effect_index);
    lmfuget(10, dest, *type % 5, 0, effect);
  } else if (kind == 'C') {
    ParsedStatement* c = s->contrastStatements[index - 1];
    const OptionSlot& label = c->slots[kMvConLabel];
    df = static_cast<int>(mv_contrast_df(index));
    *type = 5;
    set_titles('H', title, 5, static_cast<const char*>(label.list), slot_count(label));
    // Contrast matrices lie one after another in records of equal length, so contrast 3 starts two
    // record lengths past the first. The offset is computed in double precision, which keeps a
    // large product from overflowing an integer.
    lmf_point(kSSFile, s->contrastSSPosition + static_cast<double>(index - 1) * s->ssRecordLength);
    lmf_read(kSSFile, dest, s->ssRecordLength);
  } else {
    req->hDF = 0;
    return;
  }
  if (e) req->eDF = df;
  else req->hDF = df;
}

// On entry eCopy must hold the error matrix in the variables being tested; only H is transformed
// here. H is then reported and its diagonal saved, the roots of H against E + H are found, and the
// requested tables are made from them. The matrices in the request are used as scratch, so H has
// to be loaded again before another test.
void lmfrma(MvTestRequest* req) {
  LmfState* s = lmf_state();
  const int p = req->nVars;
  const int n = static_cast<int>(s->design.patternYCount);
  const bool out = mv_output_on();
  void* group = nullptr;
  void* heading = nullptr;
  if (out) {
    if (req->flags & kMvRepeated)
      heading = otbmsgs(172, req->legendFactors == 1 ? 387 : 388, req->hTitle.c_str(), req->legend.c_str());
    else
      heading = txt(req->hTitle);
    OtbArgument a[] = {otb_address(144, kOtbObject, nullptr), otb_address(138, kOtbHandle, otbznam(req->hypName.c_str(), -1)),
                       otb_address(296, kOtbHandle, txt(req->hypName)), otb_string(288, "Hypothesis", 10),
                       otb_bool(286, true), otb_bool(435, false)};
    qor_otb_call(s->otbManager, kOtbGroup, 6, a);
    group = a[0].value.address;
  }
  const size_t pk = static_cast<size_t>(mv_packed_size(p));
  // The transformation takes H from the n responses to the p new variables. A hypothesis with one
  // degree of freedom has its own routine. The result is built in hWork because input and output
  // differ in size, then copied back so that the steps below find it in hMatrix.
  if (req->transform) {
    if (req->hDF == 1)
      lmfrmqf1(req->hMatrix, req->transform, p, n, req->hWork, req->work);
    else
      lmfrmqf(req->hMatrix, req->transform, p, n, req->hWork, req->work);
    std::memcpy(req->hMatrix, req->hWork, pk * sizeof(double));
  }
  // The loop runs once; it exists so that each early exit can break to the end, where the group is
  // closed.
  do {
    if (req->hDF == 0) {
      // Zeros are added for an untestable hypothesis so that summaryRows keeps exactly p entries
      // per hypothesis and later ones do not slip out of place.
      if ((req->flags & kMvSummary) && req->summaryRows) req->summaryRows->insert(req->summaryRows->end(), p, 0.0);
      xpmlog(172, 34, req->hypName.c_str());
      break;
    }
    if ((req->flags & kMvSummary) && req->summaryRows)
      for (int i = 0; i < p; ++i) req->summaryRows->push_back(req->hMatrix[mv_packed_size(i) + i]);
    if ((req->flags & kMvPrintH) && out)
      mv_matrix_table("Zoru.LMF.HypothesisSSCP", "HypothesisSSCP", otbmsg(172, 362), req->hMatrix, p, p, "sb",
                      req->varNames, req->nameWidth, req->varNames, req->nameWidth, heading);
    if (req->flags & kMvRepeated) {
      // With fewer error degrees of freedom than variables, the error matrix cannot have full
      // rank, so a repeated analysis stops here. The message appears only if the tests were asked
      // for. Other analyses go on and are checked against the usable dimension further down.
      if (p > req->eDF) {
        if (req->flags & kMvPrintTests) xpmlog(172, 86, req->hypName.c_str());
        break;
      }
      if (!(req->flags & kMvPrintTests) || !out) break;
    }
    // This copy is for the structure correlations in lmfcan. It must come after the
    // transformation, which uses hWork for its result, and before zcanht gets hMatrix.
    if (req->flags & kMvCanonical) std::memcpy(req->hWork, req->hMatrix, pk * sizeof(double));
    // eMatrix becomes E + H, so the roots found from it lie between 0 and 1 apart from rounding.
    // eCopy is left as the plain error matrix for lmfcan.
    for (size_t i = 0; i < pk; ++i) req->eMatrix[i] = req->eCopy[i] + req->hMatrix[i];
    const int r = zcanht(p, req->hMatrix, req->eMatrix, req->roots, p, req->vectors, req->work, 1e-8);
    if (r < 0) {
      xpmlog(172, 252, req->hypName.c_str());
      break;
    }
    // The roots of H against E reuse the first p places of the scratch area, which is free once
    // zcanht has returned. lmfrv reads them from there, so nothing may use work in between.
    double* lambda = req->work;
    for (int i = 0; i < p; ++i) {
      double& th = req->roots[i];
      if (th < 0) th = 0;
      double scale = 0;
      // A root th of H against E + H becomes th / (1 - th) against E, and its vector is rescaled
      // to match: th = 0.8 gives 4 and a factor of sqrt(5), about 2.236. When th is within 1e-12
      // of 1 the ratio would blow up, so the root is set to missing and its vector to zero.
      if (1 - th > 1e-12) {
        scale = std::sqrt(1 / (1 - th));
        lambda[i] = th / (1 - th);
      } else {
        lambda[i] = qor_missing_value('.');
      }
      for (int j = 0; j < p; ++j) req->vectors[i * p + j] *= scale;
    }
    if (out && (req->flags & kMvRootsVectors)) lmfrv(req, lambda, p - r);
    if (req->flags & kMvCanonical) lmfcan(req, r);
    // After r dimensions are dropped, p - r remain, and the error needs at least that many degrees
    // of freedom. With p = 5, r = 1 and 3 error degrees of freedom, the log message replaces the
    // criteria, though the roots and canonical tables are already out.
    if (!(req->flags & kMvRepeated) && req->eDF < p - r) {
      xpmlog(172, 30, req->hypName.c_str());
      break;
    }
    if (!out) break;
    // The smaller of the dimension and the hypothesis degrees of freedom decides only which
    // heading is used: the first of each pair when it is 1, the second otherwise.
    int sdim = (req->flags & kMvRepeated) ? p : p - r;
    sdim = std::min(sdim, req->hDF);
    int msg;
    if (req->flags & kMvRepeated) msg = sdim == 1 ? 83 : 84;
    else if (req->transform) msg = sdim == 1 ? 53 : 54;
    else msg = sdim == 1 ? 31 : 32;
    put_mul(req, r, msg);
  } while (false);
  mv_close(group);
}

// AltErrTests (tests) or AltErrContrasts: rows against the error of the
// group's first statement; prefix is the within-subject effect name or empty.
void mv_alt_table(bool tests, int ht, int et, const ParsedEffect* e, const std::string& prefix, const TestRow& err,
               const std::vector<MvAltRow>& rows, int width) {
  // The table is built through the shared state: it must be stored in otbTable before lmferhd,
  // lmfsshd and lmfdaov, which are given no table, can add to it. The close request likewise takes
  // the open table from the state.
  LmfState* s = lmf_state();
  void* label = tests ? otbmsgs(172, 318, lmf_ss_label(s, ht), lmf_ss_label(s, et), e->name_text)
                      : otbmsgs(172, 319, lmf_ss_label(s, et), e->name_text);
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(138, kOtbHandle, txt(tests ? "AltErrTests" : "AltErrContrasts")),
                      otb_address(296, kOtbHandle, label)};
  qor_otb_call(s->otbManager, kOtbCreate, 6, mk);
  s->otbTable = mk[2].value.address;
  int32_t h32 = ht, e32 = et;
  if (tests) {
    OtbArgument c[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("HypothesisType", -1)),
                       otb_address(285, kOtbCell, &h32)};
    qor_otb_call(s->otbTable, kOtbColumn, 3, c);
  }
  OtbArgument c2[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, otbtxt("ErrorType", -1)),
                      otb_address(285, kOtbCell, &e32)};
  qor_otb_call(s->otbTable, kOtbColumn, 3, c2);
  // The cell points straight at the effect's name, and its length is passed along, so the effect
  // must stay in place until the table is closed.
  OtbArgument c3[] = {otb_int(103, kOtbCharRef), otb_address(138, kOtbHandle, otbtxt("Error", -1)),
                      otb_address(285, kOtbCell, e->name_text), otb_int(289, e->name_length)};
  qor_otb_call(s->otbTable, kOtbColumn, 4, c3);
  lmferhd(e, et, prefix.empty() ? nullptr : prefix.c_str(), static_cast<int>(prefix.size()));
  if (tests) lmfsshd(ht);
  // The largest sum of squares sets the decimals for the whole column, so the rows are scanned
  // once before the table is set up.
  double largest = 0;
  for (const MvAltRow& r : rows) largest = std::max(largest, r.ss);
  TestRow row{};
  lmfdaov(&row, lmfpfmt(largest, 12, 8), tests ? "stat.LMF.Tests" : "stat.LMF.Contrasts", 0, nullptr, nullptr, width);
  for (const MvAltRow& r : rows) {
    // All rows are printed from this one record. Clearing it first keeps values of the previous
    // row from showing up where this one sets nothing. lmffaov then completes it from the error
    // row, whose mean square the caller must already have filled in.
    std::memset(&row, 0, sizeof row);
    lmf_set_source(&row, r.source.c_str(), static_cast<int>(r.source.size()));
    row.df = r.df;
    row.ss = r.ss;
    lmffaov(&row, &err);
    lmfotb::emit_row(s->otbTable);
  }
  qor_otb_call(s->otbTable, kOtbEndRows, 0, nullptr);
  OtbArgument cl[] = {otb_address(0, kOtbObject, s->otbOpenTable)};
  qor_otb_call(s->otbManager, kOtbClose, 1, cl);
}

// There is one group of tables per response, and k picks the response in each ss vector, so every
// such vector needs at least as many entries as names. All groups sit inside the Summary group,
// which is closed last.
void mv_summary(const MvSummary& sm, const std::vector<std::string>& names, bool repeated, const std::string& legend) {
  if (!mv_output_on()) return;
  LmfState* s = lmf_state();
  void* mgr = s->otbManager;
  void* summary = mv_group("Summary", otbmsg(172, 336));
  int titleLine = 4;
  if (repeated) {
    // The legend lines of the effect, one per factor.
    size_t start = legend.empty() || legend[0] != ';' ? 0 : 1;
    int line = 5;
    while (start <= legend.size() && !legend.empty()) {
      const size_t end = legend.find(';', start);
      const std::string part = legend.substr(start, end == std::string::npos ? std::string::npos : end - start);
      mv_title(line++, txt(part));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    titleLine = line;
  }
  qor_otb_call(mgr, kOtbSection, 0, nullptr);
  int width = 8;
  for (const std::string& n : names) width = std::max(width, static_cast<int>(n.size()));
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (repeated) {
      mv_title(titleLine, nullptr);
      OtbArgument note[] = {otb_address(577, kOtbHandle, otbmsgs(172, 130, name.c_str())), otb_char(273, 'l'),
                            otb_int(619, 7), otb_int(371, 2)};
      qor_otb_call(mgr, kOtbNote, 4, note);
      mv_title(titleLine, otbmsgs(172, 130, name.c_str()));
    } else {
      mv_title(4, otbmsgs(172, 129, static_cast<int>(name.size()), name.c_str(), 0, ""));
    }
    void* group = mv_group(name.c_str(), txt(name), "Dependent", width);
    TestRow err{};
    err.df = sm.errorDF;
    err.ss = sm.errorSS[k];
    // Without error degrees of freedom the mean square is set to 0 rather than divided; the error
    // row further down prints it as missing.
    err.ms = err.df != 0 ? err.ss / err.df : 0;
    {
      const char* tname = sm.hList ? "Tests" : "ModelANOVA";
      void* label = sm.hList ? otbmsgs(172, 321, lmf_ss_label(s, sm.htype)) : lmf_anova_label(s, sm.htype);
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                          otb_int(148, -1), otb_address(138, kOtbHandle, txt(tname)), otb_address(296, kOtbHandle, label)};
      qor_otb_call(mgr, kOtbCreate, 6, mk);
      s->otbTable = mk[2].value.address;
      int32_t type = sm.htype;
      OtbArgument c[] = {otb_int(103, kOtbInt), otb_address(138, kOtbHandle, txt("HypothesisType")),
                         otb_address(285, kOtbCell, &type)};
      qor_otb_call(s->otbTable, kOtbColumn, 3, c);
      lmfsshd(sm.htype);
      if (sm.eEffect) lmferhd(sm.eEffect, sm.etype, nullptr, 0);
      // The error sum of squares shares the column with the effects, so it takes part in the
      // search for the largest value. The other flags are combined here too, because lmfdaov needs
      // them before the first row is printed.
      double largest = err.ss;
      int other = 0;
      for (const MvSummarySource& e : sm.effects) {
        largest = std::max(largest, e.ss[k]);
        other |= e.other;
      }
      TestRow row{};
      lmfdaov(&row, lmfpfmt(largest, 12, 8), "stat.LMF.Tests", other, nullptr, nullptr, 0);
      for (const MvSummarySource& e : sm.effects) {
        std::memset(&row, 0, sizeof row);
        lmf_set_source(&row, e.name.c_str(), static_cast<int>(e.name.size()));
        row.df = e.df;
        row.other = e.other;
        row.ss = e.ss[k];
        lmffaov(&row, &err);
        lmfotb::emit_row(s->otbTable);
      }
      // The error row closes the table. It has no test of its own, so F and probability get the
      // special missing value '_', while '.' stands for sums of squares and mean squares that do
      // not exist for lack of degrees of freedom.
      std::memset(&row, 0, sizeof row);
      const char* et = s->errorSourceText ? s->errorSourceText : "Error";
      lmf_set_source(&row, et, static_cast<int>(std::strlen(et)));
      row.df = err.df;
      row.ss = err.ss;
      row.ms = err.ms;
      if (err.df < 1) row.ss = row.ms = qor_missing_value('.');
      row.fValue = row.probF = qor_missing_value('_');
      lmfotb::emit_row(s->otbTable);
      qor_otb_call(s->otbTable, kOtbEndRows, 0, nullptr);
      OtbArgument cl[] = {otb_address(0, kOtbObject, s->otbOpenTable)};
      qor_otb_call(mgr, kOtbClose, 1, cl);
    }
    if (!sm.contrasts.empty()) {
      // Contrasts use the same error as the effects unless an effect served as the error term and
      // residual sums of squares were supplied; then they are tested against the residual.
      TestRow cerr = err;
      if (sm.eEffect && !sm.residualSS.empty()) {
        cerr.df = sm.residualDF;
        cerr.ss = sm.residualSS[k];
        cerr.ms = cerr.df != 0 ? cerr.ss / cerr.df : 0;
      }
      OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "data", 4), otb_address(144, kOtbObject, nullptr),
                          otb_int(148, -1), otb_address(138, kOtbHandle, txt("Contrasts")),
                          otb_address(296, kOtbHandle, otbmsg(172, 317))};
      qor_otb_call(mgr, kOtbCreate, 6, mk);
      s->otbTable = mk[2].value.address;
      double largest = 0;
      int w = 0;
      for (const MvSummarySource& c : sm.contrasts) {
        largest = std::max(largest, c.ss[k]);
        w = std::max(w, static_cast<int>(c.name.size()));
      }
      TestRow row{};
      lmfdaov(&row, lmfpfmt(largest, 12, 8), "stat.LMF.Contrasts", 0, nullptr, nullptr, w);
      for (const MvSummarySource& c : sm.contrasts) {
        std::memset(&row, 0, sizeof row);
        lmf_set_source(&row, c.name.c_str(), static_cast<int>(c.name.size()));
        row.df = c.df;
        row.ss = c.ss[k];
        lmffaov(&row, &cerr);
        lmfotb::emit_row(s->otbTable);
      }
      qor_otb_call(s->otbTable, kOtbEndRows, 0, nullptr);
      OtbArgument cl[] = {otb_address(0, kOtbObject, s->otbOpenTable)};
      qor_otb_call(mgr, kOtbClose, 1, cl);
    }
    for (const MvSummaryAlt& a : sm.alts) {
      // Each alternative group brings its own error, so its row is built again for this response.
      // The source width is passed only for contrasts; tests send 0.
      TestRow aerr{};
      aerr.df = a.errorDF;
      aerr.ss = a.errorSS[k];
      aerr.ms = aerr.df != 0 ? aerr.ss / aerr.df : 0;
      std::vector<MvAltRow> rows;
      int w = 0;
      for (const MvSummarySource& r : a.rows) {
        rows.push_back({r.name, r.df, r.ss[k]});
        w = std::max(w, static_cast<int>(r.name.size()));
      }
      mv_alt_table(a.tests, a.ht, a.et, a.error, std::string(), aerr, rows, a.tests ? 0 : w);
    }
    mv_close(group);
  }
  // The response title is removed after the last group so that it does not carry over to later
  // output.
  mv_title(repeated ? 5 : 4, nullptr);
  mv_close(summary);
}
