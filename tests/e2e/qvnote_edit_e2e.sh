#!/usr/bin/env bash
# End-to-end tests of qvnote's record view and options screen in tmux: a comment edited
# and found again in a new session, a record deleted from the view, a filter set in the
# options screen, and the history browser started with F8; the history checks after each.
# Usage: qvnote_edit_e2e.sh BIN_DIR [NEXT_PROGRAM (not used)]
set -u
BIN=$(cd "$1" && pwd)
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qvnote-edit-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
tmx_collect_sanitizer_reports "$WORK"

# Screen row N (from 0) as text.
row() { echo "$(tmx_screen | sed -n "$(($1 + 1))p")$(printf "%80s" "")"; }
# Name and extension on page row N of the list, as "NAME     EXT".
list_name() { local r; r=$(row $((6 + $1))); echo "${r:4:12}"; }
# Name and extension the record view shows, in the same form.
view_name() { local r; r=$(row 7); echo "${r:12:8} ${r:21:3}"; }

# Waits until COMMAND (a function printing a value) prints TEXT.
wait_value() {
  local text=$1 i
  shift
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    [ "$("$@")" = "$text" ] && return 0
    sleep 0.02
  done
  echo "'$*' shows '$("$@")', not '$text'" >&2
  return 1
}

comment_count() { "$BIN/qvhist" dump "$1" BASE.LOG --table 1 --index 1 | grep -c '^ *[0-9]'; }
checks_out() { "$BIN/qvhist" check "$1" BASE.LOG >/dev/null 2>&1; }

start_qvnote() {
  tmx_start "$1" exec "$BIN/qvnote" BASE.LOG
  tmx_wait_for "*** Top Of Database ***"
}

# Esc in the list; the program ends and the history is in order.
quit_and_check() {
  tmx_keys Escape
  tmx_wait_exit || return 1
  tmx_check "ends with status 1" [ "$(tmx_status)" = 1 ]
  tmx_stop
  tmx_check "the history checks" checks_out "$1"
}

test_edit_then_find_again() {
  local dir=$WORK/edit
  "$BIN/qvhist" make "$dir" --events 300 --seed 11 --base BASE.LOG >/dev/null
  start_qvnote "$dir" || return 1
  local first second
  first=$(list_name 0)
  second=$(list_name 1)
  tmx_keys Enter
  tmx_check "Enter opens the record view" tmx_wait_for "Enter/Change comments below"
  tmx_check "on the highlighted record" wait_value "$first" view_name
  tmx_keys Down Down
  tmx_text "Seen in the tmux test"
  tmx_keys F10
  tmx_check "F10 shows the next record" wait_value "$second" view_name
  tmx_keys Escape
  tmx_check "Esc returns to the list" tmx_wait_gone "Enter/Change comments below"
  tmx_check "rebuilt from its first row" wait_value "$first" list_name 0
  quit_and_check "$dir"
  tmx_check "the line is stored" grep -qF " 3| Seen in the tmux test" \
    <<<"$("$BIN/qvhist" dump "$dir" BASE.LOG --table 1)"

  start_qvnote "$dir" || return 1
  local k
  for k in 1 2 3; do  # the list drops keys typed ahead, so one at a time
    tmx_keys Right
    tmx_wait_for "Comment Line $k" >/dev/null
  done
  tmx_check "comment line 3 in the list" tmx_wait_for "Comment Line 3"
  tmx_check "shows the stored line" wait_value "Seen in the tmux test" \
    eval 'r=$(row 6); echo "${r:19:21}"'
  tmx_keys Enter
  tmx_check "and the record view shows it" tmx_wait_for "Seen in the tmux test"
  tmx_keys Escape
  tmx_wait_gone "Enter/Change comments below"
  quit_and_check "$dir"
}

test_delete_in_the_view() {
  local dir=$WORK/delete
  "$BIN/qvhist" make "$dir" --events 300 --seed 12 --base BASE.LOG >/dev/null
  local n
  n=$(comment_count "$dir")
  start_qvnote "$dir" || return 1
  local first second third
  first=$(list_name 0)
  second=$(list_name 1)
  third=$(list_name 2)
  tmx_keys Enter
  tmx_wait_for "Enter/Change comments below" || return 1
  tmx_keys F5
  tmx_check "F5 shows the next record" wait_value "$second" view_name
  tmx_keys End
  tmx_check "End shows the end marker" tmx_wait_for "*** End Of Database ***"
  tmx_keys PageDown
  tmx_check "the marker stays at the last record" tmx_wait_for "*** End Of Database ***"
  tmx_keys Home
  tmx_check "Home shows the top marker" tmx_wait_for "*** Top Of Database ***"
  tmx_check "and the first record" wait_value "$second" view_name
  tmx_keys Escape
  tmx_check "the list starts with the record after the deleted one" \
    wait_value "$second" list_name 0
  tmx_check "and goes on" [ "$(list_name 1)" = "$third" ]
  quit_and_check "$dir"
  tmx_check "one comment record fewer" [ "$(comment_count "$dir")" = $((n - 1)) ]
}

test_filter_and_history_browser() {
  local dir=$WORK/filter
  "$BIN/qvhist" make "$dir" --events 1000 --seed 1 --base BASE.LOG >/dev/null
  printf '#!/bin/sh\necho "QVSEEK got $*"\nsleep 0.3\n' >"$dir/QVSEEK.EXE"
  chmod +x "$dir/QVSEEK.EXE"
  start_qvnote "$dir" || return 1
  tmx_keys F3
  tmx_check "F3 opens the options screen" tmx_wait_for "[ Enter all options below ]"
  tmx_check "with its border texts" tmx_wait_for "[F8]=Browse files in history"
  local i
  for ((i = 0; i < 12; i++)); do tmx_keys DC; done
  tmx_text "*.c"
  tmx_keys F10
  tmx_check "the form closes" tmx_wait_gone "[ Enter all options below ]"
  tmx_check "the File option on the main screen" tmx_wait_for "File: *.C "
  tmx_check "only extension C is listed" wait_value "C  " eval 'r=$(list_name 0); echo "${r:9:3}"'
  local r bad=0
  for ((i = 0; i < 17; i++)); do
    r=$(list_name "$i")
    [ -z "${r// /}" ] || [ "${r:9:3}" = "C  " ] || bad=1
  done
  tmx_check "on every row" [ "$bad" = 0 ]

  tmx_keys F3
  tmx_wait_for "[ Enter all options below ]" || return 1
  tmx_check "the form keeps the last entry" wait_value "File: *.C   " eval 'r=$(row 8); echo "${r:3:12}"'
  tmx_keys F8
  tmx_check "F8 runs QVSEEK with the base name" tmx_wait_for "QVSEEK got BASE.LOG"
  tmx_check "the list comes back" tmx_wait_for "*** Top Of Database ***"
  tmx_check "with the filter" tmx_wait_for "File: *.C "
  quit_and_check "$dir"
}

tmx_run_tests test_edit_then_find_again test_delete_in_the_view test_filter_and_history_browser \
  test_no_sanitizer_reports
