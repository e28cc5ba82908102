"""The Debian package built by cpack from the build tree, and what it installs: the
binary, completion scripts, manual pages, the example configuration and the
systemd units."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from support.cli import Depotsync

BUILD_DIR = Path(os.environ.get("DS_BINARY_DIR", ""))
SOURCE_DIR = Path(os.environ.get("DS_SOURCE_DIR", ""))


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The .deb (built into a scratch folder, not the build tree) and the root it
    unpacks into."""
    out = tmp_path_factory.mktemp("package")
    res = run("cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD_DIR / "CPackConfig.cmake"),
              cwd=BUILD_DIR)
    assert res.returncode == 0, res.stdout + res.stderr
    [deb] = out.glob("depotsync_*.deb")
    root = out / "root"
    assert run("dpkg", "-x", str(deb), str(root)).returncode == 0
    return deb, root


def help_tree(binary, path=()):
    """Page names of the visible commands, found by walking the help output."""
    names = {"-".join(("depotsync", *path))}
    text = run(binary, *path, "--help").stdout
    section = re.search(r"\nAvailable Commands:\n(.*?)\n\n", text, re.S)
    for line in section.group(1).splitlines() if section else []:
        child = line.split()[0]
        if not (child == "help" and not path):
            names |= help_tree(binary, (*path, child))
    return names


def test_control_fields(package):
    deb, _ = package
    info = run("dpkg-deb", "--info", str(deb)).stdout
    fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
    assert fields["Package"] == "depotsync"
    assert fields["Section"] == "admin"
    assert fields["Maintainer"] == "depotsync developers <developers@depotsync.org>"
    version = re.search(r"version\s*: v?([0-9.]+)", run(os.environ["DEPOTSYNC_BIN"], "version").stdout)
    assert fields["Version"].startswith(version.group(1))
    # dependencies computed from the libraries the binary links, with versions
    for lib in ["libcurl4", "libssl3", "libarchive13", "libexpat1", "libc6"]:
        assert re.search(rf"(^|, ){lib} \(>= [^)]+\)", fields["Depends"]), fields["Depends"]
    # nothing to run on install or removal: dpkg alone removes every file
    listing = run("sh", "-c", f"dpkg-deb --ctrl-tarfile '{deb}' | tar -t").stdout
    assert set(listing.split()) - {"./"} == {"./control", "./md5sums"}


def test_lintian_reports_no_errors(package):
    """The package passes Debian's checks: compressed pages, a copyright file, a
    changelog of this version, a real maintainer address. Warnings are shown, not
    failed on."""
    deb, _ = package
    res = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", str(deb))
    errors = [line for line in res.stdout.splitlines() if line.startswith("E:")]
    assert res.returncode == 0 and errors == [], res.stdout + res.stderr


def test_changelog_entry_is_this_version(package):
    deb, root = package
    fields = dict(re.findall(r"^ (\S+): (.*)$", run("dpkg-deb", "--info", str(deb)).stdout, re.M))
    changelog = root / "usr/share/doc/depotsync/changelog.gz"
    parsed = run("dpkg-parsechangelog", "-l", str(changelog), "--show-field", "Version")
    assert parsed.returncode == 0, parsed.stderr
    assert parsed.stdout.strip() == fields["Version"]
    maintainer = run("dpkg-parsechangelog", "-l", str(changelog), "--show-field", "Maintainer")
    assert maintainer.stdout.strip() == fields["Maintainer"]


def test_contents(package):
    deb, root = package
    listed = {line.split()[-1].lstrip(".") for line in
              run("dpkg-deb", "--contents", str(deb)).stdout.splitlines()}
    for path in ["/usr/bin/depotsync",
                 "/usr/share/bash-completion/completions/depotsync",
                 "/usr/share/zsh/vendor-completions/_depotsync",
                 "/usr/share/fish/vendor_completions.d/depotsync.fish",
                 "/usr/share/man/man1/depotsync.1.gz",
                 "/usr/share/man/man1/depotsync-mirror-registry.1.gz",
                 "/usr/share/doc/depotsync/README.md",
                 "/usr/share/doc/depotsync/copyright",
                 "/usr/share/doc/depotsync/changelog.gz",
                 "/usr/share/doc/depotsync/depotsync.yaml",
                 "/usr/share/doc/depotsync/examples/depotsync-mirror.service",
                 "/usr/share/doc/depotsync/examples/depotsync-mirror.timer"]:
        assert path in listed
    assert all(p.startswith("/usr/") for p in listed if p != "/"), listed
    assert "stripped" in run("file", str(root / "usr/bin/depotsync")).stdout
    res = run(str(root / "usr/bin/depotsync"), "--version")
    assert res.returncode == 0 and res.stdout.startswith("depotsync:\n version     : v")


@pytest.mark.parametrize("shell,program", [
    ("bash", "source {script}; COMP_WORDS=(depotsync mi); COMP_CWORD=1; _depotsync_complete; "
             'echo "${{COMPREPLY[@]}}"'),
    ("fish", "source {script}; complete -C 'depotsync mi'"),
])
def test_installed_completion(package, tmp_path, shell, program):
    _, root = package
    script = {"bash": "usr/share/bash-completion/completions/depotsync",
              "fish": "usr/share/fish/vendor_completions.d/depotsync.fish"}[shell]
    env = dict(os.environ, HOME=str(tmp_path), PATH=f"{root}/usr/bin:{os.environ['PATH']}")
    args = ["--norc"] if shell == "bash" else ["--no-config"]
    res = run(shell, *args, "-c", program.format(script=root / script), env=env)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split("\t")[0].strip() == "mirror"
    assert not (tmp_path / ".local/share/depotsync").exists()  # completing writes no log


def test_manual_pages(package):
    _, root = package
    binary = str(root / "usr/bin/depotsync")
    man1 = root / "usr/share/man/man1"
    pages = {p.name for p in man1.iterdir()}
    assert pages == {name + ".1.gz" for name in help_tree(binary)}
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for page in sorted(pages):
        res = run("man", "--warnings", "-l", str(man1 / page), env=env)
        assert res.returncode == 0 and res.stderr == "", (page, res.stderr)
    text = run("man", "-l", str(man1 / "depotsync-mirror.1.gz"), env=env).stdout
    text = " ".join(re.sub(r".\x08", "", text).split())
    for part in ["depotsync-mirror - Mirror content from ZAV repositories", "SYNOPSIS",
                 "OPTIONS INHERITED FROM PARENT COMMANDS", "--log-file string",
                 "default: the number of processors", "depotsync-mirror-registry(1)"]:
        assert part in text, part


def test_systemd_units_verify(package, tmp_path):
    _, root = package
    installed = root / "usr/bin/depotsync"
    examples = root / "usr/share/doc/depotsync/examples"
    exec_lines = []
    for unit in ["depotsync-mirror.service", "depotsync-mirror.timer"]:
        text = (examples / unit).read_text()
        exec_lines += re.findall(r"^#?ExecStart=/usr/bin/depotsync (.*)$", text, re.M)
        # verify insists that the binary exists: the unpacked one stands in
        (tmp_path / unit).write_text(text.replace("/usr/bin/depotsync", str(installed)))
    res = run("systemd-analyze", "verify", "--man=no", str(tmp_path / "depotsync-mirror.service"),
              str(tmp_path / "depotsync-mirror.timer"))
    assert res.returncode == 0 and res.stderr == "", res.stderr
    # each command line the units show parses (help stops before anything runs)
    assert len(exec_lines) == 3  # mirror, mirror with publish, mirror registry
    for line in exec_lines:
        res = run(str(installed), *line.split(), "--help", env=dict(os.environ, HOME=str(tmp_path)))
        assert res.returncode == 0, (line, res.stdout)


def test_example_configuration_names_every_key(package, tmp_path):
    """Every setting of the example file, with its "#" removed, reaches its key from
    the file; and every key of mirror and mirror registry is in the file."""
    _, root = package
    text = (root / "usr/share/doc/depotsync/depotsync.yaml").read_text()
    text = re.sub(r"^#(?=[a-z-]+:)", "", text, flags=re.M)
    for outside in ["/etc/depotsync", "/srv/depotsync", "/var/log/depotsync"]:
        text = text.replace(outside, str(tmp_path / outside.strip("/").replace("/", "_")))
    text = re.sub(r"^url: .*$", "url: https://127.0.0.1:9", text, flags=re.M)
    text = re.sub(r"^debug: .*$", "debug: true", text, flags=re.M)
    config = tmp_path / "depotsync.yaml"
    config.write_text(text)
    file_keys = set(re.findall(r"^([a-z-]+):", text, re.M))
    ds = Depotsync(tmp_path)
    env = {k: v for k, v in ds.env.items() if k != "ZAV_DEPOTSYNC_URL"}
    settings = {}
    for command in [["mirror"], ["mirror", "registry"]]:
        res = subprocess.run([str(root / "usr/bin/depotsync"), "--config", str(config), *command],
                             capture_output=True, text=True, env=env, timeout=60)
        assert res.returncode == 255  # the order's archive does not exist
        settings.update(re.findall(r"^setting (\S+) = .* \((.+)\)$", res.stderr, re.M))
    unread = {k for k in file_keys if settings.get(k) != "config file"}
    assert not unread, f"keys of the example file that no command reads from it: {unread}"
    missing = set(settings) - file_keys
    assert not missing, f"keys to describe in contrib/depotsync.yaml: {missing}"
