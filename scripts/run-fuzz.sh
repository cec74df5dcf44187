#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time and prints one line per
# target: executions, corpus size and findings. The seeds in fuzz/corpus/<target>
# are read, never written; what the fuzzer adds goes to BUILD_DIR/corpus/<target>,
# and a finding (the input that broke a property or crashed) to
# BUILD_DIR/findings/<target>/ (emptied at each run), with the log beside it.
#
#   bash scripts/run-fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# Exits 1 when any target had a finding.
set -uo pipefail

build=${1:?usage: run-fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run-fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$source_dir"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

failed=0
printf '%-18s %12s %8s %9s\n' target executions corpus findings
for target in "${targets[@]}"; do
  program="$build/bin/$target"
  if [ ! -x "$program" ]; then
    echo "$target: not built ($program)" >&2
    failed=1
    continue
  fi
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  log="$findings/last-run.log"
  "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$findings" -maxdepth 1 -type f ! -name last-run.log | wc -l)
  printf '%-18s %12s %8s %9s\n' "$target" "${runs:-?}" "$(find "$corpus" -type f | wc -l)" "$found"
  if [ $status -ne 0 ]; then
    failed=1
    echo "  $target stopped with status $status; the log: $log" >&2
    grep -m 5 -E 'ERROR|property broken|SUMMARY' "$log" | sed 's/^/    /' >&2
  fi
done
exit $failed
