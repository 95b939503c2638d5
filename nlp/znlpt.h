// The optimizer's techniques: each routine runs a whole optimization on the
// problem record and returns a termination code (NlpTermCode). The driver
// runs the one installed for the record's technique code.
#pragma once

#include "nlp/znlp.h"

extern "C" {

// Ridged Newton-Raphson (technique 4).
int znlpnrr(NlpProblem* p);
// Newton-Raphson with line search (technique 3).
int znlpnra(NlpProblem* p);
// Newton-Raphson through the small Newton solver (technique 5).
int znlpnrl(NlpProblem* p);
// Quasi-Newton (technique 10).
int znlpqun(NlpProblem* p);
// Trust region (technique 2).
int znlptre(NlpProblem* p);
// Quadratic active set (technique 16): dense, and the sparse variant
// (version 1) that znlpqas hands over to.
int znlpqas(NlpProblem* p);
int znlpqar(NlpProblem* p);
// Gauss-Newton (technique 7), Levenberg-Marquardt (8), hybrid quasi-Newton
// (12) for least-squares objectives; Nelder-Mead simplex (14).
int znlpgan(NlpProblem* p);
int znlplma(NlpProblem* p);
int znlphqn(NlpProblem* p);
int znlpnms(NlpProblem* p);
// The second simplex technique (15).
int znlpnm2(NlpProblem* p);
// Conjugate gradient (technique 13).
int znlpcog(NlpProblem* p);
// Double dogleg (technique 9).
int znlpddl(NlpProblem* p);
// Dual quasi-Newton (technique 11 without nonlinear constraints) and the
// SQP method with watchdog (technique 11 with them); the entry of code 11
// chooses between them.
int znlpdqn(NlpProblem* p);
int znlpdq2(NlpProblem* p);
int znlpq11(NlpProblem* p);
// The variable-metric technique with watchdog for nonlinear constraints
// (technique 21).
int znlpvmc(NlpProblem* p);
// The derivative-free method for nonlinear constraints (technique 14 with
// them); the entry of code 14 chooses between it and the simplex.
int znlpcob(NlpProblem* p);
int znlpq14(NlpProblem* p);
// Installs every technique of this library with znlptreg.
void znlptins(void);

}  // extern "C"
