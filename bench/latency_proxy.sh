# shellcheck shell=bash disable=SC2154 # $src comes from the script that sources this
# Sourced by the latency benchmarks (needs $src, the source tree): the pipe
# with latency of bench/latency_proxy.py, run in the background and stopped by
# its PID. DIR keeps its pid, ports, log and summary.json.
#   latency_proxy_start DIR DELAY_MS TARGET...
#       one listener per TARGET (HOST:PORT), each delaying DELAY_MS each way;
#       sets $proxy_ports, the listeners' ports in TARGET order (an array)
#   latency_proxy_counts DIR [FILE]
#       the proxy's counters since its start or the last call into FILE (JSON,
#       as the proxy's summary; without FILE they are dropped); they start
#       again from zero
#   latency_proxy_stop DIR
#       stops it; the counters since the last latency_proxy_counts are left in
#       DIR/summary.json

latency_proxy_start() {
  local dir=$1 delay=$2
  shift 2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  mkdir -p "$dir"
  rm -f "$dir/ports" "$dir/summary.json"
  python3 "$src/bench/latency_proxy.py" --delay-ms "$delay" "${targets[@]}" \
    --port-file "$dir/ports" --summary "$dir/summary.json" >/dev/null 2>"$dir/log" &
  echo $! >"$dir/pid"
  for _ in $(seq 200); do
    if [ -f "$dir/ports" ]; then
      # shellcheck disable=SC2034 # for the caller
      mapfile -t proxy_ports <"$dir/ports"
      return 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "the latency proxy did not start:" >&2
  cat "$dir/log" >&2
  return 1
}

latency_proxy_counts() {
  local dir=$1 out=${2:-}
  rm -f "$dir/summary.json"
  kill -USR1 "$(cat "$dir/pid")"
  for _ in $(seq 200); do
    if [ -f "$dir/summary.json" ]; then
      # Renamed only onto a file of ours: never over a device such as /dev/null.
      if [ -n "$out" ]; then mv "$dir/summary.json" "$out"; else rm "$dir/summary.json"; fi
      return 0
    fi
    sleep 0.05
  done
  echo "the latency proxy wrote no counters" >&2
  return 1
}

# Waits for the proxy: it is a child of this shell, so `wait` reaps it and the
# summary it writes on its way out is complete afterwards.
latency_proxy_stop() {
  local dir=$1 pid
  [ -f "$dir/pid" ] || return 0
  pid=$(cat "$dir/pid")
  rm -f "$dir/pid"
  kill "$pid" 2>/dev/null || return 0
  wait "$pid" 2>/dev/null || true
}
