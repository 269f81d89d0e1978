# Helpers of the robustness scripts, on top of the tmux helpers of tests/e2e. Source it
# after setting BIN to the folder of the programs.
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/tmux_lib.sh"

make_history() {  # DIR EVENTS SEED
  "$BIN/qvhist" make "$1" --events "$2" --seed "$3" --base BASE.LOG >/dev/null
}
fresh_copy() { rm -rf "$2" && cp -a "$1" "$2"; }
history_checks() { "$BIN/qvhist" check "$1" BASE.LOG >/dev/null 2>&1; }
rebuild() { (cd "$1" && "$BIN/qvrekey" BASE.LOG </dev/null >/dev/null 2>&1); }
same_file() { cmp -s "$1/$3" "$2/$3"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Whether ix_open would take every index file: a whole header block, open flag clear.
indexes_usable() {
  local f
  for f in X11 X12 X21 X31; do
    [ "$(stat -c %s "$1/BASE.$f" 2>/dev/null || echo 0)" -ge 4096 ] || return 1
    [ "$(od -An -tu2 -j16 -N2 "$1/BASE.$f" | tr -d ' ')" = 0 ] || return 1
  done
}

# qvnote refuses the history with the "Index corrupted" box and ends after a key.
qvnote_refuses() {
  tmx_start "$1" exec "$BIN/qvnote" BASE.LOG
  tmx_wait_for " A system error has occured:  Index corrupted" || { tmx_stop; return 1; }
  tmx_text x
  tmx_ended_with 1
  local ended=$?
  tmx_stop
  return $ended
}

# The records of the Comments Database in list order: address, MM/DD/YYYY, HH:MM:SS, name.
ADDR=() DATE=() TIME=() NAME=()
read_list_order() {
  local line key
  while IFS= read -r line; do
    [[ "$line" =~ ^\ *[0-9]+\ \  ]] || continue
    key=${line:10}
    ADDR+=("${line:0:8}")
    NAME+=("${key:0:8}")
    DATE+=("${key:145:2}/${key:147:2}/${key:141:4}")
    TIME+=("${key:149:2}:${key:151:2}:${key:153:2}")
  done < <("$BIN/qvhist" dump "$1" BASE.LOG --table 1 --index 1)
  ADDR=("${ADDR[@]// /}")
}

# Waits until the record view shows the record at list position N.
view_shows() {
  local n=$1 i
  for ((i = 0; i < TMX_TIMEOUT * 50; i++)); do
    if tmx_row_has 4 "${DATE[n]}  at  ${TIME[n]}" && tmx_row_has 7 "File:      ${NAME[n]}"; then
      return 0
    fi
    sleep 0.02
  done
  echo "the view does not show record ${ADDR[n]}" >&2
  return 1
}

# The dump of one record of the Comments Database: its line and its comment lines.
record_dump() {
  "$BIN/qvhist" dump "$1" BASE.LOG --table 1 |
    awk -v a="$2" '$1 == a && $2 != "" { on = 1; print; next } on && /^ +[0-9]+\| / { print; next } { on = 0 }'
}
stored_edit() { record_dump "$1" "$2" | grep -qF -- " 1| $3"; }
stored_delete() { record_dump "$1" "$2" | grep -q "freed"; }
free_head() { od -An -td4 -N4 "$1/BASE.D02" | tr -d ' '; }
