# The data drawn for the TIMEFIT and DOSRES reference scripts, sourced by
# timefit_fit.R, dosres_fit.R and timefit_tables.R so that all three see the
# same values: the capacitor lifetimes with weights, interval-inspection
# lifetimes (left, right and interval censoring, exact times, a covariate,
# a CLASS variable, an offset and weights) and an ordinal response of four
# levels with a dose and a CLASS covariate. Also the writers of a DATA
# step (character variables, chars, are input with "$") as a C++ string.
cap <- local({
  set.seed(20261)
  cap <- survival::capacitor[, c("temperature", "voltage", "time", "status")]
  cap$w <- round(runif(nrow(cap), 0.5, 2), 2)
  cap
})
insp_data <- local({
  set.seed(5617)
  n <- 90
  x <- round(runif(n, 0, 2), 3)
  g <- sample(1:3, n, TRUE)
  o <- round(runif(n, -0.2, 0.2), 3)
  w <- round(runif(n, 0.5, 1.5), 2)
  lt <- 1.2 + 0.4 * x + c(0.3, -0.2, 0)[g] + o + 0.5 * log(rexp(n))
  insp <- c(1, 2, 3, 4.5, 6, 8, 10, 13)
  k <- findInterval(exp(lt), insp)
  lower <- ifelse(k == 0, NA, insp[pmax(k, 1)])
  upper <- ifelse(k == length(insp), NA, insp[pmin(k + 1, length(insp))])
  ex <- sample(1:n, 8)
  lower[ex] <- upper[ex] <- round(exp(lt[ex]), 3)
  data.frame(lower, upper, x, g, o, w)
})
ordinal_data <- local({
  set.seed(7309)
  m <- 240
  od <- round(runif(m, 0.5, 3), 3)
  og <- sample(c("a", "b"), m, TRUE)
  latent <- -2 + 1.1 * od + ifelse(og == "a", 0.4, 0) + rlogis(m)
  oy <- cut(latent, c(-Inf, -0.5, 0.6, 1.8, Inf), labels = FALSE)
  data.frame(d = od, g = og, y = oy)
})
od <- ordinal_data$d
og <- ordinal_data$g
oy <- ordinal_data$y

lines_of <- function(name, df, chars = character(0)) {
  rows <- apply(df, 1, function(x) paste(trimws(x), collapse = " "))
  vars <- ifelse(names(df) %in% chars, paste(names(df), "$"), names(df))
  paste0("data ", name, ";\n  input ", paste(vars, collapse = " "), ";\n  datalines;\n",
         paste(rows, collapse = "\n"), "\n;\nrun;\n")
}
dstring <- function(cname, text) {
  cat(sprintf("inline const std::string %s =\n", cname))
  for (l in strsplit(text, "\n")[[1]]) cat(sprintf("    \"%s\\n\"\n", l))
  cat("    ;\n\n")
}
