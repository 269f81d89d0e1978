#!/usr/bin/env python3
"""Holds a rebuild in progress and breaks it: runs PROGRAM ARGS... in DIR on a pseudo-terminal
of 80 x 25, stops it (SIGSTOP) as soon as every index file of the history is marked open, sends
SIGNAL and lets it go on. A rebuild is faster than any look at a screen, so it is held rather
than caught. Prints the program's exit status; exits 0 when the rebuild was held before its end,
1 when it ended first.
Usage: hold_rebuild.py SIGNAL DIR PROGRAM ARGS..."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

sig, folder, command = signal.Signals["SIG" + sys.argv[1]], sys.argv[2], sys.argv[3:]
indexes = [os.path.join(folder, "BASE." + x) for x in ("X11", "X12", "X21", "X31")]


def marked_open(name):
    try:
        with open(name, "rb") as f:
            return f.read(18)[16:18] == b"\x01\x00"
    except OSError:
        return False


def drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
env = dict(os.environ, TERM="xterm-256color")
program = subprocess.Popen(command, cwd=folder, stdin=slave, stdout=slave, stderr=slave,
                           env=env, start_new_session=True)
os.close(slave)
threading.Thread(target=drain, args=(master,), daemon=True).start()

held = False
deadline = time.monotonic() + 60
while program.poll() is None and time.monotonic() < deadline:
    if all(marked_open(n) for n in indexes):
        os.kill(program.pid, signal.SIGSTOP)
        held = all(marked_open(n) for n in indexes)
        break
os.kill(program.pid, sig)
os.kill(program.pid, signal.SIGCONT)
print(program.wait(timeout=60))
sys.exit(0 if held else 1)
