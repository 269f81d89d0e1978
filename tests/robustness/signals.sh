#!/usr/bin/env bash
# Break signals of the real programs: SIGINT, SIGTERM, SIGHUP and SIGQUIT in each state of
# qvnote (the start-up boxes, the list, the help window, the record view, the options form)
# and of qvrekey (its start-up boxes, the rebuild) end the program through quit_program, which
# here starts the next program named on the command line. In qvnote the tables are then
# closed properly: open flags 0, the record files' headers current, the history sound.
# Usage: signals.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
SHOW_ARGS=$2
source "$(dirname "$0")/robustness_lib.sh"
WORK=$(mktemp -d /tmp/qv-signals-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
SIGNALS=(INT TERM HUP QUIT)
TRIED=0

open_flags_clear() { indexes_usable "$1"; }
open_flags_set() {
  local f
  for f in X11 X12 X21 X31; do
    [ "$(od -An -tu2 -j16 -N2 "$1/BASE.$f" | tr -d ' ')" = 1 ] || return 1
  done
}
chained() { [ "$(cat "$1/args.txt" 2>/dev/null)" = "$(printf '2\n?\n%s' "$2")" ]; }

# Starts PROGRAM on a copy of PRISTINE (after PREPARE, a function given the copy), brings it
# to a state with ENTER (a function), sends each signal in turn and checks that it ended
# through quit_program; AFTER (a function given the copy) checks what it left.
in_state() {
  local what=$1 program=$2 base=$3 pristine=$4 prepare=$5 enter=$6 after=$7 sig dir
  for sig in "${SIGNALS[@]}"; do
    dir=$WORK/run
    fresh_copy "$pristine" "$dir"
    cp "$SHOW_ARGS" "$dir/next"
    $prepare "$dir"
    tmx_start "$dir" exec "$BIN/$program" "$base" next
    if ! $enter; then
      tmx_check "$program, $what: the state is reached" false
      tmx_stop
      continue
    fi
    kill -s "$sig" "$(tmx_pane_pid)"
    TRIED=$((TRIED + 1))
    tmx_check "$program, $what, SIG$sig: ends through quit_program" tmx_ended_with 0
    tmx_stop
    tmx_check "$program, $what, SIG$sig: the next program got ? and the base name" \
      chained "$dir" "$base"
    $after "$dir" "$program, $what, SIG$sig"
  done
}

nothing() { :; }
no_base_file() { rm "$1/BASE.LOG"; }
no_comments_index() { rm "$1/BASE.X31"; }
no_comments_records() { rm "$1/BASE.D02"; }
index_left_open() { printf '\x01' | dd of="$1/BASE.X31" bs=1 seek=16 conv=notrunc status=none; }

closed_properly() {
  tmx_check "$2: every open flag cleared" open_flags_clear "$1"
  tmx_check "$2: the history checks" history_checks "$1"
}
# The delete made in the record view is stored with the header naming it; the line typed
# without F10 is not.
view_closed_properly() {
  closed_properly "$@"
  tmx_check "$2: the F5 is stored" stored_delete "$1" "${ADDR[0]}"
  tmx_check "$2: the header names the freed record" [ "$(free_head "$1")" = "${ADDR[0]}" ]
  tmx_check "$2: the line typed without F10 is not stored" \
    bash -c "! grep -q NOT-STORED '$1/BASE.D02'"
}
records_unchanged() {
  local f
  for f in BASE.D01 BASE.D02 BASE.D03; do
    tmx_check "$2: $f unchanged" same_file "$PRISTINE" "$1" "$f"
  done
}
rebuild_left_open() {
  records_unchanged "$@"
  tmx_check "$2: the index files stay marked open" open_flags_set "$1"
}

in_box() { tmx_wait_for "$1" && tmx_wait_for "Press a key"; }
base_box() { in_box "The specified base file does not exist, execution aborting"; }
history_box() { in_box "The History files do not exist, execution aborting."; }
corrupt_box() { in_box "A system error has occured:  Index corrupted"; }
list() { tmx_wait_for "*** Top Of Database ***"; }
help_window() { list && tmx_keys F1 && tmx_wait_for "[ Help ]"; }
options_form() { list && tmx_keys F3 && tmx_wait_for "[ Enter all options below ]" && tmx_text "AB"; }
record_view() {
  list && tmx_keys Enter && view_shows 0 && tmx_keys F5 && view_shows 1 &&
    tmx_text "NOT-STORED" && tmx_wait_for "NOT-STORED"
}


PRISTINE=$WORK/history
make_history "$PRISTINE" 20000 9
read_list_order "$PRISTINE"

in_state "base file box" qvnote BASE.LOG "$PRISTINE" no_base_file base_box nothing
in_state "history files box" qvnote BASE.LOG "$PRISTINE" no_comments_index history_box nothing
in_state "Index corrupted box" qvnote BASE.LOG "$PRISTINE" index_left_open corrupt_box nothing
in_state "list" qvnote BASE.LOG "$PRISTINE" nothing list closed_properly
in_state "help window" qvnote BASE.LOG "$PRISTINE" nothing help_window closed_properly
in_state "options form" qvnote BASE.LOG "$PRISTINE" nothing options_form closed_properly
in_state "record view" qvnote BASE.LOG "$PRISTINE" nothing record_view view_closed_properly
in_state "base file box" qvrekey BASE.LOG "$PRISTINE" no_base_file base_box nothing
in_state "history files box" qvrekey BASE.LOG "$PRISTINE" no_comments_records history_box nothing
# The rebuild, held on a terminal of its own (tmux would let a stopped program go on).
for sig in "${SIGNALS[@]}"; do
  dir=$WORK/run
  fresh_copy "$PRISTINE" "$dir"
  cp "$SHOW_ARGS" "$dir/next"
  status=$("$(dirname "$0")/hold_rebuild.py" "$sig" "$dir" "$BIN/qvrekey" BASE.LOG next)
  tmx_check "qvrekey, rebuild, SIG$sig: the signal comes before the end" [ $? = 0 ]
  TRIED=$((TRIED + 1))
  tmx_check "qvrekey, rebuild, SIG$sig: ends through quit_program" [ "$status" = 0 ]
  tmx_check "qvrekey, rebuild, SIG$sig: the next program got ? and the base name" \
    chained "$dir" BASE.LOG
  rebuild_left_open "$dir" "qvrekey, rebuild, SIG$sig"
done

echo "signals tried: $TRIED"
if [ "$TMX_FAILURES" -ne 0 ]; then
  echo "$TMX_FAILURES check(s) failed" >&2
  exit 1
fi
