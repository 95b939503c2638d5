// The coefficient matrices of a TYPE=LIN(q) structure from its LDATA= data
// set, within the current BY group: one observation per element (Parm, Row,
// Col, Value) or one per row (Parm, Row and Col1 .. Coln, the lower
// triangle used). Parm, Row and Col are 1-based; observations outside the
// matrices are skipped, elements never given stay 0, a later observation
// overwrites an earlier one. And the fixed-effect values of LOCAL=POM(data
// set): the variable Estimate, one observation per fixed column.
#include "remla/rmlldata.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "remla/rmlcentre.h"
#include "remla/rmldsread.h"
#include "remla/rmlfit.h"
#include "remla/rmlstmt.h"

namespace {

[[noreturn]] void fail(int number) {
  xpmlog(337, number, "LDATA=");
  xexit(kExitSetup, 0);
}

}  // namespace

double* ReadLIN(RmlState* s, void* ds, int n, int q) {
  const size_t tri = static_cast<size_t>(n) * (n + 1) / 2;
  const int parm = rml_find_var(ds, "Parm"), row = rml_find_var(ds, "Row"), col = rml_find_var(ds, "Col");
  const bool wide = col == 0;
  std::vector<int> vars = {parm, row};
  if (wide) {
    for (int c = 1; c <= n; ++c) vars.push_back(rml_find_var(ds, "Col" + std::to_string(c)));
  } else {
    vars.push_back(col);
    vars.push_back(rml_find_var(ds, "Value"));
  }
  for (int v : vars)
    if (v == 0) {
      xpmlog(337, 143, n);
      xexit(kExitSetup, 0);
    }
  std::vector<double> values;
  void* readList = rml_bind_numeric(s, ds, vars, &values, "LDATA=");
  double* m = qor::lev::alloc_array<double>(s->groupPool, std::max<size_t>(1, static_cast<size_t>(q) * tri));
  std::memset(m, 0, sizeof(double) * static_cast<size_t>(q) * tri);
  bool bad = false;
  for (RmlRowReader reader(ds, readList); reader.next();) {
    if (qor_is_missing(values[0]) || qor_is_missing(values[1])) {
      bad = true;
      break;
    }
    const long k = static_cast<long>(values[0]) - 1, r = static_cast<long>(values[1]) - 1;
    if (k < 0 || k >= q || r < 0 || r >= n) continue;
    double* mk = m + static_cast<size_t>(k) * tri;
    if (wide) {
      for (long c = 0; c <= r && !bad; ++c) {
        const double v = values[static_cast<size_t>(c) + 2];
        if (qor_is_missing(v))
          bad = true;
        else
          mk[static_cast<size_t>(r * (r + 1) / 2 + c)] = v;
      }
      if (bad) break;
    } else {
      if (qor_is_missing(values[2]) || qor_is_missing(values[3])) {
        bad = true;
        break;
      }
      const long c = static_cast<long>(values[2]) - 1;
      if (c < 0 || c >= n) continue;
      const long a = std::max(r, c), b = std::min(r, c);
      mk[static_cast<size_t>(a * (a + 1) / 2 + b)] = values[3];
    }
  }
  xvgett(readList);
  if (bad) fail(155);
  return m;
}

std::vector<double> ReadPB(RmlState* s, void* ds, const char* label, int m) {
  const int est = rml_find_var(ds, "Estimate");
  if (est == 0) {
    xpmlog(337, 151, label);
    xexit(kExitSetup, 0);
  }
  std::vector<double> values, out;
  void* readList = rml_bind_numeric(s, ds, {est}, &values, label);
  bool bad = false;
  for (RmlRowReader reader(ds, readList); static_cast<int>(out.size()) < m && reader.next();) {
    if (qor_is_missing(values[0])) {
      bad = true;
      break;
    }
    out.push_back(values[0]);
  }
  xvgett(readList);
  if (bad) {
    xpmlog(337, 155, label);
    xexit(kExitSetup, 0);
  }
  const int missing = m - static_cast<int>(out.size());
  if (missing == 1) xpmlog(337, 153, label);
  if (missing > 1) xpmlog(337, 154, label, missing);
  if (missing > 0) xexit(kExitSetup, 0);
  return out;
}

void rml_read_ldata(RmlState* s) {
  // LOCAL=POM(data set): the fixed-effect values of the means.
  if (s->pomGiven && s->pomSet != nullptr && s->fit != nullptr) {
    s->fit->pomBeta = ReadPB(s, s->pomSet, "POM", s->nFixedCols);
    // The records' rows are over the fit's columns (x~'S^-1 b = x'b).
    const RmlCentring c = rml_centring_raw(s);
    if (c.active() && s->fit->pomBeta.size() >= static_cast<size_t>(s->nFixedCols)) c.to_fit_beta(s->fit->pomBeta.data());
  }
  // RANDOM BDATA=: the random effects of every subject.
  if (s->bdataSet != nullptr && s->fit != nullptr && s->blockCount > 0)
    s->fit->givenRandom = ReadPB(s, s->bdataSet, "BDATA=", s->mmeYIndex - s->nFixedCols);
  const size_t nStatements = rml_side_statements("RANDOM").size();
  // The group pool of the previous BY group is gone.
  s->ldataMatrices = nullptr;
  s->ldataMatricesR = nullptr;
  for (int bi = 0; bi < s->blockCount; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.type != kCovLIN) continue;
    if (b.rSide) {
      // One REPEATED statement: its matrices of the structure's order.
      if (s->ldataMatricesR == nullptr && s->repeatedLdataSet != nullptr)
        s->ldataMatricesR = ReadLIN(s, s->repeatedLdataSet, b.dimension, b.order);
      continue;
    }
    if (s->ldataSets == nullptr) continue;
    if (s->ldataMatrices == nullptr)
      s->ldataMatrices = qor::lev::alloc_array<double*>(s->groupPool, std::max<size_t>(1, nStatements));
    // Every RANDOM statement of type LIN gets its own matrices (read once,
    // shared by the blocks of its groups).
    if (s->ldataMatrices[b.statementIndex] == nullptr)
      s->ldataMatrices[b.statementIndex] = ReadLIN(s, s->ldataSets[b.statementIndex], b.dimension, b.order);
  }
}
