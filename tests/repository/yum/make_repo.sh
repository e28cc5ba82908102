#!/usr/bin/env bash
# Builds a small yum repository from real RPMs: make_repo.sh OUTPUT_DIR.
# Three tiny packages (two versions of "tool", one "lib" with an epoch) are built
# with rpmbuild and indexed by createrepo_c with a gzip-compressed primary file.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # name version release epoch requires
  local name=$1 version=$2 release=$3 epoch=$4 requires=$5
  cat >"$work/$name-$version.spec" <<SPEC
Name: $name
Version: $version
Release: $release
${epoch:+Epoch: $epoch}
Summary: Test package $name
License: MIT
BuildArch: noarch
${requires:+Requires: $requires}
%description
A package for the yum metadata tests.
%install
mkdir -p %{buildroot}/usr/share/$name
echo "$name $version" > %{buildroot}/usr/share/$name/data
%files
/usr/share/$name/data
SPEC
  rpmbuild --quiet --define "_topdir $work/top" --define "_buildhost fixture" \
    -bb "$work/$name-$version.spec" >/dev/null 2>&1
}

build tool 1.0 1 "" "/bin/sh"
build tool 1.1 1 "" "lib >= 2.0"
build lib 2.0 3 1 ""

rm -rf "$out"
mkdir -p "$out/Packages"
cp "$work"/top/RPMS/noarch/*.rpm "$out/Packages/"
createrepo_c --quiet --no-database --general-compress-type=gz --revision 42 "$out" >/dev/null
