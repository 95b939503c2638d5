// qor: runs a program of DATA and PROC steps.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/runner.h"

namespace {

const char kUsage[] =
    "usage: qor PROGRAM [--json FILE] [--work DIR] [--option NAME=VALUE ...]\n"
    "\n"
    "Runs the DATA and PROC steps of PROGRAM. Output tables go to standard\n"
    "output, the log to standard error.\n"
    "\n"
    "  --json FILE          also write the steps' tables, notes and log as JSON\n"
    "  --work DIR           folder of the WORK library (default ./work); data\n"
    "                       sets are written there as NAME.csv and NAME.meta.json\n"
    "  --option NAME=VALUE  set a host option before the program runs, as OPTIONS\n"
    "                       does (DEBUG, INTERACTIVE, FORMCHAR, PROBSIG,\n"
    "                       VALIDVARNAME, SORTSEQ, SORTSIZE, MEMSIZE, LINESIZE or\n"
    "                       LS, PAGESIZE or PS, GENERIC, STIMER)\n"
    "  --help               print this text\n"
    "\n"
    "Exit status: 0 when every step ended with code 0, else the most severe\n"
    "step code (at most 255); 74 when the --json file cannot be written (unless\n"
    "a step's code ranks higher); 2 for a command-line error (TIMEFIT and DOSRES\n"
    "also end a step with 2).\n";

}  // namespace

int main(int argc, char** argv) {
  // Memory a step frees stays in the heap for the next step to reuse
  // (blocks up to 32 MB come from the heap, and up to 128 MB of free heap
  // is kept): a page the process touches for the first time costs far more
  // than the page reused, several microseconds each on some machines.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  qor::host::RunOptions ro;
  bool have_program = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qor: %s needs a value\n%s", what, kUsage);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--json") {
      const char* v = value("--json");
      if (v == nullptr) return 2;
      ro.json = v;
    } else if (a == "--work") {
      const char* v = value("--work");
      if (v == nullptr) return 2;
      ro.work = v;
    } else if (a == "--option") {
      const char* v = value("--option");
      if (v == nullptr) return 2;
      ro.options.emplace_back(v);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "qor: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (have_program) {
      std::fprintf(stderr, "qor: only one program may be given\n%s", kUsage);
      return 2;
    } else {
      ro.program = a;
      have_program = true;
    }
  }
  if (!have_program) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return qor::host::run_program(ro);
}
