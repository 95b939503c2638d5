# Data and R timings for bench/proc/proc_bench.sh.
#   Rscript proc_bench.R write DIR N    draws every data set (fixed seed)
#   Rscript proc_bench.R fit DIR N CASE times R's counterpart of CASE on
#                                       the same files (reading not counted)
#                                       and prints "seconds key=value ...".
# N is the size of the large cases (10^6 by default in the script); the
# others are scaled from it: REMLA, DOSRES, KURV and SEMRA N/10 rows, GEE
# N/100 clusters of 5, HIERGRP N/200 points.
args <- commandArgs(TRUE)
mode <- args[1]; dir <- args[2]; n <- as.numeric(args[3])
f <- function(name) file.path(dir, name)
wr <- function(d, name) data.table::fwrite(d, f(name))

if (mode == "write") {
  dir.create(dir, FALSE, TRUE)
  set.seed(20261215)
  a <- sample.int(10, n, TRUE); b <- sample.int(20, n, TRUE); c <- sample.int(5, n, TRUE)
  y <- a * 0.3 + b * 0.1 + c * 0.2 + (a %% 3) * (b %% 4) * 0.05 + rnorm(n)
  wr(data.frame(a, b, c, y = round(y, 6)), "anova.csv")
  X <- matrix(round(runif(n * 20), 6), n, 20, dimnames = list(NULL, paste0("x", 1:20)))
  y <- drop(X %*% seq(0.1, 2, by = 0.1)) + rnorm(n)
  wr(data.frame(X, y = round(y, 6)), "reg.csv")
  X <- X[, 1:10]
  eta <- drop(X %*% seq(-1, 1, length.out = 10))
  yb <- rbinom(n, 1, plogis(eta - 0.1))
  yp <- rpois(n, exp(0.2 + eta / 2))
  t <- exp(1 + eta / 2 + 0.5 * log(rexp(n)))
  cens <- as.integer(t < 6); t[cens == 0] <- 6
  wr(data.frame(X, yb, yp, t = round(t, 6), c = cens), "glm.csv")
  k <- n / 100
  id <- rep(seq_len(k), each = 5); x1 <- runif(5 * k); x2 <- rnorm(5 * k)
  u <- rep(rnorm(k, sd = 0.3), each = 5)
  wr(data.frame(id, x1 = round(x1, 6), x2 = round(x2, 6),
                y = rpois(5 * k, exp(0.3 + 0.5 * x1 - 0.2 * x2 + u))), "gee.csv")
  m <- n / 10
  subj <- rep(seq_len(n / 1000), length.out = m)
  x <- runif(m); u <- rnorm(n / 1000)
  wr(data.frame(subj, x = round(x, 6), y = round(1 + 2 * x + u[subj] + rnorm(m), 6)), "remla.csv")
  dose <- round(exp(runif(m, 0, 3)), 6)
  wr(data.frame(dose, y = rbinom(m, 1, pnorm(-2 + 1.5 * log(dose)))), "dosres.csv")
  p <- array(runif(4 * 3 * 5) + 0.5, c(4, 3, 5)); p <- p / sum(p)
  cell <- sample.int(60, n, TRUE, prob = p)
  wr(data.frame(ta = (cell - 1) %% 4 + 1, tb = ((cell - 1) %/% 4) %% 3 + 1,
                tc = (cell - 1) %/% 12 + 1), "tab.csv")
  h <- n / 200
  wr(data.frame(matrix(round(rnorm(h * 10), 6), h, 10, dimnames = list(NULL, paste0("v", 1:10)))), "clus.csv")
  x <- runif(m, 0, 10)
  wr(data.frame(x = round(x, 6), y = round(20 / (1 + exp(-1.2 * (x - 4))) + rnorm(m), 6)), "kurv.csv")
  F <- matrix(rnorm(m * 3), m, 3) %*% chol(matrix(c(1, .4, .3, .4, 1, .5, .3, .5, 1), 3))
  L <- kronecker(diag(3), matrix(c(1, .8, .7), 3))
  Y <- F %*% t(L) + matrix(rnorm(m * 9, sd = .6), m, 9)
  wr(data.frame(round(Y, 6), check.names = FALSE) |> setNames(paste0("i", 1:9)), "sem.csv")
  quit(save = "no")
}

case <- args[4]
rd <- function(name) read.csv(f(name))
tm <- function(expr) { t0 <- proc.time()[["elapsed"]]; v <- expr; list(s = proc.time()[["elapsed"]] - t0, v = v) }
out <- function(r, ...) cat(sprintf("%.3f", r$s), ..., "\n")
suppressMessages({
switch(case,
  infile = { r <- tm(read.csv(f("reg.csv"))); out(r, "rows=", nrow(r$v)) },
  fread = { library(data.table); r <- tm(fread(f("reg.csv"), nThread = 1)); out(r, "rows=", nrow(r$v)) },
  oneway = { d <- rd("anova.csv"); r <- tm(anova(lm(y ~ factor(a), d))); out(r, "F=", r$v$`F value`[1]) },
  twoway = { d <- rd("anova.csv")
    r <- tm(anova(lm(y ~ factor(a) * factor(b) + factor(c), d))); out(r, "F_ab=", r$v$`F value`[3]) },
  reg = { d <- rd("reg.csv"); r <- tm(coef(lm(y ~ ., d))); out(r, "b20=", r$v[["x20"]]) },
  lsmeans = { library(emmeans); d <- rd("anova.csv")
    d$a <- factor(d$a); d$b <- factor(d$b); d$c <- factor(d$c)
    r <- tm({ m <- lm(y ~ a + b + c, d); list(tapply(d$y, d$a, mean), summary(emmeans(m, "a"))) })
    out(r, "lsmean1=", r$v[[2]]$emmean[1]) },
  remla = { library(lme4); d <- rd("remla.csv")
    r <- tm(lmer(y ~ x + (1 | subj), d, REML = TRUE)); out(r, "b=", fixef(r$v)[2]) },
  logistic = { d <- rd("glm.csv"); r <- tm(coef(glm(yb ~ ., binomial, d[, c(1:10, 11)]))); out(r, "b1=", r$v[2]) },
  poisson = { d <- rd("glm.csv"); r <- tm(coef(glm(yp ~ ., poisson, d[, c(1:10, 12)]))); out(r, "b1=", r$v[2]) },
  gee = { library(geepack); d <- rd("gee.csv")
    r <- tm(coef(geeglm(y ~ x1 + x2, poisson, d, id = id, corstr = "exchangeable"))); out(r, "b1=", r$v[2]) },
  timefit = { library(survival); d <- rd("glm.csv")
    r <- tm(survreg(Surv(t, c) ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10, d, dist = "weibull"))
    out(r, "b1=", coef(r$v)[2], "scale=", r$v$scale) },
  dosres = { d <- rd("dosres.csv")
    r <- tm(coef(glm(y ~ log(dose), binomial("probit"), d))); out(r, "b=", r$v[2]) },
  tabfit = { d <- rd("tab.csv")
    r <- tm(loglin(table(d$ta, d$tb, d$tc), list(c(1, 2), c(1, 3), c(2, 3)), print = FALSE))
    out(r, "G2=", r$v$lrt) },
  ward = { library(fastcluster); d <- as.matrix(rd("clus.csv"))
    r <- tm(hclust(dist(d)^2, "ward.D")); out(r, "top=", max(r$v$height)) },
  average = { library(fastcluster); d <- as.matrix(rd("clus.csv"))
    r <- tm(hclust(dist(d)^2, "average")); out(r, "top=", max(r$v$height)) },
  kurv = { d <- rd("kurv.csv")
    r <- tm(coef(nls(y ~ a / (1 + exp(-b * (x - m))), d, start = list(a = 15, b = 1, m = 5))))
    out(r, "b=", r$v[["b"]]) },
  semra = { library(lavaan); d <- rd("sem.csv")
    r <- tm(cfa("f1 =~ i1 + i2 + i3\n f2 =~ i4 + i5 + i6\n f3 =~ i7 + i8 + i9", d,
                likelihood = "wishart", std.lv = TRUE))
    out(r, "chisq=", fitMeasures(r$v, "chisq"), "l1=", coef(r$v)[["f1=~i1"]]) })
})
