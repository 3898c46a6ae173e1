#!/usr/bin/env bash
# Start-up cost of the desktop window with the real front end. Each run starts PROGRAM with a
# fresh home already set up with one OpenAI-compatible provider at the scripted mock service
# (MOCK_LLM), so the page opens on the chat, not on first-run set-up. Per run:
#   - first call: from starting PROGRAM to its "window: first call" log line (the page has loaded
#     and its script has called the back end through the message handler); the line carries its
#     own time, so polling does not blur it;
#   - chat shown: from starting PROGRAM to the end of the first look at the screen that finds the
#     composer drawn (looks are taken back to back from the first call on; the figure printed with
#     it says how long each took, which is the resolution);
#   - idle memory: after the chat has sat idle for IDLE seconds, the resident memory (VmRSS) and the
#     proportional set size (PSS, a shared page counted once in total rather than once per
#     process) of the program and all its descendants (the web engine's processes), with each
#     process's PSS split into anonymous and file-backed pages and when the process started
#     (10 ms resolution), which shows when the web engine's processes were spawned, and the CPU
#     time it has used (user + system, 10 ms resolution): start-up work, as the idle chat uses next
#     to none, and a figure a busy machine inflates far less than it does wall time.
# Runs under one virtual X server; prints every run, then the medians.
#   bench/window_start.sh PROGRAM [RUNS] [MOCK_LLM]
#     RUNS defaults to 7; MOCK_LLM to tests/support/orvex-mock-llm of PROGRAM's build.
#     IDLE (environment) defaults to 5 seconds; DETAIL=N also prints, for the last run, each
#     process's N largest mappings by PSS (libraries by path, anonymous memory as [anon]).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/proc.sh"

readonly idle_seconds=${IDLE:-5}
readonly detail=${DETAIL:-0}
readonly first_call_wait=60
readonly key="sk-bench-window-not-a-key"

if [[ "${1:-}" != --inside ]]; then
  if (($# < 1)); then
    echo "usage: $0 PROGRAM [RUNS] [MOCK_LLM]" >&2
    exit 2
  fi
  program=$(realpath "$1")
  mock=${3:-$(dirname "$program")/../../tests/support/orvex-mock-llm}
  [[ -x $mock ]] || {
    echo "no mock model service at $mock: name it as the third argument" >&2
    exit 2
  }
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$program" "${2:-7}" "$(realpath "$mock")"
fi

program=$2
runs=$3
mock=$4
work=$(mktemp -d)
pid=
mock_pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [[ -n $mock_pid ]]; then kill -TERM "$mock_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Field N of /proc/PID/stat (counted as in proc(5)).
stat_field() { sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f$(($2 - 2)); }
ticks=$(getconf CLK_TCK)

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Pixels of the screen's rectangle W H X Y that differ from the rectangle's most common colour,
# grabbed and counted in one process to keep each look short.
ink_on_screen() {
  local top
  top=$(import -window root -crop "$1x$2+$3+$4" +repage -format %c histogram:info:- |
    awk -F: '$1 + 0 > top { top = $1 + 0 } END { print top + 0 }')
  echo $(($1 * $2 - ${top:-0}))
}

: >"$work/mock.log"
"$mock" --port 0 >"$work/mock.log" 2>&1 &
mock_pid=$!
for ((i = 0; i < 100; i++)); do
  llm=$(grep -om1 'http://[^ ]*' "$work/mock.log") && break
  sleep 0.1
done
[[ -n ${llm:-} ]] || {
  cat "$work/mock.log" >&2
  echo "the mock service did not start" >&2
  exit 1
}

: >"$work/start_ms"
: >"$work/chat_ms"
: >"$work/rss_kb"
: >"$work/pss_kb"
: >"$work/cpu_ms"
for ((run = 1; run <= runs; run++)); do
  home="$work/home$run"
  mkdir -p "$home/.orvex"
  (
    umask 077
    printf '{"providers": {"openai": {"endpoint": "%s", "api_key": "%s", "enabled": true,
      "models": {"gpt-4o": {"enabled": true}}}}, "default_model": "openai:gpt-4o"}\n' "$llm" "$key" \
      >"$home/.orvex/config.json"
  )
  log="$work/stderr$run"
  : >"$log"
  started=$(date +%s%3N)
  env -u ORVEX_BROWSER_ADDR HOME="$home" "$program" 2>"$log" &
  pid=$!

  # The chat is shown when the composer (bottom centre of the window, right of the side panel) is
  # drawn: the loading screen draws nothing there. The side panel comes in the same render.
  deadline=$((SECONDS + first_call_wait))
  # Looking at the screen takes CPU from the program, so it starts only with the page's first call
  # (the chat cannot be drawn before it).
  until grep -q "window: first call" "$log"; do
    if ((SECONDS >= deadline)); then
      cat "$log" >&2
      echo "run $run: no first call within ${first_call_wait}s" >&2
      exit 1
    fi
    sleep 0.01
  done
  grabs=0
  grab_ms=0
  shown=
  while [[ -z $shown ]]; do
    if ((SECONDS >= deadline)); then
      cat "$log" >&2
      echo "run $run: the chat was not shown within ${first_call_wait}s" >&2
      exit 1
    fi
    before=$(date +%s%3N)
    composer=$(ink_on_screen 500 100 390 660 2>/dev/null) || composer=0
    after=$(date +%s%3N)
    grabs=$((grabs + 1))
    grab_ms=$((grab_ms + after - before))
    ((composer > 500)) && shown=$((after - started))
  done
  line=$(grep -m1 "window: first call" "$log")
  called=$(date -d "${line%% *}" +%s%3N)
  start_ms=$((called - started))

  sleep "$idle_seconds"
  rss=0
  pss=0
  parts=()
  born=$(stat_field "$pid" 22)
  cpu_total=0
  for p in $(tree "$pid"); do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    [[ -n $kb ]] || continue
    rss=$((rss + kb))
    read -r p_pss p_anon p_file < <(awk '/^Pss:/ { t = $2 } /^Pss_Anon:/ { a = $2 } /^Pss_File:/ { f = $2 }
      END { print t + 0, a + 0, f + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0 0")
    pss=$((pss + p_pss))
    # A helper process may end while it is being looked at.
    name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    started_at=$(stat_field "$p" 22 2>/dev/null) || continue
    started_at=$(((started_at - born) * 1000 / ticks))
    cpu=$(($(stat_field "$p" 14 2>/dev/null || echo 0) + $(stat_field "$p" 15 2>/dev/null || echo 0)))
    cpu=$((cpu * 1000 / ticks))
    cpu_total=$((cpu_total + cpu))
    parts+=("$name started +${started_at} ms, CPU ${cpu} ms, PSS $((p_pss / 1024)) MiB ($((p_anon / 1024)) anon, $((p_file / 1024)) file)")
    if ((run == runs && detail > 0)); then
      echo "  $name: the $detail largest mappings by PSS (KiB)"
      awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anon]" : $6 } /^Pss:/ { sum[name] += $2 }
        END { for (n in sum) print sum[n], n }' "/proc/$p/smaps" 2>/dev/null | sort -rn | awk -v n="$detail" 'NR <= n { print "    " $0 }'
    fi
  done

  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  echo "run $run: first call ${start_ms} ms, chat shown ${shown} ms ($grabs grabs of ~$((grab_ms / grabs)) ms);" \
    "CPU ${cpu_total} ms; idle RSS $((rss / 1024)) MiB, PSS $((pss / 1024)) MiB: $(printf '%s; ' "${parts[@]}" | sed 's/; $//')"
  echo "$start_ms" >>"$work/start_ms"
  echo "$shown" >>"$work/chat_ms"
  echo "$rss" >>"$work/rss_kb"
  echo "$pss" >>"$work/pss_kb"
  echo "$cpu_total" >>"$work/cpu_ms"
done

echo "median over $runs runs: start to first call $(median <"$work/start_ms") ms," \
  "start to chat shown $(median <"$work/chat_ms") ms, CPU of the tree $(median <"$work/cpu_ms") ms," \
  "idle RSS $(median <"$work/rss_kb" | awk '{ printf "%.0f", $1 / 1024 }') MiB" \
  "(PSS $(median <"$work/pss_kb" | awk '{ printf "%.0f", $1 / 1024 }') MiB)"
