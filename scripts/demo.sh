#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole scenario on four
# simulated arms: omniNames, the five components in their own processes and
# stand-ins for the marker detector, the mobile base and the operator GUI.
#
#   scripts/demo.sh                  waits at a tenth of real time
#   scripts/demo.sh --real-time      every wait as written (about three minutes)
#   scripts/demo.sh --interactive    type the operator's codes yourself
#   scripts/demo.sh --build-dir DIR  builds and runs DIR instead of build-demo
#   scripts/demo.sh --help           every option of the launcher
#
# PNP_TIME_SCALE sets another time scale (0.5 = half of real time).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

# A build of its own unless told otherwise.
build_dir=$root/build-demo
help=no
launcher_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) help=yes ;;
    --build-dir|--build-dir=*)
      if [ "$1" = --build-dir ]; then
        [ $# -ge 2 ] || { echo "demo.sh: --build-dir needs a directory" >&2; exit 2; }
        build_dir=$2
        shift
      else
        build_dir=${1#--build-dir=}
      fi
      # Relative to where the user stands, not to the checkout.
      case "$build_dir" in /*) ;; *) build_dir=$caller/$build_dir ;; esac
      ;;
    *) launcher_args+=("$1") ;;
  esac
  shift
done

. scripts/deps.sh
install_dependencies
if [ "$help" = yes ]; then
  echo "scripts/demo.sh builds --build-dir (default $root/build-demo), then runs it with deploy/launch.py:"
  echo
  PNP_BUILD_DIR=$root/build-demo exec python3 deploy/launch.py --help
fi
# A new directory gets a build without tests and benchmarks: only what runs.
# One that is already configured is built as it is.
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DBUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)"
exec python3 deploy/launch.py --build-dir "$build_dir" ${launcher_args[@]+"${launcher_args[@]}"}
