# Sourced by the registry benchmarks (needs $src, the source tree): a work
# directory below $TMPDIR (default /work/tmp-bench), removed on exit with the
# registry stack of tests/fixtures/registry_stack.py that runs in the
# background until then.
#   bench_workdir NAME          sets $work
#   start_registry_stack ARGS   serve options after --workdir; waits for stack.json
#   field KEY                   a value of stack.json (a list joined by blanks)

bench_base=${TMPDIR:-/work/tmp-bench}
stack_pid=""

bench_cleanup() {
  if [ -n "$stack_pid" ]; then
    kill "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  rmdir "$bench_base" 2>/dev/null || true
}

bench_workdir() {
  mkdir -p "$bench_base"
  work=$(mktemp -d "$bench_base/$1.XXXXXX")
  trap bench_cleanup EXIT
}

start_registry_stack() {
  /usr/bin/python3 "$src/tests/fixtures/registry_stack.py" serve --workdir "$work/stack" \
    "$@" >"$work/stack.log" 2>&1 &
  stack_pid=$!
  for _ in $(seq 1200); do
    [ -f "$work/stack/stack.json" ] && return 0
    kill -0 "$stack_pid" 2>/dev/null || { cat "$work/stack.log" >&2; exit 1; }
    sleep 0.5
  done
  echo "registries did not come up" >&2
  exit 1
}

field() {
  /usr/bin/python3 -c 'import json, sys
value = json.load(open(sys.argv[1]))[sys.argv[2]]
print(" ".join(value) if isinstance(value, list) else value)' "$work/stack/stack.json" "$1"
}
