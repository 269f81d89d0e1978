#!/usr/bin/env bash
# Files and limits a user's machine has, met by the real programs in a terminal: a file
# size limit (ulimit -f) when qvnote stores with F10 ends through the "Disk i/o error" box
# instead of killing it, and the history is recovered by a rebuild; a base file that is
# /dev/zero or a FIFO gets its box at once instead of a hang.
# Usage: hostile_files.sh BIN_DIR
set -u
BIN=$(cd "$1" && pwd)
source "$(dirname "$0")/robustness_lib.sh"
WORK=$(mktemp -d /tmp/qv-hostile-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT

edit_not_stored() { ! stored_edit "$@"; }

# ---- F10 under a file size limit of 1 KB: the record's write fails with EFBIG.
test_file_size_limit() {
  local dir=$WORK/limit n=0
  make_history "$dir" 300 3
  read_list_order "$dir"
  # A record beyond the first kilobyte: the first in the list, else the last.
  [ "${ADDR[0]}" -gt 1 ] || n=$((${#ADDR[@]} - 1))
  tmx_start "$dir" bash -c 'ulimit -f 1 && exec "$0" BASE.LOG' "$BIN/qvnote"
  tmx_wait_for "*** Top Of Database ***" || return 1
  if ((n > 0)); then
    tmx_keys End
    tmx_wait_for "*** End Of Database ***" >/dev/null || return 1
  fi
  tmx_keys Enter
  view_shows "$n" || return 1
  tmx_text "OVER THE LIMIT"
  tmx_keys F10
  tmx_check "F10 past the limit shows the disk error box" \
    tmx_wait_for " A system error has occured:  Disk i/o error, probably full"
  tmx_text x
  tmx_check "after a key qvnote ends with status 1, not by a signal" tmx_ended_with 1
  tmx_stop
  tmx_check "the edit is not stored" edit_not_stored "$dir" "${ADDR[n]}" "OVER THE LIMIT"
  if ! indexes_usable "$dir"; then
    tmx_check "qvnote refuses the indexes left open" qvnote_refuses "$dir"
    rebuild "$dir"
  fi
  tmx_check "the history checks clean" history_checks "$dir"
}

# ---- A base file that is not a regular file: its box at once, then the program ends.
not_regular_base() {  # MAKE-BASE-COMMAND PROGRAM
  local dir=$WORK/special
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && eval "$1")
  tmx_start "$dir" "$BIN/$2" BASE.LOG
  tmx_wait_for " The base file is not a regular file, execution aborting." || return 1
  tmx_text x
  tmx_ended_with 1
  local ended=$?
  tmx_stop
  return $ended
}

test_special_base_files() {
  local program
  for program in qvnote qvrekey; do
    tmx_check "$program: /dev/zero as base file" not_regular_base "ln -s /dev/zero BASE.LOG" "$program"
    tmx_check "$program: a FIFO as base file" not_regular_base "mkfifo BASE.LOG" "$program"
  done
}

tmx_run_tests test_file_size_limit test_special_base_files
