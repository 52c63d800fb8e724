#!/usr/bin/env python3
"""Faults injected into the deployed processes.

Each case brings up (part of) the deployment with the launcher's own code,
on 127.0.0.1 and a small time scale, injects one fault and checks how the
rest of the system takes it: an arm controller killed in the middle of the
script and started again, SIGTERM to an arm controller while it moves, an
operator who never confirms the arrival, dead data-port peers and a dead
name server. Every process started is stopped, and the run's temporary
directory must be empty at the end.
"""

import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LAUNCHER = os.path.join(ROOT, "deploy", "launch.py")
BUILD_DIR = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import deployed  # noqa: E402
TIME_SCALE = "0.02"

# Upper bound for anything awaited; never asserted on as a duration.
PATIENCE_S = 60.0
TAG_VARIABLE = "PNP_RELIABILITY_TAG"


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The launcher leaves the pipes of the processes it stopped to the collector.
warnings.simplefilter("ignore", ResourceWarning)

launch = load("launch", LAUNCHER)
scenario = load("test_scenario", os.path.join(ROOT, "tests", "scenario_e2e", "test_scenario.py"))

ARM_INSTANCE = {arm: instance for arm, _, _, instance, _ in launch.ARMS}


def script_counts(arm_number):
    """Moves, openings and closings of one arm in one complete run."""
    steps = [op for n, op, _ in scenario.SCRIPT if n == arm_number]
    return (steps.count(scenario.M), steps.count(scenario.OPEN), steps.count(scenario.CLOSE))


def bus_counts(packets):
    """Moves, openings and closings as the packets on one bus show them."""
    moves = openings = closings = 0
    staged = {}
    for p in packets:
        if len(p) >= 17 and p[4] == 0x04:
            staged[p[2]] = p[10] | (p[11] << 8)
        elif len(p) >= 6 and p[4] == 0x05:
            if set(staged) == {1, 2, 3, 4, 5}:
                moves += 1
            elif set(staged) == {5}:
                openings += staged[5] == 443
                closings += staged[5] == 631
            staged = {}
    return (moves, openings, closings)


def torque_packet(ident, on):
    return scenario.torque(ident, on)


def wait_until(predicate, what):
    deadline = time.time() + PATIENCE_S
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting: " + what)


def leftover_processes(tag):
    return deployed.leftover_processes(TAG_VARIABLE, tag)


class Rig:
    """Part of the deployment, started and stopped by the launcher's code."""

    def __init__(self, work, sim_options=None):
        self.tag = uuid.uuid4().hex
        os.environ[TAG_VARIABLE] = self.tag
        os.environ["PNP_TIME_SCALE"] = TIME_SCALE
        os.environ["TMPDIR"] = os.path.join(work, "tmp")
        tempfile.tempdir = None
        self.logs = os.path.join(work, "logs")
        args = launch.parse_args(["--build-dir", BUILD_DIR, "--log-dir", self.logs])
        self.launcher = launch.Launcher(args)
        self.sim_options = sim_options or {}
        self.argv = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.clean = self.launcher.stop_all()
        self.launcher.remove_temporary_files()
        return False

    # --- starting ------------------------------------------------------------

    def start_names_and_buses(self):
        self.launcher.start_omninames()
        sim = self.launcher.program("servo-sim")
        for arm, *_ in launch.ARMS:
            argv = [sim, "--log", self.packets_path(arm)] + self.sim_options.get(arm, [])
            child = self.launcher.spawn("sim-" + arm, argv, "sim")
            line = child.wait_first_line(PATIENCE_S)
            assert line and line.startswith("/dev/"), "%s printed %r" % (child.label(), line)
            self.launcher.devices[arm] = line.strip()

    def start_arm(self, arm):
        _, conf, program, instance, type_name = next(a for a in launch.ARMS if a[0] == arm)
        if arm not in self.argv:
            self.argv[arm] = [self.launcher.program(program or "rtcd")] + self.launcher.conf(
                conf, [("Category.%s.conf.default.port_name" % type_name, self.launcher.devices[arm])])
        child = self.launcher.spawn(arm, self.argv[arm], "arm")
        self.launcher.wait_active(child, instance)
        return child

    def start_component(self, name, interactive=False):
        _, program, conf, instance = next(c for c in launch.COMPONENTS if c[0] == name)
        argv = [self.launcher.program(program)] + self.launcher.conf(conf, [])
        if interactive:
            argv.append("--interactive")
        child = self.launcher.spawn(name, argv, "component", stdin=interactive)
        self.launcher.wait_active(child, instance)
        return child

    def child(self, name):
        return [c for c in self.launcher.children if c.name == name][-1]

    # --- looking and acting ----------------------------------------------------

    def rtctl(self, *args, timeout=PATIENCE_S):
        return subprocess.run([self.launcher.program("rtctl"), "--nameserver", self.launcher.nameserver]
                              + list(args), capture_output=True, text=True, timeout=timeout)

    def state(self, instance):
        return self.launcher.component_state(instance)

    def packets_path(self, arm):
        return os.path.join(self.logs, arm + ".packets")

    def packets(self, arm):
        try:
            return launch.read_packets(self.packets_path(arm))
        except OSError:
            return []

    def log_text(self, name):
        with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
            return f.read()

    def kill(self, name):
        child = self.child(name)
        os.killpg(child.proc.pid, signal.SIGKILL)
        child.proc.wait(PATIENCE_S)
        return child


class Faults(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="reliability.")
        os.makedirs(os.path.join(self.work, "tmp"))
        self.saved_env = dict(os.environ)

    def tearDown(self):
        tag = os.environ.get(TAG_VARIABLE)
        tmp = os.path.join(self.work, "tmp")
        left = os.listdir(tmp) if os.path.isdir(tmp) else []
        os.environ.clear()
        os.environ.update(self.saved_env)
        tempfile.tempdir = None
        shutil.rmtree(self.work, ignore_errors=True)
        if tag:
            self.assertEqual(leftover_processes(tag), [])
        self.assertEqual(left, [], "temporary files left behind")

    def arms_and_pickwright(self, rig):
        rig.start_names_and_buses()
        for arm, *_ in launch.ARMS:
            rig.start_arm(arm)
        return rig.start_component("pickwright")

    def start_script(self, rig):
        got = rig.rtctl("inject", "Pickwright0:scenario_input", "RTC::TimedShort", "1")
        self.assertEqual(got.returncode, 0, got.stderr)

    def test_arm_controller_killed_mid_script_then_restarted(self):
        with Rig(self.work) as rig:
            pickwright = self.arms_and_pickwright(rig)
            self.start_script(rig)
            # Killed once the first move of the run is on its bus, so that
            # the script's next call on arm04 finds no process.
            wait_until(lambda: bus_counts(rig.packets("arm04"))[0] >= 1, "arm04's first move")
            rig.kill("arm04")
            wait_until(lambda: "entering the Error state" in rig.log_text("pickwright"),
                       "Pickwright's Error line")
            line = [l for l in rig.log_text("pickwright").splitlines() if "entering the Error state" in l]
            self.assertEqual(len(line), 1, rig.log_text("pickwright"))
            self.assertIn("Pickwright0", line[0])
            self.assertEqual(rig.state("Pickwright0"), "ERROR")
            self.assertTrue(pickwright.running())

            rig.start_arm("arm04")
            for kind in ("Middle", "Common"):
                port = "Pickwright0:arm04_" + kind
                got = rig.rtctl("discon", port)
                self.assertEqual(got.returncode, 0, got.stderr)
                got = rig.rtctl("con", port, "Limb40:ManipulatorCommonInterface_" + kind)
                self.assertEqual(got.returncode, 0, got.stderr)
            for verb in ("reset", "act"):
                got = rig.rtctl(verb, "Pickwright0")
                self.assertEqual(got.returncode, 0, got.stderr)
            wait_until(lambda: rig.state("Pickwright0") == "ACTIVE", "Pickwright active again")

            marks = {arm: len(rig.packets(arm)) for arm, *_ in launch.ARMS}
            stages = subprocess.Popen([rig.launcher.program("rtctl"), "--nameserver", rig.launcher.nameserver,
                                       "print", "Pickwright0:scenario_output", "-n", "4"],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                wait_until(lambda: "rtctl.print" in rig.rtctl("cat", "Pickwright0").stdout,
                           "the printer's connection")
                self.start_script(rig)
                out, _ = stages.communicate(timeout=PATIENCE_S * 3)
            finally:
                if stages.poll() is None:
                    stages.kill()
                    stages.wait()
            codes = [int(m.group(1)) for m in re.finditer(r"(-?\d+)\s*$", out, re.M)]
            self.assertEqual(codes, [2, 3, 4, 1], out)
            self.assertEqual(rig.state("Pickwright0"), "ACTIVE")
            for arm, *_ in launch.ARMS:
                with self.subTest(arm=arm):
                    run = rig.packets(arm)[marks[arm]:]
                    self.assertEqual(bus_counts(run), script_counts(int(arm[-2:])))
        self.assertTrue(rig.clean, "a process did not stop on SIGTERM")

    def test_sigterm_during_a_move_switches_the_servos_off_and_closes_the_device(self):
        # Late replies stretch each move, so that the signal comes inside one.
        for arm in ("arm04", "arm02"):  # the program and a module in rtcd
            with self.subTest(arm=arm), Rig(self.work, {arm: ["--delay", "1=60", "--delay", "3=60"]}) as rig:
                self.arms_and_pickwright(rig)
                self.start_script(rig)
                # Servo 1's read of the first move is out, the move has begun.
                wait_until(lambda: scenario.read_position(1) in rig.packets(arm),
                           arm + "'s first move")
                child = rig.child(arm)
                child.terminate()
                self.assertTrue(child.finish(time.time() + PATIENCE_S), arm + " did not end on SIGTERM")
                self.assertEqual(child.proc.returncode, 0, child.tail())
                packets = rig.packets(arm)
                self.assertEqual(packets[-5:], [torque_packet(i, False) for i in range(1, 6)],
                                 "the last packets on %s's bus" % arm)
                log = rig.log_text(arm)
                self.assertIn("Close COM Port", log)
                self.assertIn(rig.launcher.devices[arm], log.split("Close COM Port")[-1])
            self.assertTrue(rig.clean)

    def test_operator_never_confirming_then_sigterm_stops_everything(self):
        logs = os.path.join(self.work, "logs")
        tag = uuid.uuid4().hex
        os.environ[TAG_VARIABLE] = tag
        env = dict(os.environ, PNP_TIME_SCALE=TIME_SCALE, TMPDIR=os.path.join(self.work, "tmp"))
        proc = subprocess.Popen([sys.executable, LAUNCHER, "--build-dir", BUILD_DIR, "--log-dir", logs,
                                 "--interactive"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=env, text=True, bufsize=1)
        lines = []
        try:
            def read_until(text):
                deadline = time.time() + PATIENCE_S * 3
                for line in proc.stdout:
                    lines.append(line)
                    if text in line:
                        return
                    if time.time() > deadline:
                        break
                self.fail("no %r from the launcher:\n%s" % (text, "".join(lines)))

            read_until("type 1 to start")
            proc.stdin.write("1\n")
            proc.stdin.flush()
            read_until("GUI_output 8")
            # Ten times the length of the go trip, scaled: the base must not
            # be sent back without the operator's confirmation.
            time.sleep(10 * 10.0 * float(TIME_SCALE))
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=PATIENCE_S * 2)
            lines.append(out)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        text = "".join(lines)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, text)
        self.assertNotIn("GUI_output 6", text)
        self.assertNotIn("did not stop", text)
        self.assertIn("stopped", text.splitlines()[-1])
        with open(os.path.join(logs, "base.log"), errors="replace") as f:
            velocities = [l for l in f if l.startswith("velocity ")]
        self.assertEqual(len(velocities), 6, "the go trip only")
        for arm, *_ in launch.ARMS:
            with self.subTest(arm=arm):
                packets = launch.read_packets(os.path.join(logs, arm + ".packets"))
                self.assertEqual(packets[-5:], [torque_packet(i, False) for i in range(1, 6)])

    def test_dead_peers_and_a_dead_name_server(self):
        with Rig(self.work) as rig:
            rig.start_names_and_buses()
            for arm, *_ in launch.ARMS:
                rig.start_arm(arm)
            for name, *_ in launch.COMPONENTS:
                rig.start_component(name, interactive=name == "console")

            # Markseer's readers die: it goes on handling the detector's samples.
            rig.kill("pickwright")
            rig.kill("roam_keeper")
            handled = rig.log_text("markseer").count("marker is aru")
            got = rig.rtctl("print", "Markseer0:command_out", "-n", "3")
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(len(got.stdout.splitlines()), 3, got.stdout)
            wait_until(lambda: rig.log_text("markseer").count("marker is aru") > handled + 10,
                       "Markseer handling samples")
            self.assertEqual(rig.state("Markseer0"), "ACTIVE")

            # Markseer dies: the detector and Playwarden, which write to it,
            # go on.
            rig.kill("markseer")
            for instance in ("MarkerDetector0", "Playwarden0"):
                with self.subTest(writer=instance):
                    for _ in range(3):
                        self.assertEqual(rig.state(instance), "ACTIVE")
                        time.sleep(0.2)

            # The name server dies: a tool's call fails with one line, the
            # components go on and still stop cleanly.
            rig.kill("omniNames")
            got = rig.rtctl("ls")
            self.assertEqual(got.returncode, 1)
            self.assertEqual(len(got.stderr.strip().splitlines()), 1, got.stderr)
            time.sleep(0.5)
            for child in rig.launcher.children:
                if child.name not in ("pickwright", "roam_keeper", "markseer", "omniNames"):
                    self.assertTrue(child.running(), child.label() + " " + child.exit_text())
        self.assertTrue(rig.clean, "a process did not stop on SIGTERM")


if __name__ == "__main__":
    BUILD_DIR, TIME_SCALE, rest = deployed.command_line(sys.argv[1:], BUILD_DIR, TIME_SCALE)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
