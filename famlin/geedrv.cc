// The REPEATED road of FAMLIN: the cluster data of a BY group (subjects
// and within-subject positions, brought into cluster order by the sort
// library), the GEE fit, and its tables: the GEE model information, the
// iteration history, the convergence status, the working correlation, the
// estimates with empirical and model-based standard errors and the
// covariance matrices.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "classlib/zlevint.h"
#include "famlin/gee.h"
#include "famlin/geecore.h"
#include "famlin/geestmt.h"
#include "famlin/glimcum.h"
#include "famlin/glimana.h"
#include "famlin/glimanal.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "frame/utilfile.h"
#include "numeric/zferf.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "numeric/zreltol.h"
#include "sortlib/zsort.h"
#include "frame/strings.h"

using namespace geestmt;
using glimstmt::count;
using glimstmt::data_set;
using glimstmt::flag;
using glimstmt::given;
using glimstmt::list;
using glimstmt::number;

namespace {

[[noreturn]] void stop(int number, int code) {
  xpmlog(kGlimSet, number);
  xexit(code, 0);
}

// The index of a variable among the classification variables, added to
// them (internal order) when it is not one of them.
// Whether a variable is listed in the CLASS statement.
bool class_variable(const GlimModel* m, int16_t varNumber) {
  const int16_t* vars = list<int16_t>(m->proc, glimstmt::kProcClass);
  for (int k = 0; k < count(m->proc, glimstmt::kProcClass); ++k)
    if (vars[k] == varNumber) return true;
  return false;
}

int32_t class_index(GlimModel* m, int16_t varNumber) {
  void* desc = nullptr;
  xvname(m->source->ds, varNumber, &desc);
  auto* d = static_cast<HostVarDescriptor*>(desc);
  if (d == nullptr) return -1;
  LevModel* lev = m->lev;
  for (int k = 0; k < lev->n_class; ++k)
    if (lev->class_vars[k].desc->number == d->number) return k;
  const int n = lev->n_class;
  auto* vars = qor::lev::alloc_array<LevVar>(v_global_gcb_anchor->task_handler, static_cast<size_t>(n) + 1);
  for (int k = 0; k < n; ++k) vars[k] = lev->class_vars[k];
  vars[n] = LevVar{};
  vars[n].desc = d;
  vars[n].order = 'I';
  vars[n].ref_level = -2;
  lev->class_vars = vars;
  lev->n_class = n + 1;
  return n;
}

std::string effect_name(const GlimModel* m, const std::vector<int32_t>& vars) {
  std::string s;
  for (int32_t k : vars) {
    const HostVarDescriptor* d = m->lev->class_vars[k].desc;
    if (!s.empty()) s += '*';
    s += std::string(d->name, static_cast<size_t>(d->name_length));
  }
  return s;
}

int32_t level_count(const GlimModel* m, const std::vector<int32_t>& vars) {
  int64_t n = 1;
  for (int32_t k : vars) n *= std::max(1, m->lev->class_vars[k].n_levels);
  return static_cast<int32_t>(std::min<int64_t>(n, 0x7FFFFFFF));
}

// One observation in the cluster sort: cluster number, second key (the
// within level, or the observation's number), and the observation.
struct SortRec {
  int32_t cluster, second, obs;
};

// Sorts the records by cluster and second key with the sort library.
void sort_records(std::vector<SortRec>& recs) {
  auto open = [](void** f) {
    UtilFileOpenBlock block{};
    block.flags = 0x80000008;
    if (qor_status(xcopen(f, &block)) != kUtilOpened) stop(6, kExitStatement);
  };
  void *in = nullptr, *out = nullptr;
  open(&in);
  open(&out);
  if (!recs.empty() && xcwrite(in, recs.data(), static_cast<int>(recs.size() * sizeof(SortRec))) < 0) {
    xcclose(in, 1);
    xcclose(out, 1);
    stop(6, 120);
  }
  const SortKey keys[2] = {{0, 4, 3, 1}, {4, 4, 3, 1}};
  SortRec buffer{};
  SortRequest r{};
  r.initFn = zsorxci;
  r.termFn = zsorxct;
  r.body.inFile = in;
  r.body.outFile = out;
  r.body.nKeys = 2;
  r.body.keys = keys;
  r.body.reclen = sizeof(SortRec);
  r.body.nRecs = static_cast<int32_t>(recs.size());
  r.body.recBuf = &buffer;
  r.body.getFn = zxcget;
  r.body.putFn = zxcput;
  r.body.pool = v_global_gcb_anchor->task_handler;
  const int rc = recs.empty() ? 0 : zsort(&r);
  if (rc != 0) {
    xprrlog(0, rc);
    xcclose(in, 1);
    xcclose(out, 1);
    xexit(kExitStatement, 0);
  }
  xcpoint(out, 0);
  if (!recs.empty() && xcread(out, recs.data(), static_cast<int>(recs.size() * sizeof(SortRec))) != 0) {
    xcclose(in, 1);
    xcclose(out, 1);
    stop(6, kExitStatement);
  }
  xcclose(in, 1);
  xcclose(out, 1);
}

struct Clusters {
  int32_t n = 1;                 // dimension of the working correlation
  int32_t count = 0, missing = 0, maxSize = 0, minSize = 0;
  // The subject levels (combinations) that occur: with SORTED, a subject
  // whose observations are not adjacent forms more than one cluster.
  int32_t levels = 0;
  std::vector<int32_t> number;   // the cluster number of every cluster, in cluster order
  // Several SUBJECT= variables: the cluster number of every combination of
  // their levels.
  std::map<std::vector<int32_t>, int32_t> tuples;
};

// The clusters of the group into problem (records and positions).
Clusters build_clusters(GlimModel* m, const std::vector<double>& freqs, GeeProblem* gp) {
  GeeState& g = *m->gee;
  const size_t stride = static_cast<size_t>(g.stride), ns = g.subject.size(), nw = g.within.size();
  const size_t nObs = stride > 0 ? g.levels.size() / stride : 0;
  Clusters cl;
  std::map<std::vector<int32_t>, int32_t>& tuples = cl.tuples;
  std::vector<SortRec> recs(nObs);
  const bool within = nw > 0;
  for (size_t i = 0; i < nObs; ++i) {
    const int32_t* lv = &g.levels[i * stride];
    for (size_t k = 0; k + 1 < stride; ++k)
      if (lv[k] < 0) stop(523, kExitStatement);
    int32_t cluster = lv[0];
    if (ns > 1) {
      const std::vector<int32_t> key(lv, lv + ns);
      cluster = tuples.emplace(key, 0).first->second;  // numbered below
    }
    int32_t second = static_cast<int32_t>(i);
    if (within) {
      second = 0;
      for (size_t k = 0; k < nw; ++k)
        second = second * std::max(1, m->lev->class_vars[g.within[k]].n_levels) + lv[ns + k];
    }
    recs[i] = {cluster, second, static_cast<int32_t>(i)};
  }
  if (ns > 1) {
    // Combinations of the subject levels numbered in their order.
    int32_t next = 0;
    for (auto& t : tuples) t.second = next++;
    for (size_t i = 0; i < nObs; ++i) {
      const int32_t* lv = &g.levels[i * stride];
      recs[i].cluster = tuples[std::vector<int32_t>(lv, lv + ns)];
    }
  }
  {
    std::vector<int32_t> seen;
    for (const SortRec& r : recs) seen.push_back(r.cluster);
    std::sort(seen.begin(), seen.end());
    cl.levels = static_cast<int32_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
  }
  if (!flag(g.stmt, kFlagSorted)) sort_records(recs);
  cl.minSize = 0x7FFFFFFF;
  int32_t largest = 0;
  size_t i = 0;
  while (i < nObs) {
    size_t j = i;
    while (j < nObs && recs[j].cluster == recs[i].cluster) ++j;
    int32_t kept = 0, lastPos = -1;
    double freq = -1;
    bool lost = false;
    for (size_t k = i; k < j; ++k) {
      const int32_t obs = recs[k].obs;
      const int32_t rec = g.levels[static_cast<size_t>(obs) * stride + stride - 1];
      if (rec < 0) {
        lost = true;
        continue;
      }
      const int32_t pos = within ? recs[k].second : static_cast<int32_t>(k - i);
      if (pos == lastPos) stop(524, kExitStatement);
      lastPos = pos;
      const double f = freqs.empty() ? 1.0 : freqs[static_cast<size_t>(rec)];
      if (freq >= 0 && f != freq) stop(507, kExitStatement);
      freq = f;
      gp->rec.push_back(rec);
      gp->pos.push_back(pos);
      // SUBCLUST and LOGORVAR level combinations.
      const int32_t* lv = &g.levels[static_cast<size_t>(obs) * stride + ns + nw];
      auto combo = [&](const std::vector<int32_t>& vars, const int32_t* at) {
        int32_t c = 0;
        for (size_t v = 0; v < vars.size(); ++v) c = c * std::max(1, m->lev->class_vars[vars[v]].n_levels) + at[v];
        return c;
      };
      if (!g.subclust.empty()) gp->sub.push_back(combo(g.subclust, lv));
      if (!g.logorVar.empty()) {
        const int32_t l = combo(g.logorVar, lv + g.subclust.size());
        if (!gp->lor.empty() && kept > 0 && gp->lor.back() != l) stop(571, kExitStatement);
        gp->lor.push_back(l);
      }
      ++kept;
    }
    gp->clusterStart.push_back(gp->rec.size());
    cl.number.push_back(recs[i].cluster);
    largest = std::max(largest, static_cast<int32_t>(j - i));
    cl.maxSize = std::max(cl.maxSize, kept);
    cl.minSize = std::min(cl.minSize, kept);
    cl.missing += lost ? 1 : 0;
    ++cl.count;
    i = j;
  }
  if (cl.count == 0) cl.minSize = 0;
  cl.n = within ? level_count(m, g.within) : largest;
  if (within && largest > cl.n) stop(524, kExitStatement);
  cl.n = std::max(cl.n, 1);
  return cl;
}


void factoid_entry(void* f, int label, void* value) {
  OtbArgument a[] = {otb_address(296, kOtbHandle, otbmsg(0, label)), otb_address(287, kOtbHandle, value)};
  qor_otb_call(f, kOtbAddFactoid, 2, a);
}

void model_info(GlimModel* m, const GeeProblem& gp, const Clusters& cl) {
  const GeeState& g = *m->gee;
  void* f = glimotb::create(m->manager, "factoid", "GEEModInfo", otbmsg(0, 426), "Zoru.Famlin.GEEModInfo");
  void* corr = nullptr;
  switch (gp.corrType) {
    case kGeeExch: corr = otbmsg(0, 421); break;
    case kGeeUn: corr = otbmsg(0, 422); break;
    case kGeeAr: corr = otbmsgs(kGlimSet, 423, gp.corrOrder); break;
    case kGeeUser: corr = otbmsg(0, 424); break;
    case kGeeMdep: corr = otbmsgs(kGlimSet, 425, gp.corrOrder); break;
    case kGeeMl: corr = otbmsg(0, 446); break;
    case kGeeReml: corr = otbmsg(0, 447); break;
    default: corr = otbmsg(0, 444); break;
  }
  if (gp.corrType == kGeeLogOr) {
    switch (gp.logor) {
      case kLogOrFullClust: corr = otbmsg(0, 467); break;
      case kLogOrNest1: corr = otbmsg(0, 465); break;
      case kLogOrNestK: corr = otbmsg(0, 466); break;
      case kLogOrZRep: corr = otbmsg(0, 468); break;
      case kLogOrZFull: corr = otbmsg(0, 469); break;
      case kLogOrVar: {
        const std::string v = effect_name(m, m->gee->logorVar);
        corr = otbtxt(v.c_str(), static_cast<int>(v.size()));
        break;
      }
      default: corr = otbmsg(0, 421); break;
    }
  }
  factoid_entry(f, gp.corrType != kGeeLogOr ? 428 : gp.logor == kLogOrVar ? 470 : 464, corr);
  if (!g.within.empty()) {
    const std::string w = effect_name(m, g.within);
    factoid_entry(f, 430, otbmsgs(kGlimSet, 448, w.c_str(), level_count(m, g.within)));
  }
  const std::string s = effect_name(m, g.subject);
  factoid_entry(f, 429, otbmsgs(kGlimSet, 448, s.c_str(), cl.levels));
  glimotb::factoid_number(f, otbmsg(0, 432), cl.count, 0);
  if (cl.missing > 0) glimotb::factoid_number(f, otbmsg(0, 443), cl.missing, 0);
  glimotb::factoid_number(f, otbmsg(0, 445), cl.n, 0);
  glimotb::factoid_number(f, otbmsg(0, 433), cl.maxSize, 0);
  glimotb::factoid_number(f, otbmsg(0, 434), cl.minSize, 0);
  qor_otb_call(f, kOtbEndRows, 0, nullptr);
}

// The formatted levels of a level combination of vars (mixed radix, the
// last variable fastest), separated by blanks.
std::string level_text(const GlimModel* m, const std::vector<int32_t>& vars, int32_t combo) {
  std::string out;
  for (size_t v = vars.size(); v-- > 0;) {
    const LevVar& lv = m->lev->class_vars[vars[v]];
    const int32_t n = std::max(1, lv.n_levels), l = combo % n;
    combo /= n;
    const std::string t = ::qor::field_text_trimmed(lv.levels + 16 * l, 16);
    out = out.empty() ? t : t + " " + out;
  }
  return out;
}

// The formatted SUBJECT= levels of a cluster number, separated by blanks.
std::string cluster_text(const GlimModel* m, const Clusters& cl, int32_t number) {
  const GeeState& g = *m->gee;
  if (g.subject.size() == 1) return level_text(m, g.subject, number);
  for (const auto& t : cl.tuples) {
    if (t.second != number) continue;
    std::string out;
    for (size_t v = 0; v < g.subject.size(); ++v) {
      const LevVar& lv = m->lev->class_vars[g.subject[v]];
      if (!out.empty()) out += ' ';
      out += ::qor::field_text_trimmed(lv.levels + 16 * t.first[v], 16);
    }
    return out;
  }
  return std::string();
}

[[noreturn]] void err_z(const GlimModel* m, const Clusters& cl, int32_t number) {
  const std::string t = cluster_text(m, cl, number);
  xpmlog(kGlimSet, 546, t.c_str());
  xexit(kExitStatement, 0);
}

// The number of a variable of the ZDATA= data set; a name it does not have
// ends the step.
int z_variable(void* ds, const char* name, int length) {
  int number = 0;
  const int rc = xvfind(ds, name, length, &number, 0);
  if (rc != 0 || number == 0) {
    xprrlog(0, rc);
    xexit(kExitStatement, 0);
  }
  return number;
}

// One usable observation of the ZDATA= data set: its cluster number (ZFULL;
// -1 when its SUBJECT= values name no cluster of the group), its pair of
// positions (YPAIR=) and its design row (ZROW=).
struct ZRec {
  int32_t cluster = 0;
  double a = 0, b = 0;
  std::vector<double> z;
};

std::vector<ZRec> read_zdata(GlimModel* m, const Clusters& cl, bool full) {
  const GeeState& g = *m->gee;
  const ParsedStatement* st = g.stmt;
  void* ds = data_set(st, kZData);
  std::vector<int> zv, pv, sv;
  const char* names = list<char>(st, kZRow);
  for (int k = 0; k < count(st, kZRow); ++k)
    zv.push_back(z_variable(ds, names + k * st->slots[kZRow].width, st->slots[kZRow].width));
  names = list<char>(st, kYPair);
  for (int k = 0; k < count(st, kYPair); ++k)
    pv.push_back(z_variable(ds, names + k * st->slots[kYPair].width, st->slots[kYPair].width));
  // ZFULL: the clusters are named by the SUBJECT= values, matched to the
  // group's levels by their formatted values.
  std::vector<std::map<std::string, int32_t>> levelOf;
  if (full)
    for (int32_t k : g.subject) {
      const LevVar& lv = m->lev->class_vars[k];
      sv.push_back(z_variable(ds, lv.desc->name, lv.desc->name_length));
      std::map<std::string, int32_t> map;
      for (int32_t l = 0; l < lv.n_levels; ++l) map.emplace(::qor::field_text_trimmed(lv.levels + 16 * l, 16), l);
      levelOf.push_back(std::move(map));
    }
  // A ZDATA= set without the input's BY variables cannot follow its BY
  // groups (544); one without the current group's records fails the group
  // (545).
  const int sync = xbysync(m->source->ds, ds);
  if (sync == 2) stop(544, kExitOption);
  if (sync != 0) stop(545, kExitStatement);
  std::vector<ZRec> recs;
  DataSetRequest rq{};
  rq.handle = static_cast<HostDataSet*>(ds);
  rq.flags = 0x40;
  rq.code = kDsNext;
  std::vector<double> pair(pv.size());
  std::vector<int32_t> levels(sv.size());
  for (;;) {
    if (xybyget(&rq) != 0) {
      xofprc(&rq, rq.status, 1);
      break;
    }
    if (rq.present == 0) break;
    ZRec r;
    r.z.resize(zv.size());
    bool usable = true;
    auto value = [&](int var, double* x) {
      if (xvget1f(ds, var, x) != 0 || qor_is_missing(*x)) usable = false;
    };
    for (size_t k = 0; k < zv.size(); ++k) value(zv[k], &r.z[k]);
    for (size_t k = 0; k < pv.size(); ++k) value(pv[k], &pair[k]);
    if (!usable) continue;
    if (pv.size() == 2) {
      r.a = pair[0];
      r.b = pair[1];
    }
    if (full) {
      bool known = true;
      for (size_t k = 0; k < sv.size(); ++k) {
        char text[16];
        std::memset(text, ' ', sizeof text);
        xvget1v(ds, sv[k], text);
        const auto it = levelOf[k].find(::qor::field_text_trimmed(text, sizeof text));
        known &= it != levelOf[k].end();
        levels[k] = known ? it->second : -1;
      }
      r.cluster = -1;
      if (known && sv.size() == 1) {
        r.cluster = levels[0];
      } else if (known) {
        const auto it = cl.tuples.find(levels);
        if (it != cl.tuples.end()) r.cluster = it->second;
      }
    }
    recs.push_back(std::move(r));
  }
  return recs;
}

// Whether the pairs of positions (a, b) that label the design rows, in
// the order they were sorted into, are the n(n-1)/2 pairs of n distinct
// position values v1 < ... < vn in pair order (v1, v2), (v1, v3), ...,
// (vn-1, vn): the rows are taken by that order, so a pair given twice, one
// left out or one with its larger position first would put rows at the
// wrong pairs.
bool pairs_in_order(const std::vector<std::pair<double, double>>& p, size_t n) {
  std::vector<double> v;
  for (const auto& [a, b] : p) {
    v.push_back(a);
    v.push_back(b);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  if (v.size() != (n < 2 ? 0 : n) || p.size() != n * (n - 1) / 2) return false;
  size_t r = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    for (size_t j = i + 1; j < n; ++j, ++r)
      if (p[r].first != v[i] || p[r].second != v[j]) return false;
  return true;
}

// The design rows of LOGOR=ZREP (from the statement or ZDATA=) and ZFULL
// (from ZDATA=) into gp->zrows, and their number of columns into
// gp->nAlpha.
void z_design(GlimModel* m, const Clusters& cl, GeeProblem* gp) {
  const ParsedStatement* st = m->gee->stmt;
  const size_t n = static_cast<size_t>(cl.n), pairs = n * (n - 1) / 2;
  const bool full = gp->logor == kLogOrZFull;
  auto wrong_count = [&](size_t given) {
    xpmlog(kGlimSet, 541, static_cast<int>(pairs), static_cast<int>(given));
    xexit(kExitStatement, 0);
  };
  auto check_pairs = [&](const std::vector<std::pair<double, double>>& p) {
    if (pairs_in_order(p, n)) return;
    xpmlog(kGlimSet, 539, static_cast<int>(pairs), static_cast<int>(n));
    xexit(kExitStatement, 0);
  };
  if (!full && count(st, kZRep) > 0) {
    // Rows of the statement, sorted by their pair of positions.
    const int16_t* ends = list<int16_t>(st, kZRepEnds);
    const double* v = list<double>(st, kZRep);
    const size_t rows = static_cast<size_t>(count(st, kZRepEnds)), len = static_cast<size_t>(ends[0]);
    gp->nAlpha = static_cast<int32_t>(len - 2);
    std::vector<size_t> order(rows);
    for (size_t r = 0; r < rows; ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return v[x * len] != v[y * len] ? v[x * len] < v[y * len] : v[x * len + 1] < v[y * len + 1];
    });
    if (rows != pairs) wrong_count(rows);
    std::vector<std::pair<double, double>> given;
    for (size_t r : order) given.emplace_back(v[r * len], v[r * len + 1]);
    check_pairs(given);
    for (size_t r : order) gp->zrows.insert(gp->zrows.end(), v + r * len + 2, v + (r + 1) * len);
    return;
  }
  if (data_set(st, kZData) == nullptr) wrong_count(0);
  std::vector<ZRec> recs = read_zdata(m, cl, full);
  gp->nAlpha = count(st, kZRow);
  if (recs.empty()) wrong_count(0);
  const bool ypair = count(st, kYPair) == 2;
  if (!flag(st, kFlagSorted) && (full || ypair))
    std::stable_sort(recs.begin(), recs.end(), [&](const ZRec& x, const ZRec& y) {
      if (full && x.cluster != y.cluster) return x.cluster < y.cluster;
      if (!ypair) return false;
      return x.a != y.a ? x.a < y.a : x.b < y.b;
    });
  if (!full && recs.size() != pairs) wrong_count(recs.size());
  if (!full && ypair) {
    std::vector<std::pair<double, double>> given;
    for (const ZRec& r : recs) given.emplace_back(r.a, r.b);
    check_pairs(given);
  }
  if (full) {
    const size_t expected = pairs * static_cast<size_t>(cl.count);
    if (recs.size() != expected) {
      xpmlog(kGlimSet, 547, static_cast<int>(expected), static_cast<int>(recs.size()));
      xexit(kExitStatement, 0);
    }
    // The records are taken cluster by cluster, n(n-1)/2 a cluster; every
    // record a pair of the cluster uses must carry its cluster number.
    for (size_t c = 0; c < static_cast<size_t>(cl.count); ++c) {
      const size_t b = gp->clusterStart[c], e = gp->clusterStart[c + 1];
      for (size_t j = b; j + 1 < e; ++j)
        for (size_t k = j + 1; k < e; ++k) {
          const size_t a = static_cast<size_t>(gp->pos[j]), bb = static_cast<size_t>(gp->pos[k]);
          const size_t row = c * pairs + a * (n - 1) - a * (a + 1) / 2 + bb - 1;
          if (recs[row].cluster != cl.number[c]) err_z(m, cl, cl.number[c]);
        }
    }
    // With YPAIR= every cluster's records are its pairs in pair order.
    for (size_t c = 0; ypair && c < static_cast<size_t>(cl.count); ++c) {
      std::vector<std::pair<double, double>> given;
      for (size_t k = c * pairs; k < (c + 1) * pairs; ++k) given.emplace_back(recs[k].a, recs[k].b);
      check_pairs(given);
    }
  }
  for (const ZRec& r : recs) gp->zrows.insert(gp->zrows.end(), r.z.begin(), r.z.end());
}

// GEELogORInfo: what each log odds ratio parameter stands for (NEST1,
// NESTK, FULLCLUST, LOGORVAR).
void logor_info(GlimModel* m, const GeeProblem& gp) {
  if (gp.corrType != kGeeLogOr || gp.logor == kLogOrExch || gp.logor == kLogOrZFull) return;
  const GeeState& g = *m->gee;
  if (gp.logor == kLogOrZRep) {
    // One row per pair of positions with its design row.
    std::vector<char> pair(16, ' ');
    std::vector<double> z(static_cast<size_t>(gp.nAlpha));
    void* t = glimotb::create(m->manager, "data", "GEELogORInfo", otbmsg(0, 471));
    glimotb::column(t, kOtbCharRef, "Pair", pair.data(), static_cast<int>(pair.size()));
    for (size_t i = 0; i < z.size(); ++i) {
      const std::string name = "Alpha" + std::to_string(i + 1);
      glimotb::column(t, kOtbDouble, name.c_str(), &z[i], 0, otbmsgs(kGlimSet, 463, static_cast<int>(i + 1)), "Zrow");
    }
    void* open = glimotb::open(m->manager, t, "stat.famlin.GEELogORInfo");
    size_t row = 0;
    for (int32_t j = 0; j < gp.n; ++j)
      for (int32_t l = j + 1; l < gp.n; ++l, ++row) {
        glimotb::field(pair.data(), static_cast<int>(pair.size()),
                       "(" + std::to_string(j + 1) + ", " + std::to_string(l + 1) + ")");
        for (size_t i = 0; i < z.size(); ++i) z[i] = gp.zrows[row * z.size() + i];
        glimotb::row(t);
      }
    glimotb::close(m->manager, t, open);
    return;
  }
  void* parm = nullptr;
  void* group = nullptr;
  void* t = glimotb::create(m->manager, "data", "GEELogORInfo", otbmsg(0, 471));
  glimotb::column(t, kOtbHandle, "Parameter", &parm, 0, otbtxt("Parameter", -1));
  glimotb::column(t, kOtbHandle, "Group", &group, 0, otbmsg(0, 476));
  void* open = glimotb::open(m->manager, t, "stat.famlin.GEELogORInfo");
  int32_t k = 0;
  auto row = [&](void* text) {
    parm = otbmsgs(kGlimSet, 463, ++k);
    group = text;
    glimotb::row(t);
  };
  switch (gp.logor) {
    case kLogOrNest1:
      row(otbmsg(0, 472));
      row(otbmsg(0, 473));
      break;
    case kLogOrNestK:
      for (int32_t i = 0; i < gp.nSub; ++i) row(otbmsgs(kGlimSet, 475, level_text(m, g.subclust, i).c_str()));
      for (int32_t i = 0; i < gp.nSub; ++i)
        for (int32_t j = i + 1; j < gp.nSub; ++j)
          row(otbmsgs(kGlimSet, 474, level_text(m, g.subclust, i).c_str(), level_text(m, g.subclust, j).c_str()));
      break;
    case kLogOrFullClust:
      for (int32_t i = 0; i < gp.n; ++i)
        for (int32_t j = i + 1; j < gp.n; ++j) {
          const std::string pair = "(" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
          row(otbtxt(pair.c_str(), static_cast<int>(pair.size())));
        }
      break;
    default:
      for (int32_t i = 0; i < gp.nAlpha; ++i) {
        const std::string v = level_text(m, g.logorVar, i);
        row(otbtxt(v.c_str(), static_cast<int>(v.size())));
      }
      break;
  }
  glimotb::close(m->manager, t, open);
}

// The fits of a GEE iteration table: the main fit, or the refits of the
// Type 3 and CONTRAST score tests labelled by their effect or contrast.
using GeeFits = std::vector<std::pair<std::string, GeeResult>>;

// An iteration table: IterParmsGEE of the main fit, or IterType3 and
// IterContrasts of the refits with an Effect column headed by message
// `head`. The table is titled by message `title`. nTheta: the intercepts
// of a multinomial model, before the columns.
void iteration_table(GlimModel* m, const GeeProblem& gp, const GeeFits& fits, const std::vector<ColumnLabel>& labels,
                     size_t nTheta, const char* name, bool refits, int title = 405, int head = 223) {
  const bool cind = flag(m->gee->stmt, kFlagCind);
  const size_t q = nTheta + gp.est.size();
  double iter = 0, conv = 0, covConv = 0;
  std::vector<double> values(q);
  int width = 1;
  for (const auto& f : fits) width = std::max(width, static_cast<int>(f.first.size()));
  std::vector<char> effect(static_cast<size_t>(width));
  void* t = glimotb::create(m->manager, "data", name, otbmsg(0, title));
  glimotb::column(t, kOtbDouble, "Iter", &iter, 0, otbtxt("Iteration", -1));
  if (gp.corrType == kGeeMl || gp.corrType == kGeeReml)
    glimotb::column(t, kOtbDouble, "CovConv", &covConv, 0, otbmsg(0, 477));
  if (refits) glimotb::column(t, kOtbCharRef, "Effect", effect.data(), width, otbmsg(0, head));
  if (cind) glimotb::column(t, kOtbDouble, "Conv", &conv, 0, otbmsg(0, 452));
  for (size_t k = 0; k < nTheta; ++k) {
    const std::string cname = "Intercept" + std::to_string(k + 1);
    glimotb::column(t, kOtbDouble, cname.c_str(), &values[k], 0, nullptr, "Value");
  }
  for (size_t k = nTheta; k < q; ++k) {
    const size_t col = static_cast<size_t>(gp.est[k - nTheta]);
    const std::string cname = glim_parm_name(m, col);
    glimotb::column(t, kOtbDouble, cname.c_str(), &values[k], 0,
                    otbtxt(labels[col].effect.c_str(), static_cast<int>(labels[col].effect.size())), "Value");
  }
  std::vector<double> alphas(static_cast<size_t>(gp.nAlpha));
  for (size_t i = 0; i < alphas.size(); ++i) {
    const std::string cname = "Alpha" + std::to_string(i + 1);
    glimotb::column(t, kOtbDouble, cname.c_str(), &alphas[i], 0, nullptr, "Value");
  }
  void* open = glimotb::open(m->manager, t, refits ? "stat.famlin.geeithist" : "stat.famlin.GEEItHist");
  for (const auto& [label, r] : fits) {
    glimotb::field(effect.data(), width, label);
    for (const GeeIter& h : r.history) {
      iter = h.iteration;
      conv = h.conv;
      covConv = h.covConv;
      values = h.beta;
      for (size_t i = 0; i < alphas.size() && i < h.alpha.size(); ++i) alphas[i] = h.alpha[i];
      glimotb::row(t);
    }
    if (cind) {
      iter = -99;
      const double mark = r.status == 0 ? r.iterations : -r.iterations;
      std::fill(values.begin(), values.end(), mark);
      glimotb::row(t);
    }
  }
  glimotb::close(m->manager, t, open);
}

void iteration_history(GlimModel* m, const GeeProblem& gp, const GeeResult& r, const std::vector<ColumnLabel>& labels,
                       size_t nTheta = 0) {
  iteration_table(m, gp, GeeFits{{"", r}}, labels, nTheta, "IterParmsGEE", false);
}

void convergence_status(GlimModel* m, const GeeResult& r, double convH) {
  int32_t status = 0;
  void* reason = nullptr;
  int log = 0;
  // A GEE fit that did not converge, or whose convergence is in doubt,
  // keeps its tables; its warning ends the step with the warnings code.
  // The relative gradient criterion: g' I^- g over its scale.
  const double criterion = r.relHessConv / r.criterionScale;
  if (r.status == 0 && criterion > convH) {
    status = 2;
    reason = otbmsgs(kGlimSet, 558, criterion, convH);
    xpmlog(kGlimSet, 558, criterion, convH);
    xpmlog(kGlimSet, 51);
  } else if (r.status == 0) {
    reason = otbmsg(0, 710);
    log = 770;
  } else if (r.status == 1) {
    status = 2;
    reason = otbmsg(0, 720);
    xpmlog(kGlimSet, r.iterations < 3 ? 513 : 512, r.iterations);
    log = 720;
  } else {
    status = 3;
    reason = otbmsg(0, 740);
    log = 740;
  }
  void* t = glimotb::create(m->manager, "data", "ConvergenceStatus", otbmsg(0, 700));
  glimotb::column(t, kOtbInt, "Status", &status);
  glimotb::column(t, kOtbHandle, "Reason", &reason);
  void* open = glimotb::open(m->manager, t, "Zoru.Famlin.ConvergenceStatus");
  glimotb::row(t);
  glimotb::close(m->manager, t, open);
  if (log != 0) xpmlog(kGlimSet, log);
  if (r.singleCluster) xpmlog(kGlimSet, 616);
}

// A matrix table of values by rows (layout "f") or packed ("s").
void matrix_table(GlimModel* m, const char* path, const char* name, int label, const double* values, int rows,
                  int cols, const char* layout, const std::vector<void*>& rowLabels,
                  const std::vector<void*>& colLabels, bool correlation) {
  const int32_t format = correlation ? 4 : 84;
  OtbArgument args[] = {otb_address(339, kOtbHandle, otbtxt(path, -1)),
                        otb_address(138, kOtbHandle, otbtxt(name, -1)),
                        otb_address(296, kOtbHandle, otbmsg(0, label)),
                        otb_address(389, kOtbDoubles, values),
                        otb_int(390, rows),
                        otb_int(391, cols),
                        otb_string(105, layout, static_cast<int>(std::strlen(layout))),
                        otb_int(278, correlation ? 7 : 9),
                        otb_address(393, kOtbFormatArray, &format),
                        otb_int(280, 1),
                        otb_int(366, 1),
                        otb_address(409, kOtbHandles, rowLabels.data()),
                        otb_address(399, kOtbHandles, colLabels.data())};
  qor_otb_call(m->manager, kOtbMatrix, static_cast<int>(sizeof args / sizeof args[0]), args);
}

// LastGEEGrad (ITPRINT): the score (first row) and the information of the
// estimating equations at the estimates, the information missing when the
// scale vanished.
void last_gee_grad(GlimModel* m, const GeeProblem& gp, const GeeResult& r, size_t nTheta) {
  const size_t q = nTheta + gp.est.size();
  if (r.score.size() != q || r.info.size() != q * q) return;
  const double missing = qor_missing_value('.');
  std::vector<double> values(r.score);
  for (size_t k = 0; k < q * q; ++k) values.push_back(r.phi > gp.residualFloor ? r.info[k] : missing);
  std::vector<void*> cols, rows{otbmsg(0, 453)};
  for (size_t k = 0; k < q; ++k) {
    const std::string nm =
        k < nTheta ? "Intercept" + std::to_string(k + 1) : glim_parm_name(m, static_cast<size_t>(gp.est[k - nTheta]));
    cols.push_back(otbtxt(nm.c_str(), static_cast<int>(nm.size())));
  }
  rows.insert(rows.end(), cols.begin(), cols.end());
  matrix_table(m, "Zoru.Famlin.GEEGrad", "LastGEEGrad", 456, values.data(), static_cast<int>(q) + 1,
               static_cast<int>(q), "f", rows, cols, false);
}

// The working correlation, or under an ML or REML structure (or SSCP) the
// working covariance, as its title says (404).
void working_correlation(GlimModel* m, const GeeResult& r, int32_t n, bool covariance) {
  std::vector<double> packed;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t k = 0; k <= j; ++k) packed.push_back(r.R[static_cast<size_t>(j * n + k)]);
  std::vector<void*> rows, cols;
  for (int32_t j = 1; j <= n; ++j) {
    rows.push_back(otbtxts("Row%d", -1, j));
    cols.push_back(otbtxts("Col%d", -1, j));
  }
  matrix_table(m, "Zoru.Famlin.GEEWCorr", "GEEWCorr", covariance ? 404 : 400, packed.data(), n, n, "s", rows, cols,
               true);
}

void covariance_tables(GlimModel* m, const GeeProblem& gp, const GeeResult& r, size_t nTheta = 0) {
  const ParsedStatement* st = m->gee->stmt;
  const size_t q = nTheta + gp.est.size();
  std::vector<void*> names;
  for (size_t k = 0; k < q; ++k) {
    const std::string nm =
        k < nTheta ? "Intercept" + std::to_string(k + 1) : glim_parm_name(m, static_cast<size_t>(gp.est[k - nTheta]));
    names.push_back(otbtxt(nm.c_str(), static_cast<int>(nm.size())));
  }
  auto corr = [](const std::vector<double>& c, size_t n) {
    std::vector<double> out(c);
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < n; ++b) {
        const double d = c[a * n + a] * c[b * n + b];
        if (d > 0) out[a * n + b] = c[a * n + b] / std::sqrt(d);
      }
    return out;
  };
  const int qi = static_cast<int>(q);
  if (flag(st, kFlagMCovB))
    matrix_table(m, "Zoru.Famlin.GEENCov", "GEENCov", 407, r.covModel.data(), qi, qi, "f", names, names, false);
  if (flag(st, kFlagMCorrB)) {
    const std::vector<double> c = corr(r.covModel, q);
    matrix_table(m, "Zoru.Famlin.GEENCorr", "GEENCorr", 408, c.data(), qi, qi, "f", names, names, true);
  }
  // The empirical covariance of the log odds ratio model covers the log
  // odds ratios too.
  const bool joint = !r.covEmpJoint.empty();
  const size_t d = joint ? q + r.alpha.size() : q;
  const std::vector<double>& emp = joint ? r.covEmpJoint : r.covEmp;
  for (size_t i = q; i < d; ++i) {
    const std::string nm = "Alpha" + std::to_string(i - q + 1);
    names.push_back(otbtxt(nm.c_str(), static_cast<int>(nm.size())));
  }
  const int di = static_cast<int>(d);
  if (flag(st, kFlagECovB))
    matrix_table(m, "Zoru.Famlin.GEERCov", "GEERCov", 409, emp.data(), di, di, "f", names, names, false);
  if (flag(st, kFlagECorrB)) {
    const std::vector<double> c = corr(emp, d);
    matrix_table(m, "Zoru.Famlin.GEERCorr", "GEERCorr", 410, c.data(), di, di, "f", names, names, true);
  }
}

// GEEEmpPEst, or with model-based errors GEEModPEst (ending with the scale).
// held: the intercept held under NOINT (first, without a standard error),
// or null.
void estimates_table(GlimModel* m, const GeeProblem& gp, const GeeResult& r, const std::vector<ColumnLabel>& labels,
                     size_t K, bool model, size_t nTheta = 0, const double* held = nullptr) {
  const double z = zprobit(1 - m->alpha / 2);
  const double missing = qor_missing_value('.');
  int width = r.alpha.empty() ? 5 : 6 + static_cast<int>(std::to_string(r.alpha.size()).size());
  if (held != nullptr) width = std::max(width, 9);
  for (const ColumnLabel& l : labels) width = std::max(width, static_cast<int>(l.effect.size()));
  if (nTheta > 0) width = std::max(width, nTheta < 10 ? 10 : nTheta < 100 ? 11 : nTheta < 1000 ? 12 : 20);
  std::vector<int> levelWidth(K, 1);
  for (const ColumnLabel& l : labels)
    for (size_t k = 0; k < l.levels.size(); ++k) levelWidth[k] = std::max(levelWidth[k], static_cast<int>(l.levels[k].size()));
  std::vector<char> parm(static_cast<size_t>(width));
  std::vector<std::vector<char>> level(K);
  double est = 0, se = 0, lower = 0, upper = 0, zv = 0, prob = 0;
  void* t = glimotb::create(m->manager, "data", model ? "GEEModPEst" : "GEEEmpPEst", otbmsg(0, model ? 450 : 449));
  glimotb::column(t, kOtbCharRef, "Parm", parm.data(), width, otbtxt("Parameter", -1));
  for (size_t k = 0; k < K; ++k) {
    level[k].assign(static_cast<size_t>(levelWidth[k]), ' ');
    const std::string cname = "Level" + std::to_string(k + 1);
    glimotb::column(t, kOtbCharRef, cname.c_str(), level[k].data(), levelWidth[k], nullptr, "Level");
  }
  const double pct = (1 - m->alpha) * 100;
  glimotb::column(t, kOtbDouble, "Estimate", &est);
  glimotb::column(t, kOtbDouble, "Stderr", &se, 0, otbmsg(0, model ? 441 : 440));
  glimotb::column(t, kOtbDouble, "LowerCL", &lower, 0, otbmsgs(kGlimSet, 300, pct));
  glimotb::column(t, kOtbDouble, "UpperCL", &upper, 0, otbmsgs(kGlimSet, 301, pct));
  glimotb::column(t, kOtbDouble, "Z", &zv);
  glimotb::column(t, kOtbDouble, "ProbZ", &prob);
  void* open = glimotb::open(m->manager, t, "stat.famlin.GEEEst");
  std::vector<int32_t> estOf(nTheta + labels.size(), -1);
  for (size_t k = 0; k < nTheta; ++k) estOf[k] = static_cast<int32_t>(k);
  for (size_t k = 0; k < gp.est.size(); ++k)
    estOf[nTheta + static_cast<size_t>(gp.est[k])] = static_cast<int32_t>(nTheta + k);
  const std::vector<double>& ses = model ? r.seModel : r.seEmp;
  if (held != nullptr) {
    glimotb::field(parm.data(), width, "Intercept");
    for (size_t k = 0; k < K; ++k) glimotb::field(level[k].data(), levelWidth[k], "");
    est = lower = upper = *held;
    se = 0;
    zv = prob = missing;
    glimotb::row(t);
  }
  for (size_t c = 0; c < estOf.size(); ++c) {
    const ColumnLabel intercept{"Intercept" + std::to_string(c + 1), {}};
    const ColumnLabel& label = c < nTheta ? intercept : labels[c - nTheta];
    glimotb::field(parm.data(), width, label.effect);
    for (size_t k = 0; k < K; ++k)
      glimotb::field(level[k].data(), levelWidth[k], k < label.levels.size() ? label.levels[k] : "");
    const int32_t e = estOf[c];
    if (e < 0) {
      est = se = lower = upper = 0;
      zv = prob = missing;
    } else if (ses.empty()) {
      est = r.beta[static_cast<size_t>(e)];
      se = lower = upper = zv = prob = missing;
    } else {
      est = r.beta[static_cast<size_t>(e)];
      se = ses[static_cast<size_t>(e)];
      lower = est - z * se;
      upper = est + z * se;
      // A standard error negligible against its estimate (0 for an
      // aliased or an exact one) gives no test.
      if (znegligible(se, est, 1.1102230246251565e-16)) {
        zv = prob = missing;
      } else {
        zv = est / se;
        prob = 2 * (1 - zprbnrm(std::fabs(zv)));
      }
    }
    glimotb::row(t);
  }
  if (!model) {
    for (size_t i = 0; i < r.alpha.size(); ++i) {
      glimotb::field(parm.data(), width, "Alpha" + std::to_string(i + 1));
      for (size_t k = 0; k < K; ++k) glimotb::field(level[k].data(), levelWidth[k], "");
      est = r.alpha[i];
      if (i < r.alphaSe.size()) {
        se = r.alphaSe[i];
        lower = est - z * se;
        upper = est + z * se;
        // As for the regression parameters: no test from a standard error
        // negligible against its estimate.
        const bool none = znegligible(se, est, 1.1102230246251565e-16);
        zv = none ? missing : est / se;
        prob = none ? missing : 2 * (1 - zprbnrm(std::fabs(zv)));
      } else {
        se = lower = upper = zv = prob = missing;
      }
      glimotb::row(t);
    }
  }
  if (model) {
    glimotb::field(parm.data(), width, glim_message_text(36));
    for (size_t k = 0; k < K; ++k) glimotb::field(level[k].data(), levelWidth[k], "");
    est = gp.scaleGiven ? gp.scale : std::sqrt(r.phi);
    se = lower = upper = zv = prob = missing;
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
  if (model) xpmlog(kGlimSet, gp.scaleGiven ? 179 : 417);
}

// A constrained refit of the GEE model whose changes are restricted to the
// span of nRows rows (q doubles each, over the fit's standardized
// parameters toRaw): from the projection of the starting values start onto
// that span, or with fromData from the data (GeeProblem::startFromData;
// start then gives the parameters' size). Without rows it does not iterate
// and stays at start.
struct GeeRefit {
  std::function<GeeResult(const std::vector<double>& start, const std::vector<double>& rows, int32_t nRows,
                          bool fromData)>
      fit;
  GlimStandard toRaw;
};

// The refit of a univariate (GeeProblem, gee_fit) or multinomial
// (GeeCumProblem, gee_fit_cum) model held to the given rows; a univariate
// start from the data takes its step under the working correlation corr.
template <class Problem>
GeeRefit refit_of(const Problem& p0, GeeResult (*fit)(const Problem&), std::vector<double> corr = {}) {
  GeeRefit out;
  out.toRaw = gee_parameter_standard(p0);
  out.fit = [&p0, fit, corr](const std::vector<double>& start, const std::vector<double>& rows, int32_t nRows,
                             bool fromData) {
    Problem cp = p0;
    cp.start = start;
    cp.refit = rows;
    cp.refitRows = nRows;
    cp.startFromData = fromData && nRows > 0;
    if constexpr (std::is_same_v<Problem, GeeProblem>) cp.startCorr = corr;
    if (nRows == 0) cp.maxIter = 0;
    return fit(cp);
  };
  return out;
}

// x' A^- x over the entries idx of x and the rows and columns idx of the
// q x q matrix a; *rank receives the number of pivots swept.
double quadratic(const std::vector<double>& x, const std::vector<double>& a, size_t q, const std::vector<size_t>& idx,
                 double singular, int* rank) {
  const size_t k = idx.size();
  std::vector<double> b(k * k);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) b[i * k + j] = a[idx[i] * q + idx[j]];
  *rank = gee_ginv(b, k, singular);
  double s = 0;
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) s += x[i] * b[i * k + j] * x[j];
  return s;
}

// The generalized score statistic of L beta = 0: the fit constrained to it
// (its changes restricted to the complement of L's rows, from the full
// estimates projected onto it, or with fromData from the data), then
// (L u)' (L V L')^- (L u) with u = I^- U from the constrained fit's score
// U, information I and empirical covariance V. `rows` are orthonormal rows
// spanning L. False when the constrained fit fails or does not converge.
bool score_test(const GeeResult& full, const GeeRefit& refit, size_t q, double singular,
                const std::vector<std::vector<double>>& rows, double* chi, int32_t* df, bool fromData,
                GeeFits* log = nullptr, const std::string& label = "") {
  // The allowed changes: the complement of L's rows carried to the fit's
  // standardized parameters (l' beta = (U' l)' gamma for beta = U gamma),
  // where a covariate far from 0 leaves them as distinct as its own
  // column.
  std::vector<double> standard;
  for (const std::vector<double>& r : rows) {
    std::vector<double> l = r;
    refit.toRaw.unapply_transposed(l.data(), q);
    standard.insert(standard.end(), l.begin(), l.end());
  }
  std::vector<int> dependent;
  const std::vector<std::vector<double>> free =
      glimana::null_space(glimana::independent_rows(standard, static_cast<int>(rows.size()), static_cast<int>(q),
                                                    singular, &dependent),
                          static_cast<int>(q));
  // The fit starts from the full estimates' projection onto the allowed
  // changes, or from the data; nothing is allowed when L spans every
  // parameter.
  std::vector<double> start(q, 0.0), allowed;
  if (!free.empty()) start = full.beta;
  for (const std::vector<double>& n : free) allowed.insert(allowed.end(), n.begin(), n.end());
  const GeeResult c = refit.fit(start, allowed, static_cast<int32_t>(free.size()), fromData);
  if (log != nullptr) log->emplace_back(label, c);
  if (c.status == 2 || (c.status == 1 && !free.empty()) || c.covFailed) return false;
  // u = I^- U, formed by the fit in its standardized parameters.
  if (c.step.size() != q) return false;
  const std::vector<double>& u = c.step;
  const size_t k = rows.size();
  std::vector<double> x(k, 0.0), w(k * k, 0.0);
  for (size_t i = 0; i < k; ++i) {
    for (size_t a = 0; a < q; ++a) x[i] += rows[i][a] * u[a];
    for (size_t j = 0; j < k; ++j)
      for (size_t a = 0; a < q; ++a)
        for (size_t b = 0; b < q; ++b) w[i * k + j] += rows[i][a] * c.covEmp[a * q + b] * rows[j][b];
  }
  std::vector<size_t> idx(k);
  for (size_t i = 0; i < k; ++i) idx[i] = i;
  int rank = 0;
  *chi = quadratic(x, w, k, idx, singular, &rank);
  *df = rank;
  return true;
}

// Type 3 tests of the effects after a converged fit, on each effect's Type 3
// hypothesis rows L (an effect within an interaction included): the
// generalized score statistic of the fit constrained to L beta = 0
// (default), or the Wald statistic (L b)' (L V L')^- (L b) of the fit with
// its empirical covariance V (MODEL WALD), whose degrees of freedom are the
// number of rows.
//
// The parameters are the nTheta intercepts of a multinomial model (never
// tested) and the estimated design columns est; refit runs the constrained
// fit from its starting values with the rows spanning the allowed changes.
void type3(GlimModel* m, GlimType3Rows& hyp, const GeeProblem& gp, size_t nTheta, const std::vector<int32_t>& est,
           double singular, const GeeResult& full, const GeeRefit& refit) {
  GeeFits log;
  // Wald statistics with WALD, and with EMPIRICAL (ROBUST).
  const bool wald = flag(m->model, glimstmt::kFlagWald) || m->robust;
  const LevModel* lev = hyp.model();
  const size_t q = nTheta + est.size(), p = static_cast<size_t>(m->lev->n_columns);
  const int iq = static_cast<int>(q);
  const double missing = qor_missing_value('.');
  std::vector<int32_t> estOf(p, -1);
  for (size_t k = 0; k < est.size(); ++k) estOf[static_cast<size_t>(est[k])] = static_cast<int32_t>(nTheta + k);
  struct Row {
    std::string source;
    int32_t df;
    double chi, prob;
  };
  std::vector<Row> rows;
  for (int e = hyp.first(); e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    Row row{eff.name, 0, missing, missing};
    int32_t k = 0;
    const std::vector<double> L = hyp.rows(e, &k);
    if (k == 0) {
      rows.push_back(row);
      continue;
    }
    // The rows over the parameters.
    const size_t ku = static_cast<size_t>(k);
    std::vector<double> Lq(ku * q, 0.0);
    for (size_t r = 0; r < ku; ++r)
      for (size_t c = 0; c < p; ++c)
        if (estOf[c] >= 0) Lq[r * q + static_cast<size_t>(estOf[c])] = L[r * p + c];
    if (wald) {
      std::vector<double> lb(ku, 0.0), M(ku * ku, 0.0);
      for (size_t r = 0; r < ku; ++r) {
        for (size_t a = 0; a < q; ++a) lb[r] += Lq[r * q + a] * full.beta[a];
        for (size_t s2 = 0; s2 < ku; ++s2)
          for (size_t a = 0; a < q; ++a)
            for (size_t b = 0; b < q; ++b) M[r * ku + s2] += Lq[r * q + a] * full.covEmp[a * q + b] * Lq[s2 * q + b];
      }
      std::vector<size_t> idx(ku);
      for (size_t i = 0; i < ku; ++i) idx[i] = i;
      int rank = 0;
      const double w = quadratic(lb, M, ku, idx, singular, &rank);
      if (w < 0) continue;  // a negative form leaves the row out
      row.df = k;
      row.chi = w;
      row.prob = zpgx2(w, row.df);
      rows.push_back(row);
      continue;
    }
    std::vector<int> dependent;
    const std::vector<std::vector<double>> basis = glimana::independent_rows(Lq, k, iq, singular, &dependent);
    double s = 0;
    int32_t rank = 0;
    // Each effect's refit starts afresh from the data (the full fit's
    // working correlation weighing its one step).
    if (!score_test(full, refit, q, singular, basis, &s, &rank, true, m->itprint ? &log : nullptr, eff.name)) {
      glim_refit_stopped(591, eff.name);
    } else if (s >= 0) {
      row.df = rank;
      row.chi = s;
      row.prob = zpgx2(s, rank);
    }
    rows.push_back(row);
  }
  if (!wald && m->itprint && !log.empty()) {
    size_t K = 0;
    iteration_table(m, gp, log, glim_column_labels(m, &K), nTheta, "IterType3", true, 460, 223);
  }
  int width = 6;
  for (const Row& r : rows) width = std::max(width, static_cast<int>(r.source.size()));
  std::vector<char> source(static_cast<size_t>(width));
  int32_t df = 0;
  double chi = 0, prob = 0;
  void* t = glimotb::create(m->manager, "data", "Type3", otbmsg(0, wald ? 455 : 454));
  glimotb::column(t, kOtbCharRef, "Source", source.data(), width);
  glimotb::column(t, kOtbInt, "DF", &df);
  glimotb::column(t, kOtbDouble, "ChiSq", &chi);
  glimotb::column(t, kOtbDouble, "ProbChiSq", &prob);
  void* open = glimotb::open(m->manager, t, wald ? "Zoru.Famlin.Type3GEEWald" : "Zoru.Famlin.Type3GEESc");
  for (const Row& r : rows) {
    glimotb::field(source.data(), width, r.source);
    df = r.df;
    chi = r.chi;
    prob = r.prob;
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
}

// After a converged fit, LSMEANS and ESTIMATE statements over the GEE
// estimates and their empirical covariance, and CONTRAST statements on the
// GEE fit: Wald tests on the estimates and their
// empirical covariance, or the generalized score statistic of the fit
// constrained to L beta = 0, (L u)' (L V L')^- (L u) with u = I^- U from
// the constrained fit's score U, information I and empirical covariance V.
// Then, converged or not, the observation statistics at the GEE estimates.
//
// an holds the model's view (problem, parameter layout, aliased columns);
// the estimated parameters are its nTheta intercepts and the design
// columns est.
void analyses(GlimAnalysis& an, const GeeProblem& gp, const std::vector<int32_t>& est, double singular, const GeeResult& full,
              const GeeRefit& refit) {
  const size_t nTheta = static_cast<size_t>(an.nTheta), q = nTheta + est.size();
  const size_t P = nTheta + static_cast<size_t>(an.p);
  std::vector<size_t> at(q);
  for (size_t i = 0; i < q; ++i) at[i] = i < nTheta ? i : nTheta + static_cast<size_t>(est[i - nTheta]);
  an.b.assign(P, 0.0);
  an.cov.assign(P * P, 0.0);
  for (size_t i = 0; i < q; ++i) {
    an.b[at[i]] = full.beta[i];
    for (size_t j = 0; j < q && full.covEmp.size() == q * q; ++j) an.cov[at[i] * P + at[j]] = full.covEmp[i * q + j];
  }
  // Linear forms of the estimates (LS-means, ESTIMATE, Wald tests) from
  // the covariance the fit formed, in its standardized parametrization.
  if (full.standardEmp.cov.size() == q * q && full.standardEmp.toRaw.scale.size() == q && full.covEmp.size() == q * q) {
    an.standard = full.standardEmp;
    an.standard.columns = at;
  }
  an.converged = full.status == 0 && !full.covFailed;
  GeeFits log;
  an.geeScore = [&](const std::vector<std::vector<double>>& rows, const std::string& label, double* chi,
                    int32_t* df) {
    return score_test(full, refit, q, singular, rows, chi, df, false, an.m->itprint ? &log : nullptr, label);
  };
  glim_analyses(an);
  if (!log.empty()) {
    size_t K = 0;
    iteration_table(an.m, gp, log, glim_column_labels(an.m, &K), nTheta, "IterContrasts", true, 254, 256);
  }
}

}  // namespace

void gee_setup(GlimModel* m) {
  static GeeState state;
  state = GeeState{};
  m->gee = nullptr;
  ParsedStatement* rep = nullptr;
  int repeated = 0;
  for (auto* st = static_cast<ParsedStatement*>(qor_module_context()->stmt_list); st != nullptr; st = st->next)
    if (std::strncmp(st->keyword, "REPEATED", 8) == 0) {
      rep = st;
      ++repeated;
    }
  if (rep == nullptr) return;
  // The last REPEATED statement counts.
  if (repeated > 1) xpmlog(kGlimSet, 500);
  // One WITHINSUBJECT= effect at most and exactly one SUBJECT= effect: a
  // second one would otherwise be crossed silently with the first.
  if (count(rep, kWithinEnds) > 1) stop(503, kExitOption);
  if (count(rep, kSubjectEnds) > 1) stop(501, kExitOption);
  if (count(rep, kSubject) == 0) stop(502, kExitOption);
  // A multinomial response: the independent working structure only.
  if (m->multinomial && given(rep, kType) && static_cast<int>(number(rep, kType, kGeeInd)) != kGeeInd)
    stop(576, kExitOption);
  if (m->multinomial && given(rep, kLogOr) && !given(rep, kType)) stop(537, kExitOption);
  state.stmt = rep;
  // The SUBJECT= and WITHINSUBJECT= effects are made of CLASS variables
  // (a continuous variable has no levels to form clusters or positions);
  // SUBCLUST= and LOGORVAR are each a single CLASS variable.
  for (int k = 0; k < count(rep, kSubject); ++k)
    if (!class_variable(m, list<int16_t>(rep, kSubject)[k])) stop(505, kExitOption);
  for (int k = 0; k < count(rep, kWithin); ++k)
    if (!class_variable(m, list<int16_t>(rep, kWithin)[k])) stop(504, kExitOption);
  if (count(rep, kSubclust) > 1 || (count(rep, kSubclust) == 1 && !class_variable(m, list<int16_t>(rep, kSubclust)[0])))
    stop(534, kExitOption);
  if (count(rep, kLogOrVarList) > 1 ||
      (count(rep, kLogOrVarList) == 1 && !class_variable(m, list<int16_t>(rep, kLogOrVarList)[0])))
    stop(570, kExitOption);
  for (int k = 0; k < count(rep, kSubject); ++k) state.subject.push_back(class_index(m, list<int16_t>(rep, kSubject)[k]));
  for (int k = 0; k < count(rep, kWithin); ++k) state.within.push_back(class_index(m, list<int16_t>(rep, kWithin)[k]));
  for (int k = 0; k < count(rep, kSubclust); ++k)
    state.subclust.push_back(class_index(m, list<int16_t>(rep, kSubclust)[k]));
  for (int k = 0; k < count(rep, kLogOrVarList); ++k)
    state.logorVar.push_back(class_index(m, list<int16_t>(rep, kLogOrVarList)[k]));
  const int logor = static_cast<int>(number(rep, kLogOr, 0));
  if ((logor == 2 || logor == 3) && state.subclust.empty()) stop(536, kExitOption);
  if (logor == 4 && count(rep, kZRep) > 0) {
    // Rows of equal length, each a pair of positions and its values.
    const int16_t* ends = list<int16_t>(rep, kZRepEnds);
    const int rows = count(rep, kZRepEnds);
    bool ok = rows > 0 && ends[0] >= 2 && ends[rows - 1] == count(rep, kZRep);
    for (int k = 1; ok && k < rows; ++k) ok = ends[k] == ends[k - 1] + ends[0];
    if (!ok) stop(538, kExitOption);
  }
  if (logor == 5 && data_set(rep, kZData) == nullptr) stop(540, kExitOption);
  if (data_set(rep, kZData) != nullptr) {
    if (count(rep, kZRow) == 0) stop(542, kExitOption);
    if (count(rep, kYPair) > 0 && count(rep, kYPair) != 2) stop(543, kExitOption);
  }
  for (int32_t k : state.subject)
    if (k < 0) stop(412, kExitOption);
  for (const std::vector<int32_t>* vars : {&state.within, &state.subclust, &state.logorVar})
    for (int32_t k : *vars)
      if (k < 0) stop(412, kExitOption);
  const int type = static_cast<int>(number(rep, kType, kGeeInd));
  if (type == kGeeAr && number(rep, kOrder, 1) != 1) stop(519, kExitOption);
  if (type == kGeeUser && count(rep, kUser) == 0) stop(518, kExitOption);
  // The generalized estimating equations have no Type 1 analysis.
  if (flag(m->model, glimstmt::kFlagType1)) {
    xpmlog(kGlimSet, 530);
    const int k = glimstmt::kFlagType1;
    m->model->flags[k / 8] = static_cast<uint8_t>(m->model->flags[k / 8] & ~(0x80 >> (k % 8)));
  }
  state.stride =
      static_cast<int32_t>(state.subject.size() + state.within.size() + state.subclust.size() + state.logorVar.size()) + 1;
  m->gee = &state;
}

void gee_note(GlimModel* m, const LevRegistry* reg) {
  GeeState& g = *m->gee;
  if (m->data.nRead == 1) g.levels.clear();
  for (int32_t k : g.subject) g.levels.push_back(reg->cur_level[k]);
  for (int32_t k : g.within) g.levels.push_back(reg->cur_level[k]);
  for (int32_t k : g.subclust) g.levels.push_back(reg->cur_level[k]);
  for (int32_t k : g.logorVar) g.levels.push_back(reg->cur_level[k]);
  g.levels.push_back(-1);
}

void gee_kept(GlimModel* m, int64_t record) { m->gee->levels.back() = static_cast<int32_t>(record); }

void glimgee(GlimModel* m, const GlimProblem& ordinary, const GlimResult& r) {
  GeeState& g = *m->gee;
  const ParsedStatement* st = g.stmt;
  // Under NOINT the intercept is held at REPEATED INTERCEPT=, else at MODEL
  // INTERCEPT= (the offset of the ordinary fit), else at 0.
  double held = 0;
  const bool holds = glim_held_intercept(m, &held);
  GlimProblem shifted;
  if (holds && count(st, kIntercept) > 0) {
    const double v = list<double>(st, kIntercept)[0];
    shifted = ordinary;
    if (shifted.offset.empty()) shifted.offset.assign(static_cast<size_t>(shifted.n), 0.0);
    for (double& o : shifted.offset) o += v - held;
    held = v;
  }
  const GlimProblem& pr = holds && count(st, kIntercept) > 0 ? shifted : ordinary;
  GeeProblem gp;
  gp.glm = &pr;
  const Clusters cl = build_clusters(m, pr.freq, &gp);
  const int32_t n = cl.n;
  gp.n = n;
  gp.corrType = static_cast<int32_t>(number(st, kType, kGeeInd));
  gp.corrOrder = static_cast<int32_t>(number(st, kOrder, 1));
  if (given(st, kLogOr) && !given(st, kType)) {
    gp.corrType = kGeeLogOr;
    gp.logor = static_cast<int32_t>(number(st, kLogOr, kLogOrExch));
    gp.nSub = level_count(m, g.subclust);
    if (m->distCode != kDistBinomial || m->responseForm == 3) stop(537, kExitOption);
    switch (gp.logor) {
      case kLogOrFullClust: gp.nAlpha = n * (n - 1) / 2; break;
      case kLogOrNest1: gp.nAlpha = 2; break;
      case kLogOrNestK: gp.nAlpha = gp.nSub + gp.nSub * (gp.nSub - 1) / 2; break;
      case kLogOrVar: gp.nAlpha = level_count(m, g.logorVar); break;
      case kLogOrZRep:
      case kLogOrZFull: z_design(m, cl, &gp); break;
      default: gp.nAlpha = 1; break;
    }
    gp.alphaStart.assign(static_cast<size_t>(gp.nAlpha), 0.01);
    const double* a = list<double>(st, kAlphaInit);
    for (int k = 0; k < std::min(count(st, kAlphaInit), gp.nAlpha); ++k) gp.alphaStart[static_cast<size_t>(k)] = a[k];
  }
  if ((gp.corrType == kGeeAr || gp.corrType == kGeeMdep) && gp.corrOrder >= n) {
    xpmlog(kGlimSet, 506, n);
    xexit(kExitStatement, 0);
  }
  if (gp.corrType == kGeeUser) {
    if (count(st, kUser) != n * n) {
      xpmlog(kGlimSet, 517, n);
      xexit(kExitStatement, 0);
    }
    const double* u = list<double>(st, kUser);
    gp.user.assign(u, u + static_cast<size_t>(n) * static_cast<size_t>(n));
    for (double v : gp.user)
      if (v < -1 || v > 1) {
        xpmlog(kGlimSet, 526);
        break;
      }
    bool symmetric = true;
    for (int32_t j = 0; j < n && symmetric; ++j)
      for (int32_t k = 0; k < j; ++k)
        if (gp.user[static_cast<size_t>(j * n + k)] != gp.user[static_cast<size_t>(k * n + j)]) {
          xpmlog(kGlimSet, 527);
          symmetric = false;
          break;
        }
  }
  for (size_t c = 0; c < r.aliased.size(); ++c)
    if (r.aliased[c] == 0) {
      gp.est.push_back(static_cast<int32_t>(c));
      gp.start.push_back(r.beta[c]);
    }
  // INITIAL= values for the columns after the intercept, INTERCEPT= for the
  // intercept.
  {
    const int first = m->noInt ? 0 : 1;
    const int nInit = count(st, kInitial);
    const double* init = list<double>(st, kInitial);
    for (int v = 0; v < nInit; ++v) {
      const int col = first + v;
      if (col >= static_cast<int>(r.aliased.size())) break;
      if (r.aliased[static_cast<size_t>(col)] != 0 || qor_is_missing(init[v])) continue;
      for (size_t k = 0; k < gp.est.size(); ++k)
        if (gp.est[k] == col) gp.start[k] = init[v];
    }
    if (!m->noInt && count(st, kIntercept) > 0 && !gp.est.empty() && gp.est[0] == 0)
      gp.start[0] = list<double>(st, kIntercept)[0];
  }
  gp.maxIter = static_cast<int32_t>(number(st, kMaxIter, 50));
  gp.converge = number(st, kConverge, 1e-4);
  gp.rupdate = number(st, kRupdate, 1);
  gp.halvings = given(st, kRupdate) ? static_cast<int32_t>(std::lround(number(st, kRupdate, 5))) : 5;
  gp.convR = number(st, kConvR, 0.001);
  gp.v6corr = flag(st, kFlagV6Corr);
  // The raw cross-product form applies to the unstructured, ML and REML
  // structures only.
  gp.sscp = flag(st, kFlagSscp) && (gp.corrType == kGeeUn || gp.corrType == kGeeMl || gp.corrType == kGeeReml);
  gp.singular = m->singular;
  gp.etaSize = r.etaSize;
  gp.residualFloor = r.vanishingDeviance / std::max(1.0, r.freqSum);
  if (m->distCode == kDistNegBin || m->distCode == kDistGeometric) gp.nbK = m->distCode == kDistGeometric ? 1 : r.scale;
  gp.scaleGiven = !qor_is_missing(m->scaleGiven) && !m->dscale && !m->pscale;
  gp.scale = gp.scaleGiven ? m->scaleGiven : 1.0;
  model_info(m, gp, cl);
  logor_info(m, gp);
  const GeeResult res = gee_fit(gp);
  size_t K = 0;
  const std::vector<ColumnLabel> labels = glim_column_labels(m, &K);
  if (m->itprint) iteration_history(m, gp, res, labels);
  if (res.status == 2 && res.message != 0) xpmlog(kGlimSet, res.message);
  if (res.fewPairs && n > 1) xpmlog(kGlimSet, 582);
  if (res.residualsVanished) xpmlog(kGlimSet, 521);
  if (res.repairShift > 0) xpmlog(kGlimSet, 514, res.repairShift);
  if (res.status != 2 && res.covFailed) xpmlog(kGlimSet, 586);
  convergence_status(m, res, m->convergeH);
  if (m->itprint) last_gee_grad(m, gp, res, 0);
  if (flag(st, kFlagCorrW) && gp.corrType == kGeeLogOr) xpmlog(kGlimSet, 590);
  else if (flag(st, kFlagCorrW) && !res.R.empty()) working_correlation(m, res, n, gp.corrType == kGeeMl || gp.corrType == kGeeReml || gp.sscp);
  estimates_table(m, gp, res, labels, K, false, 0, holds ? &held : nullptr);
  if (flag(st, kFlagModelSe)) estimates_table(m, gp, res, labels, K, true, 0, holds ? &held : nullptr);
  if (!res.covModel.empty()) covariance_tables(m, gp, res);
  if (res.status == 0 && flag(m->model, glimstmt::kFlagType3)) {
    GlimType3Rows hyp(m, pr, r.aliased);
    // The refits' start from the data takes its step under the fit's
    // working correlation; the log odds ratios' correlations at the null
    // means are 0 there.
    std::vector<double> corr;
    if (gp.corrType != kGeeLogOr) corr = res.R;
    type3(m, hyp, gp, 0, gp.est, gp.singular, res, refit_of(gp, gee_fit, corr));
  }
  GlimAnalysis an;
  an.m = m;
  an.pr = &pr;
  an.p = static_cast<int32_t>(r.aliased.size());
  an.aliased = r.aliased;
  // The negative binomial's variance keeps the k of the ordinary fit.
  an.scale = m->distCode == kDistNegBin || m->distCode == kDistGeometric ? r.scale : std::sqrt(res.phi);
  an.heldIntercept = held;
  analyses(an, gp, gp.est, gp.singular, res, refit_of(gp, gee_fit));
}

void glimgee_cum(GlimModel* m, const GlimCumProblem& pr, const GlimCumResult& r) {
  GeeState& g = *m->gee;
  const ParsedStatement* st = g.stmt;
  GeeProblem gp;
  const Clusters cl = build_clusters(m, pr.freq, &gp);
  gp.n = cl.n;
  gp.corrType = kGeeInd;
  GeeCumProblem cp;
  cp.cum = &pr;
  cp.start = r.theta;
  for (size_t c = 0; c < r.aliased.size(); ++c)
    if (r.aliased[c] == 0) {
      gp.est.push_back(static_cast<int32_t>(c));
      cp.start.push_back(r.beta[c]);
    }
  // INITIAL= values for the design columns in order (the intercepts keep
  // the ordinary fit's values); aliased columns take a value without using it.
  {
    const int nInit = count(st, kInitial);
    const double* init = list<double>(st, kInitial);
    for (int v = 0; v < nInit && v < static_cast<int>(r.aliased.size()); ++v) {
      if (r.aliased[static_cast<size_t>(v)] != 0 || qor_is_missing(init[v])) continue;
      for (size_t k = 0; k < gp.est.size(); ++k)
        if (gp.est[k] == v) cp.start[r.theta.size() + k] = init[v];
    }
  }
  cp.est = gp.est;
  cp.clusterStart = gp.clusterStart;
  cp.rec = gp.rec;
  cp.pos = gp.pos;
  cp.maxIter = static_cast<int32_t>(number(st, kMaxIter, 50));
  cp.converge = number(st, kConverge, 1e-4);
  cp.singular = m->singular;
  cp.scaleGiven = !qor_is_missing(m->scaleGiven) && !m->dscale && !m->pscale;
  cp.scale = cp.scaleGiven ? m->scaleGiven : 1.0;
  gp.scaleGiven = cp.scaleGiven;
  gp.scale = cp.scale;
  model_info(m, gp, cl);
  const GeeResult res = gee_fit_cum(cp);
  size_t K = 0;
  const std::vector<ColumnLabel> labels = glim_column_labels(m, &K);
  const size_t nTheta = r.theta.size();
  if (m->itprint) iteration_history(m, gp, res, labels, nTheta);
  if (res.status == 2 && res.message != 0) xpmlog(kGlimSet, res.message);
  if (res.status != 2 && res.covFailed) xpmlog(kGlimSet, 586);
  convergence_status(m, res, m->convergeH);
  if (m->itprint) last_gee_grad(m, gp, res, nTheta);
  if (flag(st, kFlagCorrW)) xpmlog(kGlimSet, 590);
  estimates_table(m, gp, res, labels, K, false, nTheta);
  if (flag(st, kFlagModelSe)) estimates_table(m, gp, res, labels, K, true, nTheta);
  if (!res.covModel.empty()) covariance_tables(m, gp, res, nTheta);
  const GeeRefit refit = refit_of(cp, gee_fit_cum);
  if (res.status == 0 && flag(m->model, glimstmt::kFlagType3)) {
    GlimType3Rows hyp(m, pr, r.aliased);
    type3(m, hyp, gp, nTheta, gp.est, cp.singular, res, refit);
  }
  GlimAnalysis an;
  an.m = m;
  an.cum = &pr;
  an.nTheta = static_cast<int32_t>(nTheta);
  an.p = static_cast<int32_t>(r.aliased.size());
  an.aliased.assign(nTheta, 0);
  an.aliased.insert(an.aliased.end(), r.aliased.begin(), r.aliased.end());
  analyses(an, gp, gp.est, cp.singular, res, refit);
}
