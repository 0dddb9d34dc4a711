#!/usr/bin/env python3
"""Stops the servers of a test process that ended without stopping them
(killed, or past its time): httpWatch.py PID LISTFILE. While process PID
lives, waits; then kills every process id named on a "pid N" line of
LISTFILE, removes every folder named on a "dir PATH" line, and the file."""
import os
import shutil
import signal
import sys
import time

parent, listing = int(sys.argv[1]), sys.argv[2]
while True:
    try:
        os.kill(parent, 0)
    except ProcessLookupError:
        break
    time.sleep(0.5)
try:
    with open(listing) as f:
        lines = f.read().split("\n")
except OSError:
    sys.exit(0)
for line in lines:
    kind, _, value = line.partition(" ")
    try:
        if kind == "pid":
            os.kill(int(value), signal.SIGKILL)
        elif kind == "dir":
            shutil.rmtree(value, ignore_errors=True)
    except (OSError, ValueError):
        pass
os.unlink(listing)
