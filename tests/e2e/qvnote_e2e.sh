#!/usr/bin/env bash
# End-to-end tests of qvnote in tmux: the list of a 2,000-event history with paging, help,
# delete and quit; chaining to a next program; a missing history file; break signals.
# Usage: qvnote_e2e.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
SHOW_ARGS=$2
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qvnote-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
# A sanitizer report in a sanitized build goes to a file, checked at the end.
tmx_collect_sanitizer_reports "$WORK"

# Name and extension shown on page row N, as "NAME     EXT".
row_name() { local r; r=$(tmx_row $((6 + $1))); echo "${r:4:12}"; }

# Waits until page row N shows the name and extension TEXT.
wait_row_name() {
  local n=$1 text=$2 i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    [ "$(row_name "$n")" = "$text" ] && return 0
    sleep 0.02
  done
  echo "page row $n shows '$(row_name "$n")', not '$text'" >&2
  return 1
}

make_history() {
  "$BIN/qvhist" make "$1" --events "$2" --seed 11 --base BASE.LOG >/dev/null
}

# The names of the comment records in list order, one "NAME     EXT" per line.
list_names() {
  "$BIN/qvhist" dump "$1" BASE.LOG --table 1 --index 1 | sed '1,2d;$d' |
    while IFS= read -r line; do
      key=${line:10}
      echo "${key:0:8} ${key:8:3}"
    done
}

open_flags_clear() {
  local f flag
  for f in X11 X12 X21 X31; do
    flag=$(od -An -tu2 -j16 -N2 "$1/BASE.$f" | tr -d ' ')
    [ "$flag" = 0 ] || return 1
  done
}

history_checks() { "$BIN/qvhist" check "$1" BASE.LOG >/dev/null 2>&1; }

screen_lacks() { ! tmx_screen | grep -qF -- "$1"; }

test_list_help_delete_quit() {
  local dir=$WORK/list
  make_history "$dir" 2000
  mapfile -t names < <(list_names "$dir")
  local n=${#names[@]}
  tmx_start "$dir" exec "$BIN/qvnote" BASE.LOG
  tmx_wait_for "*** Top Of Database ***" || return 1
  tmx_check "the title" tmx_row_has 0 "Maintain and Browse File Comments"
  tmx_check "the base name" tmx_row_has 0 "Base File: BASE.LOG"
  tmx_check "the status line with the arrows" tmx_row_has 24 "PGUP PGDN HOME END ↑↓←→"
  tmx_check "the list header" tmx_row_has 4 "    File     Ext   Log Date/Time     Path"
  tmx_check "the first page's row 0" [ "$(row_name 0)" = "${names[0]}" ]
  tmx_check "the first page's row 16" [ "$(row_name 16)" = "${names[16]}" ]

  tmx_keys PageDown
  tmx_check "PgDn shows the next 17 records" wait_row_name 0 "${names[17]}"
  tmx_check "PgDn removes the top marker" tmx_wait_gone "*** Top Of Database ***"

  tmx_keys End
  tmx_check "End shows the end marker" tmx_wait_for "*** End Of Database ***"
  tmx_check "End shows the last record on row 16" wait_row_name 16 "${names[n - 1]}"

  tmx_keys F1
  tmx_check "F1 opens the help window" tmx_wait_for "[ Help ]"
  tmx_check "help of the list" tmx_wait_for "THE COMMENT LIST"
  tmx_keys Escape
  tmx_check "Esc closes the help window" tmx_wait_gone "[ Help ]"

  tmx_keys F5  # the highlight is on the last record
  tmx_check "F5 deletes the last record" wait_row_name 16 "${names[n - 2]}"
  tmx_check "the page ends one record earlier" wait_row_name 0 "${names[n - 18]}"

  tmx_keys Escape
  tmx_check "Esc ends with status 1" tmx_ended_with 1
  tmx_check "the screen is cleared" tmx_screen_blank
  tmx_stop
  tmx_check "every open flag cleared" open_flags_clear "$dir"
  tmx_check "the history checks" history_checks "$dir"
  mapfile -t left < <(list_names "$dir")
  tmx_check "only the last comment record is gone" \
    [ "$(printf '%s\n' "${left[@]}")" = "$(printf '%s\n' "${names[@]:0:n-1}")" ]
}

test_chaining() {
  local dir=$WORK/chain
  make_history "$dir" 50
  printf '#!/bin/sh\n{ echo "$#"; for a in "$@"; do echo "$a"; done; } > script-args.txt\n' \
    >"$dir/next.sh"
  chmod +x "$dir/next.sh"
  cp "$SHOW_ARGS" "$dir/next"

  tmx_start "$dir" exec "$BIN/qvnote" ../chain/BASE.LOG next.sh
  tmx_wait_for "*** Top Of Database ***" || return 1
  tmx_check "the base name is shown without its directory" tmx_row_has 0 "Base File: BASE.LOG"
  tmx_check "and nothing of the directory" screen_lacks "chain/"
  tmx_keys Escape
  tmx_check "the script ran in qvnote's place" tmx_ended_with 0
  tmx_check "the screen is left as it was" tmx_row_has 0 "Maintain and Browse File Comments"
  tmx_stop
  tmx_check "the script got the base name as typed" \
    [ "$(cat "$dir/script-args.txt" 2>/dev/null)" = "$(printf '1\n../chain/BASE.LOG')" ]
  tmx_check "files closed before chaining" open_flags_clear "$dir"

  tmx_start "$dir" exec "$BIN/qvnote" ../chain/BASE.LOG next
  tmx_wait_for "*** Top Of Database ***" || return 1
  tmx_keys C-c
  tmx_check "Ctrl-C chains too" tmx_ended_with 0
  tmx_stop
  tmx_check "the arguments are ? and the base name" \
    [ "$(cat "$dir/args.txt" 2>/dev/null)" = "$(printf '2\n?\n../chain/BASE.LOG')" ]
}

test_missing_history_file() {
  local dir=$WORK/missing
  make_history "$dir" 50
  cp "$SHOW_ARGS" "$dir/next"
  rm "$dir/BASE.X31"
  local before
  before=$(cd "$dir" && md5sum BASE.*)

  tmx_start "$dir" exec "$BIN/qvnote" BASE.LOG
  tmx_check "the history-files box" tmx_wait_for "The History files do not exist, execution aborting."
  tmx_check "it waits for a key" tmx_wait_for "Press a key"
  tmx_text x
  tmx_check "a key ends the program with status 1" tmx_ended_with 1
  tmx_check "the screen is cleared, then the line naming the missing file" tmx_screen_blank_but \
    'qvnote: the history files of BASE.LOG are not in the current directory: BASE.X31 \(the history is read from the directory you start in\)'
  tmx_stop
  tmx_check "no table was opened" [ "$(cd "$dir" && md5sum BASE.*)" = "$before" ]

  tmx_start "$dir" exec "$BIN/qvnote" ../missing/BASE.LOG next
  tmx_wait_for "Press a key" || return 1
  tmx_text x
  tmx_check "the next program runs" tmx_ended_with 0
  tmx_stop
  tmx_check "it gets the base name without its directory" \
    [ "$(cat "$dir/args.txt" 2>/dev/null)" = "$(printf '2\n?\nBASE.LOG')" ]
}

test_break_signals() {
  local dir=$WORK/signals sig
  make_history "$dir" 300
  for sig in TERM HUP; do
    tmx_start "$dir" exec "$BIN/qvnote" BASE.LOG
    tmx_wait_for "*** Top Of Database ***" || return 1
    kill -s "$sig" "$(tmx_pane_pid)"
    tmx_check "SIG$sig ends with status 1" tmx_ended_with 1
    tmx_stop
    tmx_check "SIG$sig: every open flag cleared" open_flags_clear "$dir"
    tmx_check "SIG$sig: the history checks" history_checks "$dir"
  done
}

test_without_terminal() {
  local dir=$WORK/plain out status
  make_history "$dir" 20
  out=$(cd "$dir" && "$BIN/qvnote" 2>&1)
  status=$?
  tmx_check "no argument: the usage lines" [ "$out" = "$(printf '\n\nInvocation of QVNOTE.EXE is invalid...\n   Invoke as: QVNOTE <base file name>')" ]
  tmx_check "no argument: status 1" [ "$status" = 1 ]
  out=$(cd "$dir" && "$BIN/qvnote" BASE.LOG </dev/null 2>&1 >/dev/null)
  status=$?
  tmx_check "no terminal: it says it needs one" grep -qF "needs a terminal" <<<"$out"
  tmx_check "no terminal: status 1" [ "$status" = 1 ]
  tmx_check "no terminal: the files are untouched" open_flags_clear "$dir"
}

tmx_run_tests test_without_terminal test_list_help_delete_quit test_chaining test_missing_history_file test_break_signals \
  test_no_sanitizer_reports
