#!/usr/bin/env bash
# Runs every example program and keeps what it shows, or compares two such
# runs: the JSON tables' names, paths, groups, column names and types, rows
# (values at full precision) and notes (with their places), the exit codes,
# and the data sets written to the work folder. Labels and the listing may
# differ; anything else is reported. Needs jq.
#   bash tools/example-json.sh save DIR          (with build/bin/qor)
#   bash tools/example-json.sh compare OLD NEW
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  save)
    out=${2:?folder}
    mkdir -p "$out"
    for program in examples/*.qor; do
      name=$(basename "$program" .qor)
      rm -rf "$out/work_$name"
      status=0
      ./build/bin/qor "$program" --work "$out/work_$name" --json "$out/$name.json" >"$out/$name.lst" 2>"$out/$name.log" ||
        status=$?
      echo "$status" >"$out/$name.exit"
    done
    ;;
  compare)
    old=${2:?old folder}
    new=${3:?new folder}
    # Labels out, everything a script reads in.
    keep='[.steps[] | {proc, exit, notes, placed_notes,
            tables: [.tables[] | {name, path, groups, rows, columns: [.columns[] | {name, type}]}]}]'
    bad=0
    for f in "$old"/*.json; do
      name=$(basename "$f" .json)
      if ! cmp -s "$old/$name.exit" "$new/$name.exit"; then
        echo "$name: exit code $(cat "$old/$name.exit") -> $(cat "$new/$name.exit")"
        bad=1
      fi
      if ! diff <(jq -S "$keep" "$f") <(jq -S "$keep" "$new/$name.json") >/dev/null; then
        echo "$name: the JSON tables differ:"
        diff <(jq -S "$keep" "$f") <(jq -S "$keep" "$new/$name.json") | head -20
        bad=1
      fi
      for csv in "$old/work_$name"/*.csv; do
        [ -e "$csv" ] || continue
        if ! cmp -s "$csv" "$new/work_$name/$(basename "$csv")"; then
          echo "$name: data set $(basename "$csv") differs"
          bad=1
        fi
      done
    done
    [ "$bad" -eq 0 ] && echo "every example: the same tables, values, notes and data sets"
    exit "$bad"
    ;;
  *)
    echo "usage: $0 save DIR | compare OLD NEW" >&2
    exit 2
    ;;
esac
