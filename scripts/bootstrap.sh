#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo use.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake g++ clang clang-format clang-tidy libclang-rt-14-dev pkg-config git ccache
  # include-what-you-use, for scripts/iwyu.sh
  iwyu
  # libraries
  libcurl4-openssl-dev libssl-dev libexpat1-dev zlib1g-dev libarchive-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  # metadata in zstd, xz and bzip2 (yum, apt Packages.xz), and the tools the tests
  # recompress it with
  libzstd-dev liblzma-dev libbz2-dev zstd xz-utils bzip2
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # real components the tests drive
  nginx openssl rpm createrepo-c dpkg-dev apt-utils reprepro
  # signed apt repositories: gpg signs the test suites, gpgv checks them (verify --apt-keyring)
  gnupg gpgv
  docker-registry skopeo apache2-utils
  # promtool checks the metrics files of the mirror commands
  prometheus
  python3 python3-pytest python3-cryptography
  # a single-node S3 store for publish: the RADOS gateway on one memstore OSD; s3cmd
  # inspects the store and is the benchmark peer
  radosgw ceph-mon ceph-osd s3cmd
  # shells whose completion scripts the command-line tests load
  bash zsh fish
  # packaging: the Debian package (cpack, dpkg-shlibdeps) and the checks of what it
  # installs (manual pages, systemd units)
  dpkg-dev file man-db groff-base systemd
  # Debian's checks of the built package (the packaging test and scripts/package.sh)
  lintian
  # benchmark peers and measuring tools
  hyperfine time curl aria2 dnf dnf-plugins-core tmux bsdutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Services installed here must not start on their own: tests start what they need on 127.0.0.1.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
