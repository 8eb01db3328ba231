#!/usr/bin/env bash
# Builds every fuzz target (clang's libFuzzer, with AddressSanitizer and UndefinedBehavior-
# Sanitizer) and runs each for SECONDS (default 60) from its seed corpus, which the project's
# own encoders make from samples/sample-log.jsonl.
#
#   scripts/fuzz.sh [SECONDS] [TARGET=SECONDS ...]   e.g. scripts/fuzz.sh 15 jsonline=60
#
# FUZZ_BUILD_DIR (default build-fuzz) is the build; FUZZ_TARGETS (default: all) names the
# targets to run, FUZZ_JOBS (default 1) how many run at once. What a run adds to a target's
# corpus is kept in FUZZ_BUILD_DIR/fuzz/corpus/TARGET for the next run. A finding (a sanitizer
# report, a property that does not hold, a crash, a hang) fails the script, and the path of its
# reproducer is printed; the run's log is in FUZZ_BUILD_DIR/fuzz/logs/TARGET.log. A target's
# dictionary is fuzz/dict/TARGET.dict, its own libFuzzer options fuzz/options/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=60
declare -A target_seconds=()
for arg in "$@"; do
  case "$arg" in
    *=*) target_seconds[${arg%%=*}]=${arg#*=} ;;
    *) seconds=$arg ;;
  esac
done

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
all_targets=(records stubs frames live datetime jsonline linereader)
targets=(${FUZZ_TARGETS:-${all_targets[@]}})
jobs=${FUZZ_JOBS:-1}

# Through ccache when it is installed, as scripts/build.sh builds (scripts/ccache.sh).
# shellcheck source=scripts/ccache.sh
. scripts/ccache.sh
# DEBUG_INFO and TESTS_OPTIMIZE as for scripts/build.sh.
# shellcheck source=scripts/build-flags.sh
. scripts/build-flags.sh
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON \
  "${ccache_args[@]}" "${build_flag_args[@]}" -DVYR_FUZZ=ON -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_all

work=$build_dir/fuzz
rm -rf "$work/seeds"
"$build_dir/bin/fuzz_make_seeds" "$work/seeds" samples/sample-log.jsonl
mkdir -p "$work/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; what it found, or its figures, go to logs/TARGET.summary.
run_target() {
  local t=$1 s=$2
  local log=$work/logs/$t.log summary=$work/logs/$t.summary findings=$work/findings/$t
  mkdir -p "$work/corpus/$t" "$findings"
  local args=(-max_total_time="$s" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ ! -f "fuzz/dict/$t.dict" ] || args+=(-dict="fuzz/dict/$t.dict")
  [ ! -f "fuzz/options/$t" ] || args+=($(cat "fuzz/options/$t"))
  if "$build_dir/bin/fuzz_$t" "${args[@]}" "$work/corpus/$t" "$work/seeds/$t" >"$log" 2>&1; then
    local done_line execs files
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    files=$(find "$work/corpus/$t" -type f | wc -l)
    echo "fuzz: $t clean after ${s}s: $execs executions; $(echo ${done_line#*DONE}); corpus $files files" \
      >"$summary"
    return 0
  fi
  {
    echo "fuzz: $t FOUND A FAULT; its log: $log"
    grep -E 'ERROR:|property does not hold|raised:|SUMMARY:' "$log" | head -5 | sed 's/^/  /'
    local unit
    unit=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    echo "  reproducer: ${unit:-(none written; see the log)}"
    echo "  run it again: $build_dir/bin/fuzz_$t ${unit:-REPRODUCER}"
  } >"$summary"
  return 1
}

failed=0
# The longest runs start first and a freed place takes the next at once, so that the targets
# end together: with two places the runs take about as long as the longest target plus its
# share of the rest.
ordered=()
while read -r _ t; do ordered+=("$t"); done < <(
  for t in "${targets[@]}"; do echo "${target_seconds[$t]:-$seconds} $t"; done | sort -s -k1,1nr)
declare -A running=()  # pid -> target
finish_one() {
  local pid
  wait -n -p pid "${!running[@]}" || failed=1
  cat "$work/logs/${running[$pid]}.summary"
  unset "running[$pid]"
}
for t in "${ordered[@]}"; do
  [ -x "$build_dir/bin/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; failed=1; continue; }
  echo "fuzz: running $t for ${target_seconds[$t]:-$seconds}s"
  run_target "$t" "${target_seconds[$t]:-$seconds}" &
  running[$!]=$t
  ((${#running[@]} < jobs)) || finish_one
done
while ((${#running[@]})); do finish_one; done
exit "$failed"
