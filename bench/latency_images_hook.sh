# shellcheck shell=bash disable=SC2154 # the variables of bench/images_bench.sh
# Sourced by bench/images_bench.sh as its STACK_HOOK for the MODE=images run of
# bench/latency_bench.sh, once the registries are up: puts
# bench/latency_proxy.py, LATENCY_DELAY_MS each way, before the source registry
# and before the nginx of the order, and makes the order name the proxied
# registry, so that depotsync and skopeo pull over the slow link and push to
# the destination as before (the customer's registry is near). The token
# service stays direct: the source registry names it in its challenges.
# shellcheck source=bench/latency_proxy.sh
. "$here/latency_proxy.sh"
order_host=${order_url#https://}
order_host=${order_host%%/*}
latency_proxy_start "$work/proxy" "$LATENCY_DELAY_MS" "$source_reg" "$order_host"
# The proxy goes down before the registries and the work directory.
trap 'latency_proxy_stop "$work/proxy"; bench_cleanup' EXIT
slow_source=127.0.0.1:${proxy_ports[0]}
sed -i "s/$source_reg/$slow_source/g" "$work/stack/nginx/docroot/order/entitlements.json"
grep -q "$slow_source" "$work/stack/nginx/docroot/order/entitlements.json" ||
  { echo "the order names no registry to put the proxy before" >&2; exit 1; }
source_reg=$slow_source
order_url=https://127.0.0.1:${proxy_ports[1]}/${order_url#https://*/}
echo "source registry and order through the latency proxy ($LATENCY_DELAY_MS ms each way): $source_reg, $order_url"
