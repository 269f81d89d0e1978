#!/usr/bin/env bash
# Crash recovery of the real programs: SIGKILL at many points of a rebuild of a larger
# history, and of a scripted editing session in qvnote's record view (edits stored with
# F10, deletes with F5, then quitting). After every kill: the record files hold what the work had stored;
# a history whose indexes were left open is refused by qvnote ("Index corrupted") and one
# whose indexes look closed checks as it is; a qvrekey run restores it so that qvhist check
# passes; every comment stored with F10 and every delete the screen showed before the kill
# is there, and the Comments Database's stored header is current.
# Usage: crash_recovery.sh BIN_DIR   (QV_KILL_POINTS: kill points of each kind, default 16)
set -u
BIN=$(cd "$1" && pwd)
source "$(dirname "$0")/robustness_lib.sh"
WORK=$(mktemp -d /tmp/qv-crash-XXXXXX)
trap 'tmx_stop; rm -rf "$WORK"' EXIT
POINTS=${QV_KILL_POINTS:-16}
KILLS=0

# A history left by a killed program: refused or sound as it is, sound after a rebuild.
recovers() {
  if indexes_usable "$1"; then
    tmx_check "$2: indexes that look closed are sound" history_checks "$1"
  else
    tmx_check "$2: qvnote refuses the open indexes" qvnote_refuses "$1"
  fi
  rebuild "$1"
  tmx_check "$2: the history checks after a rebuild" history_checks "$1"
}

# ---- SIGKILL during rebuilds of a 20,000-event history, spread over the run.
test_rebuild_kills() {
  local pristine=$WORK/big dir=$WORK/big-run start took i delay pid f
  make_history "$pristine" 20000 5
  fresh_copy "$pristine" "$dir"
  start=$(now_ms)
  rebuild "$dir"
  took=$(($(now_ms) - start))
  for ((i = 1; i <= POINTS; i++)); do
    delay=$((took * i / (POINTS + 1) + RANDOM % 5))
    fresh_copy "$pristine" "$dir"
    (cd "$dir" && exec "$BIN/qvrekey" BASE.LOG </dev/null >/dev/null 2>&1) &
    pid=$!
    sleep "$(printf '0.%03d' "$delay")"
    [ "$delay" -lt 1000 ] || sleep $((delay / 1000))
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    KILLS=$((KILLS + 1))
    for f in BASE.D01 BASE.D02 BASE.D03; do
      tmx_check "rebuild killed at ${delay} ms: $f unchanged" same_file "$pristine" "$dir" "$f"
    done
    recovers "$dir" "rebuild killed at ${delay} ms"
  done
}

# ---- SIGKILL during an editing session in the record view.
# Step S of the session works on list position S: every third one deletes (F5), the
# others type a line and store it (F10); either way the view then shows position S + 1.
# The last step leaves the view and quits, closing the tables.
step_keys() {
  if (($1 == STEPS - 1)); then
    tmx_keys Escape
    tmx_wait_for "[F3]=Options" && tmx_keys Escape
  elif (($1 % 3 == 2)); then
    tmx_keys F5
  else
    tmx_text "KILL-EDIT-$1"
    tmx_keys F10
  fi
}

STEPS=10
test_session_kills() {
  local pristine=$WORK/session dir=$WORK/session-run p s i round jitter what victim
  make_history "$pristine" 2000 7
  read_list_order "$pristine"
  local rounds=$(((POINTS + STEPS - 1) / STEPS))
  for ((round = 0; round < rounds; round++)); do
    for ((p = 0; p < STEPS; p++)); do
      jitter=$(((round * 17 + p * 7) % 40))
      what="session killed ${jitter} ms into step $p"
      fresh_copy "$pristine" "$dir"
      local confirmed_edits=() confirmed_deletes=() head=$(free_head "$pristine")
      tmx_start "$dir" exec "$BIN/qvnote" BASE.LOG
      tmx_wait_for "*** Top Of Database ***" || return 1
      tmx_keys Enter
      view_shows 0 || return 1
      for ((s = 0; s <= p; s++)); do
        step_keys "$s"
        ((s < p)) || break
        view_shows $((s + 1)) || return 1
        if ((s % 3 == 2)); then
          confirmed_deletes+=("$s")
          head=${ADDR[s]}
        else
          confirmed_edits+=("$s")
        fi
      done
      sleep "$(printf '0.%03d' "$jitter")"
      victim=$(tmx_pane_pid)
      kill -KILL "$victim" 2>/dev/null
      tmx_stop
      # Until it has gone, the killed program still holds the history's lock.
      for ((i = 0; i < 500; i++)); do kill -0 "$victim" 2>/dev/null || break; sleep 0.01; done
      KILLS=$((KILLS + 1))
      tmx_check "$what: the Main Database unchanged" same_file "$pristine" "$dir" BASE.D01
      tmx_check "$what: the Disk Space Database unchanged" same_file "$pristine" "$dir" BASE.D03
      # The header is current: it names the last delete the screen showed, or the one
      # under way at the kill.
      local now
      now=$(free_head "$dir")
      tmx_check "$what: the stored header is current" \
        [ "$now" = "$head" -o \( $((p % 3)) = 2 -a "$now" = "${ADDR[p]}" \) ]
      recovers "$dir" "$what"
      for s in "${confirmed_edits[@]}"; do
        tmx_check "$what: the F10 of step $s is stored" stored_edit "$dir" "${ADDR[s]}" "KILL-EDIT-$s"
      done
      for s in "${confirmed_deletes[@]}"; do
        tmx_check "$what: the F5 of step $s is stored" stored_delete "$dir" "${ADDR[s]}"
      done
    done
  done
}

test_rebuild_kills
test_session_kills
echo "kill points tried: $KILLS"
if [ "$TMX_FAILURES" -ne 0 ]; then
  echo "$TMX_FAILURES check(s) failed" >&2
  exit 1
fi
