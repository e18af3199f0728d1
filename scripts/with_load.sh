#!/usr/bin/env bash
# Runs a command beside busy loops, as on a clinician's computer that also runs a browser and a
# video call: LOAD_PER_CORE (default 4) loops for every core this shell may use, for as long as
# the command runs and never longer than LOAD_MAX_SECONDS (default 5400).
#   scripts/with_load.sh make test
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
per_core=${LOAD_PER_CORE:-4}
max_seconds=${LOAD_MAX_SECONDS:-5400}
cores=$(nproc)
loops=$((per_core * cores))
pids=()
stop_loops() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap stop_loops EXIT INT TERM
for _ in $(seq "$loops"); do
  timeout "$max_seconds" sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "with_load: $loops busy loops beside: $*" >&2
"$@"
