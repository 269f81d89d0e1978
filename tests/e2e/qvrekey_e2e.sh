#!/usr/bin/env bash
# End-to-end tests of qvrekey in tmux: usage, a missing base file, a missing record file,
# a complete re-index chaining to a next program, a break signal at a prompt, and a run
# without a terminal.
# Usage: qvrekey_e2e.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
SHOW_ARGS=$2
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qvrekey-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
tmx_collect_sanitizer_reports "$WORK"

# A base file with a valid header line.
write_base() {
  printf '%s\r\n' "THE VANTARELL  STARTED AT 13:05:59 ON   03/14/1991 ON DRIVE C:    ." >"$1"
}

# A record file header: no free chain, the next record number and the record length
# (printf octal escapes of the little-endian bytes).
write_record_header() { printf "\\0\\0\\0\\0$2\\0\\0\\0$3" >"$1"; }

# BASE.LOG and its record files in DIR: empty Main and Comments Databases, three Disk
# Space records.
make_history() {
  local i
  mkdir -p "$1"
  write_base "$1/BASE.LOG"
  write_record_header "$1/BASE.D01" '\1' '\311\0'   # 201
  write_record_header "$1/BASE.D02" '\1' '\150\003' # 872
  write_record_header "$1/BASE.D03" '\4' '\036\0'   # 30
  for i in 1 2 3; do
    printf '19910314\0%06d\0C\0%12s' "$i" "" >>"$1/BASE.D03"
  done
}

# The open flags (offset 16) of the four index files, one line.
open_flags() {
  local f
  for f in X11 X12 X21 X31; do
    od -An -tu2 -j16 -N2 "$1/BASE.$f" 2>/dev/null | tr -d ' \n' || echo -n "-"
    echo -n " "
  done
}

NO_BASE_LINE='qvrekey: BASE.LOG: no such file in the current directory \(the history is read from the directory you start in\)'

no_index_files() { ! ls "$1"/*.X* >/dev/null 2>&1; }

test_usage() {
  local dir=$WORK/usage
  mkdir -p "$dir"
  tmx_start_lingering "$dir" "$BIN/qvrekey"
  tmx_check "the usage line" tmx_wait_for "Invocation of QVREKEY.EXE is invalid..."
  tmx_check "after two new lines" tmx_row_has 2 "Invocation of QVREKEY.EXE is invalid..."
  tmx_check "the invocation line" tmx_row_has 3 "   Invoke as: QVREKEY <base file name>"
  tmx_check "status 1" tmx_ended_with 1
  tmx_check "no file created" [ -z "$(ls -A "$dir")" ]
}

test_missing_base_file() {
  local dir=$WORK/nobase
  mkdir -p "$dir"
  tmx_start_lingering "$dir" "$BIN/qvrekey" 'C:\LOGS\BASE.LOG'
  tmx_wait_for "Press a key" || return 1
  tmx_check "the title" tmx_row_has 0 "Re-Index All VANTARELL LOG Files"
  tmx_check "the base name without its directory" tmx_row_has 0 "Base File: BASE.LOG"
  tmx_check "the status line" tmx_row_has 24 "[ESC]=Quit"
  tmx_check "the box" tmx_row_has 16 "║ The specified base file does not exist, execution aborting ║"
  tmx_check "the prompt in the box" tmx_row_has 17 "║                         Press a key                        ║"
  tmx_keys x
  tmx_check "a key ends with status 1" tmx_ended_with 1
  tmx_check "the screen is cleared, then the line saying why" tmx_screen_blank_but "$NO_BASE_LINE"
}

test_missing_record_file() {
  local dir=$WORK/nod02
  make_history "$dir"
  rm "$dir/BASE.D02"
  tmx_start "$dir" exec "$BIN/qvrekey" BASE.LOG
  tmx_check "the box" tmx_wait_for "The History files do not exist, execution aborting."
  tmx_keys Enter
  tmx_check "a key ends with status 1" tmx_ended_with 1
  tmx_check "no index file created" no_index_files "$dir"
}

test_rebuild_and_chain() {
  local dir=$WORK/chain
  make_history "$dir"
  mkdir -p "$dir/bin"
  cp "$SHOW_ARGS" "$dir/bin/NEXT.EXE"
  echo "stale" >"$dir/BASE.X11"
  tmx_start "$dir" env PATH="$dir/bin:$PATH" "$BIN/qvrekey" 'C:\LOGS\BASE.LOG' NEXT
  tmx_check "the next program runs in qvrekey's place" tmx_ended_with 0
  tmx_check "it gets ? and the base name as typed" \
    [ "$(cat "$dir/args.txt" 2>/dev/null)" = "$(printf '2\n?\nC:\\LOGS\\BASE.LOG')" ]
  tmx_check "the screen is left as it was" tmx_row_has 0 "Re-Index All VANTARELL LOG Files"
  tmx_check "every table was indexed" tmx_row_has 11 "Indexing Disk Space Database..."
  tmx_check "the last table's count" tmx_row_has 15 "Total Indexed  3"
  tmx_check "every index re-created and closed" [ "$(open_flags "$dir")" = "0 0 0 0 " ]
}

test_break_at_a_prompt() {
  local dir=$WORK/break sig
  mkdir -p "$dir"
  for sig in TERM INT; do
    tmx_start "$dir" exec "$BIN/qvrekey" BASE.LOG
    tmx_wait_for "Press a key" || return 1
    kill -s "$sig" "$(tmx_pane_pid)"
    tmx_check "SIG$sig ends with status 1" tmx_ended_with 1
    tmx_check "SIG$sig: the screen is cleared" tmx_screen_blank_but "$NO_BASE_LINE"
    tmx_stop
  done
}

test_without_terminal() {
  local dir=$WORK/plain out status
  make_history "$dir"
  out=$(cd "$dir" && "$BIN/qvrekey" BASE.LOG </dev/null 2>&1)
  status=$?
  tmx_check "status 1 after a complete run" [ "$status" = 1 ]
  tmx_check "plain counts" [ "$out" = "$(printf '%s\n' "Indexing Main Database..." \
    "Total Indexed: 0" "Indexing Comments Database..." "Total Indexed: 0" \
    "Indexing Disk Space Database..." "Total Indexed: 3")" ]
  tmx_check "indexes closed" [ "$(open_flags "$dir")" = "0 0 0 0 " ]
  rm "$dir/BASE.LOG"
  out=$(cd "$dir" && "$BIN/qvrekey" BASE.LOG </dev/null 2>&1 >/dev/null)
  tmx_check "a failure as a plain line, then why" \
    [ "$out" = "$(printf '%s\n' " The specified base file does not exist, execution aborting" \
      "qvrekey: BASE.LOG: no such file in the current directory (the history is read from the directory you start in)")" ]
}

tmx_run_tests test_usage test_missing_base_file test_missing_record_file \
  test_rebuild_and_chain test_break_at_a_prompt test_without_terminal test_no_sanitizer_reports
