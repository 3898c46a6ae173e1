#!/usr/bin/env bash
# Smoke test of the desktop window: starts PROGRAM under a virtual X server with an empty home,
# waits for the page's first call, takes a screenshot and checks that the page rendered, then
# sends SIGTERM and checks that the program exits with status 0.
#   window_smoke.sh PROGRAM [SCREENSHOT]    (SCREENSHOT defaults to ./window.png and is kept)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../support/proc.sh"

readonly first_call_wait=30      # seconds
readonly render_wait=10          # seconds
readonly exit_wait=15            # seconds
readonly min_colours=16          # text and coloured blocks give hundreds; a blank window a few
readonly background="rgb(23,23,28)"

if [[ "${1:-}" != --inside ]]; then
  if (($# < 1)); then
    echo "usage: $0 PROGRAM [SCREENSHOT]" >&2
    exit 2
  fi
  program=$(realpath "$1")
  shot=$(realpath -m "${2:-window.png}")
  mkdir -p "$(dirname "$shot")"
  # The screenshot must be taken inside the same X display, so this script runs again in there.
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$program" "$shot"
fi

program=$2
shot=$3
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "window_smoke: $*" >&2
  echo "--- the program's standard error:" >&2
  cat "$work/stderr" >&2
  exit 1
}

mkdir "$work/home"
: >"$work/stderr"
HOME="$work/home" "$program" 2>"$work/stderr" &
pid=$!

deadline=$((SECONDS + first_call_wait))
until grep -q "window: first call" "$work/stderr"; do
  running "$pid" || fail "the program ended before the page made its first call"
  ((SECONDS < deadline)) || fail "no call from the page within ${first_call_wait}s"
  sleep 0.1
done

# The first call comes from the page's script; painting may take a moment more.
deadline=$((SECONDS + render_wait))
for (( ; ; )); do
  import -window root "$shot"
  colours=$(identify -format %k "$shot")
  # Pixels of the bare window background, against the window's minimum area.
  plain=$(convert "$shot" -fill black +opaque "$background" -fill white -opaque "$background" \
    -format "%[fx:round(mean*w*h)]" info:)
  if ((colours > min_colours && plain < 1024 * 768 * 98 / 100)); then break; fi
  ((SECONDS < deadline)) || fail "the page did not render: $colours colours, $plain background pixels ($shot)"
  sleep 0.2
done
echo "window_smoke: rendered, $colours colours; screenshot $shot"

terminate "$pid" "$exit_wait" || fail "still running ${exit_wait}s after SIGTERM"
pid=
((exit_status == 0)) || fail "exit status $exit_status after SIGTERM"
echo "window_smoke: closed cleanly on SIGTERM"
