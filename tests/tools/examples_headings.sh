#!/usr/bin/env bash
# Runs every example program under the host's heading audit: fails when a
# listing heads a column by its internal name or leaves a template variable
# of a table unrendered (see host/otb_templates.h).
# usage: examples_headings.sh QOR_BINARY SOURCE_DIR
set -u
qor=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QOR_HEADING_AUDIT="$tmp/faults"
for program in "$src"/examples/*.qor; do
  (cd "$src/examples" && "$qor" "$program" --work "$tmp/work" >/dev/null 2>&1)
done
if [ -s "$QOR_HEADING_AUDIT" ]; then
  sort "$QOR_HEADING_AUDIT" | uniq -c
  exit 1
fi
