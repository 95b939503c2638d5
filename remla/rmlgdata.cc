// G given directly by a GDATA= data set, in one of two layouts: one
// observation per element (Row, Col, Value) or one per row (Row and the
// columns Col1 .. Colm), with _Row_, _Col_ and _Col1 .. as alternative
// names. Rows and columns are 1-based; elements outside the matrix are
// skipped, elements never given stay 0, and a later observation overwrites
// an earlier one.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "frame/dsserv.h"
#include "remla/rmldsread.h"
#include "remla/rmlstate.h"

using qor::lev::packed_index;

namespace {

// The number of a variable, 0 when the data set has none of that name.
int find_either(void* ds, const std::string& a, const std::string& b) {
  const int n = rml_find_var(ds, a);
  return n != 0 ? n : rml_find_var(ds, b);
}

[[noreturn]] void gdata_error(int number, const char* insert = nullptr, int length = 0) {
  if (insert != nullptr)
    xpmlog(337, number, length, insert, "GDATA=");
  else
    xpmlog(337, number, "GDATA=");
  xexit(kExitSetup, 0);
}

size_t g_size(const RmlState* s) {
  const size_t q = static_cast<size_t>(s->nRandomCols);
  return s->gDiagonal ? q : q * (q + 1) / 2;
}

// G in the units of the covariance parameters. Ratios to the residual
// variance (RATIOS) are used as they are: they come with the residual
// variance profiled out (model set-up sets RATIOS aside otherwise). An
// absolute G in a fit that works in ratios to a profiled residual variance
// is divided by that variance at the point being evaluated: the scale slot
// when it is carried along, else the profiled value.
void scale(RmlState* s, bool later) {
  if (s->randomRatios || s->profileMode <= 1 || (later && s->gAbsoluteScale)) return;
  const double sigma2 = s->profileMode == 3 && s->theta != nullptr ? s->theta[s->nCovParms] : s->sigma2;
  if (sigma2 < rml_sigma2_floor(s) || sigma2 == 1.0) return;
  const size_t n = g_size(s);
  for (size_t k = 0; k < n; ++k) s->gMatrix[k] /= sigma2;
}

}  // namespace

int rml_find_var(void* ds, const std::string& name) {
  int number = 0;
  if (xvfind(ds, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0) return 0;
  return number;
}

RmlRowReader::RmlRowReader(void* ds, void* readList) : readList_(readList) {
  rq_.handle = static_cast<HostDataSet*>(ds);
  rq_.flags = 0x40;
  rq_.code = kDsNext;
}

bool RmlRowReader::next() {
  if (xybyget(&rq_) != 0) {
    xofprc(&rq_, rq_.status, 1);
    return false;
  }
  if (!rq_.present) return false;
  xyvget(readList_, 0);
  return true;
}

void* rml_bind_numeric(RmlState* s, void* ds, const std::vector<int>& vars, std::vector<double>* values,
                       const char* option) {
  for (int v : vars) {
    void* d = nullptr;
    xvname(ds, v, &d);
    const auto* desc = static_cast<const HostVarDescriptor*>(d);
    if (desc != nullptr && desc->type != 1) {
      xpmlog(337, 140, desc->name_length, desc->name, option);
      xexit(kExitSetup, 0);
    }
  }
  values->assign(vars.size(), 0.0);
  xvsele(ds);
  void* readList = nullptr;
  xvgeti(ds, static_cast<int>(vars.size()), &readList);
  for (size_t k = 0; k < vars.size(); ++k) xvgetd(readList, vars[k], &(*values)[k], 0, 8, 8, 0, 0);
  xvgete(readList);
  if (xbysync(s->dataSet->ds, ds) != 0) {
    xvgett(readList);
    xpmlog(337, 152, option);
    xexit(kExitSetup, 0);
  }
  return readList;
}

void ReadG(RmlState* s) {
  const size_t size = g_size(s);
  if (s->gdataMatrix != nullptr) {
    std::memcpy(s->gMatrix, s->gdataMatrix, sizeof(double) * size);
    scale(s, true);
    return;
  }
  std::memset(s->gMatrix, 0, sizeof(double) * size);
  const int q = s->nRandomCols;
  int m = q;
  if (s->modelKind == 2 && !s->perSubjectMme) {
    m = 0;
    for (int b = 0; b < s->blockCount; ++b)
      if (!s->covBlocks[b].rSide) m += s->covBlocks[b].dimension;
  }
  void* ds = s->gdataSet;
  const int rowVar = find_either(ds, "Row", "_Row_");
  const int colVar = find_either(ds, "Col", "_Col_");
  const bool wide = colVar == 0;
  std::vector<int> vars;
  if (!wide) {
    vars = {rowVar, colVar, rml_find_var(ds, "Value")};
  } else {
    vars.push_back(rowVar);
    for (int c = 1; c <= m; ++c)
      vars.push_back(find_either(ds, "Col" + std::to_string(c), "_Col" + std::to_string(c)));
  }
  for (int v : vars)
    if (v == 0) {
      xpmlog(337, 90, m);
      xexit(kExitSetup, 0);
    }
  std::vector<double> values;
  void* readList = rml_bind_numeric(s, ds, vars, &values, "GDATA=");
  std::vector<double> g(s->gDiagonal ? static_cast<size_t>(m) : static_cast<size_t>(m) * (m + 1) / 2, 0.0);
  bool bad = false;
  RmlRowReader reader(ds, readList);
  while (!bad && reader.next()) {
    if (qor_is_missing(values[0])) {
      bad = true;
      break;
    }
    const long r = static_cast<long>(values[0]) - 1;
    if (r < 0 || r >= m) continue;
    if (!wide) {
      if (qor_is_missing(values[1]) || qor_is_missing(values[2])) {
        bad = true;
        break;
      }
      const long c = static_cast<long>(values[1]) - 1;
      if (c < 0 || c >= m) continue;
      if (s->gDiagonal) {
        if (c == r) g[static_cast<size_t>(r)] = values[2];
      } else {
        g[static_cast<size_t>(packed_index(r, c))] = values[2];
      }
    } else if (s->gDiagonal) {
      const double v = values[static_cast<size_t>(r) + 1];
      if (qor_is_missing(v)) bad = true;
      else g[static_cast<size_t>(r)] = v;
    } else {
      for (long c = 0; c <= r && !bad; ++c) {
        const double v = values[static_cast<size_t>(c) + 1];
        if (qor_is_missing(v)) bad = true;
        else g[static_cast<size_t>(packed_index(r, c))] = v;
      }
    }
  }
  xvgett(readList);
  if (bad) gdata_error(155);
  // One subject's G repeated along the diagonal for every subject block.
  const int copies = m > 0 ? q / m : 0;
  for (int t = 0; t < copies; ++t)
    for (int i = 0; i < m; ++i) {
      if (s->gDiagonal) {
        s->gMatrix[t * m + i] = g[static_cast<size_t>(i)];
        continue;
      }
      for (int j = 0; j <= i; ++j)
        s->gMatrix[packed_index(t * m + i, t * m + j)] = g[static_cast<size_t>(packed_index(i, j))];
    }
  s->gdataMatrix = static_cast<double*>(vmalcp_handler(s->groupPool, sizeof(double) * (size > 0 ? size : 1), 0x1006));
  if (s->gdataMatrix == nullptr) xexit(kExitMemory, 0);
  std::memcpy(s->gdataMatrix, s->gMatrix, sizeof(double) * size);
  scale(s, false);
}
