#!/usr/bin/env bash
# Writes a small demo order below a document root: entitlements.json of version
# "2" naming one yum and one apt repository, and both repositories built from
# real packages (rpmbuild + createrepo_c, dpkg-deb + apt-ftparchive). With a
# "docker" repository path (whose image list is already below DOCROOT) and a file
# holding the order's registry block, the order names that repository and the
# registry too. The apt suite is signed as makers sign theirs (InRelease and
# Release.gpg) by a throw-away key whose public keyring is written to
# DOCROOT/keys/demo-archive-keyring.gpg, for apt's signed-by= and verify --apt-keyring.
#   make_order.sh DOCROOT [DOCKER_PATH REGISTRY_JSON]
set -euo pipefail
if [ $# -ne 1 ] && [ $# -ne 3 ]; then
  echo "usage: make_order.sh DOCROOT [DOCKER_PATH REGISTRY_JSON]" >&2
  exit 2
fi
root=$1
docker_path=${2:-}
registry_json=${3:-}
yum_path=r/demo/greeter-1.0-x86_64_demo_linux_9-yum
apt_path=r/demo/greeter-1.0-amd64_demo_linux_12-apt
work=$(mktemp -d)
export GNUPGHOME="$work/gnupg"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT

rpm_package() { # name version
  cat >"$work/$1-$2.spec" <<SPEC
Name: $1
Version: $2
Release: 1
Summary: depotsync demo package $1
License: MIT
BuildArch: noarch
%description
A package of the depotsync demo order.
%install
mkdir -p %{buildroot}/usr/share/$1
echo "$1 $2" > %{buildroot}/usr/share/$1/VERSION
%files
/usr/share/$1/VERSION
SPEC
  rpmbuild --quiet --define "_topdir $work/rpm" -bb "$work/$1-$2.spec" >/dev/null 2>&1
}

deb_package() { # name version
  local dir="$work/deb/$1-$2"
  mkdir -p "$dir/DEBIAN" "$dir/usr/share/$1"
  echo "$1 $2" >"$dir/usr/share/$1/VERSION"
  cat >"$dir/DEBIAN/control" <<CONTROL
Package: $1
Version: $2
Architecture: all
Maintainer: depotsync demo <demo@example.invalid>
Description: depotsync demo package $1
CONTROL
  mkdir -p "$root/$apt_path/pool/main/${1:0:1}/$1"
  dpkg-deb --root-owner-group -Zgzip --build "$dir" "$root/$apt_path/pool/main/${1:0:1}/$1/${1}_$2_all.deb" >/dev/null
}

for spec in "greeter 1.0" "greeter 1.1" "farewell 0.9"; do rpm_package $spec; done
mkdir -p "$root/$yum_path/Packages"
cp "$work"/rpm/RPMS/noarch/*.rpm "$root/$yum_path/Packages/"
createrepo_c --quiet --no-database "$root/$yum_path" >/dev/null

for spec in "greeter 1.0-1" "greeter 1.1-1" "farewell 0.9-1"; do deb_package $spec; done
(
  cd "$root/$apt_path"
  mkdir -p dists/stable/main/binary-amd64
  apt-ftparchive --arch amd64 packages pool >dists/stable/main/binary-amd64/Packages 2>/dev/null
  gzip -9nk dists/stable/main/binary-amd64/Packages
  apt-ftparchive -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Architectures=amd64 \
    -o APT::FTPArchive::Release::Components=main release dists/stable >"$work/Release"
  mv "$work/Release" dists/stable/Release
  mkdir -m 700 "$GNUPGHOME"
  gpg=(gpg --batch --quiet --yes --passphrase "" --pinentry-mode loopback)
  "${gpg[@]}" --quick-gen-key "Demo Maker <maker@demo.invalid>" ed25519 sign never
  "${gpg[@]}" --clearsign --output dists/stable/InRelease dists/stable/Release
  "${gpg[@]}" --armor --detach-sign --output dists/stable/Release.gpg dists/stable/Release
  mkdir -p "$root/keys"
  "${gpg[@]}" --export >"$root/keys/demo-archive-keyring.gpg"
)

python3 - "$root/entitlements.json" "$yum_path" "$apt_path" "$docker_path" "$registry_json" <<'PY'
import json, sys
out, yum, apt, docker, registry = sys.argv[1:]
repos = [yum, apt] + ([docker] if docker else [])
block = json.load(open(registry)) if registry else {"location": "", "username": "", "password": ""}
with open(out, "w") as f:
    json.dump({"version": "2", "repoList": [{"repoPath": p} for p in repos], "registry": block},
              f, indent=1)
PY
echo '{"groups": []}' >"$root/location_group_declarations.json"
