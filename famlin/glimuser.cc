// The user programs of FAMLIN: FWDLINK and INVLINK give a link and its
// inverse, VARIANCE and DEVIANCE a distribution. The statement compiler
// compiles each as the assignment KEYWORD.name = expression; the programs
// read the mean (_MEAN_), the linear predictor (_XBETA_) and the response
// (_RESP_) from cells of the model, and any numeric variable of the input
// data set, whose value for the current observation the model puts in the
// cell the program reads. Every evaluation sets all the cells of the
// observation and runs the program once; the derivatives of the link and
// the variance with respect to the mean come from the compiler's symbolic
// derivatives. A run-time fault is noted by the compiler (once, and counted
// at the end of the step) and fails only the value it leaves missing.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/missing.h"
#include "frame/stmtrec.h"
#include "frame/services.h"
#include "frame/dsserv.h"

namespace {

[[noreturn]] void refuse(int number) {
  xpmlog(kGlimSet, number);
  xexit(kExitOption, 0);
}

[[noreturn]] void refuse_name(int number, const std::string& name) {
  xpmlog(kGlimSet, number, static_cast<int>(name.size()), name.c_str());
  xexit(kExitOption, 0);
}

// Runs the program (with its derivative code when asked); false when the
// run must end the step's use of this value (a fatal run code). A fault
// leaves the values it could not form missing, and the caller reads them.
bool run(GlimModel* m, bool derivatives) {
  int32_t err = 0, miss = 0;
  const int rc = cmprun(0, 0, 0, 1, 1, derivatives ? 1 : 0, 1, 0, &err, &miss, &m->program);
  // FLOW, PRINT1, PRINTALL and TRACE: the program's values after the run go to the log.
  cmpexlg(&m->program);
  if (rc == kCmpRunOk || rc == kCmpRunMath) return true;
  cmppxrc(rc);
  if (rc > kCmpRunDelete) xexit(kExitOption, 0);
  return false;
}

// The value of program k after a run, false when it is missing.
bool output(const GlimModel* m, int k, double* out) {
  const CmpSymbol* s = m->userOut[k];
  if (s == nullptr || s->value == nullptr) return false;
  *out = *s->value;
  return std::isfinite(*out);
}

// A derivative cell's value: 0 when the derivative is identically 0 (no
// cell), false when it is missing.
bool derivative(const double* cell, double* out) {
  *out = cell != nullptr ? *cell : 0.0;
  return std::isfinite(*out);
}

void user_observe(void* c, int32_t row, double y, double eta) {
  auto* m = static_cast<GlimModel*>(c);
  const size_t k = m->progInputCells.size();
  const double* inputs = row >= 0 && k > 0 && (static_cast<size_t>(row) + 1) * k <= m->data.progInput.size()
                             ? &m->data.progInput[static_cast<size_t>(row) * k]
                             : nullptr;
  glim_user_observation(m, inputs, y, eta);
}

int user_link(void* c, double mu, double* eta, double* d1, double* d2) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  const bool want = d1 != nullptr || d2 != nullptr;
  if (!run(m, want) || !output(m, 0, eta)) return 1;
  if (!want) return 0;
  double v1 = 0, v2 = 0;
  if (!derivative(m->linkD1, &v1)) return 1;
  if (d1 != nullptr) *d1 = v1;
  if (d2 != nullptr) *d2 = derivative(m->linkD2, &v2) ? v2 : qor_missing_value('.');
  return 0;
}

int user_inverse(void* c, double eta, double* mu) {
  auto* m = static_cast<GlimModel*>(c);
  m->userXbeta = eta;
  return run(m, false) && output(m, 1, mu) ? 0 : 1;
}

int user_variance(void* c, double mu, double* v, double* dv) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  const bool want = dv != nullptr;
  if (!run(m, want) || !output(m, 2, v)) return 1;
  if (!want) return 0;
  return derivative(m->varianceD1, dv) ? 0 : 1;
}

int user_deviance(void* c, double mu, double y, double* d) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  m->userResp = y;
  return run(m, false) && output(m, 3, d) ? 0 : 1;
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The symbolic derivatives of program k's result with respect to _MEAN_:
// the first, and the second when `second` is given; the cells of their
// values (null: identically 0). False when the compiler cannot form them.
bool derivatives_of(GlimModel* m, int k, CmpSymbol* mean, double** first, double** second) {
  void** prog = &m->program;
  CmpList outputs{}, vars{};
  cmplsta(&outputs, 1, prog);
  cmplsta(&vars, 1, prog);
  cmplst(&outputs, m->userOut[k], prog);
  cmplst(&vars, mean, prog);
  CmpDeriv* d1 = m->derivRecords.emplace_back(std::make_unique<CmpDeriv>()).get();
  if (cmpder(d1, &outputs, &vars, 101, 0, 0, 0, prog) != 0) return false;
  *first = nullptr;
  if (d1->n_outputs > 0) cmplstg(&d1->outputs, first, prog);
  if (second == nullptr) return true;
  *second = nullptr;
  if (d1->n_outputs == 0) return true;
  CmpDeriv* d2 = m->derivRecords.emplace_back(std::make_unique<CmpDeriv>()).get();
  if (cmpder(d2, &d1->outputs, &vars, 201, 0, 0, 0, prog) != 0) return false;
  if (d2->n_outputs > 0) cmplstg(&d2->outputs, second, prog);
  return true;
}

}  // namespace

void glim_user_observation(GlimModel* m, const double* inputs, double y, double eta) {
  m->userResp = y;
  if (std::isfinite(eta)) m->userXbeta = eta;
  if (inputs != nullptr) std::copy(inputs, inputs + m->progInputCells.size(), m->progInputCells.begin());
}

void glim_user_programs(GlimModel* m) {
  void** prog = &m->program;
  // The special symbols the programs read, bound to the model's cells.
  struct Special {
    const char* name;
    double* cell;
    CmpSymbol* symbol = nullptr;
  } specials[] = {{"_MEAN_", &m->userMean}, {"_XBETA_", &m->userXbeta}, {"_RESP_", &m->userResp}};
  for (Special& sp : specials) {
    const int len = static_cast<int>(std::strlen(sp.name));
    if (cmpsyms(sp.name, len, prog) != nullptr) sp.symbol = cmpsyma(sp.name, len, kCmpKindBound, 8, sp.cell, prog);
  }
  const char* prefixes[] = {"FWDLINK.", "INVLINK.", "VARIANCE.", "DEVIANCE."};
  const int twice[] = {163, 164, 165, 166};
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    CmpList list{};
    cmplsta(&list, 4, prog);
    cmplstp(&list, prefixes[k], prog);
    if (list.count > 1) refuse(twice[k]);
    m->userOut[k] = list.count == 1 ? list.items[0] : nullptr;
    any |= list.count == 1;
  }
  // The variables the programs use: a statement keyword is no variable; a
  // variable read and not assigned that the input data set has is read
  // from the data, numeric and not a CLASS variable; a data-set variable
  // the programs assign is noted once.
  void* ds = m->source->ds;
  std::vector<CmpSymbol*> inputs;
  bool noted = false;
  for (CmpSymbol* s = cmplstv(prog); s != nullptr; s = s->next) {
    if (s->kind == kCmpKindBound || s->kind == kCmpKindDerived) continue;
    const std::string name(s->name, static_cast<size_t>(s->name_len));
    if (name.find('.') != std::string::npos) continue;
    const std::string key = upper(name);
    if (key == "FREQ" || key == "CLASS" || key == "SCWGT" || key == "WEIGHT" || key == "CLASSES") refuse_name(557, name);
    int number = 0;
    if (xvfind(ds, name.c_str(), static_cast<int>(name.size()), &number, 0) != 0 || number <= 0) continue;
    if ((s->flags & kCmpAssigned) != 0) {
      if (!noted) xpmlog(kGlimSet, 306, static_cast<int>(name.size()), name.c_str());
      noted = true;
      continue;
    }
    void* desc = nullptr;
    xvname(ds, number, &desc);
    const auto* d = static_cast<const HostVarDescriptor*>(desc);
    if (d == nullptr || d->type != 1) refuse_name(307, name);
    for (int c = 0; c < m->lev->n_class; ++c)
      if (m->lev->class_vars[c].desc != nullptr && m->lev->class_vars[c].desc->number == number) refuse_name(305, name);
    s->var_number = number;
    inputs.push_back(s);
  }
  m->progInputCells.assign(inputs.size(), 0.0);
  for (size_t j = 0; j < inputs.size(); ++j) {
    inputs[j]->value = &m->progInputCells[j];
    inputs[j]->storage = 'a';
    inputs[j]->flags |= kCmpDataVar;
    m->progInputVars.push_back(inputs[j]->var_number);
  }
  if (!any) return;
  if ((m->userOut[0] != nullptr || m->userOut[2] != nullptr) && specials[0].symbol == nullptr) refuse(167);
  if (m->userOut[1] != nullptr && specials[1].symbol == nullptr) refuse(168);
  if (m->userOut[3] != nullptr && specials[2].symbol == nullptr) refuse(169);
  if (m->userOut[3] != nullptr && specials[0].symbol == nullptr) refuse(167);
  cmpdfla(nullptr, 0, 0, 0, 1, prog);
  int32_t errors = 0, uninitialised = 0, other = 0;
  cmpchck(0, &errors, &uninitialised, &other, prog);
  if (errors != 0) xexit(kExitOption, 0);
  // Derivatives with respect to the mean: the link's first and second,
  // the variance's first.
  // One the compiler cannot form (a function's derivative in a shape
  // argument) is an error it reports: the step ends.
  CmpSymbol* mean = specials[0].symbol;
  if (mean != nullptr && m->userOut[0] != nullptr && !derivatives_of(m, 0, mean, &m->linkD1, &m->linkD2))
    xexit(kExitOption, 0);
  if (mean != nullptr && m->userOut[2] != nullptr && !derivatives_of(m, 2, mean, &m->varianceD1, nullptr))
    xexit(kExitOption, 0);
  // LISTPROG: the compiled program, with the derivative statements.
  if (stmtslot::flag(m->proc, glimstmt::kProcListProg)) cmppprg(prog);
  int32_t lag = 0;
  if (cmppdv(nullptr, nullptr, &lag, prog) != 0 || cmpgen(prog) != 0) xexit(kExitOption, 0);
  m->userFns = GlimUser{m, &user_observe, &user_link, &user_inverse, &user_variance, &user_deviance};
}
