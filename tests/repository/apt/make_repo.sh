#!/usr/bin/env bash
# Builds a small apt repository from real .deb packages: dpkg-deb packs them and
# apt-ftparchive writes the Packages indexes and the suite's Release file
# (suite "stable", with a SHA256 section).
#   make_repo.sh OUTDIR
# OUTDIR is created (it must not exist yet) and receives dists/ and pool/.
set -euo pipefail

out=$1
[ ! -e "$out" ] || { echo "make_repo.sh: $out exists" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# name version architecture
packages=(
  "hello 1.0-1 amd64"
  "hello 1.0-2 amd64"
  "hello 1.0-2 i386"
  "tool 1.5 all"
  "tool 2:0.9 all"
)

for spec in "${packages[@]}"; do
  read -r name version arch <<<"$spec"
  file_version=${version#*:}
  root="$work/$name-$file_version-$arch"
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$name"
  echo "$name $version for $arch" >"$root/usr/share/doc/$name/README"
  cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Test Maintainer <test@example.invalid>
Installed-Size: 4
Section: misc
Priority: optional
Description: test package $name
 A tiny package built for the repository tests.
 .
 Version $version.
CONTROL
  pool="$out/pool/main/${name:0:1}/$name"
  mkdir -p "$pool"
  dpkg-deb --root-owner-group -Zgzip --build "$root" "$pool/${name}_${file_version}_${arch}.deb" >/dev/null
done

cd "$out"
for arch in amd64 i386; do
  dir=dists/stable/main/binary-$arch
  mkdir -p "$dir"
  apt-ftparchive --arch "$arch" packages pool >"$dir/Packages" 2>/dev/null
  gzip -9nk "$dir/Packages"
done

apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Depotsync-Test \
  -o APT::FTPArchive::Release::Label=Depotsync-Test \
  -o APT::FTPArchive::Release::Suite=stable \
  -o APT::FTPArchive::Release::Codename=stable \
  -o APT::FTPArchive::Release::Architectures="amd64 i386" \
  -o APT::FTPArchive::Release::Components=main \
  release dists/stable >"$work/Release"
mv "$work/Release" dists/stable/Release
