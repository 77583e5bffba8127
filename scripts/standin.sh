# Sourced by the demo and the benchmark: starts loopback stand-in servers and
# stops them, with the scratch folder $work, when the script exits.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts build/seatwatch-standin with the given options, waits until it
# listens and sets $port to the port it prints.
start_server() {
  local out
  out=$(mktemp -p "$work")
  build/seatwatch-standin "$@" >"$out" &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$out" ] && { port=$(cat "$out"); return 0; }
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "the stand-in server ($*) did not start" >&2
  exit 1
}
