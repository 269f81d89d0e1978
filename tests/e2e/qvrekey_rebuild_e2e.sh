#!/usr/bin/env bash
# End-to-end tests of qvrekey rebuilding histories made by qvhist: the screen during and
# after a run, counts of live records only, duplicate Main Database events, and Esc while
# the Main Database is read, which leaves the old index files, with qvnote refusing them
# until a complete run restores them.
# Usage: qvrekey_rebuild_e2e.sh BIN_DIR SHOW_ARGS_PROGRAM
set -u
BIN=$(cd "$1" && pwd)
SHOW_ARGS=$2
# Only a failure waits this long; sanitized builds run a large history slowly.
TMX_TIMEOUT=${TMX_TIMEOUT:-60}
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qvrekey-rebuild-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
# A sanitizer report in a sanitized build goes to a file, checked at the end.
tmx_collect_sanitizer_reports "$WORK"

INDEXES=(X11 X12 X21 X31)
TABLE_LINES=("Indexing Main Database..." "Indexing Comments Database..."
  "Indexing Disk Space Database...")
TABLE_ROWS=(7 9 11)

# qvhist make DIR OPTIONS...; keeps the indexes it built in DIR/ref and leaves stale files
# in their place, so that only a rebuild makes the history whole again.
make_history() {
  local dir=$1 f
  shift
  "$BIN/qvhist" make "$dir" "$@" >/dev/null || return 1
  mkdir -p "$dir/ref"
  for f in "${INDEXES[@]}"; do
    mv "$dir/HIST.$f" "$dir/ref/HIST.$f"
    echo "stale" >"$dir/HIST.$f"
  done
  cp "$SHOW_ARGS" "$dir/NEXT"
}

# Every index file holds the same bytes as the one qvhist built.
indexes_as_built() {
  local f
  for f in "${INDEXES[@]}"; do cmp -s "$1/HIST.$f" "$1/ref/HIST.$f" || return 1; done
}

history_checks() { "$BIN/qvhist" check "$1" HIST.LOG >/dev/null 2>&1; }

fails() { ! "$@"; }

# A little-endian field of an index file header: FILE OFFSET BYTES.
header_field() { od -An -tu"$3" -j"$2" -N"$3" "$1" | tr -d ' '; }

# The open flags of the four index files, one line.
open_flags() {
  local f flags=()
  for f in "${INDEXES[@]}"; do flags+=("$(header_field "$1/HIST.$f" 16 2)"); done
  echo "${flags[*]}"
}

# Live records of table T, from the records qvhist dump prints (freed ones excluded).
live_count() { "$BIN/qvhist" dump "$1" HIST.LOG --table "$2" | grep -cE '^ *[0-9]+  [0-9]{8} '; }

freed_count() { "$BIN/qvhist" dump "$1" HIST.LOG --table "$2" | grep -cE '^ *[0-9]+  freed, next '; }

# What a run without a terminal should print: each table's line and its live records.
expected_report() {
  local t
  for t in 0 1 2; do
    echo "${TABLE_LINES[t]}"
    echo "Total Indexed: $(live_count "$1" "$t")"
  done
}

plain_rekey() { (cd "$1" && "$BIN/qvrekey" HIST.LOG </dev/null 2>&1); }

# The record addresses in index N of table T, in key order.
index_addresses() {
  "$BIN/qvhist" dump "$1" HIST.LOG --table "$2" --index "$3" | awk '$1 ~ /^[0-9]+$/ { print $1 }'
}

# Pairs "LOW HIGH" of live Main Database records with the same date, time, name, extension
# and path (the .X11 key), from the dump's fixed columns (the change type at 43 left out).
duplicate_main_pairs() {
  "$BIN/qvhist" dump "$1" HIST.LOG --table 0 | awk 'NR > 2 && $2 != "freed" {
    key = substr($0, 11, 31) "|" substr($0, 49)
    if (key in first) print first[key], $1; else first[key] = $1 }'
}

# Screen row ROW from column COL on, trailing blanks removed.
row_from() {
  local r
  r=$(tmx_row "$1")
  r=${r:$2}
  echo "${r%"${r##*[! ]}"}"
}

# Whether screen row ROW holds TEXT starting at column COL.
text_at() {
  local r
  r=$(tmx_row "$1")
  [ "${r:$2:${#3}}" = "$3" ]
}

# The lines of the tables up to LAST at their places, and none of the later tables.
tables_shown_up_to() {
  local t
  for t in 0 1 2; do
    if ((t <= $1)); then
      text_at "${TABLE_ROWS[t]}" 25 "${TABLE_LINES[t]}" || return 1
    else
      [ -z "$(row_from "${TABLE_ROWS[t]}" 0)" ] || return 1
    fi
  done
}

# The count field: the label (its colon covered by the cleared field) and COUNT at column 42.
count_shown() { text_at 15 27 "Total Indexed" && [ "$(row_from 15 40)" = "  $1" ]; }

chained_with_base_name() { [ "$(cat "$1/args.txt" 2>/dev/null)" = "$(printf '2\n?\nHIST.LOG')" ]; }

test_rebuild_on_screen() {
  local dir=$WORK/screen
  make_history "$dir" --events 2000 --seed 11 || return 1
  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG NEXT
  tmx_check "the next program runs in qvrekey's place" tmx_ended_with 0
  tmx_check "it gets ? and the base name" chained_with_base_name "$dir"
  tmx_check "the title stays" text_at 0 10 "Re-Index All VANTARELL LOG Files"
  tmx_check "the base name stays" text_at 0 55 "Base File: HIST.LOG"
  tmx_check "the three table lines stay" tables_shown_up_to 2
  tmx_check "the last table's live records counted" count_shown "$(live_count "$dir" 2)"
  tmx_check "the indexes are as qvhist builds them" indexes_as_built "$dir"
  tmx_check "the rebuilt history checks" history_checks "$dir"
  tmx_check "every index closed" [ "$(open_flags "$dir")" = "0 0 0 0" ]
  tmx_stop

  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG
  tmx_check "without a next program: status 1" tmx_ended_with 1
  tmx_check "and the screen is cleared but for the summary" tmx_screen_blank_but \
    'qvrekey: HIST.LOG: indexed [0-9]+ Main Database, [0-9]+ Comments Database and [0-9]+ Disk Space Database records'
  tmx_check "a second rebuild gives the same indexes" indexes_as_built "$dir"
  tmx_check "without a terminal: each table's live records" \
    [ "$(plain_rekey "$dir")" = "$(expected_report "$dir")" ]
}

test_freed_records() {
  local dir=$WORK/freed live t
  make_history "$dir" --events 2000 --seed 12 --freed 40 || return 1
  for t in 0 1 2; do
    tmx_check "table $t: 40 records freed" [ "$(freed_count "$dir" "$t")" = 40 ]
  done
  live=$(live_count "$dir" 2)
  tmx_check "some disk space records live" [ "$live" -gt 0 ]
  tmx_check "without a terminal: only live records counted" \
    [ "$(plain_rekey "$dir")" = "$(expected_report "$dir")" ]
  tmx_check "the indexes hold the live records" indexes_as_built "$dir"
  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG NEXT
  tmx_check "the run chains" tmx_ended_with 0
  tmx_check "the screen shows the live disk space records" count_shown "$live"
  tmx_check "the history checks" history_checks "$dir"
  tmx_check "every index closed" [ "$(open_flags "$dir")" = "0 0 0 0" ]
  tmx_stop

  # Every record freed: no count is printed and every index stays empty.
  dir=$WORK/allfreed
  make_history "$dir" --events 20 --seed 12 --freed 1000 || return 1
  tmx_start "$dir" exec "$BIN/qvrekey" HIST.LOG NEXT
  tmx_check "all freed: the run chains" tmx_ended_with 0
  tmx_check "all freed: the three table lines" tables_shown_up_to 2
  tmx_check "all freed: the count field stays blank" \
    [ "$(row_from 15 27)" = "Total Indexed" ]
  local f empty=1
  for f in "${INDEXES[@]}"; do [ "$(header_field "$dir/HIST.$f" 0 4)" = 0 ] || empty=0; done
  tmx_check "all freed: every index empty" [ "$empty" = 1 ]
  tmx_check "all freed: the history checks" history_checks "$dir"
}

test_duplicate_main_events() {
  local dir=$WORK/dup pairs low high
  make_history "$dir" --events 2000 --seed 13 --dup-main 4 || return 1
  mapfile -t pairs < <(duplicate_main_pairs "$dir")
  tmx_check "four pairs of Main Database records share a key" [ "${#pairs[@]}" = 4 ]
  tmx_check "both records of a pair are counted" \
    [ "$(plain_rekey "$dir")" = "$(expected_report "$dir")" ]
  local x11 x12
  x11=$(index_addresses "$dir" 0 1)
  x12=$(index_addresses "$dir" 0 2)
  for pair in "${pairs[@]}"; do
    read -r low high <<<"$pair"
    tmx_check "record $low is in .X11" grep -qx "$low" <<<"$x11"
    tmx_check "record $low is in .X12" grep -qx "$low" <<<"$x12"
    tmx_check "record $high is not in .X11" fails grep -qx "$high" <<<"$x11"
    tmx_check "record $high is not in .X12" fails grep -qx "$high" <<<"$x12"
  done
  tmx_check ".X11 holds every record but the four repeats" \
    [ "$(wc -l <<<"$x11")" = $(($(live_count "$dir" 0) - 4)) ]
  tmx_check "the history checks" history_checks "$dir"
}

# Every index file is still the stale one that make_history left, and no new one is left
# under its temporary name.
old_indexes_left() {
  local f
  for f in "${INDEXES[@]}"; do
    [ "$(cat "$1/HIST.$f")" = stale ] && [ ! -e "$1/HIST.$f.new" ] || return 1
  done
}

# Starts COMMAND... in DIR with KEYS typed ahead: the pane waits until the terminal has
# taken the keys (their echo is on the screen, the last one Esc) and only then starts the
# program, which finds them waiting. qvrekey reads one waiting key before each record, so
# the keys land on the first records of the Main Database, whatever the machine's speed.
start_with_keys_typed_ahead() {
  local dir=$1 keys=()
  shift
  while [ "$1" != -- ]; do
    keys+=("$1")
    shift
  done
  shift
  rm -f "$dir/typed-ahead"
  tmx_start "$dir" sh -c 'until [ -e typed-ahead ]; do sleep 0.01; done; exec "$@"' sh "$@"
  tmx_keys "${keys[@]}"
  tmx_wait_for '^[' || return 1
  touch "$dir/typed-ahead"
}

# Esc while the Main Database is read; where it lands in the Comments Database is a test of
# the memory backend (qvrekey_tests), where keys arrive at a given record.
test_esc_while_indexing() {
  local dir=$WORK/esc
  make_history "$dir" --events 2000 --seed 14 || return 1
  # A lone Esc is Esc at once, not after ESCDELAY.
  start_with_keys_typed_ahead "$dir" Escape -- env ESCDELAY=0 "$BIN/qvrekey" HIST.LOG || return 1
  tmx_check "Esc at the first record ends with status 1" tmx_ended_with 1
  tmx_check "and clears the screen, saying what to do" tmx_screen_blank_but \
    'qvrekey: stopped before the end: the index files of HIST.LOG are left marked open; run qvrekey HIST.LOG again to rebuild them'
  tmx_check "the old index files stay as they were" old_indexes_left "$dir"
  tmx_stop

  start_with_keys_typed_ahead "$dir" x Enter Escape -- \
    env ESCDELAY=0 "$BIN/qvrekey" HIST.LOG NEXT || return 1
  tmx_check "Esc ends qvrekey and starts the next program" tmx_ended_with 0
  tmx_check "it gets ? and the base name" chained_with_base_name "$dir"
  tmx_check "the screen stays: the Main Database's line alone" tables_shown_up_to 0
  tmx_check "other keys are swallowed, one a record: two records counted" count_shown 2
  tmx_check "every old index file is left as it was" old_indexes_left "$dir"
  tmx_check "the history does not check" fails history_checks "$dir"
  tmx_stop

  tmx_start "$dir" exec "$BIN/qvnote" HIST.LOG
  tmx_check "qvnote refuses the indexes" \
    tmx_wait_for "║ A system error has occured:  Index corrupted              ║"
  tmx_check "and waits for a key" tmx_row_has 17 "Press a key"
  tmx_keys Enter
  tmx_check "a key ends qvnote with status 1" tmx_ended_with 1
  tmx_check "qvnote leaves them as they were" old_indexes_left "$dir"
  tmx_stop

  tmx_check "a complete run counts every table" \
    [ "$(plain_rekey "$dir")" = "$(expected_report "$dir")" ]
  tmx_check "and restores the indexes" indexes_as_built "$dir"
  tmx_check "the history checks again" history_checks "$dir"
  tmx_check "every index closed" [ "$(open_flags "$dir")" = "0 0 0 0" ]
}

tmx_run_tests test_rebuild_on_screen test_freed_records test_duplicate_main_events \
  test_esc_while_indexing test_no_sanitizer_reports
