"""Helpers shared by the tests that run the deployed processes."""

import argparse
import os


def leftover_processes(variable, tag):
    """Processes still running whose environment holds variable=tag, as
    "pid command line" strings."""
    needle = ("%s=%s" % (variable, tag)).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open("/proc/%s/cmdline" % pid, "rb") as c:
                        found.append("%s %s" % (pid, c.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


def command_line(argv, build_dir, time_scale):
    """--build-dir and --time-scale from argv; returns the build directory,
    the time scale and the arguments left for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=build_dir)
    parser.add_argument("--time-scale", default=time_scale)
    args, rest = parser.parse_known_args(argv)
    return os.path.abspath(args.build_dir), args.time_scale, rest
