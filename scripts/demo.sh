#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole scenario on four
# simulated arms: omniNames, the five components in their own processes and
# stand-ins for the marker detector, the mobile base and the operator GUI.
#
#   scripts/demo.sh                  waits at a tenth of real time
#   scripts/demo.sh --real-time      every wait as written (about three minutes)
#   scripts/demo.sh --interactive    type the operator's codes yourself
#   scripts/demo.sh --help           every option of the launcher
#
# PNP_TIME_SCALE sets another time scale (0.5 = half of real time).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_dependencies
for arg in "$@"; do
  if [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; then
    exec python3 deploy/launch.py --help
  fi
done
# A build of its own without tests and benchmarks: only what runs.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)"
exec python3 deploy/launch.py --build-dir build-demo "$@"
