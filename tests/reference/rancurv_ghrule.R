# Gauss-Hermite rules of many points for the normal kernel exp(-z^2/2):
# the first (most negative) node z = sqrt(2) x and its log weight
# log(w_x) + log(2)/2, from statmod's Golub-Welsch rule for exp(-x^2), and
# the moments every rule reproduces: sum w = sqrt(2 pi), sum w z^2 =
# sqrt(2 pi), sum w z^4 = 3 sqrt(2 pi).
library(statmod)
for (n in c(200, 300, 500)) {
  g <- gauss.quad(n, "hermite")
  cat(n, sprintf("%.17g %.17g", g$nodes[1] * sqrt(2), log(g$weights[1]) + 0.5 * log(2)), "\n")
}
# 200 -27.349827752266133 -374.17320156883238
# 300 -33.764079766893843 -570.24229323878649
# 500 -43.912386652530124 -Inf   (statmod's weight underflows: the node only)
