# Reference values of the DATA step tests of tests/host/names_e2e_test.cc:
# the average-linkage heights of examples/hiergrp_distance.qor (six towns'
# road distances, a TYPE=DISTANCE lower triangle). HIERGRP squares the
# distances before clustering and prints the root-mean-square distance
# between the clusters it joins (NONORM):
#   sqrt(hclust(as.dist(D^2), "average")$height)
#   Rscript tests/reference/datastep_types.R
D <- matrix(0, 6, 6)
low <- list(c(41), c(97, 88), c(103, 79, 35), c(210, 188, 142, 121), c(232, 205, 160, 139, 29))
for (i in 2:6) D[i, 1:(i - 1)] <- low[[i - 1]]
D <- D + t(D)
h <- hclust(as.dist(D^2), "average")
cat(sprintf("%.17g\n", sqrt(h$height)))

