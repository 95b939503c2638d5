# The procedure's standard normal deviates for the RANCURV references
# (sourced by rancurv_isamp.R and rancurv_deriv.R): the uniform generator
# seed * 397204094 mod 2^31 - 1, by split multiplication so that every
# product is exact in double precision, and the cosine half of Box-Muller.
M <- 2147483647
mulmod <- function(a, s) { hi <- a %/% 65536; lo <- a %% 65536; ((hi * s) %% M * 65536 + lo * s) %% M }
deviates <- function(n, seed) {
  z <- numeric(n)
  for (i in 1:n) {
    seed <- mulmod(397204094, seed); u1 <- seed / M
    seed <- mulmod(397204094, seed); u2 <- seed / M
    z[i] <- sqrt(-2 * log(u1)) * cos(6.283185307179586 * u2)
  }
  z
}
