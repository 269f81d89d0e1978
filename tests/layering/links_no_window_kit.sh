#!/usr/bin/env bash
# Fails when the program given links any part of the window kit: a symbol of its namespace
# tw, a boxed message, or the curses library. The program's name is the first argument.
set -euo pipefail
program=$1
found=$(nm -C "$program" | grep -E ' (tw::|msg_|show_system_error|show_prompt|press_a_key)' || true)
if [ -n "$found" ]; then
  echo "$program links $(wc -l <<<"$found") symbols of the window kit, among them:"
  head -5 <<<"$found"
  exit 1
fi
if readelf -d "$program" | grep -i 'curses'; then
  echo "$program needs the curses library"
  exit 1
fi
echo "$program links nothing of the window kit"
