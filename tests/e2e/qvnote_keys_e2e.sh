#!/usr/bin/env bash
# End-to-end tests of the keys in tmux at 80 x 25. For each terminal type people use, what
# other terminals send (PuTTY's keys, tmux's own, modified keys, Alt+letter, sequences that
# name no key) in the list, in the options form with text typed and in the record view with
# text typed: the program keeps running, the text stays, the keys that mean something do
# their work, the others beep. Then: terminal types that cannot serve, Ctrl-Z and fg, the
# too-small screen, a sequence split by a slow link, a character code page 437 does not
# have, and a locale that is not UTF-8.
# Usage: qvnote_keys_e2e.sh BIN_DIR [NEXT_PROGRAM (not used)]
set -u
BIN=$(cd "$1" && pwd)
source "$(dirname "$0")/tmux_lib.sh"
WORK=$(mktemp -d /tmp/qvnote-keys-e2e-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
tmx_collect_sanitizer_reports "$WORK"
HIST=$WORK/history
"$BIN/qvhist" make "$HIST" --events 300 --seed 5 --base BASE.LOG >/dev/null
BELLS=$WORK/bells

# Waits until COMMAND... succeeds.
wait_until() {
  local i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    "$@" && return 0
    sleep 0.02
  done
  echo "timed out waiting for: $*" >&2
  tmx_screen >&2
  return 1
}
bells() { wc -l <"$BELLS"; }
more_bells_than() { [ "$(bells)" -gt "$1" ]; }
running() { [ "$(tmx display-message -p '#{pane_dead}')" = 0 ]; }
# The pane's bells are counted in $BELLS.
count_bells() {
  : >"$BELLS"
  tmx set-hook -g alert-bell "run-shell 'echo >>$BELLS'"
}

# Starts qvnote on the history with TERM and further environment settings.
start_qvnote() {
  tmx_start "$HIST" env "TERM=$1" "${@:2}" "$BIN/qvnote" BASE.LOG
  count_bells
  tmx_wait_for "*** Top Of Database ***"
}

# Sends bytes (in hex) that must be refused: a beep, and the program still running.
refused() {
  local what=$1 before
  shift
  before=$(bells)
  tmx send-keys -H "$@"
  tmx_check "$what beeps" wait_until more_bells_than "$before"
  tmx_check "$what leaves the program running" running
}

# Sends bytes (in hex) and waits until TEXT is on the screen (with "-" first: gone).
key_does() {
  local what=$1 text=$2
  shift 2
  tmx send-keys -H "$@"
  if [ "${text:0:1}" = - ]; then
    tmx_check "$what" tmx_wait_gone "${text:1}"
  else
    tmx_check "$what" tmx_wait_for "$text"
  fi
}

# Byte sequences other terminals send.
PUTTY_HOME="1b 5b 31 7e" PUTTY_END="1b 5b 34 7e" PUTTY_F1="1b 5b 31 31 7e"
PGDN="1b 5b 36 7e" CTRL_LEFT="1b 5b 31 3b 35 44" SHIFT_RIGHT="1b 5b 31 3b 32 43"
SHIFT_F1="1b 5b 31 3b 32 50" ALT_LEFT="1b 5b 31 3b 33 44" NO_KEY="1b 5b 39 39 7e"

in_list() {
  local t=$1
  key_does "$t list: PgDn" "-*** Top Of Database ***" $PGDN
  key_does "$t list: PuTTY's Home" "*** Top Of Database ***" $PUTTY_HOME
  key_does "$t list: PuTTY's End" "*** End Of Database ***" $PUTTY_END
  tmx_keys Home
  tmx_check "$t list: tmux's Home" tmx_wait_for "*** Top Of Database ***"
  tmx_keys End
  tmx_check "$t list: tmux's End" tmx_wait_for "*** End Of Database ***"
  key_does "$t list: Ctrl-Left is Left" "Comment Line 10" $CTRL_LEFT
  key_does "$t list: Shift-Right is Right" "Log Date/Time" $SHIFT_RIGHT
  key_does "$t list: PuTTY's F1" "[ Help ]" $PUTTY_F1
  tmx_keys Escape
  tmx_check "$t list: Esc leaves the help" tmx_wait_gone "[ Help ]"
  tmx_keys F1
  tmx_check "$t list: tmux's F1" tmx_wait_for "[ Help ]"
  tmx_keys Escape
  tmx_wait_gone "[ Help ]" >/dev/null
  refused "$t list: Shift-F1" $SHIFT_F1
  refused "$t list: Alt+a" 1b 61
  refused "$t list: a sequence that names no key" $NO_KEY
}

in_options_form() {
  local t=$1
  tmx_keys F3
  tmx_check "$t: F3 opens the options" tmx_wait_for "[ Enter all options below ]"
  tmx_text "abc"
  tmx_wait_for "ABC" >/dev/null
  refused "$t options: Alt+b" 1b 62
  refused "$t options: Shift-F1" $SHIFT_F1
  refused "$t options: a sequence that names no key" $NO_KEY
  tmx send-keys -H $PUTTY_HOME
  tmx_text "x"
  tmx_check "$t options: PuTTY's Home, then x typed over A" tmx_wait_for "XBC"
  tmx_check "$t options: the form is still open" tmx_wait_for "[ Enter all options below ]"
  tmx_keys Escape
  tmx_check "$t options: Esc cancels" tmx_wait_gone "[ Enter all options below ]"
}

in_record_view() {
  local t=$1
  tmx_keys Enter
  tmx_check "$t: Enter opens the record view" tmx_wait_for "Enter/Change comments below"
  tmx_text "Typed here"
  tmx_wait_for "Typed here" >/dev/null
  refused "$t record view: Alt+B" 1b 42
  refused "$t record view: Shift-F1" $SHIFT_F1
  refused "$t record view: Alt+Left" $ALT_LEFT
  refused "$t record view: a sequence that names no key" $NO_KEY
  tmx send-keys -H $CTRL_LEFT
  tmx_text "!"
  tmx_check "$t record view: Ctrl-Left, then ! typed over the last e" tmx_wait_for "Typed her!"
  key_does "$t record view: PuTTY's F1" "[ Help ]" $PUTTY_F1
  tmx_keys Escape
  tmx_check "$t record view: the text is kept under the help" tmx_wait_gone "[ Help ]"
  tmx_check "$t record view: text still there" tmx_wait_for "Typed her!"
  tmx_keys Escape
  tmx_check "$t record view: Esc returns to the list" tmx_wait_gone "Enter/Change comments below"
}

test_terminal_types() {
  local t
  for t in xterm xterm-256color screen screen-256color tmux-256color linux vt100 vt220 ansi; do
    start_qvnote "$t" || return 1
    in_list "$t"
    in_options_form "$t"
    in_record_view "$t"
    tmx_keys Escape
    tmx_check "$t: Esc in the list ends the program with status 1" tmx_ended_with 1
    tmx_stop
  done
}

# In a shell in the pane: the program's message, its status, and the terminal's modes as
# they were.
test_terminal_types_that_cannot_serve() {
  local term expected
  for term in nosuchterm "" dumb; do
    case $term in
      nosuchterm) expected='qvnote: unknown terminal type "nosuchterm"; set TERM, e.g. TERM=xterm-256color' ;;
      "") expected='qvnote: no terminal type (TERM is not set); set TERM, e.g. TERM=xterm-256color' ;;
      dumb) expected='qvnote: "dumb" has no cursor addressing; set TERM, e.g. TERM=xterm-256color' ;;
    esac
    tmx_start "$HIST" sh -c 'modes=$(stty -g); TERM=$1 "$2" BASE.LOG; status=$?
      [ "$(stty -g)" = "$modes" ] && same=same || same=changed
      echo "status $status, modes $same"' sh "$term" "$BIN/qvnote"
    tmx_wait_exit || return 1
    tmx_check "TERM=$term: the message" test "$(tmx_row 0)" = "$expected"
    tmx_check "TERM=$term: status 1, the terminal's modes unchanged" \
      test "$(tmx_row 1)" = "status 1, modes same"
    tmx_check "TERM=$term: nothing else on the screen" test -z "$(tmx_screen | sed 1,2d | tr -d ' \n')"
    tmx_stop
  done
}

stty_sane() { tmx_screen | grep -qE '(^| )icanon( |$)' && tmx_screen | grep -qE '(^| )echo( |$)'; }

test_ctrl_z_and_fg() {
  tmx_start "$HIST" env PS1='$ ' TERM=tmux-256color bash --norc --noprofile -i
  tmx_wait_for '$' >/dev/null || return 1
  tmx_text "$BIN/qvnote BASE.LOG"
  tmx_keys Enter
  tmx_wait_for "*** Top Of Database ***" >/dev/null || return 1
  local list
  list=$(tmx_screen)
  tmx_keys C-z
  tmx_check "list: Ctrl-Z stops the program" tmx_wait_for "Stopped"
  tmx_text "clear; stty -a"
  tmx_keys Enter
  tmx_check "list: the terminal is sane while stopped" wait_until stty_sane
  tmx_text "fg"
  tmx_keys Enter
  tmx_check "list: fg draws the list again" tmx_wait_for "*** Top Of Database ***"
  tmx_check "list: exactly as it was" wait_until eval '[ "$(tmx_screen)" = "$list" ]'
  tmx_keys Enter
  tmx_wait_for "Enter/Change comments below" >/dev/null || return 1
  tmx_text "Kept over a stop"
  tmx_wait_for "Kept over a stop" >/dev/null
  local view
  view=$(tmx_screen)
  tmx_keys C-z
  tmx_check "record view: Ctrl-Z stops the program" tmx_wait_for "Stopped"
  tmx_text "clear; stty -a"
  tmx_keys Enter
  tmx_check "record view: the terminal is sane while stopped" wait_until stty_sane
  tmx_text "fg"
  tmx_keys Enter
  tmx_check "record view: fg draws the view again, text kept" \
    wait_until eval '[ "$(tmx_screen)" = "$view" ]'
  tmx_text " and typed on"
  tmx_check "record view: editing goes on" tmx_wait_for "Kept over a stop and typed on"
  tmx_keys Escape
  tmx_wait_gone "Enter/Change comments below" >/dev/null
  tmx_keys Escape
  tmx_check "the program ends at Esc after fg" tmx_wait_for '$'
}

test_too_small_screen() {
  start_qvnote tmux-256color || return 1
  tmx resize-window -x 60 -y 20
  tmx_check "too small: says how to leave" tmx_wait_for "press Esc or Ctrl-C to leave the program"
  tmx_keys Escape
  tmx_check "too small: Esc ends the program through quit_program" tmx_ended_with 1
  tmx_check "with the screen cleared" tmx_screen_blank
}

test_sequence_split_by_a_slow_link() {
  start_qvnote tmux-256color ESCDELAY=3000 || return 1
  tmx send-keys -H 1b
  sleep 0.3  # the rest of the sequence comes late, within the Esc delay
  tmx send-keys -H 5b 36 7e
  tmx_check "PgDn in two pieces is PgDn" tmx_wait_gone "*** Top Of Database ***"
  tmx_check "and the program still runs" running
}

test_character_the_code_page_lacks() {
  start_qvnote tmux-256color || return 1
  tmx_keys Enter
  tmx_wait_for "Enter/Change comments below" >/dev/null || return 1
  tmx send-keys -N 70 DC  # the first line emptied
  local before
  before=$(bells)
  tmx_text "a€b"
  tmx_check "€ beeps" wait_until more_bells_than "$before"
  tmx_check "and takes no place in the line" wait_until eval '[ "$(tmx_row 10)" = "  ab" ]'
  tmx_keys F10  # stores the lines and shows the next record
  wait_until eval '[ "$(tmx_row 10)" != "  ab" ]' >/dev/null
  tmx_keys Escape
  tmx_wait_gone "Enter/Change comments below" >/dev/null
  tmx_keys Escape
  tmx_ended_with 1 >/dev/null
  tmx_check "the line is stored without a blank for it" grep -qE '^ *1\| ab *$' \
    <<<"$("$BIN/qvhist" dump "$HIST" BASE.LOG --table 1)"
}

test_locale_that_is_not_utf8() {
  start_qvnote tmux-256color LC_ALL=C || return 1
  tmx_check "C locale: arrows as ASCII" tmx_row_has 24 "PGUP PGDN HOME END ^v<>"
  tmx_keys F3
  tmx_wait_for "[ Enter all options below ]" >/dev/null || return 1
  # tmux shows the line-drawing set's cells by their letters: l corner, q line.
  tmx_check "C locale: the box through the line-drawing set" \
    tmx_row_has 6 " l[ Enter all options below ]qqqq"
  tmx_keys Escape
  tmx_wait_gone "[ Enter all options below ]" >/dev/null
  tmx_keys Escape
  tmx_check "C locale: ends with status 1" tmx_ended_with 1
}

tmx_run_tests test_terminal_types test_terminal_types_that_cannot_serve test_ctrl_z_and_fg \
  test_too_small_screen test_sequence_split_by_a_slow_link test_character_the_code_page_lacks \
  test_locale_that_is_not_utf8 test_no_sanitizer_reports
