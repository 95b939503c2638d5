# Reference values of the default-start test (tests/remla/rmlstart_e2e_test.cc):
# for every covariance structure, the REML optimum (-2 res log likelihood and
# the covariance parameters in the procedure's order) of a repeated-measures
# or random-coefficient model, from the REML likelihood written out in base R
# (V of each subject built from the parameters, minimised by nlminb from
# several starts and polished by Newton steps on numerical derivatives);
# checked against nlme (gls, lme) where nlme has the structure.
#
# Data: the Orthodont distances (four ages per child; t = age as a class, the
# age itself as the spatial coordinate), the sleep-study reactions (random
# intercept and slope per subject) and a generated set of two responses
# measured three times per subject (direct products: the response varies
# slowest).
#
# Writes tests/remla/data/remla_starts_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_starts.R
suppressPackageStartupMessages({ library(nlme); library(lme4); library(numDeriv) })

o <- as.data.frame(Orthodont)
o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o <- o[order(o$s, o$age), ]
sl <- as.data.frame(sleepstudy)
sl$s <- as.integer(factor(as.character(sl$Subject)))

# Two responses (v = 1, 2) at three times (w = 1, 2, 3) per subject, V = A (x) B
# with A unstructured and B an AR(1) correlation.
set.seed(20240611)
ns <- 40
A <- matrix(c(4, 1.5, 1.5, 2), 2); B <- 0.6^abs(outer(1:3, 1:3, "-"))
L <- t(chol(kronecker(A, B)))
pr <- do.call(rbind, lapply(1:ns, function(i) {
  x <- rnorm(1)
  e <- as.vector(L %*% rnorm(6))
  data.frame(s = i, v = rep(1:2, each = 3), w = rep(1:3, 2), x = round(x, 2),
             y = round(10 + 2 * rep(1:2, each = 3) + 0.5 * rep(1:3, 2) + x + e, 2))
}))

source("tests/reference/remla_lik.R")

fit <- function(starts, lower, upper, polish = TRUE, ...) {
  f <- function(t) m2ll(t, ..., reml = TRUE)
  best <- NULL
  for (st in starts) {
    r <- nlminb(st, f, lower = lower, upper = upper,
                control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 20000, iter.max = 5000))
    if (is.null(best) || r$objective < best$objective) best <- r
  }
  th <- best$par
  if (polish) {
    free <- th > lower + 1e-6 & th < upper - 1e-6
    ff <- function(u) { v <- th; v[free] <- u; f(v) }
    for (k in 1:6) {
      g <- grad(ff, th[free]); H <- hessian(ff, th[free])
      step <- tryCatch(solve(H, g), error = function(e) NULL)
      if (is.null(step)) break
      th[free] <- th[free] - step
    }
  }
  list(theta = th, m2 = f(th))
}

cases <- list()
add <- function(name, data, statements, r, check = NA, compare = TRUE) {
  cat(sprintf("%-16s m2 %.10f  package %s\n", name, r$m2, format(check, digits = 12)), file = stderr())
  if (!is.na(check)) stopifnot(abs(r$m2 - check) < 1e-5 * abs(check))
  cases[[length(cases) + 1]] <<- list(name = name, data = data, statements = statements, theta = r$theta,
                                      m2 = r$m2, compare = compare)
}

# --- REPEATED t / subject=s on the Orthodont data ---------------------------
y <- o$distance; X <- cbind(1, o$age); subj <- o$s
pos <- function(i) match(o$age[i], c(8, 10, 12, 14))
dst <- function(i) abs(outer(o$age[i], o$age[i], "-"))
het <- function(v, i) { sd <- sqrt(v[pos(i)]); outer(sd, sd) }
lagm <- function(i) abs(outer(pos(i), pos(i), "-"))
packed <- function(th, n) { M <- matrix(0, n, n); k <- 1
  for (i in 1:n) for (j in 1:i) { M[i, j] <- th[k]; M[j, i] <- th[k]; k <- k + 1 }; M }
# FA loadings: the first q rows hold the packed lower triangle, the rest q each.
loadings <- function(l, d, q) { Lm <- matrix(0, d, q); k <- 1
  for (a in 1:d) for (c in 1:min(a, q)) { Lm[a, c] <- l[k]; k <- k + 1 }; Lm }
rep_case <- function(name, type, vfun, starts, lower, upper, check = NA, compare = TRUE) {
  r <- fit(starts, lower, upper, y = y, X = X, subj = subj, vfun = vfun)
  add(name, "orth", paste0("class s t; model y = age; repeated t / subject=s type=", type, ";"), r,
      if (is.null(check)) NA else check, compare)
}
gls_m2 <- function(...) -2 * as.numeric(logLik(gls(distance ~ age, data = o, ...)))
near1 <- 0.999999

rep_case("vc", "vc", function(th, i) diag(th[1], length(i)), list(5), 1e-8, Inf,
         -2 * as.numeric(logLik(gls(distance ~ age, data = o))))
rep_case("cs", "cs", function(th, i) th[1] + diag(th[2], length(i)), list(c(1, 2)), c(-Inf, 1e-8), c(Inf, Inf),
         gls_m2(correlation = corCompSymm(form = ~ 1 | Subject)))
rep_case("un", "un", function(th, i) packed(th, 4)[pos(i), pos(i)],
         list(c(5, 3, 5, 3, 3, 5, 3, 3, 3, 5)), rep(-Inf, 10), rep(Inf, 10),
         gls_m2(correlation = corSymm(form = ~ 1 | Subject), weights = varIdent(form = ~ 1 | age)))
rep_case("ar1", "ar(1)", function(th, i) th[2] * th[1]^lagm(i), list(c(0.5, 5)), c(-near1, 1e-8), c(near1, Inf),
         gls_m2(correlation = corAR1(form = ~ 1 | Subject)))
rep_case("arh1", "arh(1)", function(th, i) het(th[1:4], i) * th[5]^lagm(i), list(c(5, 5, 5, 5, 0.5)),
         c(rep(1e-8, 4), -near1), c(rep(Inf, 4), near1),
         gls_m2(correlation = corAR1(form = ~ 1 | Subject), weights = varIdent(form = ~ 1 | age)))
rep_case("toep", "toep", function(th, i) matrix(c(th[4], th[1:3])[lagm(i) + 1], length(i)),
         list(c(3, 3, 3, 5)), c(-Inf, -Inf, -Inf, 1e-8), rep(Inf, 4))
rep_case("toep2", "toep(2)", function(th, i) { L <- lagm(i); V <- ifelse(L == 1, th[1], 0); diag(V) <- th[2]; V },
         list(c(2, 5)), c(-Inf, 1e-8), c(Inf, Inf))
rep_case("csh", "csh", function(th, i) { C <- matrix(th[5], length(i), length(i)); diag(C) <- 1; het(th[1:4], i) * C },
         list(c(5, 5, 5, 5, 0.5)), c(rep(1e-8, 4), -near1), c(rep(Inf, 4), near1),
         gls_m2(correlation = corCompSymm(form = ~ 1 | Subject), weights = varIdent(form = ~ 1 | age)))
rep_case("hf", "hf", function(th, i) { v <- th[pos(i)]; V <- outer(v, v, "+") / 2 - th[5]; diag(V) <- v; V },
         list(c(6, 5, 7, 8, 2)), c(rep(1e-8, 4), -Inf), rep(Inf, 5))
rep_case("toeph", "toeph", function(th, i) { L <- lagm(i); C <- matrix(c(1, th[5:7])[L + 1], length(i)); het(th[1:4], i) * C },
         list(c(5, 5, 5, 5, 0.5, 0.5, 0.5)), c(rep(1e-8, 4), rep(-near1, 3)), c(rep(Inf, 4), rep(near1, 3)))
rep_case("arma11", "arma(1,1)", function(th, i) { L <- lagm(i); C <- th[2] * th[1]^pmax(L - 1, 0); diag(C) <- 1; th[3] * C },
         list(c(0.9, 0.7, 6)), c(-near1, -near1, 1e-8), c(near1, near1, Inf),
         gls_m2(correlation = corARMA(form = ~ 1 | Subject, p = 1, q = 1)))
rep_case("armah11", "armah(1,1)", function(th, i) { L <- lagm(i); C <- th[6] * th[5]^pmax(L - 1, 0); diag(C) <- 1
                                                    het(th[1:4], i) * C },
         list(c(5, 5, 7, 7, 0.9, 0.7)), c(rep(1e-8, 4), -near1, -near1), c(rep(Inf, 4), near1, near1))
rep_case("ante1", "ante(1)", function(th, i) { p <- pos(i); n <- length(p); C <- diag(n)
                                              for (a in 1:n) for (b in 1:n) if (a != b) C[a, b] <- prod(th[4 + (min(p[a], p[b]):(max(p[a], p[b]) - 1))])
                                              het(th[1:4], i) * C },
         list(c(5, 5, 7, 7, 0.6, 0.6, 0.6)), c(rep(1e-8, 4), rep(-near1, 3)), c(rep(Inf, 4), rep(near1, 3)))
rep_case("unr", "unr", function(th, i) { C <- diag(4); k <- 5
                                        for (a in 2:4) for (b in 1:(a - 1)) { C[a, b] <- C[b, a] <- th[k]; k <- k + 1 }
                                        (het(th[1:4], 1:4) * C)[pos(i), pos(i)] },
         list(c(5, 5, 7, 7, rep(0.6, 6))), c(rep(1e-8, 4), rep(-near1, 6)), c(rep(Inf, 4), rep(near1, 6)))
fa <- function(D, nd, d, q) function(th, i) {
  Lm <- loadings(th[(nd + 1):length(th)], d, q)
  V <- tcrossprod(Lm) + diag(D(th), d)
  V[pos(i), pos(i)]
}
rep_case("fa1", "fa(1)", fa(function(th) th[1:4], 4, 4, 1), list(c(1, 1, 1, 1, 2, 2, 2, 2)),
         c(rep(0, 4), rep(-Inf, 4)), rep(Inf, 8), compare = FALSE)
rep_case("fa1_1", "fa1(1)", fa(function(th) rep(th[1], 4), 1, 4, 1), list(c(1, 2, 2, 2, 2)),
         c(0, rep(-Inf, 4)), rep(Inf, 5), compare = FALSE)
# FA(2) of four rows has more parameters than UN: its likelihood has local
# optima on the boundary (435.568 with the first two rows' loadings alike);
# the best of many random starts is the reference.
set.seed(2)
rep_case("fa2", "fa(2)", fa(function(th) th[1:4], 4, 4, 2),
         lapply(1:40, function(k) c(runif(4, 0.2, 3), rnorm(7, 0, 1.5))),
         c(rep(0, 4), rep(-Inf, 7)), rep(Inf, 11), compare = FALSE)
rep_case("fa0_4", "fa0(4)", fa(function(th) rep(0, 4), 0, 4, 4), list(c(2.4, 1.3, 1.7, 2, 0.7, 1.8, 1.7, 1.4, 1, 1.4)),
         rep(-Inf, 10), rep(Inf, 10), compare = FALSE)
sp <- function(cfun) function(th, i) { C <- cfun(th[1], dst(i)); th[2] * C }
rep_case("sppow", "sp(pow)(age)", sp(function(r, d) r^d), list(c(0.8, 6)), c(-near1, 1e-8), c(near1, Inf),
         gls_m2(correlation = corCAR1(form = ~ age | Subject)))
rep_case("spexp", "sp(exp)(age)", sp(function(r, d) exp(-d / r)), list(c(5, 6)), c(1e-6, 1e-8), c(Inf, Inf),
         gls_m2(correlation = corExp(form = ~ age | Subject)))
rep_case("spgau", "sp(gau)(age)", sp(function(r, d) exp(-(d / r)^2)), list(c(2, 6), c(5, 6)), c(1e-6, 1e-8), c(Inf, Inf),
         gls_m2(correlation = corGaus(form = ~ age | Subject)))
rep_case("spsph", "sp(sph)(age)", sp(function(r, d) ifelse(d <= r, 1 - 1.5 * d / r + 0.5 * (d / r)^3, 0)),
         list(c(11, 8), c(20, 8)), c(1e-6, 1e-8), c(Inf, Inf),
         gls_m2(correlation = corSpher(form = ~ age | Subject)))
rep_case("splin", "sp(lin)(age)", sp(function(r, d) pmax(1 - r * d, 0)), list(c(0.1, 8), c(0.05, 8)),
         c(1e-6, 1e-8), c(Inf, Inf))
rep_case("splinl", "sp(linl)(age)", sp(function(r, d) ifelse(d == 0, 1, pmax(1 - r * log(d), 0))),
         list(c(0.4, 8), c(0.2, 8)), c(1e-6, 1e-8), c(Inf, Inf))
rep_case("sppowa", "sp(powa)(age)", sp(function(r, d) abs(r)^d), list(c(0.8, 6)), c(-near1, 1e-8), c(near1, Inf))
rep_case("spexpa", "sp(expa)(age)", function(th, i) { d <- dst(i); C <- ifelse(d == 0, 1, exp(-th[1] * exp(th[2] * log(pmax(d, 1e-300))))); th[3] * C },
         list(c(0.3, 0.2, 6), c(0.5, 0.5, 6)), c(0, 0, 1e-8), c(Inf, Inf, Inf))

# --- direct products: REPEATED v w / subject=s type=UN@... -------------------
yp <- pr$y; Xp <- model.matrix(~ factor(v) + factor(w) + x, data = pr); sp_ <- pr$s
pp <- function(i) (pr$v[i] - 1) * 3 + pr$w[i]
prod_case <- function(name, type, vfun, starts, lower, upper) {
  r <- fit(starts, lower, upper, y = yp, X = Xp, subj = sp_, vfun = vfun)
  add(name, "prod", paste0("class s v w; model y = v w x; repeated v w / subject=s type=", type, ";"), r)
}
prod_case("unar", "un@ar(1)", function(th, i) kronecker(packed(th[1:3], 2), abs(th[4])^abs(outer(1:3, 1:3, "-")))[pp(i), pp(i)],
          list(c(4, 1, 2, 0.5)), c(1e-8, -Inf, 1e-8, -near1), c(Inf, Inf, Inf, near1))
prod_case("uncs", "un@cs", function(th, i) { C <- matrix(th[4], 3, 3); diag(C) <- 1
                                            kronecker(packed(th[1:3], 2), C)[pp(i), pp(i)] },
          list(c(4, 1, 2, 0.5)), c(1e-8, -Inf, 1e-8, -near1), c(Inf, Inf, Inf, near1))
prod_case("unun", "un@un", function(th, i) { B <- packed(th[4:9], 3); B[1, 1] <- 1
                                            kronecker(packed(th[1:3], 2), B)[pp(i), pp(i)] },
          list(c(4, 1, 2, 1, 0.5, 1, 0.3, 0.5, 1)), c(1e-8, -Inf, 1e-8, 1, -Inf, 1e-8, -Inf, -Inf, 1e-8),
          c(Inf, Inf, Inf, 1, Inf, Inf, Inf, Inf, Inf))

# --- G side: RANDOM intercept days / subject=s on the sleep study ------------
ys <- sl$Reaction; Xs <- cbind(1, sl$Days); ss <- sl$s
g_case <- function(name, type, gfun, starts, lower, upper, check = NA) {
  vfun <- function(th, i) { Z <- cbind(1, sl$Days[i]); G <- gfun(th); Z %*% G %*% t(Z) + diag(th[length(th)], length(i)) }
  r <- fit(starts, lower, upper, y = ys, X = Xs, subj = ss, vfun = vfun)
  add(name, "sleep", paste0("class s; model y = days; random intercept days / subject=s type=", type, ";"), r, check)
}
g_case("g_vc", "vc", function(th) diag(th[1:2]), list(c(600, 35, 650)), c(0, 0, 1e-8), rep(Inf, 3),
       -2 * as.numeric(logLik(lmer(Reaction ~ Days + (1 | Subject) + (0 + Days | Subject), data = sl))))
g_case("g_un", "un", function(th) packed(th[1:3], 2), list(c(600, 10, 35, 650)), c(0, -Inf, 0, 1e-8), rep(Inf, 4),
       -2 * as.numeric(logLik(lmer(Reaction ~ Days + (Days | Subject), data = sl))))
g_case("g_cs", "cs", function(th) matrix(th[2], 2, 2) + diag(th[1], 2), list(c(300, 20, 650)), c(0, -Inf, 1e-8),
       rep(Inf, 3))
g_case("g_fa0_2", "fa0(2)", function(th) tcrossprod(loadings(th[1:3], 2, 2)), list(c(25, 0.4, 6, 650)),
       c(-Inf, -Inf, -Inf, 1e-8), rep(Inf, 4), -2 * as.numeric(logLik(lmer(Reaction ~ Days + (Days | Subject), data = sl))))

# --- output -----------------------------------------------------------------
rows <- function(d) paste0("    \"", apply(d, 1, function(r) paste(trimws(r), collapse = " ")), "\\n\"")
num <- function(v) paste(sprintf("%.12g", v), collapse = ", ")
out <- c("// Generated by tests/reference/remla_starts.R; do not edit.",
         "// The generated data of two responses (v) at three times (w) per subject (s).",
         "const char kProdRows[] =", rows(data.frame(pr$s, pr$v, pr$w, format(pr$x), format(pr$y))), ";",
         "// name, data, statements, -2 res log likelihood, whether the parameters are compared, parameters.",
         "const StartCase kStartCases[] = {")
for (c in cases)
  out <- c(out, sprintf("    {\"%s\", \"%s\", \"%s\", %.12g, %s, {%s}},", c$name, c$data, c$statements, c$m2,
                        if (c$compare) "true" else "false", num(c$theta)))
out <- c(out, "};")
writeLines(out, "tests/remla/data/remla_starts_ref.inc")
