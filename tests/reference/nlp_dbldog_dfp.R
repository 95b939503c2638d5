# A plain double-dogleg trust-region method (the textbook step: Newton step
# inside the radius, else the dogleg between the Cauchy point and
# (0.2 + 0.8 gamma) times the Newton step, else the scaled gradient step;
# radius halved or cut by the quadratic on a poor ratio, doubled on a good
# one) with the Hessian approximation B updated by BFGS or by DFP, dense,
# skipped when s'y is negligible. The first B is the identity times a fifth
# of the largest gradient element clamped to [0.01, 100], as DBLDOG takes
# it without second derivatives.
#
# It checks, independently of our factored implementation, that the DFP
# form of the double dogleg cannot reach the minimum of Rosenbrock and Wood
# from the standard starts within 200 iterations (nor 5000), while the BFGS
# form does in a few dozen: DBLDOG with UPDATE=DDFP ends there with the
# iteration limit (tests/nlp/znlptech_test.cc, the "unmet" runs).
# Run: Rscript tests/reference/nlp_dbldog_dfp.R (needs numDeriv). Output
# when written:
#   rosen bfgs 200 37 conv 2.514e-16 1 1
#   rosen dfp 200 200 maxit 0.003568 0.92286 0.84823
#   rosen dfp 5000 5000 maxit 0.0007558 0.97177 0.94167
#   wood bfgs 200 59 conv 5.936e-14 1 1 1 1
#   wood dfp 200 200 maxit 3.909 -0.61621 0.38852 -1.22036 1.49022
#   wood dfp 5000 5000 maxit 3.45 1.647106 2.711420 0.200688 -0.037032
# (f is half the usual sum of squares, as in our MGH set.)
rosen <- function(x) { r <- c(10*(x[2]-x[1]^2), 1-x[1]); 0.5*sum(r^2) }
rosen_g <- function(x) { a<-x[1]; b<-x[2]; r0<-10*(b-a*a); r1<-1-a; c(-20*a*r0 - r1, 10*r0) }
wood <- function(x) { r <- c(10*(x[2]-x[1]^2), 1-x[1], sqrt(90)*(x[4]-x[3]^2), 1-x[3], sqrt(10)*(x[2]+x[4]-2), (x[2]-x[4])/sqrt(10)); 0.5*sum(r^2) }
wood_g <- function(x) numDeriv::grad(wood, x)
nrm <- function(v) sqrt(sum(v^2))
dd <- function(f, g, x, update, maxit) {
  gx <- g(x); fx <- f(x); n <- length(x)
  d <- min(max(0.2*max(abs(gx)), 0.01), 100); B <- d*diag(n); Delta <- 1
  for (it in 1:maxit) {
    sN <- -solve(B, gx)
    repeat {
      if (nrm(sN) <= Delta) s <- sN else {
        a <- sum(gx^2); b <- drop(t(gx)%*%B%*%gx); sSD <- -(a/b)*gx
        gam <- a*a/(b*sum(gx*solve(B,gx))); eta <- 0.2+0.8*gam
        if (eta*nrm(sN) <= Delta) s <- (Delta/nrm(sN))*sN
        else if (nrm(sSD) >= Delta) s <- -(Delta/nrm(gx))*gx
        else { v <- eta*sN - sSD; A <- sum(v^2); Bq <- 2*sum(sSD*v); C <- sum(sSD^2)-Delta^2
               lam <- (-Bq+sqrt(Bq^2-4*A*C))/(2*A); s <- sSD+lam*v }
      }
      pred <- -(sum(gx*s) + 0.5*drop(t(s)%*%B%*%s))
      xn <- x+s; fn <- f(xn); ared <- fx-fn
      if (fn > fx + 1e-4*sum(gx*s) || ared < 0.1*pred) {
        Delta <- max(0.1*Delta, min(0.5*Delta, -0.5*sum(gx*s)*nrm(s)/(fn-fx-sum(gx*s))))
        if (Delta < 1e-14) return(list(it=it, f=fx, x=x, st="stepfail"))
        next
      }
      if (ared > 0.75*pred) Delta <- max(Delta, 2*nrm(s)) else if (ared < 0.25*pred) Delta <- nrm(s)
      break
    }
    gn <- g(xn); y <- gn-gx; sy <- sum(s*y)
    if (sy > 1e-15*nrm(s)*nrm(y)) {
      if (update == "dfp") { I <- diag(n); B <- (I - outer(y,s)/sy) %*% B %*% (I - outer(s,y)/sy) + outer(y,y)/sy }
      else { Bs <- drop(B%*%s); B <- B - outer(Bs,Bs)/sum(s*Bs) + outer(y,y)/sy }
    }
    x <- xn; fx <- fn; gx <- gn
    if (max(abs(gx)) < 1e-5) return(list(it=it, f=fx, x=x, st="conv"))
  }
  list(it=maxit, f=fx, x=x, st="maxit")
}
for (p in list(list("rosen", rosen, rosen_g, c(-1.2,1)), list("wood", wood, wood_g, c(-3,-1,-3,-1))))
  for (u in c("bfgs","dfp")) for (mi in c(200, 5000)) {
    r <- dd(p[[2]], p[[3]], p[[4]], u, mi)
    cat(p[[1]], u, mi, r$it, r$st, format(r$f, digits=4), format(r$x, digits=5), "\n")
  }
