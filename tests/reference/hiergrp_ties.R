# Joins of the HIERGRP ties test: points on a grid, so that several pairs
# share the smallest distance. The Lance-Williams recurrences are written
# out with the tie rule of the joining engine: of equal distances the pair
# whose later cluster comes first in the list joins, and of those the
# earliest partner. (hclust and agnes break ties their own way.)
lw <- function(D, method, beta = -0.25) {
  n <- nrow(D); act <- rep(TRUE, n); nn <- rep(1, n); name <- letters[1:n]; out <- NULL
  for (k in (n - 1):1) {
    best <- Inf
    for (e in which(act)) for (g in which(act)) if (g < e && D[e, g] < best) { best <- D[e, g]; G <- g; E <- e }
    c <- D[G, E]; nG <- nn[G]; nE <- nn[E]
    for (h in which(act)) if (h != G && h != E) {
      a <- D[h, G]; b <- D[h, E]
      v <- switch(method, complete = max(a, b), flexible = (1 - beta) * (a + b) / 2 + beta * c,
                  mcquitty = (a + b) / 2, median = (a + b) / 2 - c / 4)
      D[h, G] <- D[G, h] <- v
    }
    out <- rbind(out, data.frame(ncl = k, j1 = name[G], j2 = name[E], h = best))
    act[E] <- FALSE; nn[G] <- nG + nE; name[G] <- paste0("CL", k)
  }
  out
}
x <- c(0, 1, 0, 1, 3, 4, 3, 7, 7, 9); y <- c(0, 0, 1, 1, 0, 0, 1, 5, 6, 9)
D <- as.matrix(dist(cbind(x, y)))
# Squared distances from the coordinates (squaring dist() would leave 2 as
# 2.0000000000000004 and change the order of tied joins).
D2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
for (m in c("complete", "flexible")) { r <- lw(D, m); cat(m, "\n"); print(r, digits = 17) }
# MEDIAN works on squared distances; its heights are their roots.
r <- lw(D, "mcquitty"); cat("mcquitty\n"); print(r, digits = 17)
for (m in c("median")) { r <- lw(D2, m); r$h <- sqrt(r$h); cat(m, "\n"); print(r, digits = 17) }
