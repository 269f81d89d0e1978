#!/usr/bin/env bash
# Smoke test of the terminal backend in tmux: drawing, colours, keys, resizing, a child
# program, the end.
# Usage: terminal_smoke.sh <path of textwin_terminal_demo>
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/tmux_lib.sh"
demo=$(realpath "$1")
row() { tmx_screen | sed -n "$1p"; }
row_attrs() { tmx capture-pane -p -e -N | sed -n "$1p"; }
last_key() { row 18 | grep -o 'Key [0-9]*: [0-9A-F]*' | sed 's/.*: //'; }
trap tmx_stop EXIT

tmx_start /tmp "$demo"
tmx_wait_for "Mono: no" || exit 1
tmx_check "box drawing and title" grep -qF "╔═[ Keys ]═══" <<<"$(row 7)"
tmx_check "code page 437 shades and arrows" grep -qF "Shades ░▒▓█ arrows ↑↓←→" <<<"$(row 3)"
tmx_check "bright white on red" grep -qF $'\e[97m\e[41m          Terminal' <<<"$(row_attrs 1)"
tmx_check "yellow on blue blanks written as cells" grep -qF $'\e[93m\e[44m          ' <<<"$(row_attrs 2)"
tmx_check "shadow grey on black" grep -qF $'\e[37m\e[40m  ' <<<"$(row_attrs 8)"
tmx_check "blink" grep -qF $'\e[5mBlinking' <<<"$(row_attrs 9)"
tmx_check "no alternate screen" test "$(tmx display -p '#{alternate_on}')" = 0

n=0
for pair in F1:3B00 F10:4400 Home:4700 End:4F00 PageUp:4900 PageDown:5100 Up:4800 Left:4B00 \
            IC:5200 DC:5300 Enter:1C0D C-j:1C0A Tab:0F09 BTab:0F00 BSpace:0E08 Escape:011B \
            C-c:2E03 a:1E61; do
  n=$((n + 1))
  tmx_keys "${pair%%:*}"
  tmx_wait_for "Key $n:" >/dev/null || true
  tmx_check "key ${pair%%:*}" test "$(last_key)" = "${pair##*:}"
done

tmx resize-window -x 60 -y 20
tmx_check "too small a terminal is told so" tmx_wait_for "needs a terminal of at least 80 x 25"
tmx_keys b
tmx resize-window -x 80 -y 25
tmx_check "redrawn when large enough" tmx_wait_for "Terminal smoke test"
tmx_check "keys are ignored while too small" test "$(last_key)" = 1E61

tmx_text s
tmx_check "a child program gets the terminal" tmx_wait_for "child ran"
tmx_check "the screen is taken back" tmx_wait_gone "child ran"
tmx_keys C-c
tmx_check "raw mode again after the child" tmx_wait_for "Key $((n + 2)): 2E03"  # after the key s

tmx_text q
tmx_wait_exit || exit 1
tmx_check "ends with status 0" test "$(tmx_status)" = 0
tmx_check "the last screen stays" grep -qF "Terminal smoke test" <<<"$(tmx_screen)"
tmx_stop

tmx_start /tmp env NO_COLOR=1 "$demo"
tmx_check "NO_COLOR gives monochrome" tmx_wait_for "Mono: yes"
tmx_check "black on grey shown reversed" grep -qE $'\e\\[([0-9]+;)*7m' <<<"$(row_attrs 16)"
tmx_text q
tmx_wait_exit

tmx_stop

tmx_start /tmp env TERM=screen "$demo"
tmx_wait_for "Mono: no" || exit 1
tmx_check "8 colours: bright foreground in bold" \
  grep -qF $'\e[1m\e[37m\e[41m          Terminal' <<<"$(row_attrs 1)"
tmx_keys Home
tmx_wait_for "Key 1:" >/dev/null || true
tmx_check "keys through the terminfo of TERM=screen" test "$(last_key)" = 4700
tmx_text q
tmx_wait_exit

exit $((TMX_FAILURES > 0))
