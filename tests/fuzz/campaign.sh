#!/bin/sh
# Fuzz campaigns on the targets of a libFuzzer build (make fuzz).
#
#   tests/fuzz/campaign.sh BUILD_DIR run     each target for FUZZ_TIME seconds
#   tests/fuzz/campaign.sh BUILD_DIR cover   source coverage of each corpus
#
# FUZZ_TIME (seconds per target, default 600), FUZZ_TARGETS (default: every
# folder of tests/fuzz/corpus), FUZZ_PARALLEL (targets at a time, default 1).
# New inputs go to BUILD_DIR/fuzz-corpus/<target> (the seeds in the source
# tree are only read), crashes to BUILD_DIR/fuzz-crashes, logs with the
# final statistics to BUILD_DIR/fuzz-logs. A crash fails the run; turn it
# into a named input under tests/fuzz/corpus/<target> with its fix.
set -u
build=${1:?build folder}
mode=${2:-run}
src=$(cd "$(dirname "$0")" && pwd)
time=${FUZZ_TIME:-600}
parallel=${FUZZ_PARALLEL:-1}
targets=${FUZZ_TARGETS:-$(ls "$src/corpus")}
mkdir -p "$build/fuzz-corpus" "$build/fuzz-crashes" "$build/fuzz-logs" "$build/fuzz-cov"

run_one() {
  t=$1
  mkdir -p "$build/fuzz-corpus/$t"
  LLVM_PROFILE_FILE="$build/fuzz-cov/$t-run.profraw" "$build/fuzz/$t" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-crashes/$t-" "$build/fuzz-corpus/$t" "$src/corpus/$t" \
    >"$build/fuzz-logs/$t.log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$t.log" | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/fuzz-logs/$t.log" | grep -o '[0-9]*$')
  echo "$t: exit $rc, ${runs:-?} executions, ${speed:-?} exec/s"
  return $rc
}

cover_one() {
  t=$1
  rm -f "$build/fuzz-cov/$t".*
  LLVM_PROFILE_FILE="$build/fuzz-cov/$t.profraw" "$build/fuzz/$t" -runs=0 \
    "$build/fuzz-corpus/$t" "$src/corpus/$t" >/dev/null 2>&1 || return 1
  llvm-profdata-14 merge -sparse "$build/fuzz-cov/$t.profraw" -o "$build/fuzz-cov/$t.profdata" || return 1
  llvm-cov-14 report "$build/fuzz/$t" -instr-profile="$build/fuzz-cov/$t.profdata" \
    -ignore-filename-regex='/usr/|tests/' >"$build/fuzz-cov/$t.txt" || return 1
  echo "$t: $(tail -1 "$build/fuzz-cov/$t.txt" | awk '{print "regions " $4 ", functions " $7 ", lines " $10}')"
}

status=0
case $mode in
  run)
    running=0
    for t in $targets; do
      run_one "$t" || status=1 &
      running=$((running + 1))
      if [ "$running" -ge "$parallel" ]; then
        wait
        running=0
      fi
    done
    wait
    # Background jobs cannot set status: judge by the crash folder.
    if [ -n "$(ls "$build/fuzz-crashes")" ]; then
      echo "crashes found:" && ls "$build/fuzz-crashes"
      status=1
    fi
    ;;
  cover)
    for t in $targets; do cover_one "$t" || status=1; done
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
exit $status
