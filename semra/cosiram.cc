#include "semra/semrarun.h"
namespace qor::semra {
void cosiram(SemraRun& run) { (void)run; }
}  // namespace qor::semra
