#!/usr/bin/env python3
"""Publish to a RADOS gateway on 127.0.0.1, side by side with `s3cmd sync` of
the same tree in one run: a cold upload and a no-op of COUNT packages of SIZE
bytes (default the 2,000 x 200 KiB bench order), with wall time and peak RSS.

    bench/publish_bench.py BUILD_DIR [COUNT] [SIZE] [--no-peer]

The store lives in memory (memstore), so the figures are the clients' and the
gateway's cost on one machine, not a network's."""
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests/fixtures"))
from radosgw import RadosGateway  # noqa: E402

REPO = "r/x/bench-1.0-amd64_acme_linux_8-yum"


def timed(cmd, env):
    t0 = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-v", *cmd], env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {proc.stderr[-2000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1))
    return wall, rss / 1024


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = Path(args[0])
    count = int(args[1]) if len(args) > 1 else 2000
    size = int(args[2]) if len(args) > 2 else 200 * 1024
    peer = "--no-peer" not in sys.argv
    work = Path(tempfile.mkdtemp(prefix="publish-bench."))
    mirror = work / "mirror"
    subprocess.run([sys.executable, str(here / "gen_yum_repo.py"), str(mirror / REPO), str(count),
                    str(size)], check=True, capture_output=True)
    rgw = RadosGateway(work / "rgw")
    try:
        rgw.s3cmd("mb", "s3://bench")
        env = dict(os.environ, HOME=str(work / "home"), **rgw.env())
        ds = [str(build / "depotsync"), "publish", "s3://bench/ds", "--path", str(mirror)]
        rows = [("depotsync publish, cold", *timed(ds, env)),
                ("depotsync publish, no-op", *timed(ds, env))]
        if peer:
            host = f"127.0.0.1:{rgw.port}"
            s3 = ["s3cmd", "--no-ssl", "--host", host, "--host-bucket", host, "--access_key",
                  rgw.access_key, "--secret_key", rgw.secret_key, "--config", "/dev/null",
                  "--no-progress", "--quiet", "sync", f"{mirror}/", "s3://bench/s3cmd/"]
            rows += [("s3cmd sync, cold", *timed(s3, env)), ("s3cmd sync, no-op", *timed(s3, env))]
        print(f"{count} packages of {size} bytes")
        print(f"{'run':<28} {'wall s':>8} {'peak RSS MiB':>13}")
        for name, wall, rss in rows:
            print(f"{name:<28} {wall:8.2f} {rss:13.1f}")
    finally:
        rgw.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
