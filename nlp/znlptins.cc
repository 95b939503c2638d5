// Installation of the techniques with the driver.
#include "nlp/znlpt.h"

extern "C" void znlptins(void) {
  znlptreg(kNlpNrridg, &znlpnrr);
  znlptreg(kNlpNewrap, &znlpnra);
  znlptreg(kNlpQuanew, &znlpqun);
  znlptreg(kNlpTrureg, &znlptre);
  znlptreg(kNlpQuadas, &znlpqas);
  znlptreg(kNlpGaunew, &znlpgan);
  znlptreg(kNlpLevmar, &znlplma);
  znlptreg(kNlpHyquan, &znlphqn);
  znlptreg(kNlpNmsimp, &znlpnms);
  znlptreg(kNlpCongra, &znlpcog);
  znlptreg(kNlpDbldog, &znlpddl);
}
