# Optima and Lagrange multipliers of the nonlinearly constrained
# Hock-Schittkowski problems used by tests/nlp/znlpnlc_test.cc.
# Each problem: objective f, constraints c(x) (c >= 0, the first neq
# equalities c = 0; nonlinear and linear alike), bounds lb <= x <= ub.
# From the published optimum the KKT system
#   grad f(x) - sum_i lambda_i grad c_i(x) = 0 (i over the active
#   constraints and bounds), c_i(x) = 0 for the active ones,
# is solved by Newton's method with numDeriv's derivatives, which refines
# x* to double precision and gives the multipliers (independently of the
# optimizer under test).
# Writes tests/nlp/data/hs_nonlinear.csv with lines problem,kind,index,value:
# kind x (optimum), f (value), con (multiplier of constraint i in the order
# of c; 0 when inactive), lb / ub (multiplier of a bound of x_i).
# Run from the repository root: Rscript tests/reference/nlp_hs_nonlinear.R
library(numDeriv)

probs <- list()
add <- function(name, f, con, neq, lb, ub, xstar, act = NULL) {
  probs[[name]] <<- list(f = f, con = con, neq = neq, lb = lb, ub = ub, x = xstar, act = act)
}
I <- Inf
add("HS6", function(x) (1 - x[1])^2, function(x) 10 * (x[2] - x[1]^2), 1, c(-I, -I), c(I, I), c(1, 1))
add("HS7", function(x) log(1 + x[1]^2) - x[2], function(x) (1 + x[1]^2)^2 + x[2]^2 - 4, 1,
    c(-I, -I), c(I, I), c(0, sqrt(3)))
add("HS10", function(x) x[1] - x[2], function(x) -3 * x[1]^2 + 2 * x[1] * x[2] - x[2]^2 + 1, 0,
    c(-I, -I), c(I, I), c(0, 1))
add("HS11", function(x) (x[1] - 5)^2 + x[2]^2 - 25, function(x) -x[1]^2 + x[2], 0,
    c(-I, -I), c(I, I), c(1.234779, 1.524679))
add("HS12", function(x) 0.5 * x[1]^2 + x[2]^2 - x[1] * x[2] - 7 * x[1] - 7 * x[2],
    function(x) 25 - 4 * x[1]^2 - x[2]^2, 0, c(-I, -I), c(I, I), c(2, 3))
add("HS14", function(x) (x[1] - 2)^2 + (x[2] - 1)^2,
    function(x) c(x[1] - 2 * x[2] + 1, -x[1]^2 / 4 - x[2]^2 + 1), 1, c(-I, -I), c(I, I),
    c(0.5 * (sqrt(7) - 1), 0.25 * (sqrt(7) + 1)))
add("HS15", function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2,
    function(x) c(x[1] * x[2] - 1, x[1] + x[2]^2), 0, c(-I, -I), c(0.5, I), c(0.5, 2))
# HS15's other KKT point, a local minimum (f = 360.38) that the standard
# start (-2, 1) leads to.
add("HS15local", function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2,
    function(x) c(x[1] * x[2] - 1, x[1] + x[2]^2), 0, c(-I, -I), c(0.5, I), c(-0.79212, -1.26243), act = 1)
add("HS22", function(x) (x[1] - 2)^2 + (x[2] - 1)^2,
    function(x) c(-x[1]^2 + x[2], -x[1] - x[2] + 2), 0, c(-I, -I), c(I, I), c(1, 1))
add("HS43", function(x) x[1]^2 + x[2]^2 + 2 * x[3]^2 + x[4]^2 - 5 * x[1] - 5 * x[2] - 21 * x[3] + 7 * x[4],
    function(x) c(8 - x[1]^2 - x[2]^2 - x[3]^2 - x[4]^2 - x[1] + x[2] - x[3] + x[4],
                  10 - x[1]^2 - 2 * x[2]^2 - x[3]^2 - 2 * x[4]^2 + x[1] + x[4],
                  5 - 2 * x[1]^2 - x[2]^2 - x[3]^2 - 2 * x[1] + x[2] + x[4]), 0,
    rep(-I, 4), rep(I, 4), c(0, 1, 2, -1))
add("HS65", function(x) (x[1] - x[2])^2 + (x[1] + x[2] - 10)^2 / 9 + (x[3] - 5)^2,
    function(x) 48 - x[1]^2 - x[2]^2 - x[3]^2, 0, c(-4.5, -4.5, -5), c(4.5, 4.5, 5),
    c(3.650461821, 3.65046168, 4.6204170507))
add("HS71", function(x) x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
    function(x) c(sum(x^2) - 40, prod(x) - 25), 1, rep(1, 4), rep(5, 4),
    c(1, 4.7429994, 3.8211503, 1.3794082))
add("HS100", function(x) (x[1] - 10)^2 + 5 * (x[2] - 12)^2 + x[3]^4 + 3 * (x[4] - 11)^2 + 10 * x[5]^6 +
      7 * x[6]^2 + x[7]^4 - 4 * x[6] * x[7] - 10 * x[6] - 8 * x[7],
    function(x) c(127 - 2 * x[1]^2 - 3 * x[2]^4 - x[3] - 4 * x[4]^2 - 5 * x[5],
                  282 - 7 * x[1] - 3 * x[2] - 10 * x[3]^2 - x[4] + x[5],
                  196 - 23 * x[1] - x[2]^2 - 6 * x[6]^2 + 8 * x[7],
                  -4 * x[1]^2 - x[2]^2 + 3 * x[1] * x[2] - 2 * x[3]^2 - 5 * x[6] + 11 * x[7]), 0,
    rep(-I, 7), rep(I, 7), c(2.330499, 1.951372, -0.4775414, 4.365726, -0.6244870, 1.038131, 1.594227))
add("HS106", function(x) x[1] + x[2] + x[3],
    function(x) c(1 - 0.0025 * (x[4] + x[6]), 1 - 0.0025 * (x[5] + x[7] - x[4]), 1 - 0.01 * (x[8] - x[5]),
                  x[1] * x[6] - 833.33252 * x[4] - 100 * x[1] + 83333.333,
                  x[2] * x[7] - 1250 * x[5] - x[2] * x[4] + 1250 * x[4],
                  x[3] * x[8] - 1250000 - x[3] * x[5] + 2500 * x[5]), 0,
    c(100, 1000, 1000, rep(10, 5)), c(rep(10000, 3), rep(1000, 5)),
    c(579.3167, 1359.943, 5110.071, 182.0174, 295.5985, 217.9799, 286.4162, 395.5979), act = 1:6)
add("HS113", function(x) x[1]^2 + x[2]^2 + x[1] * x[2] - 14 * x[1] - 16 * x[2] + (x[3] - 10)^2 +
      4 * (x[4] - 5)^2 + (x[5] - 3)^2 + 2 * (x[6] - 1)^2 + 5 * x[7]^2 + 7 * (x[8] - 11)^2 +
      2 * (x[9] - 10)^2 + (x[10] - 7)^2 + 45,
    function(x) c(-3 * (x[1] - 2)^2 - 4 * (x[2] - 3)^2 - 2 * x[3]^2 + 7 * x[4] + 120,
                  -5 * x[1]^2 - 8 * x[2] - (x[3] - 6)^2 + 2 * x[4] + 40,
                  -0.5 * (x[1] - 8)^2 - 2 * (x[2] - 4)^2 - 3 * x[5]^2 + x[6] + 30,
                  -x[1]^2 - 2 * (x[2] - 2)^2 + 2 * x[1] * x[2] - 14 * x[5] + 6 * x[6],
                  3 * x[1] - 6 * x[2] - 12 * (x[9] - 8)^2 + 7 * x[10],
                  105 - 4 * x[1] - 5 * x[2] + 3 * x[7] - 9 * x[8],
                  -10 * x[1] + 8 * x[2] + 17 * x[7] - 2 * x[8],
                  8 * x[1] - 2 * x[2] - 5 * x[9] + 2 * x[10] + 12), 0,
    rep(-I, 10), rep(I, 10),
    c(2.171996, 2.363683, 8.773926, 5.095984, 0.9906548, 1.430574, 1.321644, 9.828726, 8.280092, 8.375927))

rows <- list()
emit <- function(name, kind, idx, val)
  rows[[length(rows) + 1]] <<- data.frame(problem = name, kind = kind, index = idx, value = val)

for (name in names(probs)) {
  P <- probs[[name]]
  x <- P$x
  n <- length(x)
  m <- length(P$con(x))
  # The active set at the published optimum: equalities, and inequalities
  # and bounds within 1e-4 (relative) of zero.
  cv <- P$con(x)
  act <- if (is.null(P$act)) which(seq_len(m) <= P$neq | abs(cv) <= 1e-4 * (1 + abs(cv))) else P$act
  al <- which(is.finite(P$lb) & abs(x - P$lb) <= 1e-4 * (1 + abs(P$lb)))
  au <- which(is.finite(P$ub) & abs(x - P$ub) <= 1e-4 * (1 + abs(P$ub)))
  na <- length(act) + length(al) + length(au)
  # Active constraint functions in one vector: constraints, x - lb, ub - x.
  h <- function(x) c(P$con(x)[act], x[al] - P$lb[al], P$ub[au] - x[au])
  kkt <- function(z) {
    x <- z[1:n]
    lam <- z[-(1:n)]
    g <- grad(P$f, x)
    Jh <- if (na > 0) jacobian(h, x) else matrix(0, 0, n)
    c(g - drop(crossprod(Jh, lam)), h(x))
  }
  # Start multipliers by least squares at x*.
  g <- grad(P$f, x)
  lam <- if (na > 0) qr.solve(t(jacobian(h, x)), g) else numeric(0)
  z <- c(x, lam)
  best <- Inf
  for (it in 1:30) {
    F <- kkt(z)
    if (max(abs(F)) >= best) break
    best <- max(abs(F)); zb <- z
    J <- jacobian(kkt, z)
    z <- z - solve(J, F)
  }
  z <- zb
  x <- z[1:n]
  lam <- z[-(1:n)]
  cat(name, it, max(abs(kkt(z))), format(P$f(x), digits = 12), "active", act, "|", al, "|", au, "\n")
  stopifnot(max(abs(kkt(z))) < 1e-6)
  for (i in seq_len(n)) emit(name, "x", i - 1, x[i])
  emit(name, "f", 0, P$f(x))
  lc <- numeric(m); lc[act] <- lam[seq_along(act)]
  ll <- numeric(n); ll[al] <- lam[length(act) + seq_along(al)]
  lu <- numeric(n); lu[au] <- lam[length(act) + length(al) + seq_along(au)]
  for (i in seq_len(m)) emit(name, "con", i - 1, lc[i])
  for (i in seq_len(n)) emit(name, "lb", i - 1, ll[i])
  for (i in seq_len(n)) emit(name, "ub", i - 1, lu[i])
}
out <- do.call(rbind, rows)
write.table(format(out, digits = 15), "tests/nlp/data/hs_nonlinear.csv", sep = ",", quote = FALSE,
            row.names = FALSE)
