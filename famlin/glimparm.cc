// The ParmInfo table: one row per design column naming its parameter
// ("Prm1", "Prm2", ...), its effect and the levels of the effect's CLASS
// variables, so that the labels of the covariance matrices and iteration
// histories can be read. The intercept held under NOINT comes first.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "famlin/glimanal.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/dsserv.h"

namespace {

// Length of a 16-character level text without its surrounding blanks.
std::string level_text(const LevVar& v, int level) {
  const char* p = v.levels + 16 * level;
  size_t b = 0, n = 16;
  while (b < n && p[b] == ' ') ++b;
  while (n > b && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p + b, n - b);
}

}  // namespace

void glim_parminfo(GlimModel* m) {
  const LevModel* lev = m->lev;
  const size_t nv = static_cast<size_t>(lev->n_class);
  // Widths: the longest level of each variable over the effects that hold
  // it; variables in no effect get no column.
  std::vector<int> width(nv, 0);
  double held = 0;
  const bool intercept = glim_held_intercept(m, &held);
  const std::string interceptName = "Intercept";
  int effectWidth = intercept ? static_cast<int>(interceptName.size()) : 1;
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    effectWidth = std::max(effectWidth, static_cast<int>(std::strlen(eff.name)));
    for (int c = 0; c < eff.n_combos; ++c)
      for (int k = 0; k < eff.n_class; ++k) {
        const size_t v = static_cast<size_t>(eff.class_vars[k]);
        width[v] = std::max({width[v], 1, static_cast<int>(level_text(lev->class_vars[v], eff.combos[c * eff.n_class + k]).size())});
      }
  }
  void* parameter = nullptr;
  std::vector<char> effect(static_cast<size_t>(effectWidth));
  std::vector<std::vector<char>> slots(nv, std::vector<char>(16, ' '));
  void* t = glimotb::create(m->manager, "data", "ParmInfo", otbmsg(0, 235));
  glimotb::column(t, kOtbHandle, "Parameter", &parameter);
  glimotb::column(t, kOtbCharRef, "Effect", effect.data(), effectWidth);
  for (size_t v = 0; v < nv; ++v) {
    if (width[v] == 0) continue;
    const HostVarDescriptor* d = lev->class_vars[v].desc;
    const std::string name(d->name, static_cast<size_t>(std::min<int>(d->name_length, m->nameLen)));
    glimotb::column(t, kOtbCharRef, name.c_str(), slots[v].data(), width[v], nullptr, "Values");
  }
  void* open = glimotb::open(m->manager, t, "Zoru.Famlin.Parminfo");
  if (intercept) {
    parameter = otbtxt("Prm1", -1);
    glimotb::field(effect.data(), effectWidth, interceptName);
    for (size_t v = 0; v < nv; ++v) glimotb::field(slots[v].data(), 16, "");
    glimotb::row(t);
  }
  for (int e = 0; e < lev->n_effects; ++e) {
    const LevEffect& eff = lev->effects[e];
    for (int c = 0; c < eff.n_columns; ++c) {
      const std::string prm = glim_parm_name(m, static_cast<size_t>(eff.first_column + c));
      parameter = otbtxt(prm.c_str(), static_cast<int>(prm.size()));
      glimotb::field(effect.data(), effectWidth, eff.name);
      for (size_t v = 0; v < nv; ++v) glimotb::field(slots[v].data(), 16, "");
      for (int k = 0; k < eff.n_class; ++k) {
        const size_t v = static_cast<size_t>(eff.class_vars[k]);
        glimotb::field(slots[v].data(), 16, level_text(lev->class_vars[v], eff.combos[c * eff.n_class + k]));
      }
      glimotb::row(t);
    }
  }
  glimotb::close(m->manager, t, open);
}
