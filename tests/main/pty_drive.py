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


def main():
    binary, scenario = sys.argv[1], json.loads(sys.argv[2])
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

    shown = bytearray()
    matched = 0
    failed = None

    def pump(wait):
        ready, _, _ = select.select([master], [], [], wait)
        if not ready:
            return True
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal is gone: the program has ended
            return False
        if not data:
            return False
        shown.extend(data)
        return True

    for index, step in enumerate(scenario["steps"]):
        deadline = time.monotonic() + STEP_TIMEOUT
        kind = step[0]
        if kind == "type":
            os.write(master, step[1].encode())
            continue
        ok = False
        while time.monotonic() < deadline:
            if kind == "expect":
                at = shown.find(step[1].encode(), matched)
                if at >= 0:
                    matched = at + len(step[1].encode())
                    ok = True
                    break
            elif kind == "echo":
                try:
                    lflag = termios.tcgetattr(master)[3]
                except termios.error:
                    break
                if bool(lflag & termios.ECHO) == step[1]:
                    ok = True
                    break
            if not pump(0.02) and kind == "expect":
                break
        if not ok:
            failed = {"index": index, "step": step}
            break

    try:
        out, _ = proc.communicate(timeout=STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    while pump(0.05):
        if not select.select([master], [], [], 0.05)[0]:
            break
    os.close(master)

    print(
        json.dumps(
            {
                "exit": proc.returncode,
                "stdout": out.decode("utf-8", "replace"),
                "terminal": shown.decode("utf-8", "replace"),
                "failed": failed,
            }
        )
    )


if __name__ == "__main__":
    main()
