#!/usr/bin/env bash
# End-to-end tests of histories as they arrive from DOS disks, with names in lower or mixed
# case: qvrekey rebuilds their indexes in place under the names they have, and qvnote
# shows their list.
# Usage: dos_names_e2e.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qv-dos-names-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
tmx_collect_sanitizer_reports "$WORK"

INDEXES=(X11 X12 X21 X31)

# qvhist make DIR with BASE.LOG, then every file renamed: BASE.LOG to the first name given,
# BASE.D01 ... BASE.X31 to the next ones; the indexes are left stale, so that only a
# rebuild makes the history whole.
make_renamed_history() {
  local dir=$1 i=0 f
  shift
  local names=("$@")
  "$BIN/qvhist" make "$dir" --events 300 --seed 3 --base BASE.LOG >/dev/null || return 1
  for f in LOG D01 D02 D03 X11 X12 X21 X31; do
    [ "BASE.$f" = "${names[i]}" ] || mv "$dir/BASE.$f" "$dir/${names[i]}"
    i=$((i + 1))
  done
  for ((i = 4; i < 8; i++)); do echo "stale" >"$dir/${names[i]}"; done
}

checks() { "$BIN/qvhist" check "$1" "$2" >/dev/null 2>&1; }

# The names in DIR, sorted, on one line.
names_in() { (cd "$1" && ls | LC_ALL=C sort | tr '\n' ' '); }

rebuild_in_place() {
  local dir=$1 base=$2 before
  before=$(names_in "$dir")
  tmx_start "$dir" exec "$BIN/qvrekey" "$base"
  tmx_check "$base: qvrekey ends with status 1" tmx_ended_with 1
  tmx_stop
  tmx_check "$base: no file beside the history's own" [ "$(names_in "$dir")" = "$before" ]
  tmx_check "$base: the rebuilt history checks" checks "$dir" "$base"
  tmx_start "$dir" exec "$BIN/qvnote" "$base"
  tmx_check "$base: qvnote shows the list" tmx_wait_for "*** Top Of Database ***"
  tmx_check "$base: the base name as typed" tmx_row_has 0 "Base File: $base"
  tmx_keys Escape
  tmx_check "$base: Esc ends qvnote" tmx_ended_with 1
  tmx_stop
  tmx_check "$base: still only the history's own names" [ "$(names_in "$dir")" = "$before" ]
}

test_lower_case_history() {
  local dir=$WORK/lower
  make_renamed_history "$dir" base.log base.d01 base.d02 base.d03 base.x11 base.x12 \
    base.x21 base.x31 || return 1
  rebuild_in_place "$dir" base.log
}

test_mixed_case_history() {
  local dir=$WORK/mixed
  make_renamed_history "$dir" Base.Log Base.d01 BASE.D02 base.D03 Base.X11 base.x12 \
    BASE.x21 base.X31 || return 1
  rebuild_in_place "$dir" BASE.LOG
}

tmx_run_tests test_lower_case_history test_mixed_case_history test_no_sanitizer_reports
