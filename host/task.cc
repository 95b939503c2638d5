// Task services of vector 0: the task information block, the statement-pass
// gate, polling, the step's marks of questionable results and of ERRORs
// set aside, the clock and reading a number from a text.
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <string>

#include "frame/records.h"
#include "host/directory.h"
#include "host/run.h"
#include "host/step.h"

namespace qor::host {

namespace {

// Per step: the task block and the routine registered with xowgate.
struct TaskState : Resource {
  std::string procedure;
  TaskInfo info{};
  void* pass_gate = nullptr;
};

}  // namespace

namespace svc {

int xowgate(void* routine) {
  if (Step* step = current_step_or_null()) step->state<TaskState>().pass_gate = routine;
  return 0;
}

int wtinfo(int what, void** block) {
  if (what != 1 || block == nullptr) return static_cast<int>(0x80001040u);
  Step* step = current_step_or_null();
  if (step == nullptr) return static_cast<int>(0x80001040u);
  TaskState& t = step->state<TaskState>();
  t.procedure = step->report().proc;
  t.info.procedure = t.procedure.c_str();
  *block = &t.info;
  return 0;
}

int wtpoll() { return 0; }

void xwarnrc() {
  if (Step* step = current_step_or_null()) step->report().questionable = true;
}

int xerrmk() { return step_errors_logged(); }

void xerrsa(int mark) { step_errors_taken_back(mark); }

double wzdttme() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double wzrlchr(const char* text, int len, int* used) {
  if (used != nullptr) *used = 0;
  if (text == nullptr || len <= 0) return 0.0;
  // Copy at most 64 bytes, so the conversion never reads past the text.
  std::string s(text, static_cast<size_t>(len < 64 ? len : 64));
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // Plain decimal or exponent form only (no hexadecimal, no inf or nan).
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  bool digits = false;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, digits = true;
  }
  if (!digits) return 0.0;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      j = k;
    }
  }
  if (used != nullptr) *used = static_cast<int>(j);
  return std::strtod(s.substr(i, j - i).c_str(), nullptr);
}

}  // namespace svc

}  // namespace qor::host
