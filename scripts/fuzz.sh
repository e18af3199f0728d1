#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs each for FUZZ_SECONDS (60 by default), FUZZ_JOBS
# at a time (2), each from its seed corpus in fuzz/corpus/<name> and the corpus grown by earlier
# runs in BUILD/fuzz/corpus/<name>. A crash, leak, sanitizer report or time-out fails the run and
# leaves its input in BUILD/fuzz/artifacts/. One target longer: FUZZ_TARGETS=markdown_fuzz
# FUZZ_SECONDS=3600 make fuzz (or run BUILD/fuzz/<name> yourself with libFuzzer's flags).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${JOBS:-4}
SECONDS_EACH=${FUZZ_SECONDS:-60}
PARALLEL=${FUZZ_JOBS:-2}

# libFuzzer's runtime: Debian's clang and its compiler-rt; only this step needs them.
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "fuzz: Debian packages: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cmake -S . -B "$BUILD" -G Ninja >/dev/null  # finds the runtime on a machine that just got it
cmake --build "$BUILD" -j "$JOBS" --target corvale_fuzzers

targets=${FUZZ_TARGETS:-$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')}
mkdir -p "$BUILD/fuzz/artifacts" "$BUILD/fuzz/logs"
run_one() {
  local name=$1 seeds="fuzz/corpus/${1%_fuzz}" work="$BUILD/fuzz/corpus/${1%_fuzz}"
  mkdir -p "$work"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$name" "$work" "$seeds" -max_total_time="$SECONDS_EACH" -use_value_profile=1 \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$BUILD/fuzz/artifacts/$name-" >"$BUILD/fuzz/logs/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 '^stat::number_of_executed_units' "$BUILD/fuzz/logs/$name.log" | awk '{print $2}') runs, no crash"
  else
    echo "fuzz: $name FAILED; see $BUILD/fuzz/logs/$name.log and $BUILD/fuzz/artifacts/"
    tail -30 "$BUILD/fuzz/logs/$name.log"
    return 1
  fi
}
export -f run_one
export BUILD SECONDS_EACH
printf '%s\n' $targets | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'
