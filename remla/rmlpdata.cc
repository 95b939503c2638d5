// The data sets of the PRIOR sampler: density components (DATA=,
// BDATA=: one component per observation, Type and Parm1, Parm2, ...),
// matrices (TDATA=, PTDATA=: CovP1 .. CovPn), the component set-up, and the
// densities over a grid of points written to OUTG= or OUTGT=.
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "remla/rmldsread.h"
#include "remla/rmlfit.h"
#include "remla/rmlprior.h"
#include "remla/rmlpriorint.h"

namespace {

// Callers such as ReadDen and ReadData go straight on after a failed check without a return, which
// holds only because this never comes back.
[[noreturn]] void fail(int number, const char* option) {
  xpmlog(337, number, option);
  xexit(kExitSetup, 0);
}

// A component's Type (its text without trailing blanks) that is unknown
// (564) or whose parameters do not fit it (565).
[[noreturn]] void fail_type(int number, const char* option, const std::string& type) {
  std::string t = type;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  xpmlog(337, number, option, t.c_str());
  xexit(kExitSetup, 0);
}

// Reads the observations of the BY group: the bound values of each, and
// the Type text when typeVar is given.
void read_rows(void* ds, void* readList, const std::vector<double>& values, int typeVar,
               std::vector<std::vector<double>>* rows, std::vector<std::string>* types) {
  for (RmlRowReader reader(ds, readList); reader.next();) {
    // values is the buffer the read list was bound to, so each step of the reader changes it in
    // place; the push copies the row before the next one overwrites it.
    rows->push_back(values);
    if (typeVar != 0) {
      char text[9];
      // The blank fill covers whatever xvget1c leaves unwritten of the eight characters, and the
      // ninth byte is kept for the terminator.
      std::memset(text, ' ', sizeof text);
      xvget1c(ds, typeVar, text, 8);
      text[8] = '\0';
      types->push_back(text);
    }
  }
  xvgett(readList);
}

}  // namespace

// Turns each observation into one component of ps->prior (which 0) or ps->base, replacing what was
// there. Returns the number of Parm variables, not of components. It must run before AllocDen,
// which relies on the first and nCovered set here.
int ReadDen(PriorState* ps, void* ds, int which) {
  const char* option = which == 0 ? "DATA=" : "BDATA=";
  RmlState* s = ps->state;
  const int typeVar = rml_find_var(ds, "Type");
  bool ok = typeVar != 0;
  if (ok) {
    void* d = nullptr;
    xvname(ds, typeVar, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    ok = desc != nullptr && desc->type == 2;
  }
  std::vector<int> vars;
  // The list ends at the first name that is absent or not numeric: with Parm1, Parm2 and Parm4
  // just two variables are read.
  for (int k = 1;; ++k) {
    const int v = rml_find_var(ds, "Parm" + std::to_string(k));
    if (v == 0) break;
    void* d = nullptr;
    xvname(ds, v, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    if (desc == nullptr || desc->type != 1) break;
    vars.push_back(v);
  }
  if (!ok || vars.empty()) fail(563, option);
  std::vector<double> values;
  void* readList = rml_bind_numeric(s, ds, vars, &values, option);
  std::vector<std::vector<double>> rows;
  std::vector<std::string> types;
  read_rows(ds, readList, values, typeVar, &rows, &types);
  std::vector<DensityComponent>& comps = which == 0 ? ps->prior : ps->base;
  comps.clear();
  int first = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    DensityComponent c;
    const std::string& t = types[r];
    // Only the leading lower-case letters decide the kind, so longer spellings pass. An empty text
    // has '\0' as t[0] and ends as unknown.
    if (t.compare(0, 2, "ig") == 0) c.kind = 1;
    else if (t.compare(0, 2, "iw") == 0) c.kind = 4;
    else if (t[0] == 't') c.kind = 3;
    else if (t[0] == 'n') c.kind = 2;
    else fail_type(564, option, t);
    // k is the position of the last value that is not missing, so rows may be padded at the end
    // but not have gaps. The values 2, 5, ., . give k = 2; the values 2, ., 5 give k = 3 and fail
    // on the second.
    int k = 0;
    for (size_t j = 0; j < rows[r].size(); ++j)
      if (!qor_is_missing(rows[r][j])) k = static_cast<int>(j) + 1;
    for (int j = 0; j < k; ++j)
      if (qor_is_missing(rows[r][static_cast<size_t>(j)])) fail_type(565, option, t);
    // The parameter count must fit the kind (a short row would leave
    // parameters unset).
    if (!ShapeComponent(&c, k)) fail_type(565, option, t);
    // ShapeComponent has matched k to a dimension: a normal with k = 5 has d = 2, two means
    // followed by the three packed elements of its matrix.
    c.parms.assign(rows[r].begin(), rows[r].begin() + k);
    if (c.kind == 1 && (c.parms[0] <= 0 || c.parms[1] <= 0)) fail_type(565, option, t);
    // The last parameter of a t component is its degrees of freedom, which the density divides by
    // and takes the logarithm of.
    if (c.kind == 3 && c.parms[static_cast<size_t>(k) - 1] <= 0) fail_type(565, option, t);
    // Components cover the parameters end to end in row order. An "iw" row with k = 4 has
    // dimension 2 but covers 3 parameters, so the next component starts 3 further on.
    c.first = first;
    first += c.nCovered;
    comps.push_back(c);
  }
  return static_cast<int>(vars.size());
}

// Copies the held flags onto the components, where Density skips a component whose first flag is
// set, and then insists that the components cover the parameters exactly.
void AllocDen(PriorState* ps, int which) {
  std::vector<DensityComponent>& comps = which == 0 ? ps->prior : ps->base;
  int covered = 0;
  for (DensityComponent& c : comps) {
    c.fixed.assign(static_cast<size_t>(c.nCovered), 0);
    for (int k = 0; k < c.nCovered; ++k) {
      const int i = c.first + k;
      // The total is checked only after this loop, so a component may still reach past nParm here;
      // the test keeps the index inside held.
      if (i < ps->nParm) c.fixed[static_cast<size_t>(k)] = ps->held[static_cast<size_t>(i)];
    }
    covered += c.nCovered;
  }
  if (covered != ps->nParm) {
    xpmlog(337, which == 0 ? 526 : 527, ps->nParm, covered);
    xexit(kExitSetup, 0);
  }
}

// Fills out with the m x m matrix by rows from the first m observations of CovP1 .. CovPm. Further
// observations are ignored, and so are missing values in them.
void ReadData(PriorState* ps, void* ds, const char* option, int m, std::vector<double>& out) {
  std::vector<int> vars;
  for (int k = 1; k <= m; ++k) {
    const int v = rml_find_var(ds, "CovP" + std::to_string(k));
    if (v == 0) fail(562, option);
    void* d = nullptr;
    xvname(ds, v, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    if (desc == nullptr || desc->type != 1) fail(560, option);
    vars.push_back(v);
  }
  std::vector<double> values;
  void* readList = rml_bind_numeric(ps->state, ds, vars, &values, option);
  std::vector<std::vector<double>> rows;
  read_rows(ds, readList, values, 0, &rows, nullptr);
  if (static_cast<int>(rows.size()) < m) {
    // One absent observation has its own message without a count; a larger shortfall is reported
    // with its number.
    if (m - static_cast<int>(rows.size()) == 1) fail(153, option);
    xpmlog(337, 154, option, m - static_cast<int>(rows.size()));
    xexit(kExitSetup, 0);
  }
  out.assign(static_cast<size_t>(m) * m, 0.0);
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < m; ++j) {
      const double v = rows[static_cast<size_t>(r)][static_cast<size_t>(j)];
      if (qor_is_missing(v)) fail(155, option);
      out[static_cast<size_t>(r) * m + j] = v;
    }
}

// Reads m columns and m + 1 rows into the packed lower triangle of a symmetric matrix of order m +
// 1. Values above the diagonal are not looked at, even when missing.
void ReadMData(PriorState* ps, void* ds, int m, std::vector<double>& out) {
  const char* option = "MDATA=";
  std::vector<int> vars;
  // A full set must come from one prefix: Col1 .. Colm is tried first and the partial list is
  // dropped before B1 .. Bm. A variable of the wrong type ends the step at once, without trying
  // the other prefix.
  for (const char* format : {"Col", "B"}) {
    vars.clear();
    for (int k = 1; k <= m; ++k) {
      const int v = rml_find_var(ds, format + std::to_string(k));
      if (v == 0) break;
      void* d = nullptr;
      xvname(ds, v, &d);
      const auto* desc = static_cast<const HostVarDescriptor*>(d);
      if (desc == nullptr || desc->type != 1) fail(560, option);
      vars.push_back(v);
    }
    if (static_cast<int>(vars.size()) == m) break;
  }
  if (static_cast<int>(vars.size()) != m) {
    xpmlog(337, 561, option, m, m);
    xexit(kExitSetup, 0);
  }
  std::vector<double> values;
  void* readList = rml_bind_numeric(ps->state, ds, vars, &values, option);
  std::vector<std::vector<double>> rows;
  read_rows(ds, readList, values, 0, &rows, nullptr);
  if (static_cast<int>(rows.size()) < m + 1) {
    if (m + 1 - static_cast<int>(rows.size()) == 1) fail(153, option);
    xpmlog(337, 154, option, m + 1 - static_cast<int>(rows.size()));
    xexit(kExitSetup, 0);
  }
  out.assign(static_cast<size_t>(m + 1) * (m + 2) / 2, 0.0);
  // The last row has no column m, so its diagonal element keeps the 0 from assign. With m = 2 the
  // last row fills elements 3 and 4, and element 5 stays 0.
  for (int r = 0; r <= m; ++r)
    for (int j = 0; j <= r && j < m; ++j) {
      const double v = rows[static_cast<size_t>(r)][static_cast<size_t>(j)];
      if (qor_is_missing(v)) fail(155, option);
      out[static_cast<size_t>(r) * (r + 1) / 2 + j] = v;
    }
}

// Evaluates the posterior and the base density at each point of the grid and writes one row per
// point. The output variables are defined on the first call and kept in out->vars, so later calls
// with the same out append to the same layout.
void GridIt(PriorState* ps, int nLists, const int16_t* ends, const double* values, GridOutput* out, int transformed,
            bool note) {
  RmlState* s = ps->state;
  const int n = ps->nParm;
  if (note) xpmlog(337, 518);
  if (nLists != n) {
    xpmlog(337, 525, n, nLists);
    xexit(kExitSetup, 0);
  }
  std::vector<int> first(static_cast<size_t>(n)), last(static_cast<size_t>(n)), pos(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    // ends holds exclusive end positions in values: ends of 2 and 5 make the lists values[0..1]
    // and values[2..4].
    first[static_cast<size_t>(k)] = k == 0 ? 0 : static_cast<int>(ends[k - 1]);
    last[static_cast<size_t>(k)] = static_cast<int>(ends[k]);
    if (last[static_cast<size_t>(k)] <= first[static_cast<size_t>(k)]) {
      xpmlog(337, 524, k + 1);
      xexit(kExitSetup, 0);
    }
  }
  if (out->vars == nullptr) {
    // The address of each cell is handed to xvputd below, so row must not be resized once the
    // variables are defined.
    out->row.assign(static_cast<size_t>(n) + 3, 0.0);
    void* vars = nullptr;
    if (xvputi(out->ds, s->byCount + n + 3, 32, &vars) != 0 || vars == nullptr) return;
    if (s->byCount > 0 && s->byVars != nullptr) xvputcv(vars, s->dataSet->ds, s->byVars, s->byCount, 0);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back((transformed ? "TCovP" : "CovP") + std::to_string(i + 1));
    names.insert(names.end(), {"LogF", "LogG", "LogRatio"});
    for (size_t k = 0; k < names.size(); ++k) {
      HostVarDescriptor desc;
      xvnamei(&desc);
      // desc.name points into names, which is therefore complete before this loop and outlives the
      // xvpute call.
      desc.name = names[k].c_str();
      desc.name_length = static_cast<int16_t>(names[k].size());
      desc.type = 1;
      desc.length = 8;
      xvputd(vars, &desc, 0, &out->row[k], 0, 0, 0);
    }
    xvpute(vars);
    out->vars = vars;
  }
  const double miss = qor_missing_value('.');
  for (int k = 0; k < n; ++k) pos[static_cast<size_t>(k)] = first[static_cast<size_t>(k)];
  for (;;) {
    // The grid values go into one form of the point and the other is derived from it, because
    // Density reads ps->x while Posterior and the floor test read ps->theta.
    std::vector<double>& point = transformed ? ps->x : ps->theta;
    for (int k = 0; k < n; ++k) point[static_cast<size_t>(k)] = values[pos[static_cast<size_t>(k)]];
    if (transformed) ToTheta(ps);
    else ToX(ps);
    const bool residual = s->profileMode >= 1;
    bool feasible = !(residual && ps->theta[static_cast<size_t>(ps->last)] < rml_sigma2_floor(s));
    feasible = feasible && InBounds(ps, residual ? ps->last : n);
    for (int k = 0; k < n; ++k) out->row[static_cast<size_t>(k)] = point[static_cast<size_t>(k)];
    // The base density is taken at infeasible points too, so LogG is filled there while LogF and
    // LogRatio stay missing.
    const double lg = Density(ps, 1);
    double lf = miss, lr = miss;
    if (feasible) {
      const double f = Posterior(ps);
      // Posterior returns -2 times the log posterior, or DBL_MAX where the fit fails. With f = 10
      // and lg = -3, lf is -5 and lr is -2.
      if (f < DBL_MAX) {
        lf = -f / 2;
        lr = lf - lg;
      }
    }
    out->row[static_cast<size_t>(n)] = lf;
    out->row[static_cast<size_t>(n) + 1] = lg;
    out->row[static_cast<size_t>(n) + 2] = lr;
    if (out->vars != nullptr) {
      const int rc = xyvput(out->vars, 0);
      if (rc != 0) {
        DataSetRequest rq{};
        rq.handle = static_cast<HostDataSet*>(out->ds);
        xofprc(&rq, rc, 4);
      }
    }
    // The odometer: the last parameter advances first.
    int k = n - 1;
    // A list that runs out goes back to its start and passes the step to the one before it. Lists
    // of 2 and 3 values give 6 points, after which k falls to -1 and the walk ends.
    for (; k >= 0; --k) {
      if (++pos[static_cast<size_t>(k)] < last[static_cast<size_t>(k)]) break;
      pos[static_cast<size_t>(k)] = first[static_cast<size_t>(k)];
    }
    if (k < 0) break;
  }
}
