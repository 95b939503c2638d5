// The control mean of an LSMEANS statement named by its CONTROL= values:
// each value is made a left-justified, blank-padded 16-byte field, the form
// of the formatted levels in the CLASS variables' level tables, and the
// effect's level combinations are searched in table order for the first one
// whose levels all match.
#include <string>

#include "classlib/wzstcat.h"
#include "classlib/zlevmod.h"
#include "classlib/zmcint.h"
#include "classlib/zmclsm.h"
#include "frame/services.h"
#include "frame/strings.h"

namespace {

constexpr int kField = 16;  // width of a formatted level
constexpr int kSlot = 17;   // a CONTROL= value slot: 16 characters and a NUL

}  // namespace

int32_t zmccntl(int32_t count, char* values, const LevModel* model, const LevEffect* effect) {
  if (count == 0) return 0;
  const int nvars = effect->n_class;
  if (count < nvars) {
    xpmlog(kMcMessages, 176, effect->name);
    return -1;
  }
  if (count > nvars) {
    xpmlog(kMcMessages, 177, effect->name);
    count = nvars;
  }
  for (int v = 0; v < count; ++v) {
    char* slot = values + v * kSlot;
    wzstjls(slot, kField, 'L', nullptr, nullptr);
    wzstmov(slot, wzstlen(slot), slot, kField);
  }
  for (int c = 0; c < effect->n_combos; ++c) {
    const int32_t* levels = effect->combos + c * nvars;
    bool match = true;
    for (int v = 0; v < count && match; ++v) {
      const LevVar& var = model->class_vars[effect->class_vars[v]];
      const char* formatted = var.levels + kField * levels[v];
      match = wzstcom(formatted, kField, values + v * kSlot, kField) == 0;
    }
    if (match) return c;
  }
  if (count == 1) {
    const std::string value(values, wzstrip(values, kField));
    xpmlog(kMcMessages, 100, value.c_str(), effect->name);
  } else {
    xpmlog(kMcMessages, 178, effect->name);
  }
  return -1;
}
