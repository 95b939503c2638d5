#include "semra/semrarun.h"
namespace qor::semra {
void cosparr(SemraRun& run) { (void)run; }
}  // namespace qor::semra
