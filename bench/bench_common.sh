# Sourced by the mirror benchmarks (which set `src`, the source tree).
#
#   bench_workdir NAME
# makes the work directory $work below $TMPDIR (default /tmp; removed on exit,
# with the server stopped) and $docroot, the folder the server serves.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  service="$work/service"
  docroot="$service/docroot"
  mkdir -p "$docroot"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -f "$service/server.json" ] && python3 "$src/tests/fixtures/mtls_server.py" stop --workdir "$service"
  rm -rf "$work"
}

#   bench_start_server [EXTRA_CONF [OPTION...]]
# serves $docroot over mutual TLS on 127.0.0.1 (nginx fixture of the tests) and
# sets $url, $ca (its CA) and $cert (the client certificate and key). EXTRA_CONF,
# a file of nginx directives, goes into the server block (faults, rate limits);
# the OPTIONs go to the fixture's start (--http2 offers h2).
bench_start_server() {
  python3 "$src/tests/fixtures/mtls_server.py" start --workdir "$service" --certs "$work/certs" \
    --docroot "$docroot" ${1:+--extra-conf "$1"} "${@:2}" >/dev/null
  url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$service/server.json")
  ca="$work/certs/ca.pem"
  cert="$work/certs/client.pem"
}

# Stops the server of bench_start_server (another may be started after it).
bench_stop_server() {
  python3 "$src/tests/fixtures/mtls_server.py" stop --workdir "$service"
  rm -f "$service/server.json"
}

# The dnf reposync peer of a depotsync mirror.
#   dnf_reposync_cmd DIR URL CA CERT PARALLEL OUT
# writes a dnf configuration below DIR for the repository at URL (mutual TLS
# with the client PEM CERT, server CA CA; cache in DIR/cache) and prints the
# command that mirrors it with its metadata into OUT/bench with PARALLEL
# parallel downloads.
dnf_reposync_cmd() {
  local dir=$1 url=$2 ca=$3 cert=$4 parallel=$5 out=$6
  mkdir -p "$dir/repos.d"
  cat >"$dir/dnf.conf" <<CONF
[main]
reposdir=$dir/repos.d
cachedir=$dir/cache
gpgcheck=0
keepcache=0
CONF
  cat >"$dir/repos.d/bench.repo" <<CONF
[bench]
name=bench
baseurl=$url
sslcacert=$ca
sslclientcert=$cert
sslclientkey=$cert
gpgcheck=0
enabled=1
CONF
  echo "dnf -q -c $dir/dnf.conf --setopt=max_parallel_downloads=$parallel reposync --repoid=bench --download-metadata -p $out"
}
