#!/usr/bin/env bash
# Start-up cost of the desktop window. For each run: the time from starting PROGRAM to its
# "window: first call" log line (the page has loaded, its script runs and has called the back
# end), and the resident memory (VmRSS) of the program and all its descendants (the web engine's
# processes) after it has sat idle for a few seconds; also their proportional set size (PSS), which
# counts a shared page once rather than once per process. Runs under one virtual X server, each with an
# empty home; prints every run, then the medians.
#   bench/window_start.sh PROGRAM [RUNS]     (RUNS defaults to 7)
set -euo pipefail

readonly idle_seconds=3
readonly first_call_wait=60

if [[ "${1:-}" != --inside ]]; then
  if (($# < 1)); then
    echo "usage: $0 PROGRAM [RUNS]" >&2
    exit 2
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$(realpath "$1")" "${2:-7}"
fi

program=$2
runs=$3
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every process below $1, $1 included.
tree() {
  local -A children=()
  local stat p parent
  for stat in /proc/[0-9]*/stat; do
    p=${stat#/proc/}
    p=${p%/stat}
    parent=$(sed 's/.*) //' "$stat" 2>/dev/null | cut -d' ' -f2) || continue
    [[ -n $parent ]] && children[$parent]+=" $p"
  done
  local queue=("$1") out=()
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    out+=("$p")
    for c in ${children[$p]:-}; do queue+=("$c"); done
  done
  echo "${out[@]}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/start_ms"
: >"$work/rss_kb"
: >"$work/pss_kb"
for ((run = 1; run <= runs; run++)); do
  home="$work/home$run"
  mkdir "$home"
  log="$work/stderr$run"
  : >"$log"
  started=$(date +%s%3N)
  HOME="$home" "$program" 2>"$log" &
  pid=$!
  deadline=$((SECONDS + first_call_wait))
  until line=$(grep -m1 "window: first call" "$log"); do
    if ((SECONDS >= deadline)); then
      cat "$log" >&2
      echo "run $run: no first call within ${first_call_wait}s" >&2
      exit 1
    fi
    sleep 0.01
  done
  # The log line carries its own time (milliseconds, UTC), so polling does not blur the figure.
  called=$(date -d "${line%% *}" +%s%3N)
  start_ms=$((called - started))

  sleep "$idle_seconds"
  rss=0
  pss=0
  names=()
  for p in $(tree "$pid"); do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    [[ -n $kb ]] || continue
    rss=$((rss + kb))
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    pss=$((pss + ${kb:-0}))
    names+=("$(cat "/proc/$p/comm" 2>/dev/null || echo "?")")
  done

  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  echo "run $run: first call after ${start_ms} ms; idle RSS $((rss / 1024)) MiB (PSS $((pss / 1024)) MiB) over ${#names[@]} processes (${names[*]})"
  echo "$start_ms" >>"$work/start_ms"
  echo "$rss" >>"$work/rss_kb"
  echo "$pss" >>"$work/pss_kb"
done

echo "median over $runs runs: start to first call $(median <"$work/start_ms") ms," \
  "idle RSS $(median <"$work/rss_kb" | awk '{ printf "%.0f", $1 / 1024 }') MiB" \
  "(PSS $(median <"$work/pss_kb" | awk '{ printf "%.0f", $1 / 1024 }') MiB)"
