// MANOVA: the response variables (the dependents or their combinations
// given by M=), the error matrix, and one multivariate test per hypothesis
// effect and per CONTRAST statement.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "lmf/lmfint.h"
#include "lmf/lmfmv.h"
#include "lmf/lmfmvtab.h"
#include "lmf/lmfstmt.h"
#include "lmf/lmfutop.h"
#include "lmf/zcmprss.h"
#include "numeric/zchol.h"
#include "numeric/zreltol.h"

namespace {

// Option flags and slots of the MANOVA statement record.
enum : int {
  // Flags and slots are numbered separately: the flags go to stmt_flag and the kManSlot values
  // index stmt->slots, so the same number can stand in both groups without a clash.
  kManPrintH = 1,
  kManPrintE = 2,
  kManCanonical = 3,
  kManAll = 5,
  kManOrth = 6,
  kManSummary = 7,
  kManMatrixForm = 8,
  kManSlotHType = 1,
  kManSlotEType = 2,
  kManSlotH = 3,
  kManSlotE = 4,
  kManSlotTokens = 5,
  kManSlotNumbers = 6,
  kManSlotNames = 7,
  kManSlotPrefix = 8,
};

// The fixed-width texts of a name-list slot.
std::vector<std::string> slot_texts(const OptionSlot& slot) {
  // Entry i starts at byte i * w of one unbroken block, so with a width of 16 the third text
  // starts at byte 32. A slot without a width is read as 16 wide, and a slot without a list gives
  // an empty vector.
  std::vector<std::string> out;
  const int n = slot_count(slot), w = slot.width > 0 ? slot.width : 16;
  const char* base = static_cast<const char*>(slot.list);
  for (int i = 0; base && i < n; ++i) out.push_back(mv_trimmed(base + static_cast<long>(i) * w, w));
  return out;
}

// An effect that contains no variable of any kind is taken as the intercept.
bool is_intercept(const ParsedEffect* e) { return e->cont_count + e->crossed_count + e->nested_count == 0; }

// Builds M from the M= tokens; returns its rows, or 0 after the message of
// a malformed transformation.
int build_transform(ParsedStatement* stmt, int n, std::vector<double>* m) {
  // In the token list -3 separates rows. In matrix form 0 marks the next number. In equation form
  // -1 and -2 set the sign, and any other token is the variable number of a dependent. The
  // coefficients themselves come from the separate number slot, in order.
  const LmfState* s = lmf_state();
  const GmDesign& d = s->design;
  const OptionSlot& ts = stmt->slots[kManSlotTokens];
  const OptionSlot& ns = stmt->slots[kManSlotNumbers];
  const int nt = slot_count(ts), nn = slot_count(ns);
  const auto* tok = static_cast<const int16_t*>(ts.list);
  const auto* num = static_cast<const double*>(ns.list);
  int rows = 1;
  for (int i = 0; i < nt; ++i)
    if (tok[i] == -3) ++rows;
  m->assign(static_cast<size_t>(rows) * n, 0.0);
  if (stmt_flag(stmt, kManMatrixForm)) {
    // The loop runs one step past the last token so that the end of the list closes the last row
    // just as a separator does. Each row must hold exactly n numbers.
    int row = 0, inRow = 0, total = 0;
    bool ok = true;
    for (int i = 0; i <= nt; ++i) {
      if (i == nt || tok[i] == -3) {
        if (inRow != n) ok = false;
        ++row;
        inRow = 0;
        continue;
      }
      if (tok[i] == 0) {
        // The bounds keep a matrix with too many rows or numbers from writing outside m. Counting
        // goes on regardless, so the check after the loop still sees the wrong shape.
        if (row < rows && inRow < n && total < nn) (*m)[static_cast<size_t>(row * n + inRow)] = num[total];
        ++inRow;
        ++total;
      }
    }
    if (!ok || total != rows * n) {
      xpmlog(172, 228);
      return 0;
    }
  } else {
    // The sign stays in force until the next sign token, and k advances once per variable. For two
    // dependents, the tokens -1, y1, -2, y2 with the numbers 2 and 1 give the row (2, -1). A
    // variable beyond the end of the number list counts as 1.
    double coef = 0;
    int row = 0, k = 0;
    for (int i = 0; i < nt; ++i) {
      const int t = tok[i];
      if (t == -1) coef = 1;
      else if (t == -2) coef = -1;
      else if (t == -3) ++row;
      else {
        const double c = coef * (k < nn ? num[k] : 1.0);
        ++k;
        // The column is the position among the dependents of the current pattern, not among those
        // of the whole model. A variable that is not analysed in this pattern therefore ends the
        // transformation with a message. A variable named twice in a row has its coefficients
        // added.
        int j = -1;
        for (uint32_t y = 0; y < d.patternYCount; ++y)
          if (d.yVarNums[d.patternYs[y]] == t) j = static_cast<int>(y);
        if (j < 0) {
          xpmlog(172, 28);
          return 0;
        }
        (*m)[static_cast<size_t>(row * n + j)] += c;
      }
    }
  }
  // More rows than dependents cannot be linearly independent, and the caller sizes its work
  // matrices for n responses, so p must not exceed n.
  if (rows > n) {
    xpmlog(172, 226);
    return 0;
  }
  return rows;
}

// 1 when the rows of M are of full rank (the sweep of M M').
bool full_rank(const std::vector<double>& m, int rows, int n) {
  // M M' is stored as a packed lower triangle: element (i, j) with j <= i lies at
  // mv_packed_size(i) + j, for example (2, 1) at 3 + 1 = 4.
  std::vector<double> s(static_cast<size_t>(mv_packed_size(rows)));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j <= i; ++j) {
      double x = 0;
      for (int k = 0; k < n; ++k) x += m[static_cast<size_t>(i * n + k)] * m[static_cast<size_t>(j * n + k)];
      s[static_cast<size_t>(mv_packed_size(i) + j)] = x;
    }
  std::vector<double> work(static_cast<size_t>(rows));
  // Pivots are judged against the largest squared row length, so that the
  // scale the coefficients are written in does not decide the rank.
  double largest = 0;
  for (int i = 0; i < rows; ++i) largest = std::max(largest, s[static_cast<size_t>(mv_packed_size(i) + i)]);
  return znndsol(rows, s.data(), work.data(), 0, nullptr, zreltol(1e-8, largest)) == 0;
}

}  // namespace

// Each test takes two steps on the shared request: lmfrmss forms the hypothesis matrix, then
// lmfrma tests it against the error set last by set_error. The order is the error matrix, the
// model effects, the contrasts without an E= effect, and finally those with one, which replace the
// error.
void lmfman(ParsedStatement* stmt) {
  LmfState* s = lmf_state();
  GmDesign& d = s->design;
  const int n = static_cast<int>(d.patternYCount);
  if (n < 1) return;
  const OptionSlot& hs = stmt->slots[kManSlotH];
  const int hCount = slot_count(hs);
  const auto* hList = static_cast<ParsedEffect* const*>(hs.list);
  // This check comes before any output group is opened, so the return has nothing to close.
  if (d.noIntercept)
    for (int i = 0; i < hCount; ++i)
      if (is_intercept(hList[i])) {
        xpmlog(172, 250);
        return;
      }
  const bool out = mv_output_on();
  void* manova = mv_group("MANOVA", otbmsg(172, 339));
  if (out) mv_title(2, otbmsg(172, 27));

  // Buffers sized for the dependents of the pattern.
  const size_t np = static_cast<size_t>(mv_packed_size(n));
  MvBuffers buf(n);
  std::vector<double> scratch(np);
  MvTestRequest req{};
  // The request points into buf from here on, so buf has to outlive each lmfrmss and lmfrma call,
  // and what they compute is read back from buf.
  buf.bind(&req);
  req.flags = kMvPrintTests;
  if (stmt_flag(stmt, kManSummary)) req.flags |= kMvSummary;
  if (stmt_flag(stmt, kManPrintH) && out) req.flags |= kMvPrintH;

  // Response variables and their names.
  std::vector<std::string> names;
  std::vector<double> m;
  const bool transformed = slot_count(stmt->slots[kManSlotTokens]) > 0;
  int p = n;
  std::vector<std::string> depNames;
  for (int j = 0; j < n; ++j) {
    const ParsedEffect* y = d.yEffects[d.patternYs[j]];
    depNames.push_back(mv_trimmed(y->name_text, y->name_length));
  }
  if (transformed) {
    p = build_transform(stmt, n, &m);
    if (p == 0) {
      // The early exit has to undo what was set up above: it resets the second title line and
      // closes the MANOVA group.
      if (s->otbManager) mv_title(2, nullptr);
      mv_close(manova);
      return;
    }
    // This has to come before M is printed or applied, so that the table, the rank check and the
    // transformed matrices all rest on the same rows.
    if (stmt_flag(stmt, kManOrth)) zorth(m.data(), p, n, buf.work.data());
    // Names beyond p are dropped and missing ones are made from the prefix and the row number.
    // With p = 3, one given name and no prefix, rows 2 and 3 become MVAR2 and MVAR3.
    names = slot_texts(stmt->slots[kManSlotNames]);
    if (static_cast<int>(names.size()) > p) names.resize(static_cast<size_t>(p));
    std::vector<std::string> prefix = slot_texts(stmt->slots[kManSlotPrefix]);
    const std::string pre = prefix.empty() ? "MVAR" : prefix[0];
    // The host's name builder keeps a made name to the rule on names (the
    // prefix gives way to the number).
    for (int i = static_cast<int>(names.size()); i < p; ++i) {
      char made[32];
      const int len = znamfix(0, pre.data(), static_cast<int>(pre.size()), i + 1, 0, made, 32);
      names.emplace_back(made, static_cast<size_t>(std::max(len, 0)));
    }
    req.transform = m.data();
  } else {
    names = depNames;
  }
  int nameWidth = 8;
  for (const std::string& x : names) nameWidth = std::max(nameWidth, static_cast<int>(x.size()));
  int depWidth = 8;
  for (const std::string& x : depNames) depWidth = std::max(depWidth, static_cast<int>(x.size()));
  std::vector<char> fixed = mv_fixed_names(names, nameWidth);
  std::vector<char> depFixed = mv_fixed_names(depNames, depWidth);
  req.nVars = p;
  req.varNames = fixed.data();
  req.nameWidth = nameWidth;
  // A rank deficiency only adds a note below the table; the tests still run with the M given.
  if (transformed && out) {
    mv_matrix_table("Zoru.LMF.MANOVATransform", "MANOVATransform", otbmsg(172, 334), m.data(), p, n, "rb",
                    fixed.data(), nameWidth, depFixed.data(), depWidth, otbmsg(172, 89));
    if (!full_rank(m, p, n)) {
      OtbArgument a[] = {otb_address(577, kOtbHandle, otbmsg(172, 29)), otb_char(273, 'l'), otb_int(280, 1)};
      qor_otb_call(s->otbManager, kOtbNote, 3, a);
    }
  }

  // Canonical analysis needs the total covariance of the responses.
  if (stmt_flag(stmt, kManCanonical)) {
    const double N = d.yUsedCount[d.patternYs[0]];
    if (N <= 1) {
      // The option is cleared for this run only; later BY groups decide anew.
      xpmlog(172, 198);
    } else {
      // The covariance is formed for the n dependents in scratch and then carried over to the p
      // responses, since the tests work in the space of the responses.
      mv_total_covariance(N, n, scratch.data());
      if (transformed) lmfrmqf(scratch.data(), m.data(), p, n, buf.totalCov.data(), buf.work.data());
      else std::copy(scratch.begin(), scratch.end(), buf.totalCov.begin());
      req.flags |= kMvCanonical;
    }
  }
  // This also covers a canonical analysis that was requested but refused above for too few
  // observations.
  if (!(req.flags & kMvCanonical)) req.flags |= kMvRootsVectors;

  // The error matrix.
  const OptionSlot& es = stmt->slots[kManSlotE];
  const ParsedEffect* eEffect = slot_count(es) > 0 ? mv_model_effect(static_cast<ParsedEffect* const*>(es.list)[0]) : nullptr;
  // The matrix is built for the n dependents in eMatrix, and eCopy receives its p-response form. A
  // type of 0 means the default type. Each call replaces the previous error, including the degrees
  // of freedom and title in req.
  auto set_error = [&](const ParsedEffect* effect, int etype) {
    int type = etype == 0 ? s->defaultSSType : etype;
    lmfrmss('E', effect, 0, &type, &req);
    if (transformed) lmfrmqf(buf.eMatrix.data(), m.data(), p, n, buf.eCopy.data(), buf.work.data());
    else std::copy(buf.eMatrix.begin(), buf.eMatrix.end(), buf.eCopy.begin());
  };
  const int etype = stmt->slots[kManSlotEType].state ? static_cast<int>(slot_number(stmt->slots[kManSlotEType])) : 0;
  set_error(eEffect, etype);
  void* model = mv_group("Model", otbmsg(172, 340));
  auto print_e = [&](bool partial) {
    if (!stmt_flag(stmt, kManPrintE) || !out) return;
    void* g = mv_group("Error", otbmsg(172, 341));
    mv_matrix_table("Zoru.LMF.ErrorSSCP", "ErrorSSCP", otbmsg(172, 335), buf.eCopy.data(), p, p, "sb", fixed.data(),
                    nameWidth, fixed.data(), nameWidth, mv_txt(req.eTitle), "ErrorEffect", &req.eTitle);
    if (partial && p > 1) lmfpcor(buf.eCopy.data(), p, transformed, fixed.data(), nameWidth, req.eDF);
    mv_close(g);
  };
  // Partial correlations are requested only when no E= effect is in use, that is, for the model's
  // residual error.
  print_e(eEffect == nullptr);

  // Hypotheses: H=_ALL_ or the listed effects.
  int htype = stmt->slots[kManSlotHType].state ? static_cast<int>(slot_number(stmt->slots[kManSlotHType])) : 0;
  if (htype == 0) htype = s->defaultSSType;
  if (out) qor_otb_call(s->otbManager, kOtbSection, 0, nullptr);
  std::vector<const ParsedEffect*> hyps;
  if (stmt_flag(stmt, kManAll)) {
    const bool showIntercept = (s->modelOptions & kModelIntercept) || d.effectCount == 0;
    for (int k = showIntercept ? static_cast<int>(d.firstEffect) : 1; k <= d.effectCount; ++k)
      if (d.effects[k]) hyps.push_back(d.effects[k]);
  } else {
    // A listed effect for which mv_model_effect finds no counterpart in the model is left out.
    for (int i = 0; i < hCount; ++i)
      if (const ParsedEffect* e = mv_model_effect(hList[i])) hyps.push_back(e);
  }
  // SUMMARY: the diagonals of the error and of every hypothesis.
  const bool summary = stmt_flag(stmt, kManSummary);
  std::vector<double> rows;
  // Setting this pointer makes lmfrma append its sums of squares to rows, which last_row then
  // reads. Null switches the collection off.
  req.summaryRows = summary ? &rows : nullptr;
  MvSummary sm;
  auto diagonal = [&](const double* a) {
    std::vector<double> v(static_cast<size_t>(p));
    // For p = 3 the diagonal lies at positions 0, 2 and 5 of the packed triangle.
    for (int i = 0; i < p; ++i) v[static_cast<size_t>(i)] = a[mv_packed_size(i) + i];
    return v;
  };
  // The error values are copied now because contrasts with their own E= effect later overwrite
  // both req.eDF and eCopy.
  sm.errorDF = req.eDF;
  sm.errorSS = diagonal(buf.eCopy.data());
  sm.eEffect = eEffect;
  sm.etype = etype == 0 ? s->defaultSSType : etype;
  sm.hList = !stmt_flag(stmt, kManAll) && hCount > 0;
  // When an effect serves as the error, the summary also shows the residual, which must go through
  // the same transformation as the other matrices.
  if (summary && eEffect) {
    std::vector<double> r(np), t(np);
    lmfuget(11, r.data(), 0, 0);
    if (transformed) lmfrmqf(r.data(), m.data(), p, n, t.data(), buf.work.data());
    else t = r;
    sm.residualDF = s->errorDF;
    sm.residualSS = diagonal(t.data());
  }
  // The SS of the hypothesis lmfrma has just tested, from its SUMMARY row.
  auto last_row = [&]() {
    return rows.size() >= static_cast<size_t>(p) ? std::vector<double>(rows.end() - p, rows.end())
                                                  : std::vector<double>(static_cast<size_t>(p), 0.0);
  };
  // lmfrmss gets the type by address and may change it. Each effect starts again from htype, and
  // the type of the last effect is the one reported and stored in the statement. Without any
  // effect it stays htype.
  int used = htype;
  for (const ParsedEffect* e : hyps) {
    req.hypName = e->name_length > 0 ? mv_trimmed(e->name_text, e->name_length) : "Intercept";
    int type = htype;
    lmfrmss('H', e, 0, &type, &req);
    used = type;
    lmfrma(&req);
    if (summary) {
      MvSummarySource src;
      src.name = req.hypName;
      src.df = req.hDF;
      src.other = type == 4 && s->typeIVUnique && s->typeIVUnique[e->effect_index] == 0 ? 1 : 0;
      src.ss = last_row();
      sm.effects.push_back(std::move(src));
    }
  }
  sm.htype = used;
  if (sm.effects.empty() && s->contrastCount > 0) sm.htype = 5;
  mv_close(model);
  set_slot_number(stmt->slots[kManSlotHType], used);

  // CONTRAST statements: against the model's error, then against their E= effects.
  if (s->contrastCount > 0) {
    void* g = mv_group("Contrasts", otbmsg(172, 317));
    // Contrasts with an E= effect are left to the second loop, because set_error there replaces
    // the error matrix that this loop still needs.
    for (int i = 1; i <= s->contrastCount; ++i) {
      ParsedStatement* c = s->contrastStatements[i - 1];
      if (slot_count(c->slots[kMvConError]) > 0) continue;
      const OptionSlot& label = c->slots[kMvConLabel];
      req.hypName = mv_trimmed(static_cast<const char*>(label.list), slot_count(label));
      int type = 5;
      lmfrmss('C', nullptr, i, &type, &req);
      lmfrma(&req);
      if (summary) {
        MvSummarySource src;
        src.name = req.hypName;
        src.df = req.hDF;
        src.ss = last_row();
        sm.contrasts.push_back(std::move(src));
      }
    }
    mv_close(g);
    g = mv_group("AltErrContrasts", otbmsg(172, 342));
    for (int i = 1; i <= s->contrastCount; ++i) {
      ParsedStatement* c = s->contrastStatements[i - 1];
      const OptionSlot& ce = c->slots[kMvConError];
      if (slot_count(ce) == 0) continue;
      const ParsedEffect* e = mv_model_effect(static_cast<ParsedEffect* const*>(ce.list)[0]);
      if (!e) continue;
      const int ct = c->slots[kMvConEType].state ? static_cast<int>(slot_number(c->slots[kMvConEType])) : 0;
      set_error(e, ct);
      print_e(false);
      // SUMMARY: one group per error effect and type, its error from the first.
      const int et = ct == 0 ? s->defaultSSType : ct;
      // The pointer is looked up afresh for each contrast because a push_back on sm.alts may move
      // its elements.
      MvSummaryAlt* alt = nullptr;
      if (summary) {
        // The resolved type is compared, so a contrast without a type and one that names the
        // default type explicitly share one group.
        for (MvSummaryAlt& a : sm.alts)
          if (a.error == e && a.et == et) alt = &a;
        if (!alt) {
          MvSummaryAlt a;
          a.et = et;
          a.error = e;
          a.errorDF = req.eDF;
          a.errorSS = diagonal(buf.eCopy.data());
          sm.alts.push_back(std::move(a));
          alt = &sm.alts.back();
        }
      }
      const OptionSlot& label = c->slots[kMvConLabel];
      req.hypName = mv_trimmed(static_cast<const char*>(label.list), slot_count(label));
      int type = 5;
      lmfrmss('C', nullptr, i, &type, &req);
      lmfrma(&req);
      // last_row has to be read before the next lmfrma call adds its own row.
      if (alt) alt->rows.push_back({req.hypName, req.hDF, 0, last_row()});
    }
    mv_close(g);
  }
  if (summary) mv_summary(sm, names, false, std::string());
  if (s->otbManager) mv_title(2, nullptr);
  mv_close(manova);
}
