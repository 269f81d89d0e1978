#!/usr/bin/env bash
# End-to-end tests of the words the programs leave on the terminal once their screen is
# cleared: what ended them and what to do, why a next program did not start, and
# qvrekey's summary; nothing when a next program took their place.
# Usage: parting_words_e2e.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
SHOW_ARGS=$2
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qv-parting-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
tmx_collect_sanitizer_reports "$WORK"

make_history() { "$BIN/qvhist" make "$1" --events 200 --seed 5 >/dev/null; }

# Runs CMD... in DIR, answers the box that TEXT names with a key, and waits for the end.
answer_box_and_end() {
  local dir=$1 text=$2
  shift 2
  tmx_start "$dir" exec "$@"
  tmx_wait_for "$text" || return 1
  tmx_text x
  tmx_ended_with 1
}

# Whether the screen holds TEXT, a line that wrapped at the right edge joined again.
screen_has() { tmx capture-pane -p -J | grep -qF -- "$1"; }

test_base_file_elsewhere() {
  local dir=$WORK/elsewhere
  make_history "$dir/logs"
  tmx_check "qvnote: the box, a key, status 1" \
    answer_box_and_end "$dir" "The specified base file does not exist" "$BIN/qvnote" logs/HIST.LOG
  tmx_check "the line says where the history is read from" screen_has \
    "qvnote: HIST.LOG: no such file in the current directory (the history is read from the directory you start in)"
}

test_index_not_closed() {
  local dir=$WORK/open
  make_history "$dir"
  printf '\1' | dd of="$dir/HIST.X21" bs=1 seek=16 conv=notrunc status=none
  tmx_check "qvnote: the system-error box, a key, status 1" \
    answer_box_and_end "$dir" "A system error has occured:  Index corrupted" "$BIN/qvnote" HIST.LOG
  tmx_check "the line says what to run" screen_has \
    "qvnote: the index files of HIST.LOG were not closed properly; rebuild them with: qvrekey HIST.LOG"
}

test_rekey_summary_and_next_program() {
  local dir=$WORK/rekey
  make_history "$dir"
  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG NOPE
  tmx_check "qvrekey ends with status 1" tmx_ended_with 1
  tmx_check "the summary of the tables and counts" screen_has \
    "qvrekey: HIST.LOG: indexed 200 Main Database, 200 Comments Database and"
  tmx_check "why the next program did not start" screen_has \
    "qvrekey: the next program NOPE could not be started: No such file or directory"
  tmx_stop

  cp "$SHOW_ARGS" "$dir/NEXT"
  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG NEXT
  tmx_check "the next program runs" tmx_ended_with 0
  tmx_check "its screen stays as qvrekey left it" screen_has "Re-Index All VANTARELL LOG Files"
  tmx_check "and nothing is written after it" eval '! screen_has "qvrekey:"'
}

tmx_run_tests test_base_file_elsewhere test_index_not_closed test_rekey_summary_and_next_program \
  test_no_sanitizer_reports
