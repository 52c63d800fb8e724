# Source this from a bash script to run a real omniNames on a free loopback
# port for the script's lifetime:
#
#   . tests/support/omninames.sh
#   omninames_start            # sets OMNINAMES_PORT, OMNINAMES_ADDRESS, OMNINAMES_PID
#   ... rtcd -o "corba.nameservers: $OMNINAMES_ADDRESS" ...
#   omninames_stop             # also run by the EXIT trap it installs

omninames_free_port() {
  python3 - <<'PY' 2>/dev/null || echo $(( 20000 + RANDOM % 20000 ))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

omninames_start() {
  local attempt
  for attempt in 1 2 3 4 5; do
    OMNINAMES_PORT=$(omninames_free_port)
    OMNINAMES_LOGDIR=$(mktemp -d "${TMPDIR:-/tmp}/omninames.XXXXXX")
    omniNames -start "$OMNINAMES_PORT" -logdir "$OMNINAMES_LOGDIR" \
      -ORBendPoint "giop:tcp:127.0.0.1:$OMNINAMES_PORT" >"$OMNINAMES_LOGDIR/out" 2>&1 &
    OMNINAMES_PID=$!
    local i
    for i in $(seq 1 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$OMNINAMES_PORT") 2>/dev/null; then
        OMNINAMES_ADDRESS="127.0.0.1:$OMNINAMES_PORT"
        export OMNINAMES_PORT OMNINAMES_ADDRESS OMNINAMES_PID
        trap omninames_stop EXIT
        return 0
      fi
      kill -0 "$OMNINAMES_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$OMNINAMES_PID" 2>/dev/null; wait "$OMNINAMES_PID" 2>/dev/null
    rm -rf "$OMNINAMES_LOGDIR"
  done
  echo "omniNames did not start: giving up" >&2
  return 1
}

omninames_stop() {
  if [ -n "${OMNINAMES_PID:-}" ]; then
    kill "$OMNINAMES_PID" 2>/dev/null
    wait "$OMNINAMES_PID" 2>/dev/null
    OMNINAMES_PID=
  fi
  [ -n "${OMNINAMES_LOGDIR:-}" ] && rm -rf "$OMNINAMES_LOGDIR"
  OMNINAMES_LOGDIR=
}
