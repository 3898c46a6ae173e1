# shellcheck shell=bash
# Shell helpers over /proc shared by the window tests and the window benchmark. Source it.

# Whether process $1 is alive: a zombie still answers kill -0, so its state is read instead.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [[ -n $state && $state != Z ]]
}

# Every process below $1, $1 included (the web engine's processes are the program's children).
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

# Sends SIGTERM to $1, a child of this shell, and waits up to $2 seconds for it to end. Sets
# exit_status to its status; fails when it is still running then. Not in a command substitution:
# only this shell can wait for its child.
# shellcheck disable=SC2034 # exit_status is read by the script that sourced this file
terminate() {
  kill -TERM "$1"
  local deadline=$((SECONDS + $2))
  while running "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
  exit_status=0
  wait "$1" || exit_status=$?
}
