#!/usr/bin/env bash
# Lists the listing's heading faults. First the static audit: every column
# the procedures' code defines with a written name, whether or not a run
# draws it (tools/heading-audit-static.py). Then the runtime audit: runs
# every example program and the tests with the host's heading audit on
# (QOR_HEADING_AUDIT, see
# host/otb_templates.h; the procedure tests hand it to the runs of qor
# through QOR_HEADING_COLLECT) and prints each fault once, with the number
# of tables that showed it:
#   count  PROC  template-path  column|variable  NAME
# usage: bash tools/heading-audit.sh [PROC ...]   (build/ must be built;
# PROC limits the list to those procedures, e.g. LMF KURV)
# Exit status 1 when a fault is listed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
static=0
python3 tools/heading-audit-static.py || static=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QOR_HEADING_COLLECT="$tmp/faults"
: >"$QOR_HEADING_COLLECT"
for program in examples/*.qor; do
  (cd examples && QOR_HEADING_AUDIT="$QOR_HEADING_COLLECT" "$root/build/bin/qor" "$root/$program" --work "$tmp/work" \
     >/dev/null 2>&1) || true
done
(cd build && ctest -j "$(nproc)" >/dev/null 2>&1) || true
procs=("$@")
filter() {
  if ((${#procs[@]})); then
    awk -F'\t' -v list="${procs[*]}" 'BEGIN { n = split(toupper(list), p, " "); for (i = 1; i <= n; i++) want[p[i]] = 1 }
                                       toupper($1) in want'
  else
    cat
  fi
}
faults=$(filter <"$QOR_HEADING_COLLECT" | sort | uniq -c | sort -k2,2 -k3,3 -k5,5)
if [ -n "$faults" ]; then
  printf '%s\n' "$faults"
  echo "$(printf '%s\n' "$faults" | wc -l) heading faults" >&2
  exit 1
fi
echo "no heading faults in the runs" >&2
exit "$static"
