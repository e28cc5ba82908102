#!/usr/bin/env python3
"""Writes a synthetic yum repository for the mirror benchmark:
gen_yum_repo.py ROOT COUNT SIZE_BYTES. Each package file holds random bytes
(incompressible, so transfer and hashing are measured honestly); the index is a
repomd.xml with a gzip'd primary.xml whose entries carry name, arch, version,
SHA-256, sizes and location, which is what yum clients read."""
import gzip
import hashlib
import os
import sys
import time

root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(os.path.join(root, "Packages"), exist_ok=True)
os.makedirs(os.path.join(root, "repodata"), exist_ok=True)
entries = []
for i in range(count):
    name = "bench%05d" % i
    location = "Packages/%s-1.0-1.noarch.rpm" % name
    data = os.urandom(size)
    with open(os.path.join(root, location), "wb") as f:
        f.write(data)
    entries.append(
        '<package type="rpm"><name>%s</name><arch>noarch</arch>'
        '<version epoch="0" ver="1.0" rel="1"/>'
        '<checksum type="sha256" pkgid="YES">%s</checksum>'
        '<summary>bench</summary><description>bench</description>'
        '<time file="1" build="1"/>'
        '<size package="%d" installed="%d" archive="%d"/>'
        '<location href="%s"/><format><rpm:license>MIT</rpm:license>'
        '<rpm:provides><rpm:entry name="%s" flags="EQ" epoch="0" ver="1.0" rel="1"/></rpm:provides>'
        '</format></package>' % (name, hashlib.sha256(data).hexdigest(), size, size, size, location,
                                 name))
primary = ('<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common" '
           'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n%s\n</metadata>\n'
           % (count, "\n".join(entries))).encode()
packed = gzip.compress(primary, mtime=0)
digest = hashlib.sha256(packed).hexdigest()
href = "repodata/%s-primary.xml.gz" % digest
with open(os.path.join(root, href), "wb") as f:
    f.write(packed)
with open(os.path.join(root, "repodata", "repomd.xml"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">\n'
            '<revision>%d</revision>\n<data type="primary"><checksum type="sha256">%s</checksum>'
            '<open-checksum type="sha256">%s</open-checksum><location href="%s"/>'
            '<timestamp>%d</timestamp><size>%d</size><open-size>%d</open-size></data>\n</repomd>\n'
            % (int(time.time()), digest, hashlib.sha256(primary).hexdigest(), href, int(time.time()),
               len(packed), len(primary)))
