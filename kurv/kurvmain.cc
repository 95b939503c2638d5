// The procedure main of KURV: the parse of the procedure and programming
// statements (the MODEL statement becomes the program's assignment of
// MODEL.<dep>), the parameters and their grid of start values, the model
// compiled with its derivatives, and per BY group the grid search, the fit
// and the final tables (iteration history, summary, analysis of variance,
// estimates with approximate limits, approximate correlations).
//
// The observations a fit reads are held by column for the BY group: every
// evaluation of the objective is one pass over those columns.
#include "kurv/kurvmain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "classlib/xsparse.h"
#include "frame/boundchain.h"
#include "frame/missing.h"
#include "frame/records.h"
#include "frame/services.h"
#include "frame/slotlists.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "host/cmp.h"
#include "frame/dsserv.h"
#include "kurv/krvdud.h"
#include "kurv/krvmodel.h"
#include "kurv/krvopt.h"
#include "kurv/krvstat.h"
#include "kurv/kurvg.h"
#include "kurv/kurvint.h"
#include "frame/otbreq.h"
#include "numeric/zreltol.h"

namespace qor::kurv {
namespace {

// Slots and flags of the procedure statement (kurv/kurv.grammar).
enum : int {
  kSlotBest = 1, kSlotMethod = 2, kSlotMaxiter = 3, kSlotConverge = 4, kSlotSingular = 5,
  kSlotData = 9, kSlotOutest = 10, kSlotSigsq = 14, kSlotMaxsubit = 15, kSlotSmethod = 16,
  kSlotConvObj = 17, kSlotConvParm = 18, kSlotEpsilon = 19,
  kFlagNohalve = 3, kFlagSave = 6, kFlagNoprint = 8, kFlagNoitprint = 9, kFlagCheckder = 18,
  kFlagG4 = 4, kFlagG4Singular = 5, kFlagHougaard = 26, kFlagUncorrected = 27,
  kFlagDebugd = 20, kFlagList = 21, kFlagListCode = 22, kFlagListDep = 23, kFlagXref = 24, kFlagListDer = 25,
};

bool given(const ParsedStatement* s, int k) { return s->slots[k].kind != kSlotEmpty; }

std::string slot_text(const OptionSlot& slot) {
  const int n = slot_count(slot);
  if (slot.list == nullptr || n <= 0) return {};
  return std::string(static_cast<const char*>(slot.list), static_cast<size_t>(n));
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Kurv* g_kurv = nullptr;

// A warning of the set: the step's results are questionable, and its code
// says so.
template <typename... Args>
void warn(int number, Args... args) {
  xpmlog(kSet, number, args...);
  xwarnrc();
}

void note(Kurv& k, void* text) {
  if (k.noprint || k.manager == nullptr) return;
  OtbArgument a[] = {otb_address(577, kOtbHandle, text), otb_char(273, 'l')};
  qor_otb_call(k.manager, kOtbNote, 2, a);
}

// ---- set-up ----------------------------------------------------------------

void read_options(Kurv& k) {
  const ParsedStatement* p = k.proc;
  k.noprint = stmt_flag(p, kFlagNoprint);
  k.noitprint = stmt_flag(p, kFlagNoitprint);
  k.checkder = stmt_flag(p, kFlagCheckder);
  k.uncorrected = stmt_flag(p, kFlagUncorrected);
  k.zset.hougaard = stmt_flag(p, kFlagHougaard);
  k.zset.g4 = stmt_flag(p, kFlagG4) || stmt_flag(p, kFlagG4Singular);
  k.opt.halving = !stmt_flag(p, kFlagNohalve);
  k.opt.save = stmt_flag(p, kFlagSave);
  if (given(p, kSlotBest)) k.best = static_cast<int>(slot_number(p->slots[kSlotBest]));
  const std::string m = trim(slot_text(p->slots[kSlotMethod]));
  k.method = m.size() >= 3 ? m[2] : 'U';
  k.opt.maxiter = given(p, kSlotMaxiter) ? static_cast<int>(slot_number(p->slots[kSlotMaxiter])) : 100;
  double converge = given(p, kSlotConverge) ? slot_number(p->slots[kSlotConverge]) : qor_missing_value();
  k.opt.singular = given(p, kSlotSingular) ? slot_number(p->slots[kSlotSingular]) : 1e-12;
  if (given(p, kSlotSigsq)) k.sigsq = slot_number(p->slots[kSlotSigsq]);
  k.opt.maxsubit = given(p, kSlotMaxsubit) ? static_cast<int>(slot_number(p->slots[kSlotMaxsubit])) : 30;
  const std::string sm = trim(slot_text(p->slots[kSlotSmethod]));
  if (k.method == 'D' && !sm.empty() && sm[0] != 'H') xpmlog(kSet, 85);
  k.zset.method = k.method == 'R' ? 'M' : k.method == 'W' ? 'N' : k.method == 'A' ? 'R' : 'G';
  k.zset.smethod = k.method == 'D' || sm.empty() ? 'H' : sm[0];
  if (given(p, kSlotEpsilon)) k.zset.epsilon = slot_number(p->slots[kSlotEpsilon]);
  char crit = 'R';
  if (given(p, kSlotConvObj)) {
    crit = 'S';
    converge = slot_number(p->slots[kSlotConvObj]);
  }
  if (given(p, kSlotConvParm)) {
    crit = crit == 'S' ? 'B' : 'P';
    k.opt.converge_parm = slot_number(p->slots[kSlotConvParm]);
    if (crit == 'P') converge = k.opt.converge_parm;
  }
  if (k.method == 'D' && crit == 'R') crit = 'S';
  if (k.method == 'D') k.zset.hougaard = false;   // DUD has no second derivatives
  if (qor_is_missing(converge)) converge = k.method == 'D' ? 1e-8 : 1e-5;
  k.opt.converge = converge;
  k.opt.conv_crit = crit;
  if (crit == 'S') k.opt.converge_parm = converge;
}

// Names compare without regard to case.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The names of a numbered range, first to last: the same stem, the numbers
// of the ends (th1 to th3: th1 th2 th3). Empty when the ends are not two
// numbered names of one stem in increasing order.
std::vector<std::string> numbered_range(const std::string& first, const std::string& last) {
  auto split = [](const std::string& name, std::string* stem, long* number) {
    size_t k = name.size();
    while (k > 0 && std::isdigit(static_cast<unsigned char>(name[k - 1]))) --k;
    if (k == 0 || k == name.size() || name.size() - k > 9) return false;
    *stem = name.substr(0, k);
    *number = std::stol(name.substr(k));
    return true;
  };
  std::string s1, s2;
  long a = 0, b = 0;
  std::vector<std::string> out;
  if (!split(first, &s1, &a) || !split(last, &s2, &b) || !same_name(s1, s2) || a > b || b - a >= 100000) return out;
  for (long k = a; k <= b; ++k) out.push_back(s1 + std::to_string(k));
  return out;
}

// PARMS statements: names with their value lists (TO/BY already expanded),
// sorted ascending with repeated values dropped (message 18).
void read_parms(Kurv& k) {
  // Each name's place among the parameters, by its upper-case form, so that
  // a long list is checked for repeats in n log n steps.
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::map<std::string, size_t> place;
  for (auto* s = k.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "PAR", 3) != 0) continue;
    auto names = slot_names(s->slots[0]);
    const auto values = slot_doubles(s->slots[1]);
    auto name_ends = slot_codes(s->slots[2]);
    const auto value_ends = slot_codes(s->slots[3]);
    // Numbered ranges of names (th1-th3, th1--th3) stand for the names
    // between their ends; the ends of the name groups move with them.
    const auto range_ends = slot_codes(s->slots[4]);
    for (size_t r = range_ends.size(); r-- > 0;) {
      const auto at = static_cast<size_t>(range_ends[r]);
      if (at < 2 || at > names.size()) continue;
      const std::vector<std::string> range = numbered_range(names[at - 2], names[at - 1]);
      if (range.empty()) {
        const std::string text = names[at - 2] + "-" + names[at - 1];
        xpmlog(kSet, 140, static_cast<int>(text.size()), text.c_str());
        xexit(kExitStatements, 0);
      }
      names.erase(names.begin() + static_cast<long>(at - 2), names.begin() + static_cast<long>(at));
      names.insert(names.begin() + static_cast<long>(at - 2), range.begin(), range.end());
      for (int& e : name_ends)
        if (e >= static_cast<int>(at)) e += static_cast<int>(range.size()) - 2;
    }
    size_t n0 = 0, v0 = 0;
    for (size_t g = 0; g < name_ends.size() && g < value_ends.size(); ++g) {
      std::vector<double> vals(values.begin() + static_cast<long>(v0),
                               values.begin() + static_cast<long>(std::min<size_t>(value_ends[g], values.size())));
      std::sort(vals.begin(), vals.end());
      for (size_t i = static_cast<size_t>(n0); i < static_cast<size_t>(name_ends[g]) && i < names.size(); ++i) {
        std::vector<double> mine;
        for (double v : vals) {
          if (!mine.empty() && mine.back() == v) {
            xpmlog(kSet, 18, static_cast<int>(names[i].size()), names[i].c_str());
            continue;
          }
          mine.push_back(v);
        }
        // A name given again (in this or another PARMS statement) is the
        // same parameter: its later values replace the earlier ones.
        const auto [it, fresh] = place.emplace(upper(names[i]), k.parms.size());
        if (!fresh) {
          xpmlog(kSet, 17, static_cast<int>(names[i].size()), names[i].c_str());
          k.grid[it->second] = mine;
          continue;
        }
        k.parms.push_back(names[i]);
        k.grid.push_back(mine);
      }
      n0 = static_cast<size_t>(name_ends[g]);
      v0 = static_cast<size_t>(value_ends[g]);
    }
  }
}

// BOUNDS statements: each relation of a chain (frame/boundchain) pairs a
// parameter or a number with another.
void read_bounds(Kurv& k) {
  std::vector<BoundItem> items;
  std::vector<BoundRelation> relations;
  for (auto* s = k.proc->next; s != nullptr; s = s->next) {
    if (std::strncmp(s->keyword, "BOU", 3) != 0) continue;
    qor_bound_chains(s, &items, &relations);
    std::vector<KrvBoundSide> side;
    for (const BoundItem& it : items) {
      KrvBoundSide b;
      if (it.number) {
        b.value = it.value;
      } else {
        const std::string& a = it.name;
        for (size_t j = 0; j < k.parms.size(); ++j)
          if (same_name(k.parms[j], a)) b.parm = static_cast<int>(j);
        if (b.parm < 0) {
          xpmlog(kSet, 134, static_cast<int>(a.size()), a.c_str());
          xexit(kExitSetup, 0);
        }
      }
      side.push_back(b);
    }
    for (const BoundRelation& r : relations) {
      KrvBoundPair pr;
      pr.small = side[r.small];
      pr.large = side[r.large];
      pr.strict = r.strict;
      for (const KrvBoundSide* b : {&pr.small, &pr.large}) {
        if (b->parm < 0) pr.size = std::max(pr.size, std::fabs(b->value));
        else
          for (double v : k.grid[static_cast<size_t>(b->parm)]) pr.size = std::max(pr.size, std::fabs(v));
      }
      k.zset.bounds.push_back(pr);
    }
  }
}

// The MODEL.<dep> symbol: exactly one.
void find_model(Kurv& k) {
  void** prog = k.model.program_cell();
  CmpList models{};
  cmplsta(&models, 4, prog);
  cmplstp(&models, "MODEL.", prog);
  int n_model_stmts = 0;
  for (auto* s = k.proc->next; s != nullptr; s = s->next)
    if (std::strncmp(s->keyword, "MODEL", 5) == 0) ++n_model_stmts;
  if (models.count != 1 || n_model_stmts != 1) {
    xpmlog(kSet, 12);
    xexit(kExitStatements, 0);
  }
  const CmpSymbol* m = models.items[0];
  k.dep = std::string(m->name + 6, static_cast<size_t>(m->name_len - 6));
}

// The data-set variables the program reads: every symbol it does not assign
// that names a variable of DATA=, and the dependent variable.
void find_columns(Kurv& k) {
  void** prog = k.model.program_cell();
  // Parameters are the procedure's, the other names of DATA= variables are
  // bound to the data before the flow analysis, which reports the names
  // nothing gives a value.
  for (const auto& p : k.parms) cmpsymd(p.c_str(), static_cast<int>(p.size()), kCmpKindParm, 'n', prog);
  // The special variables live in the procedure's record; a variable of the
  // same name in DATA= is not read, whether the program names it or not,
  // and the log says so.
  k.halve_var = k.opt.maxsubit;
  const struct {
    const char* name;
    double* cell;
    bool note;
  } specials[] = {{"_MODEL_", &k.model_flag, true}, {"_OBS_", &k.obs_var, true}, {"_SSE_", &k.sse_var, true},
                  {"_HALVE_", &k.halve_var, false}, {"_ITER_", &k.iter_special, true}, {"_N_", &k.n_var, false}};
  for (const auto& sp : specials) {
    const int len = static_cast<int>(std::strlen(sp.name));
    int number = 0;
    if (sp.note && xvfind(k.data, sp.name, len, &number, 0) == 0 && number > 0) xpmlog(kSet, 125, sp.name);
    if (cmpsyms(sp.name, len, prog) == nullptr) continue;
    if (cmpsyma(sp.name, len, kCmpKindBound, 8, sp.cell, prog) == nullptr) xexit(kExitMemory, 0);
    if (sp.cell == &k.sse_var) k.zset.sse_cell = sp.cell;
    if (sp.cell == &k.iter_special) k.zset.iter_cell = sp.cell;
    if (sp.cell == &k.halve_var) k.zset.halve_cell = sp.cell;
  }
  // DUD reads the program's _HALVE_ as the limit of a step's trials and
  // keeps its _ITER_ and _SSE_ as the derivative methods do.
  k.opt.iter_cell = k.zset.iter_cell;
  k.opt.sse_cell = k.zset.sse_cell;
  k.opt.halve_cell = k.zset.halve_cell;
  k.model.set_counters(&k.obs_var, &k.n_var);
  for (CmpSymbol* s = cmplstv(prog); s != nullptr; s = s->next) {
    if (s->kind == kCmpKindParm || s->kind == kCmpKindBound) continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    int number = 0;
    if (name.find('.') == std::string::npos &&
        xvfind(k.data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0)
      s->var_number = number;
  }
  cmpdfla(nullptr, 0, 0, stmt_flag(k.proc, kFlagXref) ? 1 : 0, 1, prog);  // XREF: the cross reference
  auto add = [&](const std::string& name) {
    if (k.cols.find(name) >= 0) return true;
    int number = 0;
    if (xvfind(k.data, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0 || number <= 0) return false;
    k.cols.names.push_back(name);
    k.var_numbers.push_back(number);
    return true;
  };
  if (!add(k.dep)) {
    const std::string model = "MODEL." + k.dep;
    CmpSymbol* d = cmpsyms(k.dep.c_str(), static_cast<int>(k.dep.size()), prog);
    if (d == nullptr || (d->flags & kCmpAssigned) == 0) {
      xpmlog(kSet, 13, static_cast<int>(k.dep.size()), k.dep.c_str());
      xexit(kExitSetup, 0);
    }
  }
  // The parameters by their upper-case names (a set: many parameters and
  // as many symbols).
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::set<std::string> parm_names;
  for (const std::string& p : k.parms) parm_names.insert(upper(p));
  for (CmpSymbol* s = cmplstv(prog); s != nullptr; s = s->next) {
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    if ((s->flags & kCmpAssigned) != 0 || name.find('.') != std::string::npos || s->kind == kCmpKindBound) continue;
    const bool is_parm = parm_names.count(upper(name)) != 0;
    if (is_parm) {
      int number = 0;
      if (xvfind(k.data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0)
        xpmlog(kSet, 50, static_cast<int>(name.size()), name.c_str());
      continue;
    }
    add(name);
  }
  k.cols.cols.assign(k.cols.names.size(), {});
}

// Reads the BY group into the columns: the numeric variables a whole
// column per service call; a character variable the program names gets its
// texts, read observation by observation (and the first 8 bytes of each in
// its numeric column).
void read_group(Kurv& k) {
  xbyrwnd(k.data, 'B');
  const int n = xybycols(k.data, 0, nullptr, nullptr, 0);
  if (n < 0) qor_service_failed(n);
  std::vector<int32_t> vars, text_vars;
  std::vector<double*> dest, text_dest;
  for (size_t j = 0; j < k.cols.cols.size(); ++j) {
    auto& c = k.cols.cols[j];
    c.assign(static_cast<size_t>(n), 0.0);
    const int32_t var = k.var_numbers[j];
    const bool numeric = xybycols(k.data, 1, &var, nullptr, 0) >= 0;
    (numeric ? vars : text_vars).push_back(var);
    (numeric ? dest : text_dest).push_back(c.data());
  }
  const int rc = xybycols(k.data, static_cast<int>(vars.size()), vars.data(), dest.data(), n);
  if (rc < 0) qor_service_failed(rc);
  if (text_vars.empty()) return;
  std::vector<double> row(text_vars.size());
  std::vector<std::string> text_row(text_vars.size());
  std::vector<size_t> text_at(text_vars.size());
  k.cols.texts.assign(k.cols.cols.size(), {});
  void* readlist = nullptr;
  int lrc = xvgeti(k.data, static_cast<int>(2 * row.size()) + 1, &readlist);
  if (lrc < 0) qor_service_failed(lrc);
  for (size_t j = 0; j < row.size(); ++j) {
    xvgetd(readlist, text_vars[j], &row[j], 0, 8, 8, 0, 0);
    void* desc = nullptr;
    int length = 8;
    if (xvname(k.data, text_vars[j], &desc) == 0 && desc != nullptr)
      length = std::max(1, static_cast<const HostVarDescriptor*>(desc)->length);
    text_row[j].assign(static_cast<size_t>(length), ' ');
    xvgetd(readlist, text_vars[j], text_row[j].data(), 0, length, 'c', 0, 0);
    for (size_t c = 0; c < k.var_numbers.size(); ++c)
      if (k.var_numbers[c] == text_vars[j]) text_at[j] = c;
    k.cols.texts[text_at[j]].reserve(static_cast<size_t>(n));
  }
  lrc = xvgete(readlist);
  if (lrc < 0) qor_service_failed(lrc);
  xbyrwnd(k.data, 'B');
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(k.data);
  rq.code = kDsNext;
  for (int i = 0; i < n && xybyget(&rq) == 0 && rq.present; ++i) {
    xyvget(readlist, 0);
    for (size_t j = 0; j < row.size(); ++j) {
      text_dest[j][i] = row[j];
      k.cols.texts[text_at[j]].push_back(text_row[j]);
    }
    rq = DataSetRequest{};
    rq.handle = static_cast<HostDataSet*>(k.data);
    rq.code = kDsNext;
  }
  xvgett(readlist);
}

// ---- tables ------------------------------------------------------------------

// Columns of KURV's tables: a name, a label (a text handle) and the cell
// shown; a number, an integer, or a text of `width` characters. Their
// display formats come from the table's template.
void column(void* t, const char* name, void* label, double* cell) {
  OtbArgument c[] = {otb_int(103, kOtbDouble), lmfotb::handle(138, otbtxt(name, -1)), lmfotb::handle(296, label),
                     otb_address(285, kOtbCell, cell)};
  qor_otb_call(t, kOtbColumn, 4, c);
}

void column(void* t, const char* name, void* label, int32_t* cell) {
  OtbArgument c[] = {otb_int(103, kOtbInt), lmfotb::handle(138, otbtxt(name, -1)), lmfotb::handle(296, label),
                     otb_address(285, kOtbCell, cell)};
  qor_otb_call(t, kOtbColumn, 4, c);
}

void column(void* t, const char* name, void* label, char* cell, int width) {
  OtbArgument c[] = {otb_int(103, kOtbString), lmfotb::handle(138, otbtxt(name, -1)), lmfotb::handle(296, label),
                     otb_address(285, kOtbCell, cell), otb_int(289, width)};
  qor_otb_call(t, kOtbColumn, 5, c);
}

// Ends the rows of a table and closes it with notes under it.
void close_table(Kurv& k, void* t, void* opened, const std::vector<void*>& notes) {
  qor_otb_call(t, kOtbEndRows, 0, nullptr);
  std::vector<OtbArgument> c = {otb_address(0, kOtbObject, opened)};
  for (void* text : notes) c.push_back(lmfotb::handle(378, text));
  qor_otb_call(k.manager, kOtbClose, static_cast<int>(c.size()), c.data());
}

// One column per parameter, named and labelled by the parameter.
void parameter_columns(Kurv& k, void* t, std::vector<double>& cells) {
  for (size_t j = 0; j < k.parms.size(); ++j) column(t, k.parms[j].c_str(), otbtxt(k.parms[j].c_str(), -1), &cells[j]);
}

// The rows of the grid search (mode 2), of DUD's start points (mode -1) and
// of the iterations (mode 0), each kind in an "IterHistory" table of its
// own, under title lines that name the dependent variable and, over the
// iterations, the method. The objective column is labelled by what the
// objective is: the sum of squares, weighted (_WEIGHT_), the loss (_LOSS_),
// or the weighted loss (both).
struct History {
  Kurv& k;
  void* table = nullptr;
  void* opened = nullptr;
  int32_t iter = 0;
  std::vector<double> cells;

  explicit History(Kurv& kv) : k(kv), cells(kv.parms.size() + 1) {}
  ~History() { close(); }
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  void open(int mode) {
    close();
    qor_otb_proc_title(k.manager, 2, otbmsgs(kSet, 27, static_cast<int>(k.dep.size()), k.dep.c_str()));
    if (mode == 0) {
      const int method = k.method == 'A' ? 56 : k.method == 'R' ? 58 : k.method == 'W' ? 59 : k.method == 'D' ? 60 : 57;
      qor_otb_proc_title(k.manager, 3, otbmsg(kSet, method));
    }
    table = lmfotb::create_table(k.manager, "IterHistory", otbmsg(kSet, mode == -1 ? 51 : mode == 0 ? 52 : 53));
    if (mode <= 0) column(table, "Iter", otbmsg(kSet, mode == -1 ? 49 : 48), &iter);
    parameter_columns(k, table, cells);
    const bool w = k.model.has_weight(), l = k.model.has_loss();
    column(table, "SSE", otbmsg(kSet, w && l ? 46 : l ? 34 : w ? 30 : 32), &cells[k.parms.size()]);
    opened = lmfotb::open_table(k.manager, table, "stat.kurv.IterHistory");
  }
  void row(int it, double sse, const std::vector<double>& parms) {
    iter = it;
    std::copy(parms.begin(), parms.begin() + static_cast<long>(std::min(parms.size(), k.parms.size())), cells.begin());
    cells[k.parms.size()] = sse;
    lmfotb::emit_row(table);
  }
  void close() {
    if (table != nullptr) lmfotb::close_table(k.manager, table, opened);
    table = opened = nullptr;
  }
};

// The iteration history of a fit: DUD's start points in tables of their
// own, the iterations in the next; a restart after a failed step is noted
// before its start points (also under NOITPRINT, which prints no tables).
void iteration_table(Kurv& k, const KrvFit& fit) {
  if (k.noprint) return;
  History h(k);
  int mode = 1;
  for (const auto& r : fit.history) {
    if (r.restart) {
      h.close();
      note(k, otbmsg(kSet, 14));
    }
    if (k.noitprint) continue;
    const int want = r.iter < 0 ? -1 : 0;
    if (want != mode || r.restart) h.open(want);
    mode = want;
    h.row(r.iter, r.sse, r.parms);
  }
}

void convergence_status(Kurv& k, const KrvFit& fit) {
  xpmlog(kSet, fit.converged ? 20 : 21);
  if (k.noprint) return;
  int32_t st = fit.converged ? 0 : 3;
  char reason[128];
  zmsgsav(kSet, fit.converged ? 20 : 21, reason, sizeof reason);
  void* t = lmfotb::create_table(k.manager, "ConvergenceStatus", otbmsg(kSet, 54));
  lmfotb::int_column(t, "Status", &st);
  lmfotb::text_column(t, "Reason", reason, sizeof reason);
  void* o = lmfotb::open_table(k.manager, t, "Zoru.kurv.ConvergenceStatus");
  lmfotb::emit_row(t);
  lmfotb::close_table(k.manager, t, o);
}

// True when the model holds an intercept: the constant column lies in the
// span of the derivative columns at the estimates (a constant derivative,
// or one spread over several parameters, as m1*(x < 5) + m2*(x >= 5) or
// a*x + b*(1 - x)). The bordered crossproducts [J'WJ, J'W1; 1'WJ, sum w] of
// the observations the fit uses (W: _WGTJPJ_, else the weight), swept on
// the derivative pivots, leave (next to) nothing of the corner. The
// tolerance is no finer than the rounding of the crossproducts can resolve.
bool has_intercept(Kurv& k, const KrvFit& fit) {
  const int n = k.model.nparm();
  if (!k.model.has_derivatives() || n == 0) return false;
  const int m = n + 1;
  std::vector<double> a(krvpk(n, n) + 1, 0.0), g(static_cast<size_t>(m));
  std::copy(fit.parms.begin(), fit.parms.end(), k.model.parms());
  k.model.start_pass();
  for (int i = 0; i < k.model.nobs(); ++i) {
    double f = 0, y = 0;
    KrvTerm tm;
    if (k.model.run(i, &f, &y, g.data()) != 0 || !k.model.term(f, y, g.data(), tm)) continue;
    g[static_cast<size_t>(n)] = 1.0;
    for (int r = 0; r < m; ++r)
      for (int c = 0; c <= r; ++c) a[krvpk(r, c)] += tm.wj * g[static_cast<size_t>(r)] * g[static_cast<size_t>(c)];
  }
  const double total = a[krvpk(n, n)];
  if (!(total > 0)) return false;
  const double tol = std::max(k.opt.singular, 1e-9);
  std::vector<char> status(static_cast<size_t>(m), '1');
  std::vector<double> diag(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) diag[static_cast<size_t>(j)] = a[krvpk(j, j)];
  for (int j = 0; j < n; ++j) krvsweep(a, m, j, diag[static_cast<size_t>(j)], tol, status.data());
  return a[krvpk(n, n)] <= tol * total;
}

// The estimation summary (a factoid): method, iterations, the last
// relative change of the objective, the objective and the observations.
void summary(Kurv& k, const KrvFit& fit) {
  OtbArgument mk[] = {otb_string(143, "otb", 3), otb_string(146, "factoid", 7), otb_address(144, kOtbObject, nullptr),
                      otb_int(148, -1), otb_address(339, kOtbHandle, otbtxt("stat.kurv.EstSummary", -1)),
                      otb_address(138, kOtbHandle, otbtxt("EstSummary", -1)),
                      otb_address(296, kOtbHandle, otbmsg(kSet, fit.converged ? 86 : 87))};
  qor_otb_call(k.manager, kOtbCreate, 7, mk);
  void* f = mk[2].value.address;
  {
    const int method = k.method == 'D' ? 92 : k.zset.method == 'M' ? 90 : k.zset.method == 'N' ? 91
                       : k.zset.method == 'R' ? 88 : 89;
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, 93)), otb_address(287, kOtbHandle, otbmsg(kSet, method))};
    qor_otb_call(f, kOtbAddFactoid, 2, e);
  }
  auto entry = [&](int label, double value, bool integer) {
    OtbArgument e[] = {otb_address(296, kOtbHandle, otbmsg(kSet, label)),
                       integer ? otb_int(287, static_cast<int>(value)) : otb_double(287, value)};
    qor_otb_call(f, kOtbAddFactoid, 2, e);
  };
  const double change = fit.obj_change;
  const int nread = k.model.nobs();
  // With the host option GENERIC the measures of convergence below 1e-8
  // show as 0: the digits of a quantity that small depend on the platform.
  const bool generic = xoptigt("GENERIC") == 1;
  auto shown = [&](double v) { return generic && !qor_is_missing(v) && std::fabs(v) < 1e-8 ? 0.0 : v; };
  entry(94, fit.iterations, true);
  if (fit.measures) {
    if (fit.subiterations != 0) entry(95, fit.subiterations, true);
    if (fit.subiterations != 0 && fit.iterations != 0)
      entry(96, static_cast<double>(fit.subiterations) / fit.iterations, false);
    entry(97, shown(fit.conv_r), false);
    // A change that names its parameter (one of at most 14 characters).
    auto change_entry = [&](int plain, int named, double v, int index) {
      const bool name = !qor_is_missing(v) && v > 1e-8 && index >= 0 && static_cast<size_t>(index) < k.parms.size() &&
                        k.parms[static_cast<size_t>(index)].size() <= 14;
      void* label = name ? otbmsgs(kSet, named, static_cast<int>(k.parms[static_cast<size_t>(index)].size()),
                                   k.parms[static_cast<size_t>(index)].c_str())
                         : otbmsg(kSet, plain);
      OtbArgument e[] = {otb_address(296, kOtbHandle, label), otb_double(287, shown(v))};
      qor_otb_call(f, kOtbAddFactoid, 2, e);
    };
    change_entry(98, 100, fit.ppc, fit.ppc_index);
    change_entry(99, 101, fit.rpc, fit.rpc_index);
  }
  entry(102, shown(change), false);
  entry(103, shown(fit.sse), false);
  entry(104, nread, true);
  entry(105, fit.nused, true);
  entry(106, nread - fit.nused, true);
  qor_otb_call(f, kOtbEndRows, 0, nullptr);
}

// The name of the constraint of a bound pair ("Bound" and its number;
// non-strict pairs are numbered first) and its label ("b1 <= 200").
std::string bound_name(const Kurv& k, int pair) {
  const auto& b = k.zset.bounds;
  int number = 0;
  const bool strict = b[static_cast<size_t>(pair)].strict;
  for (size_t i = 0; i < b.size(); ++i) {
    if (static_cast<int>(i) == pair) break;
    if (b[i].strict == strict) ++number;
  }
  if (strict)
    for (const auto& p : b) number += p.strict ? 0 : 1;
  return "Bound" + std::to_string(number);
}

std::string bound_label(const Kurv& k, int pair) {
  const auto& p = k.zset.bounds[static_cast<size_t>(pair)];
  auto side = [&](const KrvBoundSide& s) {
    if (s.parm >= 0) return k.parms[static_cast<size_t>(s.parm)];
    char b[32];
    std::snprintf(b, sizeof b, "%.12g", s.value);
    return std::string(b);
  };
  return side(p.small) + (p.strict ? " < " : " <= ") + side(p.large);
}

void final_tables(Kurv& k, const KrvFit& fit, const KrvStats& s, bool intercept) {
  const double special = qor_missing_value('_');
  if (s.ssr < 0) warn(61);
  const size_t n = k.parms.size();
  // Estimable: the parameters the fit determined (an active bound takes a
  // model degree of freedom, not an estimate).
  const int estimated = fit.rank >= 0 ? fit.rank : static_cast<int>(std::count(s.status.begin(), s.status.end(), '1'));
  if (static_cast<size_t>(estimated) < n) warn(62);
  if (k.noprint) return;
  summary(k, fit);
  // The title lines of the iteration tables (the dependent variable, the
  // method) end with them.
  if (!k.noitprint) {
    OtbArgument clear[] = {otb_int(442, 2)};
    qor_otb_call(k.manager, kOtbTitle, 1, clear);
  }
  {  // analysis of variance
    char source[26];
    double df = 0, ss = 0, ms = 0, fv = 0, pf = 0;
    const bool weighted = k.model.has_weight();
    void* t = lmfotb::create_table(k.manager, "ANOVA", otbmsgs(kSet, 26, static_cast<int>(k.dep.size()), k.dep.c_str()));
    column(t, "Source", otbmsg(kSet, 28), source, sizeof source);
    column(t, "DF", otbmsg(kSet, 29), &df);
    column(t, "SS", otbmsg(kSet, weighted ? 30 : 32), &ss);
    column(t, "MS", otbmsg(kSet, weighted ? 31 : 33), &ms);
    column(t, "FValue", otbmsg(kSet, 69), &fv);
    column(t, "ProbF", otbmsg(kSet, 70), &pf);
    void* o = lmfotb::open_table(k.manager, t, "stat.kurv.ANOVA");
    auto row = [&](int label, double d, double sum, double mean, double f, double p) {
      std::memset(source, 0, sizeof source);
      if (label > 0) zmsgsav(kSet, label, source, sizeof source);
      df = d;
      ss = sum;
      ms = mean;
      fv = f;
      pf = p;
      lmfotb::emit_row(t);
    };
    row(22, s.df_model, s.ssr, s.msr, s.f, s.probf);
    row(23, s.df_error, s.sse, s.mse, special, special);
    row(24, s.n, s.ut, special, special, special);
    // A blank row sets the corrected total apart.
    row(0, special, special, special, special, special);
    row(25, s.n - 1, s.ct, special, special, special);
    // Without an intercept the F test is against the uncorrected total.
    close_table(k, t, o, intercept ? std::vector<void*>{} : std::vector<void*>{otbmsg(kSet, 71)});
  }
  {  // estimates, then one row per active constraint with its multiplier
    char pname[64];
    char label[257];
    const bool constrained = !fit.lagr.empty();
    double est = 0, se = 0, lo = 0, hi = 0, tv = 0, pt = 0;
    void* t = lmfotb::create_table(k.manager, "ParameterEstimates", otbmsg(kSet, 55));
    size_t width = 8;
    for (const auto& p : k.parms) width = std::max(width, p.size());
    {
      OtbArgument v[] = {lmfotb::handle(311, otbtxt("maxnaml", -1)), otb_int(287, static_cast<int>(std::max<size_t>(11, width)))};
      qor_otb_call(t, kOtbTemplateVars, 2, v);
    }
    column(t, "Parameter", otbmsg(kSet, 35), pname, 32);
    column(t, "Estimate", otbmsg(kSet, 36), &est);
    column(t, "StdErr", otbmsg(kSet, 37), &se);
    column(t, "LowerCL", otbmsg(kSet, 39), &lo);
    column(t, "UpperCL", otbmsg(kSet, 40), &hi);
    double sk = 0;
    const bool skew = !s.skew.empty();
    if (skew) column(t, "Skewness", otbmsg(kSet, 108), &sk);
    column(t, "tValue", otbmsg(kSet, 72), &tv);
    column(t, "Probt", otbmsg(kSet, 73), &pt);
    if (constrained) column(t, "Label", otbmsg(kSet, 38), label, 256);
    void* o = lmfotb::open_table(k.manager, t, "stat.kurv.ParameterEstimates");
    auto put = [](char* cell, size_t width, const std::string& text) {
      std::memset(cell, ' ', width);
      std::memcpy(cell, text.data(), std::min(width, text.size()));
    };
    for (size_t i = 0; i < n; ++i) {
      put(pname, sizeof pname, k.parms[i]);
      put(label, 256, i < k.parm_labels.size() ? k.parm_labels[i] : std::string());
      est = fit.parms[i];
      se = s.se[i];
      lo = s.lower[i];
      hi = s.upper[i];
      if (skew) sk = s.skew[i];
      tv = s.t[i];
      pt = s.probt[i];
      lmfotb::emit_row(t);
    }
    for (size_t c = 0; c < fit.lagr.size(); ++c) {
      const int pair = fit.active[c];
      put(pname, sizeof pname, bound_name(k, pair));
      put(label, 256, bound_label(k, pair));
      est = s.c_est[c];
      se = s.c_se[c];
      lo = s.c_lower[c];
      hi = s.c_upper[c];
      sk = qor_missing_value();
      tv = s.c_t[c];
      pt = s.c_probt[c];
      lmfotb::emit_row(t);
    }
    // Fewer observations than parameters; the rows of the active
    // constraints.
    std::vector<void*> notes;
    if (s.n < static_cast<int>(n)) notes.push_back(otbmsgs(kSet, 107, s.n, static_cast<int>(n)));
    if (constrained) notes.push_back(otbmsg(kSet, 81));
    close_table(k, t, o, notes);
  }
  {  // approximate correlation of the estimates
    char pname[32];
    std::vector<double> row(n);
    void* t = lmfotb::create_table(k.manager, "CorrB", otbmsg(kSet, 45));
    column(t, "Parameter", otbmsg(kSet, 35), pname, sizeof pname);
    parameter_columns(k, t, row);
    void* o = lmfotb::open_table(k.manager, t, "stat.kurv.CorrB");
    for (size_t i = 0; i < n; ++i) {
      std::memset(pname, ' ', sizeof pname);
      std::memcpy(pname, k.parms[i].data(), std::min<size_t>(sizeof pname, k.parms[i].size()));
      for (size_t j = 0; j < n; ++j) row[j] = s.corr[i * n + j];
      lmfotb::emit_row(t);
    }
    lmfotb::close_table(k.manager, t, o);
  }
}

// CHECKDER: the derivatives the program gives (DER.p) against the
// compiler's derivatives of the model, observation by observation at the
// estimates. The first disagreement of each parameter is reported. A
// difference is judged against the size of that derivative over the data
// (a first pass), so that a derivative in small units is checked as closely
// as one in large units.
void check_derivatives(Kurv& k, const KrvFit& fit) {
  const int n = k.model.nparm();
  std::vector<double> g(static_cast<size_t>(n)), size(static_cast<size_t>(n), 0.0);
  std::vector<bool> reported(static_cast<size_t>(n), false);
  std::copy(fit.parms.begin(), fit.parms.end(), k.model.parms());
  k.model.start_pass();
  for (int i = 0; i < k.model.nobs(); ++i) {
    double f = 0, y = 0;
    if (k.model.run(i, &f, &y, g.data()) != 0) continue;
    for (int j = 0; j < n; ++j)
      if (!qor_is_missing(g[static_cast<size_t>(j)]))
        size[static_cast<size_t>(j)] = zsizeat(g[static_cast<size_t>(j)], size[static_cast<size_t>(j)]);
  }
  k.model.start_pass();
  for (int i = 0; i < k.model.nobs(); ++i) {
    double f = 0, y = 0;
    if (k.model.run(i, &f, &y, g.data()) != 0) continue;
    for (int j = 0; j < n; ++j) {
      const double* given = k.model.supplied(j);
      const auto jj = static_cast<size_t>(j);
      if (given == nullptr || reported[jj] || qor_is_missing(*given) || qor_is_missing(g[jj])) continue;
      if (!znegligible(*given - g[jj], zsizeat(*given, size[jj]), 1e-6)) {
        reported[jj] = true;
        warn(124, static_cast<int>(k.parms[jj].size()), k.parms[jj].c_str(), i + 1, *given, g[jj]);
      }
    }
  }
}

// ---- per BY group ------------------------------------------------------------

// The reporting pass at the parameters in the model: each observation
// whose run has an execution error gets a note under the output and the
// program's values in the log, until more than 50 errors have been seen;
// then one note says the rest are not reported.
void report_exec_errors(Kurv& k) {
  if (k.noprint) return;
  void** prog = k.model.program_cell();
  k.model.start_pass();
  int errors = 0;
  for (int i = 0; i < k.model.nobs(); ++i) {
    double f = 0, y = 0;
    const int rc = k.model.run(i, &f, &y, nullptr);
    if (rc >= 3) break;
    if (rc != kCmpRunMath) continue;
    note(k, otbmsgs(kSet, 66, i + 1));
    cmpperr(1, 999, prog);
    if (++errors > 50) {
      note(k, otbmsg(kSet, 68));
      break;
    }
  }
}

// A start without a usable objective: a reporting pass at it, with the
// observations the program fails on and the missing values it made.
void report_start(Kurv& k) {
  report_exec_errors(k);
  if (!k.noprint) cmppmis(k.model.program_cell());
}

struct GridPoint {
  double sse;
  std::vector<double> parms;
};

// The grid points in a table: every point in grid order without BEST=, the
// BEST= points with the smallest objectives in increasing order with it
// (none with BEST=0). A grid of one point prints nothing; NOITPRINT prints
// no grid.
void grid_table(Kurv& k, std::vector<GridPoint> points) {
  if (k.noprint || k.noitprint || points.size() < 2 || k.best == 0) return;
  if (k.best > 0) {
    points.erase(std::remove_if(points.begin(), points.end(), [](const GridPoint& g) { return qor_is_missing(g.sse); }),
                 points.end());
    std::stable_sort(points.begin(), points.end(), [](const GridPoint& a, const GridPoint& b) { return a.sse < b.sse; });
    if (points.size() > static_cast<size_t>(k.best)) points.resize(static_cast<size_t>(k.best));
  }
  History h(k);
  h.open(2);
  for (const auto& g : points) h.row(0, g.sse, g.parms);
}

// The grid of start values, first parameter fastest; the point with the
// smallest objective is kept. Returns 0 with the start in the model's
// parameters, 1 when no point could be evaluated.
int grid_search(Kurv& k) {
  const double started = wzdttme();
  // With the host option STIMER the time the grid search took is logged.
  auto timed = [&] {
    if (xoptigt("STIMER") != 1) return;
    const double t = std::max(0.0, wzdttme() - started);
    const int hours = static_cast<int>(t / 3600);
    const int minutes = static_cast<int>((t - 3600.0 * hours) / 60);
    xpmlog(kSet, 7, hours, minutes, std::round(100 * (t - 3600.0 * hours - 60.0 * minutes)) / 100);
  };
  // The program's _ITER_ is -1 and its _SSE_ 0 over the grid.
  if (k.zset.iter_cell != nullptr) *k.zset.iter_cell = -1;
  if (k.zset.sse_cell != nullptr) *k.zset.sse_cell = 0;
  const size_t n = k.parms.size();
  std::vector<size_t> at(n, 0);
  double best = qor_missing_value();
  std::vector<double> best_parms(n);
  size_t ngrid = 1;
  for (const auto& g : k.grid) ngrid *= std::max<size_t>(1, g.size());
  std::vector<GridPoint> points;
  if (ngrid == 1) {
    // A single start: the fit's first evaluation tells whether it can be
    // used (the fit then ends as a grid without a usable point).
    // A start past a bound is said to be so; the fit moves it inside.
    for (size_t j = 0; j < n; ++j) k.model.parms()[j] = k.grid[j].empty() ? 0.0 : k.grid[j][0];
    if (!k.zset.bounds.empty() && !krvbounds_hold(k.model.parms(), &k.zset)) {
      xpmlog(kSet, 15);
      note(k, otbmsg(kSet, 15));
    }
    timed();
    return 0;
  }
  bool infeasible_seen = false;
  for (;;) {
    double* p = k.model.parms();
    for (size_t j = 0; j < n; ++j) p[j] = k.grid[j].empty() ? 0.0 : k.grid[j][at[j]];
    if (!k.zset.bounds.empty() && !krvbounds_hold(p, &k.zset)) {
      // A point past a bound is not evaluated: its objective is the
      // missing value B.
      infeasible_seen = true;
      if (ngrid > 1) {
        krvoest(k, "GRID", 77, "", -1, qor_missing_value('B'), p);
        points.push_back({qor_missing_value('B'), std::vector<double>(p, p + n)});
      }
      size_t j = 0;
      while (j < n && ++at[j] >= std::max<size_t>(1, k.grid[j].size())) at[j++] = 0;
      if (j == n) break;
      continue;
    }
    k.model.start_pass();
    double sse = 0;
    int used = 0;
    bool fatal = false;
    for (int i = 0; i < k.model.nobs() && !fatal; ++i) {
      double f = 0, y = 0;
      const int rc = k.model.run(i, &f, &y, nullptr);
      if (rc >= 3) fatal = true;
      KrvTerm tm;
      if (rc != 0 || !k.model.term(f, y, nullptr, tm)) continue;
      sse += tm.c;
      ++used;
    }
    const bool usable = !fatal && used > 0;
    if (ngrid > 1) {
      krvoest(k, "GRID", 77, "", -1, usable ? sse : qor_missing_value(), p);
      points.push_back({usable ? sse : qor_missing_value(), std::vector<double>(p, p + n)});
    }
    if (usable && (qor_is_missing(best) || sse < best)) {
      best = sse;
      std::copy(p, p + n, best_parms.begin());
    }
    size_t j = 0;
    while (j < n && ++at[j] >= std::max<size_t>(1, k.grid[j].size())) at[j++] = 0;
    if (j == n) break;
  }
  grid_table(k, points);
  if (infeasible_seen) {
    xpmlog(kSet, 15);
    note(k, otbmsg(kSet, 15));
  }
  if (qor_is_missing(best)) {
    // Every point past a bound: the fit starts from the last one (the
    // optimizer moves it inside first).
    if (infeasible_seen) {
      timed();
      return 0;
    }
    xpmlog(kSet, 19);
    report_start(k);
    return 1;
  }
  std::copy(best_parms.begin(), best_parms.end(), k.model.parms());
  timed();
  return 0;
}

// A BY group that is not fitted: its observations still go to the OUTPUT
// data sets, with every statistic missing (said at the end of the step, for
// the data sets that are kept).
void skip_group(Kurv& k) {
  k.group_failed = true;
  if (k.outputs.empty()) return;
  if (krvout(k, nullptr, nullptr) > 0) ++k.skipped_groups_written;
}

void fit_group(Kurv& k) {
  ++k.groups_read;
  read_group(k);
  if (k.model.nobs() == 0) {
    // An input without observations: nothing to fit, said as such (not as
    // a grid without a usable point).
    xpmlog(kSet, 138);
    return skip_group(k);
  }
  if (grid_search(k) != 0) return skip_group(k);
  KrvFit fit;
  if (k.method == 'D') {
    if (!k.zset.bounds.empty()) {
      // DUD keeps BOUNDS by a feasible start and by projecting its steps
      // onto them.
      if (!krvfeasible(k.model, k.zset)) {
        note(k, otbmsg(kSet, 83));
        xpmlog(kSet, 83);
        return skip_group(k);
      }
      k.opt.feasible = krvbounds_hold;
      k.opt.feasible_ctx = &k.zset;
      krvbound_rows(k.zset, k.model.nparm(), k.opt.con_coef, k.opt.con_const);
    }
    fit = krvsolv(k.model, k.opt);
    if (fit.start_failed) {
      xpmlog(kSet, 19);
      report_start(k);
      return skip_group(k);
    }
  } else {
    k.zset.otb_mgr = k.noprint || k.noitprint ? nullptr : k.manager;
    k.zset.parm_names = k.parms;
    k.zset.trace = stmt_flag(k.proc, 19) && k.zset.otb_mgr != nullptr;   // DEBUG
    KrvOptResult r = krvoptfit(k.model, k.opt, k.zset);
    if (r.start_failed) {
      xpmlog(kSet, 19);
      report_start(k);
      return skip_group(k);
    }
    fit = std::move(r.fit);
  }
  ++k.groups_fitted;
  iteration_table(k, fit);
  if (!fit.converged) {
    k.group_failed = true;
    if (fit.stop == kStopNoFeasible) xpmlog(kSet, 83);
    if (!k.noprint) {
      // Why the iterations stopped.
      if (fit.nused < k.model.nparm()) note(k, otbmsgs(kSet, 67, fit.nused, k.model.nparm()));
      const int why = fit.stop == kStopNoFeasible ? 83
                      : fit.stop == kStopStepFailed ? 9
                      : fit.stop == kStopMaxIter  ? 6
                                                  : 5;
      note(k, otbmsg(kSet, why));
    }
  }
  convergence_status(k, fit);
  std::copy(fit.parms.begin(), fit.parms.end(), k.model.parms());
  // The passes after the fit (the reporting pass, the OUTPUT pass) see the
  // _ITER_ of the OUTEST= row that ends it: missing for the final estimates
  // (a converged fit, or one with SAVE), else the last iteration.
  if (k.zset.iter_cell != nullptr)
    *k.zset.iter_cell = krvfinal_row(k, fit) ? qor_missing_value() : fit.iterations;
  report_exec_errors(k);
  // A fit that stopped still gets its final tables and OUTPUT rows, marked
  // as not converged (the summary's title, the status, OUTEST='s _STATUS_).
  if (k.checkder) check_derivatives(k, fit);
  // The intercept decides only the F test of the printed analysis of
  // variance (no pass for it under NOPRINT).
  const bool intercept = !k.noprint && has_intercept(k, fit);
  const KrvStats s = krvstats(fit, intercept, k.opt.singular, k.sigsq, k.uncorrected);
  final_tables(k, fit, s, intercept);
  krvoest_fit(k, fit, &s);
  krvout(k, &fit, &s);
}

// An OUT= or OUTEST= data set that names the input data set is not kept
// when some BY group was not fitted or did not converge: the input data set
// stays as it was. When no group was fitted none is kept: the step failed
// and has nothing to write. Returns the data sets not kept.
std::vector<void*> withhold_outputs(Kurv& k) {
  std::vector<void*> withheld;
  const bool none = k.groups_fitted == 0;
  if (!k.group_failed && !none) return withheld;
  DataSetCountedText in{};
  if (xoinfo(k.data, kDsItemName, &in) != 0) return withheld;
  auto same = [&](void* ds) {
    DataSetCountedText out{};
    return ds != nullptr && xoinfo(ds, kDsItemName, &out) == 0 && out.length == in.length &&
           std::memcmp(out.text, in.text, in.length) == 0;
  };
  std::vector<void*> sets;
  if (k.outest != nullptr) sets.push_back(k.outest);
  for (auto& o : k.outputs) sets.push_back(o.data);
  for (void* ds : sets) {
    const bool input = same(ds);
    if (!input && !none) continue;
    if (input) xpmlog(kSet, 136, static_cast<int>(in.length), in.text);
    xoopen(ds, nullptr);
    withheld.push_back(ds);
  }
  return withheld;
}

// Each OUTPUT data set that is kept and holds the observations of BY groups
// that were not fitted says so.
void note_skipped_groups(Kurv& k, const std::vector<void*>& withheld) {
  if (k.skipped_groups_written == 0) return;
  for (const auto& o : k.outputs) {
    if (std::find(withheld.begin(), withheld.end(), o.data) != withheld.end()) continue;
    DataSetCountedText name{};
    if (xoinfo(o.data, kDsItemName, &name) != 0) continue;
    xpmlog(kSet, 135, static_cast<int>(name.length), name.text, k.skipped_groups_written);
  }
}

}  // namespace

int kurvmain() {
  xinit();
  Kurv k;
  g_kurv = &k;
  wiinstl(0x7008B, "QORCMPA ", 1);
  xobinit(&k.root, 0);
  k.manager = qor_otb_new_manager(k.root);
  CmpInitBlock block{&k.errors, &k.warnings, &k.status, nullptr, k.manager};
  if (cmpinit(&block, k.model.program_cell()) != 0) xexit(kExitSetup, 0);
  qor_otb_proc_title(k.manager, 1, otbmsg(kSet, 82));
  qor_otb_call(k.manager, kOtbSection, 0, nullptr);
  ModuleContext* ctx = qor_module_context();
  int32_t counters[10] = {};
  StatementHooks none{};
  cmppars(kurvg(), ctx, 0, &none, nullptr, nullptr, counters, 1, k.model.program_cell());
  if (ctx->parse_code != 0 || ctx->stmt_list == nullptr) xexit(kExitStatements, 0);
  k.proc = static_cast<const ParsedStatement*>(ctx->stmt_list);
  k.data = slot_handle(k.proc->slots[kSlotData]) != 0 ? k.proc->slots[kSlotData].list : nullptr;
  if (k.data == nullptr) {
    xpmlog(kSet, 11);
    xexit(kExitStatements, 0);
  }
  find_model(k);
  read_options(k);
  read_parms(k);
  if (k.parms.empty()) {
    xpmlog(kSet, 80);
    xexit(kExitSetup, 0);
  }
  {
    // The grid's size must stay countable: a product of the value-list
    // lengths beyond 2^31 - 1 points is refused.
    double points = 1;
    for (const auto& g : k.grid) points *= static_cast<double>(std::max<size_t>(1, g.size()));
    if (points > 2147483647.0) {
      xpmlog(kSet, 126, points);
      xexit(kExitMemory, 0);
    }
  }
  xvallv(k.data);
  xvsele(k.data);
  find_columns(k);
  // ID: a name that is no input variable must be one the program computes.
  for (const auto& name : slot_names(k.proc->slots[7])) {
    int number = 0;
    if (xvfind(k.data, name.c_str(), static_cast<int>(name.size()), &number, 0) == 0 && number > 0) continue;
    CmpSymbol* s = cmpsyms(name.c_str(), static_cast<int>(name.size()), k.model.program_cell());
    if (s == nullptr || (s->flags & kCmpAssigned) == 0) {
      xpmlog(kSet, 137, static_cast<int>(name.size()), name.c_str());
      xexit(kExitSetup, 0);
    }
    s->flags |= kCmpWanted;
    // A name given twice is one variable.
    if (std::none_of(k.ids.begin(), k.ids.end(), [&](const Kurv::IdVar& v) { return v.sym == s; }))
      k.ids.push_back({name, s, qor_missing_value(), {}});
  }
  k.model.set_drop_unused(true);
  k.model.set_second((k.zset.method == 'N' || k.zset.hougaard) && k.method != 'D');
  if (k.model.build(k.parms, k.dep, k.cols, true) != 0) {
    xpmlog(kSet, 121, k.model.error().c_str());
    xexit(kExitSetup, 0);
  }
  // Parameters the model does not depend on were dropped from the fit.
  if (!k.model.unused().empty()) {
    std::vector<std::string> keep;
    std::vector<std::vector<double>> keep_grid;
    for (size_t j = 0; j < k.parms.size(); ++j) {
      if (std::find(k.model.unused().begin(), k.model.unused().end(), static_cast<int>(j)) != k.model.unused().end()) {
        warn(65, static_cast<int>(k.parms[j].size()), k.parms[j].c_str());
        continue;
      }
      keep.push_back(k.parms[j]);
      keep_grid.push_back(k.grid[j]);
    }
    if (keep.empty()) {
      xpmlog(kSet, 80);
      xexit(kExitSetup, 0);
    }
    k.parms = keep;
    k.grid = keep_grid;
  }
  // The parameters' labels (LABEL or ATTRIB statements of the program).
  for (const std::string& name : k.parms) {
    const CmpSymbol* p = cmpsyms(name.c_str(), static_cast<int>(name.size()), k.model.program_cell());
    k.parm_labels.push_back(program_label(k, p));
  }
  if (k.errors != 0) xexit(kExitSetup, 0);
  // The derivatives the program does not give (DER.p) are the compiler's;
  // DUD uses none.
  k.model.set_use_supplied(!k.checkder);
  if (k.method != 'D')
    for (int j = 0; j < k.model.nparm(); ++j) {
      if (k.model.supplies(j)) continue;
      const std::string& name = k.parms[static_cast<size_t>(j)];
      xpmlog(kSet, 3, static_cast<int>(name.size()), name.c_str());
      // The compiler's derivative is of the model as a function of the
      // parameter's value: a program that assigns the parameter changes
      // that value behind the derivative's back.
      const CmpSymbol* p = cmpsyms(name.c_str(), static_cast<int>(name.size()), k.model.program_cell());
      if (p != nullptr && (p->flags & kCmpAssigned) != 0) warn(84, static_cast<int>(name.size()), name.c_str());
    }
  for (const std::string& pq : k.model.second_not_assigned()) xpmlog(kSet, 3, static_cast<int>(pq.size()), pq.c_str());
  // The listings the options ask for: dependencies, the compiled program,
  // the statements ("Code Listing"), the derivatives and (DEBUGD) the
  // generated code.
  {
    void** prog = k.model.program_cell();
    if (stmt_flag(k.proc, kFlagListDep)) cmppdep(prog);
    if (stmt_flag(k.proc, kFlagList)) cmppprg(prog);
    if (stmt_flag(k.proc, kFlagListCode)) cmppsts(otbtxt("Code Listing", 12), prog);
    if (stmt_flag(k.proc, kFlagListDer) && k.model.derivatives()->n_outputs > 0)
      cmppder(const_cast<CmpDeriv*>(k.model.derivatives()), nullptr, prog);
    if (stmt_flag(k.proc, kFlagDebugd)) cmppsbt(prog);
  }
  read_bounds(k);
  if (krvesti(k) != 0 || krvouti(k) != 0) xexit(1, 0);
  while (xbynext(k.data) > 0) {
    if (!k.noprint) qor_otb_call(k.manager, kOtbSection, 0, nullptr);
    fit_group(k);
  }
  if (k.outest_write != nullptr) xvputt(k.outest_write);
  for (auto& o : k.outputs) xvputt(o.write);
  note_skipped_groups(k, withhold_outputs(k));
  // A step that fitted no model has failed, whatever each group said: an
  // empty input read by BY groups was already reported by the host.
  if (k.groups_fitted == 0) {
    if (k.groups_read > 0) xpmlog(kSet, 139);
    xexit(kExitStatement, 0);
  }
  // A BY group that was not fitted or did not converge makes the step's
  // results questionable: it ends with the warnings code, its tables and
  // data sets kept.
  if (k.group_failed) xwarnrc();
  xexit(0, 0);
}

}  // namespace qor::kurv
