#!/usr/bin/env bash
# Helpers for end-to-end tests that run a program in a private tmux server at 80 x 25.
# Source it, then: tmx_start DIR CMD...; tmx_wait_for TEXT; tmx_keys KEY...; tmx_screen;
# tmx_wait_exit; tmx_status; tmx_stop. Each test gets its own server socket.

set -u

# Every test that sources this needs tmux: without it the test fails, it is not skipped.
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed; these tests need it (scripts/setup installs it)" >&2
  exit 1
fi

TMX_SOCKET=""
TMX_TIMEOUT=${TMX_TIMEOUT:-10}

tmx() { tmux -S "$TMX_SOCKET" "$@"; }

# Starts CMD (run through env in DIR) in a new detached 80 x 25 session.
tmx_start() {
  local dir=$1
  shift
  TMX_SOCKET=$(mktemp -u /tmp/qv-tmux-XXXXXX)
  # The server's options are in force before the program starts, so its window is 80 x 25
  # from the first byte on (a later change of size would move what it drew) and a program
  # that ends at once still leaves its pane.
  cat >"$TMX_SOCKET.conf" <<'CONF'
set -g status off
set -g default-size 80x25
set -g remain-on-exit on
set -g remain-on-exit-format ''
CONF
  tmux -S "$TMX_SOCKET" -f "$TMX_SOCKET.conf" new-session -d -x 80 -y 25 -c "$dir" \
    "$(printf '%q ' "$@")"
  tmx set-window-option window-size manual >/dev/null 2>&1 || true
}

# As tmx_start, for a program whose last output is checked after it ends: its shell keeps the
# terminal open a moment after it, with its status, since a loaded tmux can lose the last bytes
# of a pane whose program ends at once.
tmx_start_lingering() {
  local dir=$1
  shift
  tmx_start "$dir" exec sh -c '"$@"; status=$?; sleep 0.5; exit $status' sh "$@"
}

# The screen as plain text, one line per row.
tmx_screen() { tmx capture-pane -p; }

# The screen with colours (escape sequences).
tmx_screen_attrs() { tmx capture-pane -p -e; }

# Waits until TEXT appears on the screen; fails after TMX_TIMEOUT seconds.
tmx_wait_for() {
  local text=$1 i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    if tmx_screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.02
  done
  echo "timed out waiting for: $text" >&2
  tmx_screen >&2
  return 1
}

# Waits until TEXT is gone from the screen.
tmx_wait_gone() {
  local text=$1 i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    if ! tmx_screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.02
  done
  echo "timed out waiting for removal of: $text" >&2
  return 1
}

# Sends keys in tmux's key names (Escape, Enter, PageDown, F1, C-c ...).
tmx_keys() { tmx send-keys "$@"; }

# Sends literal text.
tmx_text() { tmx send-keys -l -- "$1"; }

tmx_pane_pid() { tmx display-message -p '#{pane_pid}'; }

# Waits until the program in the pane has ended.
tmx_wait_exit() {
  local i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    if [ "$(tmx display-message -p '#{pane_dead}')" = 1 ]; then return 0; fi
    sleep 0.02
  done
  echo "timed out waiting for the program to end" >&2
  tmx_screen >&2
  return 1
}

# Exit status of the ended program (SIGCHLD to the server makes it collect the status).
tmx_status() {
  local status i
  for ((i = 0; i < 100; i++)); do
    status=$(tmx display-message -p '#{pane_dead_status}')
    if [ -n "$status" ]; then
      echo "$status"
      return 0
    fi
    kill -CHLD "$(tmx display-message -p '#{pid}')" 2>/dev/null || true
    sleep 0.02
  done
  echo "unknown"
}

# Ends the server. A program still running ends on the hang-up and only then lets go of its
# history (its lock): wait for it, so that whatever runs next finds the history free.
tmx_stop() {
  local pid="" i
  if [ -n "$TMX_SOCKET" ]; then
    pid=$(tmux -S "$TMX_SOCKET" display-message -p '#{pane_pid}' 2>/dev/null)
    tmux -S "$TMX_SOCKET" kill-server 2>/dev/null
  fi
  rm -f "$TMX_SOCKET" "$TMX_SOCKET.conf"
  TMX_SOCKET=""
  [ -n "$pid" ] || return 0
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.02
  done
}

# Test bookkeeping: check CONDITION-DESCRIPTION pairs and report.
TMX_FAILURES=0
tmx_check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    TMX_FAILURES=$((TMX_FAILURES + 1))
  fi
}

# Screen row N (from 0) as text.
tmx_row() { tmx_screen | sed -n "$(($1 + 1))p"; }

# Whether screen row N holds TEXT.
tmx_row_has() { [[ "$(tmx_row "$1")" == *"$2"* ]]; }

# Whether the whole screen is blank.
tmx_screen_blank() { [ -z "$(tmx_screen | tr -d ' \n')" ]; }

# Whether the screen is blank but for one line (wrapped lines joined) that matches the
# extended regular expression RE whole: the words a program leaves after its screen.
tmx_screen_blank_but() { [[ "$(tmx capture-pane -p -J | grep -v '^ *$')" =~ ^$1$ ]]; }

# Waits for the program to end and checks its exit status.
tmx_ended_with() {
  tmx_wait_exit || return 1
  [ "$(tmx_status)" = "$1" ]
}

# Runs each named test function with a fresh server, then reports; exits 1 on any failure.
tmx_run_tests() {
  local t
  for t in "$@"; do
    echo "== $t"
    "$t" || { echo "FAILED: $t stopped early" >&2; TMX_FAILURES=$((TMX_FAILURES + 1)); }
    tmx_stop
  done
  if ((TMX_FAILURES)); then
    echo "$TMX_FAILURES failure(s)" >&2
    exit 1
  fi
  echo "all passed"
}

# Sends the sanitizer reports of a sanitized build to files in DIR, for
# test_no_sanitizer_reports to look at the end.
TMX_SANITIZER_DIR=""
tmx_collect_sanitizer_reports() {
  TMX_SANITIZER_DIR=$1
  export ASAN_OPTIONS="log_path=$1/sanitizer:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="log_path=$1/sanitizer:print_stacktrace=1:${UBSAN_OPTIONS:-}"
}

no_sanitizer_reports() { ! ls "$TMX_SANITIZER_DIR"/sanitizer.* >/dev/null 2>&1; }

test_no_sanitizer_reports() {
  tmx_check "no sanitizer reports" no_sanitizer_reports || cat "$TMX_SANITIZER_DIR"/sanitizer.* >&2
}
