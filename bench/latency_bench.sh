#!/usr/bin/env bash
# Whole-program figures over a link with latency: the synthetic yum order of
# COUNT packages x SIZE bytes (default 2,000 x 200 KiB, gen_yum_repo.py) on the
# nginx mutual-TLS fixture, reached through bench/latency_proxy.py, which holds
# every chunk for DELAY ms each way (a 2 x DELAY ms round trip; TLS and ALPN
# pass through, so h2 is negotiated end to end).
#   bench/latency_bench.sh [BUILD_DIR] [COUNT] [SIZE]
# For each server (PROTOCOLS, default "http1.1 h2": nginx with HTTP/1.1 only,
# and offering h2 beside it) and each delay (DELAYS, default "0 25"):
#   - first mirror, in one hyperfine run: depotsync with its defaults, with
#     --workers 2 (the picture of a 2-core machine; not with CPUS), with
#     --in-flight IN_FLIGHT (default 32) where the binary has that option;
#     dnf reposync with its default of 3 parallel downloads; curl --parallel
#     with 32 and with 2 transfers, writing the files as they arrive (no
#     digest test: the bare transfer, a floor); each at what the server offers
#     (h2 or HTTP/1.1);
#   - peak RSS of depotsync's first mirror (/usr/bin/time -v), and the
#     connections (how many at most at once, by the protocol ALPN chose) and
#     request-answer turns the proxy saw in it;
#   - the no-op re-run of depotsync beside dnf's (hyperfine), and the
#     connections and turns of one no-op of each.
# Printed per setting: the first mirror against dnf reposync (target: >= 4x
# faster at 25 ms) and against curl --parallel-max 32 (target: within 1.3x).
#   MODE=images bench/latency_bench.sh [BUILD_DIR]
# runs bench/images_bench.sh once per delay with its source registry and order
# behind the proxy (the destination registry stays local), cold and nothing
# new beside skopeo sync.
# Environment: DELAYS, PROTOCOLS, IN_FLIGHT; CPUS (a taskset list, e.g. 0,1):
# the clients run on these processors only, as on a machine of that many (the
# proxy and nginx stay free, being the network and the server); RUNS (hyperfine runs at 0 ms,
# default 3) and DELAYED_RUNS (at a delay, default 1: 2,000 files at a 50 ms
# round trip take about a minute for the tools with 2 or 3 transfers); TMPDIR
# (default /tmp) holds the work directory: the order and five copies of it,
# about 2.5 GB at the defaults.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=$(realpath "${1:-$src/build}")
count=${2:-2000}
size=${3:-204800}
bin="$build/depotsync"
read -ra delays <<<"${DELAYS:-0 25}"
read -ra protocols <<<"${PROTOCOLS:-http1.1 h2}"
in_flight=${IN_FLIGHT:-32}
pin=${CPUS:+taskset -c $CPUS }
[ -x "$bin" ] || { echo "build depotsync first: $bin" >&2; exit 1; }
# shellcheck source=bench/latency_proxy.sh
. "$here/latency_proxy.sh"

if [ "${MODE:-}" = images ]; then
  for delay in "${delays[@]}"; do
    runs=${RUNS:-3}
    [ "$delay" = 0 ] || runs=${DELAYED_RUNS:-1}
    echo "== images through the proxy, $delay ms each way"
    LATENCY_DELAY_MS=$delay STACK_HOOK="$here/latency_images_hook.sh" RUNS=$runs \
      bash "$here/images_bench.sh" "$build"
  done
  exit 0
fi

# shellcheck source=bench/bench_common.sh
. "$here/bench_common.sh"
bench_workdir latency_bench
# The proxy goes down before the server and the work directory.
trap 'latency_proxy_stop "$work/proxy"; bench_cleanup' EXIT

repo_path=r/bench/bench-1.0-x86_64_bench_linux_9-yum
echo "generating $count packages x $size bytes ..."
python3 "$here/gen_yum_repo.py" "$docroot/$repo_path" "$count" "$size"
printf '{"version":"2","repoList":[{"repoPath":"%s"}]}\n' "$repo_path" >"$docroot/entitlements.json"
echo '{}' >"$docroot/location_group_declarations.json"
export HOME="$work/home"
mkdir -p "$HOME"
(cd "$docroot/$repo_path" && find Packages -type f | sort) >"$work/files.txt"
# depotsync's variants, as options of `mirror` ("" = the defaults); on CPUS
# the defaults already are the picture of a small machine.
variants=("")
[ -n "${CPUS:-}" ] || variants+=("--workers 2")
if { $bin --help; $bin mirror --help; } 2>&1 | grep -q -- --in-flight; then
  variants+=("--in-flight $in_flight")
fi

results="$work/results"
mkdir -p "$results"
for protocol in "${protocols[@]}"; do
  case $protocol in
    http1.1 | h2) ;;
    *) echo "not a protocol of PROTOCOLS: $protocol (http1.1, h2)" >&2; exit 1 ;;
  esac
  server_opts=()
  [ "$protocol" = h2 ] && server_opts=(--http2)
  bench_start_server "" "${server_opts[@]}"
  target=${url#https://}
  for delay in "${delays[@]}"; do
    setting="$protocol-${delay}ms"
    runs=${RUNS:-3}
    [ "$delay" = 0 ] || runs=${DELAYED_RUNS:-1}
    latency_proxy_start "$work/proxy" "$delay" "$target"
    purl="https://127.0.0.1:${proxy_ports[0]}"
    out="$work/out"
    rm -rf "$out" "$work/dnf"
    mkdir -p "$out"

    # Each command with the prepare that empties its own output only, so that
    # depotsync's and dnf's mirrors of the last run stay for the no-op.
    args=()
    names=()
    for i in "${!variants[@]}"; do
      names+=("depotsync${variants[$i]:+ ${variants[$i]}}")
      args+=(-p "rm -rf $out/ds$i" -n "${names[-1]}"
        "$pin$bin --log-file $work/ds.log mirror --no-progress ${variants[$i]} --url $purl \
--cacert $ca --cert $cert --path $out/ds$i")
    done
    dnf=$pin$(dnf_reposync_cmd "$work/dnf" "$purl/$repo_path" "$ca" "$cert" 3 "$out/dnf")
    args+=(-p "rm -rf $out/dnf $work/dnf/cache" -n "dnf reposync (3)" "$dnf")
    for n in 32 2; do
      awk -v base="$purl/$repo_path/" -v dir="$out/curl$n/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, dir, $0 }' \
        "$work/files.txt" >"$work/curl$n.cfg"
      args+=(-p "rm -rf $out/curl$n" -n "curl --parallel-max $n"
        "${pin}curl -sf --no-progress-meter --create-dirs --parallel --parallel-max $n \
--cacert $ca --cert $cert -K $work/curl$n.cfg")
    done
    echo "== $setting: first mirror ($count x $size B, $runs runs)"
    hyperfine --style basic -r "$runs" -N --export-json "$results/$setting.first.json" "${args[@]}"

    # One more first mirror of depotsync's defaults, for its memory and what
    # the proxy saw of it; its tree is the one the no-op runs on.
    ds0=(${pin:+taskset -c "$CPUS"} "$bin" --log-file "$work/ds.log" mirror --no-progress
      --url "$purl" --cacert "$ca" --cert "$cert" --path "$out/ds0")
    rm -rf "$out/ds0"
    latency_proxy_counts "$work/proxy"
    /usr/bin/time -v "${ds0[@]}" 2>"$work/time.out" >/dev/null || { cat "$work/time.out" >&2; exit 1; }
    latency_proxy_counts "$work/proxy" "$results/$setting.first-counts.json"
    awk -F': ' '/Maximum resident/ {print $2}' "$work/time.out" >"$results/$setting.rss"

    echo "== $setting: no-op re-run"
    hyperfine --style basic -w 1 -r "$((runs * 3))" -N --export-json "$results/$setting.noop.json" \
      -n depotsync "${ds0[*]}" -n "dnf reposync (3)" "$dnf"
    for who in ds dnf; do
      cmd="${ds0[*]}"
      [ "$who" = dnf ] && cmd=$dnf
      latency_proxy_counts "$work/proxy"
      bash -c "$cmd" >/dev/null 2>&1
      latency_proxy_counts "$work/proxy" "$results/$setting.noop-counts-$who.json"
    done
    latency_proxy_stop "$work/proxy"
  done
  bench_stop_server
done

python3 - "$results" "$count" "$size" "${protocols[@]}" -- "${delays[@]}" <<'PY'
import json, os, sys
results, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rest = sys.argv[4:]
protocols, delays = rest[:rest.index("--")], rest[rest.index("--") + 1:]
mb = count * size / 1e6
def load(name):
    with open(os.path.join(results, name)) as f:
        return json.load(f)
def counts(name):
    c = load(name)["listeners"][0]
    chosen = ", ".join(f"{n} {p}" for p, n in sorted(c.get("protocols", {}).items()))
    return (f"{c['connections']} connections ({c['peak_concurrent']} at once; {chosen}), "
            f"{c['exchanges']} turns")
for protocol in protocols:
    for delay in delays:
        setting = f"{protocol}-{delay}ms"
        print(f"\n== {protocol}, {delay} ms each way ({2 * float(delay):g} ms round trip)")
        first = {r["command"]: r for r in load(f"{setting}.first.json")["results"]}
        for name, r in first.items():
            print(f"first mirror  {name:26s} {r['mean']:7.2f} s ± {r['stddev'] or 0:5.2f}  {mb / r['mean']:6.1f} MB/s")
        ds = first["depotsync"]["mean"]
        dnf = first["dnf reposync (3)"]["mean"]
        curl32 = first["curl --parallel-max 32"]["mean"]
        for name, r in first.items():
            if name.startswith("depotsync"):
                print(f"  {name:26s} dnf reposync's time / its: {dnf / r['mean']:5.2f} (target >= 4), "
                      f"its time / curl --parallel-max 32's: {r['mean'] / curl32:5.2f} (target <= 1.3)")
        with open(os.path.join(results, f"{setting}.rss")) as f:
            rss = int(f.read())
        print(f"  depotsync first mirror: peak RSS {rss / 1024:.1f} MB, {counts(setting + '.first-counts.json')}")
        noop = {r["command"]: r for r in load(f"{setting}.noop.json")["results"]}
        for name, r in noop.items():
            print(f"no-op re-run  {name:26s} {r['mean'] * 1000:7.0f} ms ± {(r['stddev'] or 0) * 1000:4.0f}")
        print(f"  depotsync no-op: {counts(setting + '.noop-counts-ds.json')}")
        print(f"  dnf no-op:       {counts(setting + '.noop-counts-dnf.json')}")
PY
