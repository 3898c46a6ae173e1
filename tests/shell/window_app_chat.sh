#!/usr/bin/env bash
# The application's own window driven as a person would: a fresh home set up with one
# OpenAI-compatible provider at the scripted mock service, a message typed into the composer and
# sent with Return, the streamed answer shown, then settings and usage opened from the side
# panel's footer. Checks that the page reached the back end through the window's message handler
# (the program listens on no TCP port, yet the mock received the message), that the program's own
# process maps no GL driver, and that SIGTERM ends the program with status 0. Screenshots
# chat.png, settings.png and usage.png go to SHOT_DIR and are kept for review.
#   window_app_chat.sh PROGRAM MOCK_LLM SHOT_DIR
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/../support/proc.sh"

readonly first_call_wait=30      # seconds
readonly step_wait=20            # seconds, for each later step
readonly exit_wait=15            # seconds
readonly message="Please say hello from the window"
readonly key="sk-window-Hq4Lm8Tz2Wc6"
# The agent first asks the model to classify the request (one plain answer), then streams the
# reply: two paragraphs, so that the answer covers several lines of the message list, each chunk
# after a pause so that the screen can be caught before the answer arrives.
readonly answer='{"type": "stream", "delay_ms": 700, "events": [
    {"content": "Hello from the window! This answer was streamed by the scripted model service "},
    {"content": "and arrived through the desktop window.\n\nA second paragraph follows, long enough "},
    {"content": "to wrap onto another line of the message list, so that the answer is plainly visible."},
    {"finish_reason": "stop"},
    {"usage": {"prompt_tokens": 1200, "completion_tokens": 48, "total_tokens": 1248}}]}'
readonly script='{
  "models": ["gpt-4o"],
  "replies": [
    {"type": "chat", "content": "{\"strategy\": \"direct\", \"scope\": \"small\"}"},
    '"$answer"'
  ],
  "default": '"$answer"'
}'

if [[ "${1:-}" != --inside ]]; then
  if (($# < 3)); then
    echo "usage: $0 PROGRAM MOCK_LLM SHOT_DIR" >&2
    exit 2
  fi
  program=$(realpath "$1")
  mock=$(realpath "$2")
  shots=$(realpath -m "$3")
  mkdir -p "$shots"
  # Screenshots and input must reach the same X display, so this script runs again in there.
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$program" "$mock" "$shots"
fi

program=$2
mock=$3
shots=$4
work=$(mktemp -d)
pid=
mock_pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [[ -n $mock_pid ]]; then kill -TERM "$mock_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "window_app_chat: $*" >&2
  echo "--- the program's standard error:" >&2
  cat "$work/stderr" >&2
  echo "--- the mock's output:" >&2
  cat "$work/mock.log" >&2
  exit 1
}

# The TCP sockets in LISTEN state held open by any process of the tree below $1, as
# "pid:local-address" words; none prints nothing.
listening() {
  local -A listen=()
  local inode rest
  # /proc/net/tcp*: "sl local rem st ... inode"; state 0A is LISTEN.
  while read -r local_addr state inode; do
    [[ $state == 0A ]] && listen[$inode]=$local_addr
  done < <(awk 'FNR > 1 { print $2, $4, $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  local p fd target
  for p in $(tree "$1"); do
    for fd in /proc/"$p"/fd/*; do
      target=$(readlink "$fd" 2>/dev/null) || continue
      [[ $target == socket:\[*\] ]] || continue
      inode=${target#socket:[}
      inode=${inode%]}
      rest=${listen[$inode]:-}
      [[ -n $rest ]] && echo "$p:$rest"
    done
  done
  return 0
}

# How many streamed chat requests that carry the typed message the mock has received.
streamed_requests() {
  node -e '
    const [url, text] = process.argv.slice(1);
    fetch(url).then((r) => r.json()).then((requests) => {
      const n = requests.filter((r) => {
        try { return JSON.parse(r.body).stream === true && r.body.includes(text); } catch { return false; }
      }).length;
      console.log(n);
    }).catch(() => console.log(0));' "${llm%/v1}/_mock/requests" "$message"
}

# The window's part of the screen, so that coordinates below are the window's own.
shoot() { import -window root -crop "${win_w}x${win_h}+${win_x}+${win_y}" +repage "$1"; }

# Pixels inside the rectangle W H X Y of a screenshot that differ from the rectangle's most common
# colour (its background, whichever theme is on).
ink() {
  local top
  top=$(convert "$1" -crop "$2x$3+$4+$5" +repage -format %c histogram:info:- |
    awk -F: '$1 + 0 > top { top = $1 + 0 } END { print top + 0 }')
  echo $(($2 * $3 - top))
}

# Pixels that differ between two screenshots inside the rectangle W H X Y.
changed() {
  convert "$1" "$2" -crop "$3x$4+$5+$6" +repage -compose difference -composite -colorspace gray \
    -threshold 2% -format "%[fx:round(mean*w*h)]" info:
}

# The vertical centres of the buttons in the side panel's footer, top to bottom, in screenshot $1
# of a window $2 pixels high; found on the screen, so a button added to the footer breaks nothing.
footer_rows() {
  local shot=$1 h=$2 half=$(($2 / 2)) top
  # The footer's top border: the lowest row of the panel's right part whose colour is not the
  # panel's own (that part holds no text).
  top=$(convert "$shot" -crop "100x${half}+150+${half}" +repage -scale "1x${half}!" txt:- |
    awk 'NR > 1 { match($0, /#[0-9A-Fa-f]+/); c[NR - 2] = substr($0, RSTART, RLENGTH) }
      END { bg = c[NR - 2]; for (y = NR - 2; y >= 0; y--) if (c[y] != bg) { print y; exit } }')
  [[ -n $top ]] || return 1
  top=$((half + top + 2))
  # Icons sit in a column near the left edge; each run of drawn rows there is one button.
  convert "$shot" -crop "24x$((h - top))+10+${top}" +repage -scale "1x$((h - top))!" txt:- |
    awk -v top="$top" 'NR > 1 { match($0, /#[0-9A-Fa-f]+/); c[NR - 2] = substr($0, RSTART, RLENGTH); n = NR - 1 }
      END { bg = c[n - 1]; start = -1
            for (y = 0; y <= n; y++) {
              ink = (y < n && c[y] != bg)
              if (ink && start < 0) start = y
              if (!ink && start >= 0) { print top + int((start + y - 1) / 2); start = -1 } } }'
}

# --- the mock model service and a home set up with one provider at it
printf '%s\n' "$script" >"$work/script.json"
: >"$work/mock.log"
"$mock" --port 0 --script "$work/script.json" >"$work/mock.log" 2>&1 &
mock_pid=$!
deadline=$((SECONDS + step_wait))
until llm=$(grep -om1 'http://[^ ]*' "$work/mock.log"); do
  running "$mock_pid" || fail "the mock service ended at start"
  ((SECONDS < deadline)) || fail "the mock service printed no address within ${step_wait}s"
  sleep 0.1
done
# The detector of listening sockets must see the mock's own, or its silence below proves nothing.
[[ -n $(listening "$mock_pid") ]] || fail "no listening socket found for the mock service (pid $mock_pid)"

home="$work/home"
mkdir -p "$home/.orvex"
chmod 700 "$home/.orvex"
(
  umask 077
  cat >"$home/.orvex/config.json" <<EOF
{
  "providers": {
    "openai": {
      "endpoint": "$llm",
      "api_key": "$key",
      "enabled": true,
      "models": {"gpt-4o": {"enabled": true}}
    }
  },
  "default_model": "openai:gpt-4o"
}
EOF
)

# --- the program, in window mode whatever the caller's environment says
: >"$work/stderr"
env -u ORVEX_BROWSER_ADDR -u ORVEX_BROWSER_TOKEN HOME="$home" "$program" 2>"$work/stderr" &
pid=$!

deadline=$((SECONDS + first_call_wait))
until grep -q "window: first call" "$work/stderr"; do
  running "$pid" || fail "the program ended before the page made its first call"
  ((SECONDS < deadline)) || fail "no call from the page within ${first_call_wait}s"
  sleep 0.1
done

deadline=$((SECONDS + step_wait))
until wid=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1) && [[ -n $wid ]]; do
  ((SECONDS < deadline)) || fail "no visible window of the program within ${step_wait}s"
  sleep 0.1
done
eval "$(xdotool getwindowgeometry --shell "$wid")"  # X Y WIDTH HEIGHT
win_x=$X
win_y=$Y
win_w=$WIDTH
win_h=$HEIGHT

# The layout at the window's size: the side panel is 256 px wide on the left; the composer sits
# at the bottom of the rest; the message list lies between the top bar and the composer.
readonly side_w=256
list_x=$((side_w + 1))
list_y=60
list_w=$((win_w - side_w - 2))
list_h=$((win_h - 220))

# Wait for the chat screen: the loading screen draws no side panel.
deadline=$((SECONDS + step_wait))
for (( ; ; )); do
  shoot "$shots/ready.png"
  side_ink=$(ink "$shots/ready.png" "$side_w" "$win_h" 0 0)
  ((side_ink > 2000)) && break
  ((SECONDS < deadline)) || fail "the chat screen did not render: $side_ink drawn pixels in the side panel"
  sleep 0.2
done
sleep 0.5
shoot "$shots/ready.png"
# Settings first, usage second.
mapfile -t footer < <(footer_rows "$shots/ready.png" "$win_h")
((${#footer[@]} >= 2)) ||
  fail "found ${#footer[@]} buttons in the side panel's footer, not settings and usage ($shots/ready.png)"

# --- a message typed into the composer and sent with Return
xdotool mousemove --window "$wid" $(((side_w + win_w) / 2)) $((win_h - 70)) click 1
sleep 0.3
xdotool type --delay 15 "$message"
xdotool key Return

deadline=$((SECONDS + step_wait))
until (($(streamed_requests) > 0)); do
  ((SECONDS < deadline)) || fail "the message did not reach the model service within ${step_wait}s"
  sleep 0.05
done
shoot "$shots/pending.png"
before=$(ink "$shots/pending.png" "$list_w" "$list_h" "$list_x" "$list_y")

# The answer is shown when the message list holds much more than it did while the request was
# pending (the typed message was drawn long before: the classification went first) - a paragraph
# of text draws thousands of pixels, a spinner a few hundred - and has stopped changing.
deadline=$((SECONDS + step_wait))
prev=
for (( ; ; )); do
  sleep 0.5
  shoot "$shots/chat.png"
  now=$(ink "$shots/chat.png" "$list_w" "$list_h" "$list_x" "$list_y")
  if ((now > before + 3000)) && [[ $now == "$prev" ]]; then break; fi
  ((SECONDS < deadline)) || fail "the answer was not shown: $before drawn pixels before it, $now after ($shots/chat.png)"
  prev=$now
done
sent=$(streamed_requests)
((sent == 1)) || fail "the message was sent $sent times"
echo "window_app_chat: answer shown ($before -> $now drawn pixels in the message list); screenshot $shots/chat.png"

# --- settings and usage from the side panel's footer (settings above usage)
open_view() {
  local name=$1 y=$2 other=$3
  xdotool mousemove --window "$wid" 60 "$y" click 1
  local deadline=$((SECONDS + step_wait)) diff
  for (( ; ; )); do
    sleep 0.3
    shoot "$shots/$name.png"
    diff=$(changed "$other" "$shots/$name.png" "$list_w" "$list_h" "$list_x" "$list_y")
    ((diff > 5000)) && break
    ((SECONDS < deadline)) || fail "$name did not open: $diff pixels of the main area changed ($shots/$name.png)"
  done
  sleep 0.5
  shoot "$shots/$name.png"
  echo "window_app_chat: $name shown ($diff pixels of the main area changed); screenshot $shots/$name.png"
}
open_view settings "${footer[0]}" "$shots/chat.png"
open_view usage "${footer[1]}" "$shots/settings.png"

# --- the calls went through the window's message handler: nothing of the program listens on TCP
sockets=$(listening "$pid")
[[ -z $sockets ]] || fail "the program listens on TCP in window mode: $sockets"
grep -q "$key" "$work/stderr" && fail "the API key was logged"

# --- the window draws nothing with GL: no GL driver in the program's own process (Mesa's software
# driver brings LLVM, some 20 MiB), while the web process, which needs EGL, found its driver
gl_driver='/dri/|libLLVM|_mesa\.so'
grep -qE "$gl_driver" "/proc/$pid/maps" && fail "a GL driver is mapped in the program: $(grep -oE "/[^ ]*($gl_driver)[^ ]*" "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
web_gl=
for p in $(tree "$pid"); do
  [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces ]] && grep -qE "$gl_driver" "/proc/$p/maps" 2>/dev/null && web_gl=$p
done
[[ -n $web_gl ]] || fail "no web process with a GL driver (the driver check would prove nothing)"
echo "window_app_chat: no GL driver in the program; the web process (pid $web_gl) has one"

terminate "$pid" "$exit_wait" || fail "still running ${exit_wait}s after SIGTERM"
pid=
((exit_status == 0)) || fail "exit status $exit_status after SIGTERM"
echo "window_app_chat: closed cleanly on SIGTERM"
