"""Drives `tarnvale-proxy init` through a real pseudo-terminal, as an operator would.

Usage: pty_drive.py BINARY SCENARIO

SCENARIO is a JSON object:
  "env":   variables added to the environment (optional)
  "unset": variable names removed from the environment (optional)
  "steps": a list of
      ["expect", TEXT]  wait until the terminal has shown TEXT (after earlier matches)
      ["echo", BOOL]    wait until the terminal's echo flag is BOOL
      ["type", TEXT]    type TEXT on the keyboard

The program's standard input and standard error are the terminal; its standard output is
a pipe, so prompts and results can be told apart. Prints one JSON object: the exit
status, what standard output received, everything the terminal showed, and the index
and reason of the step that failed (null when all passed).
"""

import json
import os
import select
import subprocess
import sys
import termios
import time

STEP_TIMEOUT = 15.0


class Terminal:
    """The master side of the pseudo-terminal, what it has shown so far, and how far the
    "expect" steps have matched in it."""

    def __init__(self, master):
        self.master = master
        self.shown = bytearray()
        self.matched = 0

    def pump(self, wait):
        """Reads what the terminal shows within `wait` seconds; False once it is gone."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(self.master, 4096)
        except OSError:  # the terminal is gone: the program has ended
            return False
        if not data:
            return False
        self.shown.extend(data)
        return True

    def wait_for(self, step):
        """Waits up to STEP_TIMEOUT for an "expect" or "echo" step; whether it passed."""
        deadline = time.monotonic() + STEP_TIMEOUT
        kind = step[0]
        while time.monotonic() < deadline:
            if kind == "expect":
                at = self.shown.find(step[1].encode(), self.matched)
                if at >= 0:
                    self.matched = at + len(step[1].encode())
                    return True
            elif kind == "echo":
                try:
                    lflag = termios.tcgetattr(self.master)[3]
                except termios.error:
                    return False
                if bool(lflag & termios.ECHO) == step[1]:
                    return True
            if not self.pump(0.02) and kind == "expect":
                return False
        return False

    def drain(self):
        """Reads what is left once the program has ended, then closes the terminal."""
        while self.pump(0.05):
            if not select.select([self.master], [], [], 0.05)[0]:
                break
        os.close(self.master)


def start_init(binary, scenario):
    """`binary init` with the scenario's environment on a new pseudo-terminal; returns the
    process and the terminal's master side."""
    env = dict(os.environ)
    for name in scenario.get("unset", []):
        env.pop(name, None)
    env.update(scenario.get("env", {}))

    master, slave = os.openpty()
    proc = subprocess.Popen(
        [binary, "init"],
        stdin=slave,
        stdout=subprocess.PIPE,
        stderr=slave,
        env=env,
        start_new_session=True,
    )
    os.close(slave)
    return proc, master


def play(terminal, steps):
    """Plays `steps` in order; the first that failed as {"index", "step"}, or None."""
    for index, step in enumerate(steps):
        if step[0] == "type":
            os.write(terminal.master, step[1].encode())
        elif not terminal.wait_for(step):
            return {"index": index, "step": step}
    return None


def wait_for_exit(proc):
    """The program's standard output once it has ended (killed if it does not)."""
    try:
        out, _ = proc.communicate(timeout=STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out


def main():
    binary, scenario = sys.argv[1], json.loads(sys.argv[2])
    proc, master = start_init(binary, scenario)
    terminal = Terminal(master)
    failed = play(terminal, scenario["steps"])
    out = wait_for_exit(proc)
    terminal.drain()
    print(
        json.dumps(
            {
                "exit": proc.returncode,
                "stdout": out.decode("utf-8", "replace"),
                "terminal": terminal.shown.decode("utf-8", "replace"),
                "failed": failed,
            }
        )
    )


if __name__ == "__main__":
    main()
