#!/usr/bin/env python3
"""Runs a window test program on a real X server with a real window manager: an Xvfb display
and openbox, both private to this run and ended with it. The program's own exit code is the
answer; 77 (skip) when Xvfb or openbox is not installed.

    under_openbox.py PROGRAM [ARGUMENT...]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import rwe2e  # noqa: E402


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in ("Xvfb", "openbox"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return rwe2e.SKIP
    processes = []
    with tempfile.TemporaryDirectory(prefix="rw-openbox-") as tmp:
        try:
            display = rwe2e.start_xvfb(tmp, processes)
            env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                       XDG_CONFIG_HOME=os.path.join(tmp, "config"))
            wm_log = os.path.join(tmp, "openbox.log")
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=open(wm_log, "w"),
                                  preexec_fn=rwe2e._die_with_parent)
            processes.append(wm)
            # openbox owns the screen's window manager selection once it manages windows.
            deadline = time.monotonic() + 10
            while rwe2e.selection_owner(display, "WM_S0") == 0:
                if wm.poll() is not None or time.monotonic() > deadline:
                    print("openbox did not start:\n" + rwe2e.tail(wm_log), file=sys.stderr)
                    return 1
                time.sleep(0.05)
            return subprocess.run(argv[1:], env=env, timeout=120).returncode
        finally:
            for process in reversed(processes):
                rwe2e.stop_process(process)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
