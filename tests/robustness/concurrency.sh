#!/usr/bin/env bash
# Two programs started at the same moment on one history, many times, in every pairing of
# qvnote, qvrekey and qvhist check: exactly one gets in and the other is refused (qvnote
# and qvrekey with the box " The History files are in use by another program, execution
# aborting.", qvhist check with its message and status 1); two checks both get in, their
# locks being shared. After every race the history checks clean.
# Each program waits for a common start signal (start_on_signal). What is asserted does not
# depend on timing: qvnote holds the history until it is told to end, and qvrekey and
# qvhist check are given a full pipe as standard output, so that the one that got in waits
# at its first output, holding the history, until the refused one has ended.
# A race that comes to no outcome (both programs got in and wait at their output) ends the
# test at once.
# Usage: concurrency.sh BIN_DIR START_ON_SIGNAL   (QV_RACES: races per pairing, default 12)
set -u
BIN=$(cd "$1" && pwd)
START=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
source "$(dirname "$0")/robustness_lib.sh"
WORK=$(mktemp -d /tmp/qv-race-XXXXXX)
declare -A SOCK PID HOLD
SOCKETS=()  # every tmux server started, ended at the exit
trap 'for s in "${SOCKETS[@]}"; do tmux -S "$s" kill-server 2>/dev/null; rm -f "$s" "$s.conf"; done
      rm -rf "$WORK"' EXIT
RACES=${QV_RACES:-12}
TMX_TIMEOUT=${TMX_TIMEOUT:-30}
DIR=$WORK/history
IN_USE=" The History files are in use by another program, execution aborting."
CHECK_IN_USE="qvhist: the history of BASE.LOG is in use by another program"

# Closes, in a child about to start, the test's ends of the output FIFOs, so that only the
# test and each FIFO's own program keep them open.
close_holds() {
  local fd
  for fd in "${HOLD[@]}"; do eval "exec $fd>&-"; done
}

# Runs a tmx_ helper on the tmux server of qvnote NAME.
on() {
  local TMX_SOCKET=${SOCK[$1]}
  shift
  "$@"
}

# Starts program NAME (qvnote, qvrekey or check, with a suffix to tell two apart) waiting
# for the start signal.
start() {
  local name=$1 program=${1%[12]}
  rm -f "$WORK/ready-$name"
  case $program in
    qvnote)
      tmx_start "$DIR" "$START" "$WORK/ready-$name" "$WORK/go" "$BIN/qvnote" BASE.LOG
      SOCK[$name]=$TMX_SOCKET
      SOCKETS+=("$TMX_SOCKET")
      ;;
    qvrekey | check)
      local out=$WORK/out-$name hold command=("$BIN/qvrekey" BASE.LOG)
      [ "$program" = check ] && command=("$BIN/qvhist" check . BASE.LOG)
      rm -f "$out"
      mkfifo "$out"
      exec {hold}<>"$out"  # a reader, so that the program's open does not wait
      HOLD[$name]=$hold
      (close_holds && cd "$DIR" && exec "$START" "$WORK/ready-$name" "$WORK/go" --fill-stdout "${command[@]}" \
        </dev/null >"$out" 2>"$WORK/err-$name") &
      PID[$name]=$!
      ;;
  esac
}

# Gives the start signal once both programs wait for it.
go() {
  local i
  rm -f "$WORK/go"
  for ((i = 0; i < TMX_TIMEOUT * 100; i++)); do
    if [ -e "$WORK/ready-$1" ] && [ -e "$WORK/ready-$2" ]; then
      : >"$WORK/go"
      return 0
    fi
    sleep 0.01
  done
  echo "the programs did not start" >&2
  return 1
}

# What program NAME has come to: in, refused, or nothing yet (qvrekey and qvhist check,
# which wait at their first output once in, show only a refusal, by ending).
state() {
  case ${1%[12]} in
    qvnote)
      local screen
      screen=$(on "$1" tmx_screen)
      if [[ "$screen" == *"$IN_USE"* ]]; then
        echo refused
      elif [[ "$screen" == *"*** Top Of Database ***"* ]]; then
        echo in
      fi
      ;;
    *) kill -0 "${PID[$1]}" 2>/dev/null || echo refused ;;
  esac
}

# Waits until one of the two programs has come to a state; prints "NAME STATE".
first_outcome() {
  local i s
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    for name in "$1" "$2"; do
      s=$(state "$name")
      if [ -n "$s" ]; then
        echo "$name $s"
        return 0
      fi
    done
    sleep 0.02
  done
  echo "neither program got in nor was refused" >&2
  return 1
}

# Lets program NAME go on (drains its output) and ends it; sets FINISHED to its exit status
# and whether it was refused ("1 refused", "0 in").
FINISHED=""
finish() {
  local name=$1 status=unknown
  case ${name%[12]} in
    qvnote)
      local refused="" i
      for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
        refused=$(state "$name")
        [ -n "$refused" ] && break
        sleep 0.02
      done
      if [ "$refused" = refused ]; then
        on "$name" tmx_text x
      else
        on "$name" tmx_keys Escape
      fi
      on "$name" tmx_wait_exit >/dev/null && status=$(on "$name" tmx_status)
      tmux -S "${SOCK[$name]}" kill-server 2>/dev/null
      rm -f "${SOCK[$name]}" "${SOCK[$name]}.conf"
      unset "SOCK[$name]"
      FINISHED="$status $refused"
      ;;
    *)
      local out=$WORK/out-$name reader hold=${HOLD[$name]} drain
      exec {reader}<"$out"
      exec {hold}>&-
      unset "HOLD[$name]"
      (close_holds && exec cat) <&"$reader" >/dev/null &
      drain=$!
      exec {reader}<&-
      wait "${PID[$name]}"
      status=$?
      wait "$drain"
      if grep -qF -- "$IN_USE" "$WORK/err-$name" || grep -qF -- "$CHECK_IN_USE" "$WORK/err-$name"; then
        FINISHED="$status refused"
      else
        FINISHED="$status in"
      fi
      ;;
  esac
}

# The exit status a program ends with once it got in.
status_when_in() { [ "${1%[12]}" = check ] && echo 0 || echo 1; }

# One race of programs A and B: exactly one gets in.
race_one_in() {
  local a=$1 b=$2 what=$3 first winner loser w l
  start "$a"
  start "$b"
  go "$a" "$b" || return 1
  first=$(first_outcome "$a" "$b") || return 1
  # The first that came to a state tells who won: the other one.
  read -r name s <<<"$first"
  if [ "$s" = refused ]; then
    loser=$name
    winner=$([ "$name" = "$a" ] && echo "$b" || echo "$a")
  else
    winner=$name
    loser=$([ "$name" = "$a" ] && echo "$b" || echo "$a")
  fi
  # The loser ends first, while the winner holds the history; then the winner.
  finish "$loser"
  l=$FINISHED
  finish "$winner"
  w=$FINISHED
  tmx_check "$what: $loser refused with status 1" [ "$l" = "1 refused" ]
  tmx_check "$what: $winner got in" [ "$w" = "$(status_when_in "$winner") in" ]
  tmx_check "$what: the history checks clean" history_checks "$DIR"
}

# One race of two checks: both get in.
race_both_in() {
  local what=$1 a b
  start check1
  start check2
  go check1 check2 || return 1
  finish check1
  a=$FINISHED
  finish check2
  b=$FINISHED
  tmx_check "$what: both checks got in" [ "$a $b" = "0 in 0 in" ]
}

make_history "$DIR" 2000 11
for pair in "qvnote1 qvnote2" "qvnote1 qvrekey1" "qvnote1 check1" "qvrekey1 qvrekey2" \
  "qvrekey1 check1"; do
  for ((r = 1; r <= RACES; r++)); do
    race_one_in $pair "${pair/ / against } #$r" || exit 1
  done
done
for ((r = 1; r <= RACES; r++)); do
  race_both_in "check against check #$r" || exit 1
done
if ((TMX_FAILURES)); then
  echo "$TMX_FAILURES failure(s)" >&2
  exit 1
fi
echo "all passed"
