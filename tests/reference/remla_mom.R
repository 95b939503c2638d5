# Reference values of the method-of-moments tests (tests/remla/rmlmom_e2e_test.cc):
# Type 1, 2 and 3 analysis-of-variance tables with expected mean squares,
# error terms and F tests, and the variance components they give, for a
# balanced and an unbalanced two-way mixed model and a one-way random model.
#
# Everything is written out from projections: the sum of squares of an
# effect is y'My with M the difference of two hat matrices (Type 1:
# sequential; Type 2: the effects not containing it; Type 3: sum-to-zero
# coding with the effect's columns dropped, checked against aov / drop1);
# the coefficient of a variance component in its expected mean square is
# tr(M Z Z') / DF with Z the component's indicator matrix; the components
# solve the equations MS = s2 + A sigma; an effect's error term is the
# combination w = v A^-1 of random-effect mean squares (v its expected
# mean square without its own component) and the residual, with
# Satterthwaite degrees of freedom.
#
# With PROC CL on the unbalanced data the residual variance s2 = SSE / r,
# r = N - rank [X Z] (the cells of A*B), has r degrees of freedom, so its
# limits are r s2 / chi-square(1 - alpha/2, r) and r s2 / chi-square(alpha/2,
# r) (tests/remla/data/remla_mom_cl_ref.inc).
#
# Writes tests/remla/data/remla_mom_ref.inc and remla_mom_cl_ref.inc. Run
# from the repository root:
#   Rscript tests/reference/remla_mom.R

hat <- function(X) { if (ncol(X) == 0) return(matrix(0, nrow(X), nrow(X)))
  q <- qr(X); Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE]; Q %*% t(Q) }
ind <- function(f) { f <- factor(f); m <- outer(as.integer(f), seq_len(nlevels(f)), "=="); m * 1 }

# BEST6.-like text of a positive coefficient.
best6 <- function(x) {
  if (abs(x - round(x)) < 1e-9 && abs(x) < 1e6) return(as.character(round(x)))
  for (d in 5:0) {
    s <- formatC(x, format = "f", digits = d)
    s <- sub("\\.?0+$", "", s)
    if (nchar(s) <= 6) return(s)
  }
  formatC(x, format = "g", digits = 2)
}

# effects: list of name = list(cols = design columns (indicator), sum = sum-to-zero
# coding, random = TRUE/FALSE, contains = names of effects containing it).
moments <- function(y, eff, type, int = TRUE) {
  n <- length(y); one <- if (int) matrix(1, n, 1) else matrix(0, n, 0)
  nm <- names(eff); E <- length(nm)
  Xall <- function(which, coding) do.call(cbind, c(list(one), lapply(eff[which], function(e) e[[coding]])))
  rows <- list()
  Hfull <- hat(Xall(nm, "cols"))
  resDf <- n - qr(Xall(nm, "cols"))$rank
  s2 <- sum(((diag(n) - Hfull) %*% y)^2) / resDf
  for (k in seq_len(E)) {
    if (type == 1) {
      M <- hat(Xall(nm[1:k], "cols")) - hat(Xall(nm[seq_len(k - 1)], "cols"))
    } else if (type == 2) {
      other <- nm[!(nm %in% c(nm[k], eff[[k]]$contains))]
      M <- hat(Xall(c(other, nm[k]), "cols")) - hat(Xall(other, "cols"))
    } else {
      M <- Hfull - hat(Xall(nm[-k], "sum"))
    }
    df <- round(sum(diag(M)))
    coef <- sapply(nm, function(j) sum(diag(M %*% eff[[j]]$cols %*% t(eff[[j]]$cols))) / df)
    rows[[k]] <- list(name = nm[k], df = df, ss = as.numeric(t(y) %*% M %*% y), coef = coef,
                      random = eff[[k]]$random)
  }
  rnd <- which(sapply(eff, function(e) e$random))
  A <- t(sapply(rows[rnd], function(r) r$coef[rnd]))
  if (length(rnd) == 1) A <- matrix(A, 1)
  ms <- sapply(rows, function(r) r$ss / r$df)
  sig <- solve(A, ms[rnd] - s2)
  Ainv <- solve(A)
  out <- list()
  for (k in seq_len(E)) {
    r <- rows[[k]]
    v <- r$coef[rnd]; if (r$random) v[which(rnd == k)] <- 0
    w <- as.numeric(v %*% Ainv); w[abs(w) <= 1e-8] <- 0
    wres <- 1 - sum(w); if (abs(wres) < 1e-8) wres <- 0
    if (all(w == 0)) { emsq <- s2; edf <- resDf; etext <- "MS(Residual)"
    } else if (sum(w != 0) == 1 && abs(w[w != 0] - 1) <= 1e-8) {
      j <- rnd[w != 0]; emsq <- ms[j]; edf <- rows[[j]]$df; etext <- sprintf("MS(%s)", nm[j])
    } else {
      terms <- c(w * ms[rnd], wres * s2)
      emsq <- sum(terms)
      edf <- emsq^2 / sum(terms^2 / c(sapply(rows[rnd], function(x) x$df), resDf))
      if (abs(edf - resDf) <= 1e-8) edf <- resDf
      etext <- ""
      for (t in seq_along(terms)) {
        wt <- c(w, wres)[t]; if (wt == 0) next
        sgn <- if (etext == "") (if (wt < 0) "-" else "") else (if (wt < 0) " - " else " + ")
        lab <- if (t > length(rnd)) "Residual" else nm[rnd[t]]
        etext <- paste0(etext, sgn, if (abs(abs(wt) - 1) > 1e-8) paste0(best6(abs(wt)), " ") else "",
                        "MS(", lab, ")")
      }
    }
    ems <- "Var(Residual)"
    for (j in rev(rnd)) if (r$coef[j] > 1e-12) {
      cf <- best6(r$coef[j])
      ems <- paste0(ems, " + ", if (cf == "1") "" else paste0(cf, " "), "Var(", nm[j], ")")
    }
    fx <- which(!sapply(eff, function(e) e$random))
    fx <- fx[fx >= k & r$coef[fx] > 1e-12]
    if (length(fx) > 0) ems <- paste0(ems, " + Q(", paste(nm[fx], collapse = ","), ")")
    f <- ms[k] / emsq
    out[[k]] <- list(source = nm[k], df = r$df, ss = r$ss, ms = ms[k], ems = ems, error = etext, errdf = edf,
                     f = f, p = pf(f, r$df, edf, lower.tail = FALSE))
  }
  out[[E + 1]] <- list(source = "Residual", df = resDf, ss = s2 * resDf, ms = s2, ems = "Var(Residual)",
                       error = ".", errdf = NA, f = NA, p = NA)
  list(rows = out, est = c(sig, s2))
}

# Two-way data: A fixed (3 levels), B random (4 levels), A*B random.
set.seed(2718)
bal <- expand.grid(r = 1:2, B = 1:4, A = 1:3)
bal$y <- round(10 + bal$A + rnorm(4)[bal$B] * 2 + rnorm(12)[(bal$A - 1) * 4 + bal$B] + rnorm(24), 1)
unb <- bal[-c(1, 6, 11, 20), ]
unb <- rbind(unb, transform(bal[c(3, 14, 22), ], y = round(y + rnorm(3), 1)))
unb <- unb[order(unb$A, unb$B), ]

twoway <- function(d) {
  sumc <- function(f) { f <- factor(f); m <- model.matrix(~ f, contrasts.arg = list(f = "contr.sum"))[, -1, drop = FALSE]; m }
  ab <- interaction(d$A, d$B)
  sab <- model.matrix(~ factor(A):factor(B), d,
                      contrasts.arg = list("factor(A)" = "contr.sum", "factor(B)" = "contr.sum"))
  sab <- model.matrix(~ fa * fb, data.frame(fa = factor(d$A), fb = factor(d$B)),
                      contrasts.arg = list(fa = "contr.sum", fb = "contr.sum"))
  sab <- sab[, grepl(":", colnames(sab)), drop = FALSE]
  list(A = list(cols = ind(d$A), sum = sumc(d$A), random = FALSE, contains = "A*B"),
       B = list(cols = ind(d$B), sum = sumc(d$B), random = TRUE, contains = "A*B"),
       "A*B" = list(cols = ind(ab), sum = sab, random = TRUE, contains = character(0)))
}

# The Type 3 sums of squares of the projections against drop1 with
# sum-to-zero contrasts, Type 1 against aov.
check <- function(d, res, type) {
  op <- options(contrasts = c("contr.sum", "contr.poly")); on.exit(options(op))
  m <- lm(y ~ factor(A) * factor(B), data = d)
  ss <- if (type == 3) drop1(m, ~ ., test = "F")[["Sum of Sq"]][-1] else if (type == 1) anova(m)[["Sum Sq"]][1:3]
        else NULL
  if (!is.null(ss)) stopifnot(max(abs(ss - sapply(res$rows[1:3], function(r) r$ss))) < 1e-8)
}

cases <- list()
for (dn in c("bal", "unb")) {
  d <- get(dn)
  for (type in 1:3) {
    res <- moments(d$y, twoway(d), type)
    check(d, res, type)
    cases[[length(cases) + 1]] <- list(name = sprintf("%s_type%d", dn, type), data = d[, c("A", "B", "y")],
                                       method = sprintf("type%d", type),
                                       statements = "class A B; model y = A; random B A*B;", res = res)
  }
}
# One-way random model (unbalanced): the error term of A is the residual.
ow <- data.frame(A = rep(1:5, c(3, 5, 4, 2, 6)))
ow$B <- 1
ow$y <- round(20 + rnorm(5, sd = 3)[ow$A] + rnorm(nrow(ow)), 1)
for (type in c(1, 3)) {
  res <- moments(ow$y, list(A = list(cols = ind(ow$A), sum = NULL, random = TRUE, contains = character(0))), type)
  cases[[length(cases) + 1]] <- list(name = sprintf("oneway_type%d", type), data = ow[, c("A", "B", "y")],
                                     method = sprintf("type%d", type), statements = "class A; model y = ; random A;",
                                     res = res)
}

# Without an intercept (NOINT), Type 1: A's sum of squares is the
# uncorrected y'H_A y of the responses as given.
res <- moments(unb$y, twoway(unb), 1, int = FALSE)
cases[[length(cases) + 1]] <- list(name = "unb_noint_type1", data = unb[, c("A", "B", "y")], method = "type1",
                                   statements = "class A B; model y = A / noint; random B A*B;", res = res)

# A case whose Type 1 component comes out negative: the estimate stays
# negative and the fit's final pass runs at it.
neg <- data.frame(A = rep(1:3, each = 3), B = 1, y = c(10.1, 12.3, 8.0, 11.0, 9.2, 12.1, 10.5, 11.9, 8.7))
res <- moments(neg$y, list(A = list(cols = ind(neg$A), sum = NULL, random = TRUE, contains = character(0))), 1)
stopifnot(res$est[1] < 0)
cases[[length(cases) + 1]] <- list(name = "oneway_negative", data = neg, method = "type1",
                                   statements = "class A; model y = ; random A;", res = res)

# -2 res log likelihood at the estimates: V = s2 I + sum sigma_k Z_k Z_k';
# X the intercept and the fixed-effect columns kept by a sweep in order
# (the last level of A is dependent on the earlier columns).
m2at <- function(c) {
  d <- c$data; n <- nrow(d); est <- c$res$est
  twoA <- grepl("random B", c$statements)
  X <- if (twoA) cbind(1, ind(d$A)[, 1:2]) else matrix(1, n, 1)
  Zs <- if (twoA) list(ind(d$B), ind(interaction(d$A, d$B, drop = TRUE))) else list(ind(d$A))
  V <- diag(est[length(est)], n)
  for (k in seq_along(Zs)) V <- V + est[k] * Zs[[k]] %*% t(Zs[[k]])
  Vi <- solve(V); XVX <- t(X) %*% Vi %*% X
  P <- Vi - Vi %*% X %*% solve(XVX) %*% t(X) %*% Vi
  as.numeric(determinant(V)$modulus + t(d$y) %*% P %*% d$y + determinant(XVX)$modulus + (n - ncol(X)) * log(2 * pi))
}

num <- function(x) if (is.na(x)) "kMiss" else sprintf("%.17g", x)
lines <- c("// Generated by tests/reference/remla_mom.R; do not edit.",
           "// name, data rows (A B y), METHOD=, statements, table rows, estimates, -2 res log likelihood.")
for (c in cases) {
  rows <- sapply(c$res$rows, function(r)
    sprintf("        {\"%s\", %s, %s, %s, \"%s\", \"%s\", %s, %s, %s}", r$source, num(r$df), num(r$ss), num(r$ms),
            r$ems, r$error, num(r$errdf), num(r$f), num(r$p)))
  data <- paste(sprintf("%d %d %.1f", as.integer(c$data$A), as.integer(c$data$B), c$data$y), collapse = "\\n")
  lines <- c(lines, sprintf("    {\"%s\",\n     \"%s\\n\",\n     \"%s\", \"%s\",\n     {\n%s\n     },\n     {%s}, %s},",
                            c$name, data, c$method, c$statements, paste(rows, collapse = ",\n"),
                            paste(sapply(c$res$est, num), collapse = ", "), num(m2at(c))))
}
writeLines(c(lines[1:2], "const MomCase kMomCases[] = {", lines[-(1:2)], "};"), "tests/remla/data/remla_mom_ref.inc")

m <- lm(y ~ factor(A):factor(B), data = unb)
r <- m$df.residual
sse <- sum(residuals(m)^2)
lim <- sse / qchisq(c(0.975, 0.025), r)
writeLines(c("// Generated by tests/reference/remla_mom.R; do not edit.",
             "// Unbalanced two-way data (A B y), residual df, variance, lower and upper 95% limits.",
             sprintf("const char kMomClRows[] = \"%s\\n\";",
                     paste(sprintf("%d %d %.1f", as.integer(unb$A), as.integer(unb$B), unb$y), collapse = "\\n")),
             sprintf("const double kMomClResidual[4] = {%d, %.15g, %.15g, %.15g};", r, sse / r, lim[1], lim[2])),
           "tests/remla/data/remla_mom_cl_ref.inc")

# The intercept's Type 1 and Type 3 sums of squares of the unbalanced data,
# y and y + 1000: (sum y)^2 / n, and y'(H - H_0) y with H_0 the hat matrix
# of the sum-to-zero columns without the intercept.
eff <- twoway(unb)
n <- nrow(unb)
H <- hat(cbind(1, eff$A$cols, eff$B$cols, eff$"A*B"$cols))
H0 <- hat(cbind(eff$A$sum, eff$B$sum, eff$"A*B"$sum))
int <- c()
for (shift in c(0, 1000)) {
  y <- unb$y + shift
  int <- c(int, sum(y)^2 / n, drop(t(y) %*% (H - H0) %*% y))
}
writeLines(c("// Generated by tests/reference/remla_mom.R; do not edit.",
             "// The intercept's Type 1 and Type 3 sums of squares of the unbalanced data, y then y + 1000.",
             sprintf("const double kMomIntercept[4] = {%s};", paste(sprintf("%.15g", int), collapse = ", "))),
           "tests/remla/data/remla_mom_int_ref.inc")

