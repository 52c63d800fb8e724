#!/usr/bin/env python3
"""Runs the whole pick-and-place scenario on four simulated CRANE+ arms.

Starts omniNames on a free loopback port (with its own temporary log
directory), one servo-bus simulator per arm, the four arm controllers
(Limb4Comp and three rtcd processes loading the Limb4, Limb2 and Limb3
modules), the arm task manager, the motion manager, the marker recognition
manager, the scenario manager and stand-ins for the marker detector, the
mobile base and the operator GUI, each with its rtc.conf from this directory.
Connections and activations come from those files (preconnect and
preactivation); the processes are started in an order that lets each one's
peers exist first, and the arm controllers are active before the arm task
manager, which calls them on its own activation.

When the operator console has seen code 6 (return trip finished), stops
everything with SIGTERM, in reverse order, then prints a summary: the
operator codes, each arm's calls as counted from its simulator's packet
record, both trips, and the time taken against the scripted waits. On the
bundled runtime SIGTERM, like SIGINT, deactivates every component (the arm
controllers switch their servos off and close their devices), finalizes
them and exits 0.

The components' waits run at the time scale in PNP_TIME_SCALE, 0.1 unless
set (about 17 s for the whole scenario); --real-time plays them as written.

Exit status: 0 for a complete run, 1 when a process or step fails or the run
does not finish in time, 2 for bad options, 130 when interrupted (Ctrl-C) and
143 when stopped with SIGTERM.
"""

import argparse
import ctypes
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DEFAULT_SCALE = 0.1
# Waits written into the components, in milliseconds of real time: the arm
# task manager's activation (1 s + 2 s), its script (149 s), the two trips
# (10 s each).
ACTIVATION_WAITS_MS = 3000
SCRIPT_WAITS_MS = 149000
TRIP_WAITS_MS = 10000
SCENARIO_WAITS_MS = SCRIPT_WAITS_MS + 2 * TRIP_WAITS_MS

EXPECTED_GUI_CODES = [7, 1, 2, 3, 4, 5, 8, 6]
STOP_GRACE_S = 10.0
START_PATIENCE_S = 30.0

# Pickwright's arm ports and the controller behind each: (arm, conf, program
# or None for rtcd, instance name, type name).
ARMS = [
    ("arm01", "arm1.conf", None, "Limb41", "Limb4"),
    ("arm02", "arm2.conf", None, "Limb20", "Limb2"),
    ("arm03", "arm3.conf", None, "Limb30", "Limb3"),
    ("arm04", "arm4.conf", "Limb4Comp", "Limb40", "Limb4"),
]

# The rest, in start order: (name, program, conf, instance).
COMPONENTS = [
    ("pickwright", "PickwrightComp", "pickwright.conf", "Pickwright0"),
    ("base", "MobileBaseComp", "base.conf", "MobileBase0"),
    ("roam_keeper", "roam_keeperComp", "roam_keeper.conf", "roam_keeper0"),
    ("detector", "MarkerDetectorComp", "detector.conf", "MarkerDetector0"),
    ("markseer", "MarkseerComp", "markseer.conf", "Markseer0"),
    ("playwarden", "PlaywardenComp", "playwarden.conf", "Playwarden0"),
    ("console", "OperatorConsoleComp", "console.conf", "OperatorConsole0"),
]

GUI_LINE = re.compile(r"^GUI_output (-?\d+):")
VELOCITY_LINE = re.compile(
    r"^velocity vx (\S+) vy (\S+) va (\S+) at \S+ \((\d+\.\d+)\)")


class Failure(Exception):
    """A step that failed; the message is the one line to print."""


class Interrupted(Exception):
    def __init__(self, signum):
        Exception.__init__(self, signum)
        self.signum = signum


def log(text):
    print(text, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


_libc = ctypes.CDLL(None, use_errno=True)


def _child_setup():
    # A launcher that is killed outright still takes its children with it.
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Child:
    """One process: its output goes to a log file and, line by line, to the
    launcher's event queue."""

    def __init__(self, name, argv, log_path, events, env, stdin=False):
        self.name = name
        self.argv = argv
        self.program = os.path.basename(argv[0])
        self.log_path = log_path
        self.first_line = None
        self._first_line_seen = threading.Event()
        self._log = open(log_path, "w", buffering=1)
        self._events = events
        self.proc = subprocess.Popen(
            argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            env=env, start_new_session=True, preexec_fn=_child_setup,
            cwd=os.path.dirname(log_path), text=True, errors="replace", bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def label(self):
        return "%s (%s)" % (self.name, self.program)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self._log.write(line + "\n")
            if self.first_line is None:
                self.first_line = line
                self._first_line_seen.set()
            self._events.put(("line", self, line, time.time()))
        self._first_line_seen.set()
        self._events.put(("eof", self, None, time.time()))

    def wait_first_line(self, timeout):
        self._first_line_seen.wait(timeout)
        return self.first_line

    def running(self):
        return self.proc.poll() is None

    def exit_text(self):
        code = self.proc.poll()
        if code is None:
            return "is still running"
        if code < 0:
            return "was killed by signal %d" % -code
        return "exited with status %d" % code

    def tail(self, lines=8):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read().splitlines()[-lines:]
        except OSError:
            return []

    def terminate(self):
        if self.running():
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def finish(self, deadline):
        """Waits for the exit until deadline, then SIGKILL; True when it
        stopped by itself."""
        clean = True
        try:
            self.proc.wait(max(0.0, deadline - time.time()))
        except subprocess.TimeoutExpired:
            clean = False
            self.proc.kill()
            self.proc.wait()
        # Whatever it left in its group goes too.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self._reader.join(5)
        self._log.close()
        return clean


class Launcher:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.bin = os.path.join(self.build, "bin")
        self.lib = os.path.join(self.build, "lib")
        self.tmp = tempfile.mkdtemp(prefix="pnp-deploy.")
        self.logs = os.path.abspath(args.log_dir) if args.log_dir else self.tmp
        os.makedirs(self.logs, exist_ok=True)
        self.children = []
        self.events = queue.Queue()
        self.env = dict(os.environ)
        self.env["PNP_TIME_SCALE"] = repr(args.scale)
        self.nameserver = None
        self.devices = {}
        self.preconnects = {}
        self.gui_codes = []
        self.gui_times = []
        self.velocities = []

    # --- processes ---------------------------------------------------------

    def program(self, name):
        path = os.path.join(self.bin, name)
        if not os.access(path, os.X_OK):
            raise Failure("program %s not found in %s: build it first (scripts/demo.sh builds everything)"
                          % (name, self.bin))
        return path

    def spawn(self, name, argv, tier, stdin=False):
        try:
            child = Child(name, argv, os.path.join(self.logs, name + ".log"), self.events,
                          self.env, stdin=stdin)
        except OSError as e:
            raise Failure("%s (%s) could not be started: %s: stopping"
                          % (name, os.path.basename(argv[0]), e.strerror))
        child.tier = tier
        self.children.append(child)
        return child

    def died(self, child, doing):
        lines = ["%s %s %s" % (child.label(), child.exit_text(), doing)]
        lines += ["  | " + l for l in child.tail()]
        return Failure("\n".join(lines))

    def start_omninames(self):
        omninames = shutil.which("omniNames")
        if omninames is None:
            raise Failure("omniNames not found: install omniorb-nameserver (scripts/deps.sh)")
        for attempt in range(5):
            port = free_port()
            logdir = tempfile.mkdtemp(prefix="omninames.", dir=self.tmp)
            child = self.spawn("omniNames", [omninames, "-start", str(port), "-logdir", logdir,
                                             "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % port], "names")
            deadline = time.time() + 10
            while time.time() < deadline and child.running():
                if accepts(port):
                    self.nameserver = "127.0.0.1:%d" % port
                    log("omniNames on %s" % self.nameserver)
                    return
                time.sleep(0.05)
            child.terminate()
            child.finish(time.time() + STOP_GRACE_S)
            self.children.remove(child)
        raise Failure("omniNames did not start on a free loopback port after 5 tries: stopping")

    def start_simulators(self):
        sim = self.program("servo-sim")
        for arm, _, _, _, _ in ARMS:
            packets = os.path.join(self.logs, arm + ".packets")
            child = self.spawn("sim-" + arm, [sim, "--log", packets], "sim")
            line = child.wait_first_line(10)
            if not line or not line.startswith("/dev/"):
                if not child.running():
                    raise self.died(child, "before it printed its device path")
                raise Failure("%s printed no device path (first line %r): stopping"
                              % (child.label(), line))
            self.devices[arm] = line.strip()
        log("servo buses: " + ", ".join("%s on %s" % (a, self.devices[a]) for a, *_ in ARMS))

    def conf(self, name, extra):
        """The deployment's rtc.conf for this run: the name server's address
        put in for localhost:2809, and the run's own settings appended."""
        with open(os.path.join(HERE, name)) as f:
            text = f.read()
        text = text.replace("localhost:2809", self.nameserver)
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        self.preconnects[name] = preconnect_entries(text)
        options = ["-f", path,
                   "-o", "corba.endpoints: 127.0.0.1:",
                   "-o", "manager.modules.load_path: " + self.lib]
        for key, value in extra:
            options += ["-o", "%s: %s" % (key, value)]
        return options

    def rtctl_cat(self, instance):
        try:
            return subprocess.run([self.program("rtctl"), "--nameserver", self.nameserver,
                                   "cat", instance], capture_output=True, text=True,
                                  timeout=10, env=self.env).stdout
        except subprocess.TimeoutExpired:
            return ""

    def component_state(self, instance):
        """ACTIVE, INACTIVE, ... as rtctl reports it, or None."""
        m = re.search(r"^\s*State:\s*(\w+)", self.rtctl_cat(instance), re.M)
        return m.group(1) if m else None

    def check_connections(self, child, instance, conf):
        """Every port that the conf file connects has its connection."""
        connected = {}
        port = None
        for line in self.rtctl_cat(instance).splitlines():
            m = re.match(r"^  Port (\S+):", line)
            if m:
                port = m.group(1)
                connected.setdefault(port, 0)
            elif port and line.startswith("    Connection "):
                connected[port] += 1
        for local, peer in self.preconnects.get(conf, []):
            if connected.get(local, 0) == 0:
                lines = ["%s: port %s of %s is not connected to %s: stopping"
                         % (child.label(), local, instance, peer)]
                lines += ["  | " + l for l in child.tail()]
                raise Failure("\n".join(lines))

    def wait_active(self, child, instance):
        deadline = time.time() + START_PATIENCE_S
        while time.time() < deadline:
            if not child.running():
                raise self.died(child, "while starting")
            self.drain_events()
            state = self.component_state(instance)
            if state == "ACTIVE":
                return
            if state == "ERROR":
                raise Failure("%s: component %s is in the Error state after start: stopping"
                              % (child.label(), instance))
            time.sleep(0.1)
        raise Failure("%s: component %s not active within %d s: stopping"
                      % (child.label(), instance, START_PATIENCE_S))

    def start_components(self):
        for arm, conf, program, instance, type_name in ARMS:
            argv = [self.program(program or "rtcd")]
            argv += self.conf(conf, [("Category.%s.conf.default.port_name" % type_name,
                                      self.devices[arm])])
            child = self.spawn(arm, argv, "arm")
            self.wait_active(child, instance)
            self.check_connections(child, instance, conf)
            log("%s: %s active on %s" % (arm, instance, self.devices[arm]))
        extra = {"detector": [("Category.MarkerDetector.conf.default.marker_set",
                               str(self.args.marker_set))]}
        for name, program, conf, instance in COMPONENTS:
            argv = [self.program(program)] + self.conf(conf, extra.get(name, []))
            interactive = name == "console" and self.args.interactive
            if interactive:
                argv.append("--interactive")
            child = self.spawn(name, argv, "component", stdin=interactive)
            if interactive:
                threading.Thread(target=self.forward_typing, args=(child,), daemon=True).start()
            self.wait_active(child, instance)
            self.check_connections(child, instance, conf)
            log("%s: %s active" % (name, instance))

    def forward_typing(self, console):
        for line in sys.stdin:
            try:
                console.proc.stdin.write(line)
                console.proc.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                return

    # --- following the run ---------------------------------------------------

    def drain_events(self, timeout=0.0):
        """Handles the output that has come; returns after timeout at most."""
        try:
            event = self.events.get(timeout=timeout) if timeout > 0 else self.events.get_nowait()
        except queue.Empty:
            return
        while True:
            self.handle(event)
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                return

    def handle(self, event):
        kind, child, line, when = event
        if kind != "line":
            return
        if child.name == "console":
            log("[console] " + line)
            m = GUI_LINE.match(line)
            if m:
                self.gui_codes.append(int(m.group(1)))
                self.gui_times.append(when)
        elif child.name == "base":
            log("[base] " + line)
            m = VELOCITY_LINE.match(line)
            if m:
                self.velocities.append(tuple(float(m.group(i)) for i in (1, 2, 3, 4)))
        elif child.name == "pickwright" and self.args.verbose:
            log("[pickwright] " + line)

    def follow(self):
        bound = self.args.timeout
        deadline = time.time() + bound
        while 6 not in self.gui_codes:
            if time.time() > deadline:
                last = self.gui_codes[-1] if self.gui_codes else "none"
                raise Failure("the run did not finish within %d s (GUI codes so far: %s, last %s): stopping"
                              % (bound, " ".join(map(str, self.gui_codes)) or "none", last))
            for child in self.children:
                if not child.running():
                    raise self.died(child, "during the run")
            self.drain_events(0.2)
        # The return trip's status goes out before its stop sample, so code 6
        # can reach the console before the base has shown that stop.
        settle = time.time() + 2
        while time.time() < settle and self.stops_seen() < 2:
            self.drain_events(0.1)

    def stops_seen(self):
        return sum(1 for v in self.velocities if v[:3] == (0.0, 0.0, 0.0))

    # --- summary ---------------------------------------------------------------

    def summary(self):
        log("")
        log("summary")
        log("  GUI codes: " + " ".join(map(str, self.gui_codes)))
        for arm, _, _, instance, _ in ARMS:
            log("  %s (%s): %s" % (arm, instance,
                                   describe_bus(os.path.join(self.logs, arm + ".packets"))))
        for label, samples in zip(("go trip", "return trip"), split_trips(self.velocities)):
            shown = ", ".join("(%g, %g, %g)" % s[:3] for s in samples)
            span = samples[-1][3] - samples[0][3] if samples else 0.0
            log("  %s: %d samples over %.1f s: %s" % (label, len(samples), span, shown))
        if len(self.gui_times) >= 2:
            elapsed = self.gui_times[-1] - self.gui_times[0]
            log("  elapsed %.1f s from the start to the base's return, against %.1f s of "
                "scripted waits (%d s in real time, time scale %g)"
                % (elapsed, SCENARIO_WAITS_MS / 1000.0 * self.args.scale,
                   SCENARIO_WAITS_MS // 1000, self.args.scale))

    def complete(self):
        return self.gui_codes == EXPECTED_GUI_CODES

    # --- stopping ----------------------------------------------------------------

    def stop_all(self):
        """SIGTERM to every process in tiers, the last started first: the
        components that drive others, then the arm controllers (which switch
        their servos off), then the simulators, then omniNames. False when
        one had to be killed."""
        tiers = [
            [c for c in self.children if c.tier == "component"],
            [c for c in self.children if c.tier == "arm"],
            [c for c in self.children if c.tier == "sim"],
            [c for c in self.children if c.tier == "names"],
        ]
        clean = True
        for tier in tiers:
            for child in reversed(tier):
                child.terminate()
            deadline = time.time() + STOP_GRACE_S
            for child in reversed(tier):
                began = time.time()
                stopped = child.finish(deadline)
                if self.args.verbose:
                    log("%s stopped in %.1f s" % (child.label(), time.time() - began))
                if not stopped:
                    log("%s did not stop within %g s of SIGTERM: killed"
                        % (child.label(), STOP_GRACE_S))
                    clean = False
        self.drain_events()
        return clean

    def remove_temporary_files(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def preconnect_entries(conf_text):
    """(local port, peer) of each manager.components.preconnect entry."""
    text = re.sub(r"\\\n", " ", conf_text)
    m = re.search(r"^manager\.components\.preconnect:(.*)$", text, re.M)
    entries = []
    for entry in (m.group(1).split(",") if m else []):
        entry = entry.strip()
        if "?" not in entry:
            continue
        local, query = entry.split("?", 1)
        peer = re.search(r"(?:^|&)port=([^&]+)", query)
        entries.append((local.split(".", 1)[-1], peer.group(1).rsplit("/", 1)[-1] if peer else "?"))
    return entries


def describe_bus(path):
    """What an arm was told, counted from its simulator's packet record."""
    try:
        packets = read_packets(path)
    except OSError as e:
        return "no packet record (%s)" % e.strerror
    moves = openings = closings = torque_on = torque_off = 0
    staged = set()
    gripper_goal = None
    for p in packets:
        if len(p) < 6:
            continue
        ident, instruction = p[2], p[4]
        if instruction == 0x03 and len(p) >= 8 and p[5] == 0x18:
            if p[6]:
                torque_on += 1
            else:
                torque_off += 1
        elif instruction == 0x04 and len(p) >= 17:
            staged.add(ident)
            if ident == 5:
                gripper_goal = p[10] | (p[11] << 8)
        elif instruction == 0x05:
            if staged >= {1, 2, 3, 4, 5}:
                moves += 1
            elif staged == {5}:
                if gripper_goal == 443:
                    openings += 1
                elif gripper_goal == 631:
                    closings += 1
            staged = set()
    return ("%s, %s, %s; torque on %d, off %d; %d packets"
            % (count(moves, "move"), count(openings, "opening"), count(closings, "closing"),
               torque_on, torque_off, len(packets)))


def count(n, word):
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def read_packets(path):
    """Packets of a servo-sim record: the hex bytes of each line."""
    packets = []
    with open(path) as f:
        for line in f:
            tokens = [t for t in line.split() if re.fullmatch(r"[0-9A-Fa-f]{2}", t)]
            if len(tokens) >= 2 and tokens[0].lower() == "ff" and tokens[1].lower() == "ff":
                packets.append([int(t, 16) for t in tokens])
    return packets


def split_trips(velocities):
    """The go and the return trip, each up to and including its stop sample."""
    trips, current = [], []
    for v in velocities:
        current.append(v)
        if v[:3] == (0.0, 0.0, 0.0):
            trips.append(current)
            current = []
    if current:
        trips.append(current)
    return (trips + [[], []])[:2]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--build-dir", default=os.environ.get("PNP_BUILD_DIR") or os.path.join(ROOT, "build"),
                   help="the CMake build directory with bin/ and lib/ (default: %(default)s)")
    p.add_argument("--real-time", action="store_true",
                   help="play every wait in real time (about three minutes)")
    p.add_argument("--marker-set", type=int, choices=(1, 2), default=1,
                   help="the marker set the detector shows: 1 turns one way, 2 the other")
    p.add_argument("--interactive", action="store_true",
                   help="type the operator's codes (1 = start, 2 = send the base back)")
    p.add_argument("--timeout", type=float, default=None,
                   help="seconds the run may take once everything is up (default: three times "
                        "the scaled waits plus 60)")
    p.add_argument("--log-dir", default=None,
                   help="keep every process's output and the packet records here")
    p.add_argument("--verbose", action="store_true", help="also show the arm task manager's lines and how long each process took to stop")
    args = p.parse_args(argv)
    if args.real_time:
        args.scale = 1.0
    else:
        text = os.environ.get("PNP_TIME_SCALE", "")
        if text:
            try:
                args.scale = float(text)
            except ValueError:
                args.scale = -1.0
            if not (args.scale >= 0.0 and args.scale != float("inf")):
                p.error("PNP_TIME_SCALE=%r is not a non-negative number" % text)
        else:
            args.scale = DEFAULT_SCALE
    if args.timeout is None:
        args.timeout = 60 + 3 * (SCENARIO_WAITS_MS + ACTIVATION_WAITS_MS) / 1000.0 * args.scale
    if args.interactive:
        args.timeout = float("inf")
    return args


def main(argv):
    args = parse_args(argv)

    def interrupt(signum, frame):
        raise Interrupted(signum)

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    launcher = Launcher(args)
    status = 1
    finished = False
    try:
        log("time scale %g%s" % (args.scale, " (real time)" if args.scale == 1.0 else
                                 " (PNP_TIME_SCALE; --real-time for real time)"))
        launcher.start_omninames()
        launcher.start_simulators()
        launcher.start_components()
        log("all components active; the operator console starts the scenario"
            if not args.interactive else "all components active; type 1 to start")
        launcher.follow()
        finished = True
    except Failure as e:
        log(str(e))
    except Interrupted as e:
        log("interrupted by %s: stopping everything" % signal.Signals(e.signum).name)
        status = 128 + e.signum
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if finished:
            log("return trip finished: stopping everything")
        clean = launcher.stop_all()
        if finished:
            # After the stop, so the record holds the servos being switched off.
            launcher.summary()
            if not launcher.complete():
                log("the GUI codes were not %s: the run is incomplete"
                    % " ".join(map(str, EXPECTED_GUI_CODES)))
            elif clean:
                status = 0
        launcher.remove_temporary_files()
        log("stopped" + (" (logs in %s)" % launcher.logs if args.log_dir else ""))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
