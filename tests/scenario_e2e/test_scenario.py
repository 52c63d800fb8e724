#!/usr/bin/env python3
"""One whole scenario run across processes, through the launcher.

Runs deploy/launch.py at a small time scale with the packet records kept,
then checks what the outside world saw: the operator's codes, the bytes each
simulated servo bus received, the mobile base's velocity commands, the
launcher's exit status, and that no process or temporary file is left. A
run without the start code checks that the marker recognition manager reads
the detector's newest sample.

The expected bus traffic is worked out here from the arm script and the
servo protocol, independently of the arm controller's code.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LAUNCHER = os.path.join(ROOT, "deploy", "launch.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import deployed  # noqa: E402

BUILD_DIR = os.path.join(ROOT, "build")
TIME_SCALE = "0.05"

# The arm task manager's script: (arm port, operation, joint angles).
M, OPEN, CLOSE = "move", "open", "close"
SCRIPT = [
    (1, M, (0, 0, 0, 0)), (2, M, (0, 0, 0, 0)), (3, M, (0, 0, 0, 0)), (4, M, (0, 0, 0, 0)),
    (1, OPEN, None), (2, OPEN, None), (3, OPEN, None), (4, CLOSE, None),
    (4, M, (-100, -25, -49, -82)), (4, M, (-95, -41, -53, -77)),
    (1, M, (13, -16, 115, 79)), (2, M, (-18, -18, 115, 81)),
    (1, CLOSE, None), (2, CLOSE, None),
    (1, M, (1, -20, 94, 67)), (2, M, (-1, -20, 94, 67)),
    (1, M, (1, 50, 73, -20)), (2, M, (-1, 50, 73, -20)),
    (1, OPEN, None), (2, OPEN, None),
    (4, M, (0, 0, 0, 0)), (1, M, (0, 0, 0, 0)), (2, M, (0, 0, 0, 0)), (3, M, (0, 0, 0, 0)),
    (4, CLOSE, None),
    (4, M, (-109, 53, -116, -96)), (4, M, (-109, 51, -140, -75)), (4, M, (-110, 0, -102, -78)),
    (1, M, (8, 52, 4, 87)), (1, M, (8, 69, 6, 87)), (1, CLOSE, None),
    (1, M, (8, 5, 90, 11)), (1, M, (29, 26, 60, 6)), (1, M, (42, 87, 0, 3)),
    (4, M, (-113, 69, -136, -76)), (4, M, (0, 0, 0, 0)),
    (1, OPEN, None), (1, M, (0, 0, 0, 0)), (2, M, (0, 0, 0, 0)), (3, M, (0, 0, 0, 0)),
    (4, M, (0, 0, 0, 0)),
    (3, M, (-75, 54, 2, 11)), (3, M, (-79, 63, 19, 59)), (3, CLOSE, None),
    (3, M, (-67, 26, 19, 60)), (3, M, (-91, 14, 68, 0)), (3, M, (-147, 39, 62, -4)),
    (3, OPEN, None),
]
SPEED_RATIO = 13.0  # set on every arm when the arm task manager is activated


def packet(ident, instruction, params):
    body = [ident, len(params) + 2, instruction] + list(params)
    return [0xFF, 0xFF] + body + [~sum(body) & 0xFF]


def torque(ident, on):
    return packet(ident, 0x03, [0x18, 1 if on else 0])


def read_position(ident):
    return packet(ident, 0x02, [0x24, 0x02])


ACTION = [0xFF, 0xFF, 0xFE, 0x02, 0x05, 0xFA]


class SimulatedArm:
    """What one arm controller puts on its bus, and where the servos end up
    (they reach their goals at the action)."""

    def __init__(self):
        self.position = [150.0] * 5   # goal images, servo degrees
        self.speed = [20.0] * 5
        self.present = [512] * 5      # raw present positions
        self.packets = []

    def activate(self):
        self.packets += [torque(i, True) for i in range(1, 6)]

    def deactivate(self):
        self.packets += [torque(i, False) for i in range(1, 6)]

    def set_speed(self, ratio):
        self.speed = [ratio] * 5

    def reg_write(self, ident):
        goal = min(max(int(self.position[ident - 1] / 300 * 1024), 0), 1023)
        speed = max(int(self.speed[ident - 1] + self.speed[ident - 1]), 1)
        torque_limit = int(1024 * 0.95)
        self.packets.append(packet(ident, 0x04, [
            0x1A, 1, 1, 32, 32, goal & 0xFF, goal >> 8, speed & 0xFF, speed >> 8,
            torque_limit & 0xFF, torque_limit >> 8]))
        return goal

    def action(self, goals):
        self.packets.append(ACTION)
        for ident, goal in goals.items():
            self.present[ident - 1] = goal

    def move(self, targets):
        self.packets += [read_position(i) for i in range(1, 6)]
        servo = [raw * 300 * (1 / 1024) for raw in self.present]
        current = [servo[0] - 150, servo[1] - 150, 150 - servo[2], 150 - servo[3]]
        moves = [abs(t - c) for t, c in zip(targets, current)]
        largest = max(moves)
        if largest > 0:
            for i in range(4):
                self.speed[i] = (moves[i] / largest) * SPEED_RATIO
        else:
            # Nothing moves: the first joint takes the ratio, the others keep theirs.
            self.speed[0] = SPEED_RATIO
        self.position[:4] = [150 + targets[0], 150 + targets[1], 150 - targets[2], 150 - targets[3]]
        goals = {i: self.reg_write(i) for i in range(1, 6)}
        self.action(goals)

    def gripper(self, position):
        self.position[4] = position
        self.action({5: self.reg_write(5)})


def expected_bus_traffic():
    arms = {n: SimulatedArm() for n in (1, 2, 3, 4)}
    for arm in arms.values():
        arm.activate()
        arm.set_speed(SPEED_RATIO)
    for n, operation, joints in SCRIPT:
        if operation == M:
            arms[n].move(joints)
        elif operation == OPEN:
            arms[n].gripper(130.0)
        else:
            arms[n].gripper(185.0)
    for arm in arms.values():
        arm.deactivate()
    return {n: arm.packets for n, arm in arms.items()}


def read_packets(path):
    """The simulator's record: per line the packet's hex bytes, then the
    words it flagged the packet with (torn, interleaved, bad-checksum)."""
    packets, flagged = [], []
    with open(path) as f:
        for line in f:
            tokens = line.split()
            data = [t for t in tokens if re.fullmatch(r"[0-9A-Fa-f]{2}", t)]
            if len(data) != len(tokens):
                flagged.append(line.strip())
            packets.append([int(t, 16) for t in data])
    return packets, flagged


def hexline(p):
    return " ".join("%02X" % b for b in p)


def leftover_processes(tag):
    return deployed.leftover_processes("PNP_E2E_TAG", tag)


class ScenarioRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="scenario-e2e.")
        cls.logs = os.path.join(cls.work, "logs")
        cls.tmp = os.path.join(cls.work, "tmp")
        os.makedirs(cls.tmp)
        cls.tag = uuid.uuid4().hex
        env = dict(os.environ, PNP_TIME_SCALE=TIME_SCALE, TMPDIR=cls.tmp, PNP_E2E_TAG=cls.tag)
        run = subprocess.run([sys.executable, LAUNCHER, "--build-dir", BUILD_DIR,
                              "--log-dir", cls.logs, "--timeout", "240"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, text=True, timeout=480)
        cls.status = run.returncode
        cls.output = run.stdout
        cls.leftovers = leftover_processes(cls.tag)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def log_lines(self, name):
        with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
            return f.read().splitlines()

    def test_launcher_completes_and_leaves_nothing(self):
        self.assertEqual(self.status, 0, self.output)
        self.assertEqual(self.leftovers, [])
        self.assertEqual(os.listdir(self.tmp), [], "temporary files left behind")
        # SIGTERM deactivated each arm controller, which closed its device.
        for n in (1, 2, 3, 4):
            closes = [l for l in self.log_lines("arm%02d" % n) if l.startswith("Close COM Port")]
            self.assertEqual(len(closes), 1, "arm%02d" % n)

    def test_operator_sees_every_code_in_order(self):
        codes = [int(m.group(1)) for m in
                 (re.match(r"^GUI_output (-?\d+):", l) for l in self.log_lines("console")) if m]
        self.assertEqual(codes, [7, 1, 2, 3, 4, 5, 8, 6], self.output)

    def test_each_arm_bus_gets_exactly_its_script(self):
        expected = expected_bus_traffic()
        for n in (1, 2, 3, 4):
            with self.subTest(arm="arm%02d" % n):
                got, flagged = read_packets(os.path.join(self.logs, "arm%02d.packets" % n))
                self.assertEqual(flagged, [])
                want = expected[n]
                # The first difference, in bytes, says more than two long lists.
                for i, (g, w) in enumerate(zip(got, want)):
                    self.assertEqual(hexline(g), hexline(w), "packet %d of arm%02d" % (i, n))
                self.assertEqual(len(got), len(want), "number of packets on arm%02d" % n)

    def test_base_drives_both_trips_turning_for_marker_set_one(self):
        samples = []
        for line in self.log_lines("base"):
            m = re.match(r"^velocity vx (\S+) vy (\S+) va (\S+) ", line)
            if m:
                samples.append(tuple(float(m.group(i)) for i in (1, 2, 3)))
        go = [(-0.1, 0.0, 0.0)] + [(0.0, 0.0, -0.3)] * 3 + [(-0.1, 0.0, 0.0), (0.0, 0.0, 0.0)]
        back = [(0.1, 0.0, 0.0)] + [(0.0, 0.0, 0.3)] * 3 + [(0.1, 0.0, 0.0), (0.0, 0.0, 0.0)]
        self.assertEqual(samples, go + back)


class InterruptedRun(unittest.TestCase):
    """Ctrl-C in the middle of the arm script stops everything, switches the
    servos off and leaves no process or temporary file."""

    def test_ctrl_c_mid_script_stops_everything_cleanly(self):
        work = tempfile.mkdtemp(prefix="scenario-e2e-int.")
        self.addCleanup(shutil.rmtree, work, True)
        logs, tmp = os.path.join(work, "logs"), os.path.join(work, "tmp")
        os.makedirs(tmp)
        tag = uuid.uuid4().hex
        env = dict(os.environ, PNP_TIME_SCALE=TIME_SCALE, TMPDIR=tmp, PNP_E2E_TAG=tag)
        launcher = subprocess.Popen([sys.executable, LAUNCHER, "--build-dir", BUILD_DIR,
                                     "--log-dir", logs, "--timeout", "240"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, text=True)
        output = []
        try:
            for line in launcher.stdout:
                output.append(line)
                if line.startswith("[console] GUI_output 2:"):
                    launcher.send_signal(signal.SIGINT)
                    break
            output += launcher.stdout.readlines()
            status = launcher.wait(120)
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()
            launcher.stdout.close()
        text = "".join(output)
        self.assertIn("[console] GUI_output 2:", text)
        self.assertEqual(status, 130, text)
        self.assertNotIn("[console] GUI_output 6:", text)
        self.assertEqual(leftover_processes(tag), [])
        self.assertEqual(os.listdir(tmp), [], "temporary files left behind")
        for n in (1, 2, 3, 4):
            got, _ = read_packets(os.path.join(logs, "arm%02d.packets" % n))
            self.assertEqual([hexline(p) for p in got[-5:]],
                             [hexline(torque(i, False)) for i in range(1, 6)],
                             "arm%02d's servos not switched off" % n)


class FreshMarkerReports(unittest.TestCase):
    """Markseer reads the detector's newest sample, not the oldest one
    waiting. The detector switches marker set and counts, in the order they
    arrive in its own process, Markseer's reports that still carry the old
    set: at most two, from the cycles in flight. A buffer of eight, kept
    full by a writer twice as fast, lets three or four through. Counting
    reports rather than time keeps a loaded machine from changing the
    outcome."""

    REPORT = re.compile(r"^marker set (\d+) reported back after (\d+) reports? of the previous set")

    def test_marker_set_change_reaches_markseer_within_two_of_its_cycles(self):
        work = tempfile.mkdtemp(prefix="scenario-e2e-fresh.")
        self.addCleanup(shutil.rmtree, work, True)
        logs = os.path.join(work, "logs")
        env = dict(os.environ, PNP_TIME_SCALE=TIME_SCALE, TMPDIR=work)
        # Interactive and nobody types: the scenario never starts.
        launcher = subprocess.Popen([sys.executable, LAUNCHER, "--build-dir", BUILD_DIR,
                                     "--log-dir", logs, "--interactive"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, text=True)
        self.addCleanup(self.stop, launcher)
        output, ready = [], threading.Event()

        def read():
            for line in launcher.stdout:
                output.append(line)
                if line.startswith("all components active"):
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        ready.wait(300)
        text = "".join(output)
        self.assertIn("all components active", text)
        nameserver = re.search(r"^omniNames on (\S+)", text, re.M).group(1)
        rtctl = [os.path.join(BUILD_DIR, "bin", "rtctl"), "--nameserver", nameserver]

        def call(*args):
            done = subprocess.run(rtctl + list(args), capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)

        # Room for every report: this connection counts them, it reads no state.
        call("con", "Markseer0:marker_id", "MarkerDetector0:seen_set", "-p", "inport.buffer.length=1000")
        detector_log = os.path.join(logs, "detector.log")
        for new_set in (2, 1):
            with self.subTest(marker_set=new_set):
                before = len(self.reports(detector_log))
                call("conf", "MarkerDetector0", "set", "marker_set", str(new_set))
                stale = None
                deadline = time.time() + 120
                while stale is None and time.time() < deadline:
                    time.sleep(0.05)
                    stale = next((count for shown, count in self.reports(detector_log)[before:]
                                  if shown == new_set), None)
                self.assertIsNotNone(stale, "marker set %d never came back from Markseer" % new_set)
                self.assertLessEqual(stale, 2, "Markseer's reports of the old set after marker set %d"
                                     % new_set)

    def reports(self, path):
        with open(path, errors="replace") as f:
            return [(int(m.group(1)), int(m.group(2)))
                    for m in map(self.REPORT.match, f.read().splitlines()) if m]

    @staticmethod
    def stop(launcher):
        if launcher.poll() is None:
            launcher.send_signal(signal.SIGINT)
            try:
                launcher.wait(120)
            except subprocess.TimeoutExpired:
                launcher.kill()
                launcher.wait()
        launcher.stdout.close()


if __name__ == "__main__":
    BUILD_DIR, TIME_SCALE, rest = deployed.command_line(sys.argv[1:], BUILD_DIR, TIME_SCALE)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
