#!/usr/bin/env python3
"""Writes a synthetic yum repository for the mirror benchmarks:
gen_yum_repo.py [--rich] [--compress=gz|zstd|xz|bz2] ROOT COUNT SIZE_BYTES. Each package file holds random
bytes (incompressible, so transfer and hashing are measured honestly); the index
is a repomd.xml with a gzip'd primary.xml whose entries carry name, arch,
version, SHA-256, sizes and location, which is what yum clients read.

With --rich every entry is written the way a distribution's index has it
(description, packager, times, header range, provides and requires drawn from a
few thousand shared names, a file list; about 1.7 KB of XML per package, so
100,000 packages give a 170 MB document), names come in five versions each and
the files lie in one folder per initial letter. The files themselves are still
written directly: no package is built. --compress names the primary file's
compression (gzip level 6 by default, as createrepo_c writes it; zstd at the
zstd tool's default level, xz and bzip2 through their tools)."""
import gzip
import hashlib
import os
import random
import subprocess
import sys
import time

WORDS = ["acl", "attr", "bash", "bind", "bzip", "cairo", "curl", "dbus", "expat", "file",
         "gawk", "gcc", "glib", "gmp", "gnutls", "grep", "gzip", "json", "krb", "less",
         "lua", "lz", "mpfr", "ncurses", "nss", "pam", "pcre", "perl", "popt", "python",
         "qt", "rpm", "sed", "sqlite", "sys", "tar", "tcl", "util", "xml", "xz",
         "yaml", "zlib", "zstd", "audit", "avahi", "boost", "cups", "flex", "gdbm", "gpg"]
SUFFIXES = ["", "-libs", "-devel", "-doc", "-common", "-tools"]


def plain_entry(i, size, digest):
    name = "bench%05d" % i
    location = "Packages/%s-1.0-1.noarch.rpm" % name
    xml = ('<package type="rpm"><name>%s</name><arch>noarch</arch>'
           '<version epoch="0" ver="1.0" rel="1"/>'
           '<checksum type="sha256" pkgid="YES">%s</checksum>'
           '<summary>bench</summary><description>bench</description>'
           '<time file="1" build="1"/>'
           '<size package="%d" installed="%d" archive="%d"/>'
           '<location href="%s"/><format><rpm:license>MIT</rpm:license>'
           '<rpm:provides><rpm:entry name="%s" flags="EQ" epoch="0" ver="1.0" rel="1"/>'
           '</rpm:provides></format></package>' % (name, digest, size, size, size, location, name))
    return location, xml


def common_requires(rng):
    out = ["/bin/sh", "rtld(GNU_HASH)", "/usr/bin/python3", "/usr/bin/perl"]
    i = 0
    while len(out) < 3000:
        w = rng.choice(WORDS)
        if i % 3 == 0:
            out.append("lib%s%d.so.%d()(64bit)" % (w, i % 97, i % 7))
        elif i % 3 == 1:
            out.append("libc.so.6(GLIBC_2.%d)(64bit)" % (2 + i % 33))
        else:
            out.append("%s%s(x86-64)" % (w, SUFFIXES[i % len(SUFFIXES)]))
        i += 1
    return out


class RichEntries:
    def __init__(self):
        self.rng = random.Random(7)
        self.common = common_requires(self.rng)

    def __call__(self, i, size, digest):
        rng = self.rng
        base = i // 5  # names repeat in five versions
        name = (WORDS[base % len(WORDS)] + WORDS[(base // 50) % len(WORDS)] + str(base // 2500) +
                SUFFIXES[base % len(SUFFIXES)])
        ver = "%d.%d.%d" % (rng.randrange(10), rng.randrange(30), i % 5)
        rel = "%d.el9" % (rng.randrange(20) + 1)
        nvr = "%s-%s-%s" % (name, ver, rel)
        location = "Packages/%s/%s.x86_64.rpm" % (name[0], nvr)
        parts = [
            '<package type="rpm">\n  <name>%s</name>\n  <arch>x86_64</arch>\n' % name,
            '  <version epoch="0" ver="%s" rel="%s"/>\n' % (ver, rel),
            '  <checksum type="sha256" pkgid="YES">%s</checksum>\n' % digest,
            '  <summary>The %s component of the example distribution</summary>\n' % name,
            '  <description>This package provides %s, used to measure the primary reader.'
            '</description>\n' % name,
            '  <packager>Example Build System &lt;build@example.org&gt;</packager>\n',
            '  <url>https://www.example.org/projects/%s</url>\n' % name,
            '  <time file="%d" build="%d"/>\n' % (1700000000 + i, 1699990000 + i),
            '  <size package="%d" installed="%d" archive="%d"/>\n' % (size, size * 3, size + 200),
            '  <location href="%s"/>\n  <format>\n' % location,
            '    <rpm:license>GPL-2.0-or-later</rpm:license>\n    <rpm:vendor>Example</rpm:vendor>\n'
            '    <rpm:group>Unspecified</rpm:group>\n',
            '    <rpm:buildhost>builder-%d.example.org</rpm:buildhost>\n' % rng.randrange(64),
            '    <rpm:sourcerpm>%s.src.rpm</rpm:sourcerpm>\n' % nvr,
            '    <rpm:header-range start="4504" end="%d"/>\n    <rpm:provides>\n'
            % (rng.randrange(60000) + 5000),
            '      <rpm:entry name="%s" flags="EQ" epoch="0" ver="%s" rel="%s"/>\n' % (name, ver, rel),
            '      <rpm:entry name="%s(x86-64)" flags="EQ" epoch="0" ver="%s" rel="%s"/>\n'
            % (name, ver, rel),
        ]
        if i % 3 == 0:
            parts.append('      <rpm:entry name="lib%s.so.%d()(64bit)"/>\n' % (name, i % 4))
        parts.append("    </rpm:provides>\n    <rpm:requires>\n")
        for _ in range(2 + rng.randrange(7)):
            parts.append('      <rpm:entry name="%s"/>\n' % rng.choice(self.common))
        parts.append('      <rpm:entry name="%s-libs(x86-64)" flags="EQ" epoch="0" ver="%s" '
                     'rel="%s"/>\n    </rpm:requires>\n    <file>/usr/bin/%s</file>\n  </format>\n'
                     '</package>' % (name, ver, rel, name))
        return location, "".join(parts)


def main(argv):
    rich = "--rich" in argv
    compress = "gz"
    for a in argv:
        if a.startswith("--compress="):
            compress = a.split("=", 1)[1]
    args = [a for a in argv if not a.startswith("--")]
    root, count, size = args[0], int(args[1]), int(args[2])
    entry = RichEntries() if rich else plain_entry
    os.makedirs(os.path.join(root, "repodata"), exist_ok=True)
    entries = []
    made = set()
    for i in range(count):
        data = os.urandom(size)
        location, xml = entry(i, size, hashlib.sha256(data).hexdigest())
        folder = os.path.dirname(os.path.join(root, location))
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        with open(os.path.join(root, location), "wb") as f:
            f.write(data)
        entries.append(xml)
    primary = ('<?xml version="1.0" encoding="UTF-8"?>\n<metadata '
               'xmlns="http://linux.duke.edu/metadata/common" '
               'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n%s\n</metadata>\n'
               % (count, "\n".join(entries))).encode()
    tools = {"zstd": (["zstd", "-q", "-c"], "zst"), "xz": (["xz", "-c"], "xz"),
             "bz2": (["bzip2", "-c"], "bz2")}
    if compress == "gz":
        packed, suffix = gzip.compress(primary, compresslevel=6, mtime=0), "gz"
    else:
        command, suffix = tools[compress]
        packed = subprocess.run(command, input=primary, capture_output=True, check=True).stdout
    digest = hashlib.sha256(packed).hexdigest()
    href = "repodata/%s-primary.xml.%s" % (digest, suffix)
    with open(os.path.join(root, href), "wb") as f:
        f.write(packed)
    now = int(time.time())
    with open(os.path.join(root, "repodata", "repomd.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<repomd xmlns="http://linux.duke.edu/metadata/repo" '
                'xmlns:rpm="http://linux.duke.edu/metadata/rpm">\n'
                '<revision>%d</revision>\n<data type="primary"><checksum type="sha256">%s</checksum>'
                '<open-checksum type="sha256">%s</open-checksum><location href="%s"/>'
                '<timestamp>%d</timestamp><size>%d</size><open-size>%d</open-size></data>\n'
                '</repomd>\n'
                % (now, digest, hashlib.sha256(primary).hexdigest(), href, now, len(packed),
                   len(primary)))


if __name__ == "__main__":
    main(sys.argv[1:])
