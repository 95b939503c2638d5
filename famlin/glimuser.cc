// The user programs of FAMLIN: FWDLINK and INVLINK give a link and its
// inverse, VARIANCE and DEVIANCE a distribution. The statement compiler
// compiles each as the assignment KEYWORD.name = expression; the programs
// read the mean (_MEAN_), the linear predictor (_XBETA_) and the response
// (_RESP_) from cells of the model, and every evaluation runs the program
// once with those cells set.
#include <cmath>
#include <cctype>
#include <cstring>
#include <string>

#include "classlib/xsparse.h"
#include "famlin/glimint.h"
#include "famlin/glimstmt.h"
#include "frame/services.h"

namespace {

[[noreturn]] void refuse(int number) {
  xpmlog(kGlimSet, number);
  xexit(kExitOption, 0);
}

// Runs the program with the cells set; the result of program k, or false.
bool run(GlimModel* m, int k, double* out) {
  int32_t err = 0, miss = 0;
  if (cmprun(0, 0, 0, 1, 1, 0, 1, 0, &err, &miss, &m->program) != 0) return false;
  const CmpSymbol* s = m->userOut[k];
  if (s == nullptr || s->value == nullptr) return false;
  *out = *s->value;
  return std::isfinite(*out);
}

int user_link(void* c, double mu, double* eta) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  return run(m, 0, eta) ? 0 : 1;
}
int user_inverse(void* c, double eta, double* mu) {
  auto* m = static_cast<GlimModel*>(c);
  m->userXbeta = eta;
  return run(m, 1, mu) ? 0 : 1;
}
int user_variance(void* c, double mu, double* v) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  return run(m, 2, v) ? 0 : 1;
}
int user_deviance(void* c, double mu, double y, double* d) {
  auto* m = static_cast<GlimModel*>(c);
  m->userMean = mu;
  m->userResp = y;
  return run(m, 3, d) ? 0 : 1;
}

// The variables the programs use (checkvars): statement keywords are no
// variables; a variable of the input data set the programs read must be
// numeric and no CLASS variable. The fit hands the programs _MEAN_, _XBETA_
// and _RESP_ only, so a data-set variable they read is refused with its
// message rather than left missing.
void check_variables(GlimModel* m) {
  using namespace glimstmt;
  using stmtslot::count;
  using stmtslot::data_set;
  using stmtslot::list;
  void** prog = &m->program;
  void* ds = data_set(m->proc, kProcData);
  if (ds != nullptr) cmprslv(ds, prog);
  cmpdfla(nullptr, 0, 0, 0, 1, prog);
  static const char* kKeywords[] = {"FREQ", "CLASS", "SCWGT", "WEIGHT", "CLASSES"};
  bool noted = false;
  CmpList all{};
  cmplsta(&all, 16, prog);
  cmplstb(&all, -1, -1, prog);
  for (int k = 0; k < all.count; ++k) {
    const CmpSymbol* s = all.items[k];
    std::string name(s->name, static_cast<size_t>(s->name_len));
    std::string up = name;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* kw : kKeywords)
      if (up == kw && (s->flags & (kCmpRead | kCmpAssigned)) != 0) {
        xpmlog(kGlimSet, 557, name.c_str());
        xexit(kExitOption, 0);
      }
    if ((s->flags & (kCmpAssigned | kCmpDataVar)) == (kCmpAssigned | kCmpDataVar) && !noted) {
      xpmlog(kGlimSet, 306, name.c_str());
      noted = true;
    }
    if ((s->flags & (kCmpRead | kCmpDataVar)) != (kCmpRead | kCmpDataVar)) continue;
    if (s->type != 'n') {
      xpmlog(kGlimSet, 307, name.c_str());
      xexit(kExitOption, 0);
    }
    for (int c = 0; c < count(m->proc, kProcClass); ++c)
      if (list<int16_t>(m->proc, kProcClass)[c] == s->var_number) {
        xpmlog(kGlimSet, 305, name.c_str());
        xexit(kExitOption, 0);
      }
    if ((s->flags & kCmpAssigned) == 0) {
      xpmlog(kGlimSet, 565, name.c_str());
      xexit(kExitOption, 0);
    }
  }
}

}  // namespace

void glim_user_programs(GlimModel* m) {
  void** prog = &m->program;
  // The special symbols the programs read, bound to the model's cells.
  struct Special {
    const char* name;
    double* cell;
    bool used = false;
  } specials[] = {{"_MEAN_", &m->userMean}, {"_XBETA_", &m->userXbeta}, {"_RESP_", &m->userResp}};
  for (Special& sp : specials) {
    const int len = static_cast<int>(std::strlen(sp.name));
    if (cmpsyms(sp.name, len, prog) != nullptr) {
      cmpsyma(sp.name, len, kCmpKindBound, 8, sp.cell, prog);
      sp.used = true;
    }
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
  if (!any) return;
  if ((m->userOut[0] != nullptr || m->userOut[2] != nullptr) && !specials[0].used) refuse(167);
  if (m->userOut[1] != nullptr && !specials[1].used) refuse(168);
  if (m->userOut[3] != nullptr && !specials[2].used) refuse(169);
  if (m->userOut[3] != nullptr && !specials[0].used) refuse(167);
  check_variables(m);
  // LISTPROG: the compiled program.
  if (stmtslot::flag(m->proc, glimstmt::kProcListProg)) cmppprg(prog);
  if (cmpgen(prog) != 0) xexit(kExitOption, 0);
  m->userFns = GlimUser{m, &user_link, &user_inverse, &user_variance, &user_deviance};
}
