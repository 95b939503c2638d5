// KrvModel::compile: the model program from a text, parsed here by the
// host's compiler itself (tests and benchmarks, which run no procedure
// statement parse).
#include "frame/services.h"
#include "host/cmpcore.h"
#include "kurv/krvmodel.h"

namespace qor::kurv {

int KrvModel::compile(const std::string& program, const std::vector<std::string>& parms,
                      const std::string& dep, const KrvData& data, bool derivatives) {
  data_ = &data;
  if (wiinstl(0x7008B, "QORCMPA ", 1) != 0 || cmpinit(nullptr, &program_) != 0) {
    error_ = "the statement compiler could not be started";
    return 1;
  }
  auto* c = static_cast<host::cmp::Compiler*>(program_);
  c->log_messages = false;
  if (c->parse(program) != 0) {
    error_ = c->diagnostics().empty() ? "the program has errors" : c->diagnostics()[0].text;
    return 1;
  }
  if (build(parms, dep, data, derivatives) != 0) return 1;
  if (!derivatives) {
    KrvModel probe;
    if (probe.compile(program, parms, dep, data, true) == 0) unused_ = probe.unused();
  }
  return 0;
}

}  // namespace qor::kurv
