// Installation of the techniques with the driver.
#include "nlp/znlpt.h"

// Registers one solver routine per technique code; only the kNlpQuanewDual entry goes through a
// dispatcher, which picks its routine from nlcon.
extern "C" int znlpq11(NlpProblem* p) { return p->nlcon != 0 ? znlpdq2(p) : znlpdqn(p); }

extern "C" void znlptins(void) {
  // The choice waits for the call because nlcon belongs to the problem, which does not exist here.
  znlptreg(kNlpQuanewDual, &znlpq11);
  znlptreg(kNlpNrridg, &znlpnrr);
  znlptreg(kNlpNewrap, &znlpnra);
  znlptreg(kNlpNrlins, &znlpnrl);
  znlptreg(kNlpQuanew, &znlpqun);
  znlptreg(kNlpTrureg, &znlptre);
  znlptreg(kNlpQuadas, &znlpqas);
  znlptreg(kNlpGaunew, &znlpgan);
  // znlplma returns kNlpTechFail7 before any evaluation when nlcon is nonzero.
  znlptreg(kNlpLevmar, &znlplma);
  znlptreg(kNlpHyquan, &znlphqn);
  znlptreg(kNlpNmsimp, &znlpq14);
  znlptreg(kNlpNmsim2, &znlpnm2);
  znlptreg(kNlpVmcwd, &znlpvmc);
  znlptreg(kNlpCongra, &znlpcog);
  znlptreg(kNlpDbldog, &znlpddl);
}
