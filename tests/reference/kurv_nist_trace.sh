#!/bin/bash
# The fixture of the NIST trace test: the iteration written out in R
# (kurv_nist_trace.R) on the first starts where GAUSS and MARQUARDT stop.
# Run from the repository root:
#   bash tests/reference/kurv_nist_trace.sh > tests/data/kurv/nist_trace.txt
set -e
echo "# fit method ROW iter sse ridge-or-step subiterations parameters..."
echo "# fit method END why iterations sse rank"
for fit in "Eckerle4 1 marquardt 20" "Eckerle4 1 gauss 20" "MGH10 1 marquardt 20" "MGH10 1 gauss 20" \
           "MGH17 1 marquardt 30" "MGH09 1 marquardt 20"; do
  set -- $fit
  Rscript tests/reference/kurv_nist_trace.R "$1" "$2" "$3" 2000 1e-8 "$4"
done
