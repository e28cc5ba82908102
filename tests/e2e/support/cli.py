"""Runs the built depotsync binary in an isolated home directory."""
import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Result:
    code: int
    out: str
    err: str


def binary() -> str:
    path = os.environ.get("DEPOTSYNC_BIN")
    if not path:
        raise RuntimeError("DEPOTSYNC_BIN is not set (run the tests through ctest)")
    return path


class Depotsync:
    """One isolated user: its own HOME and an environment without ZAV_DEPOTSYNC_* variables,
    except ZAV_DEPOTSYNC_URL, which points at a closed loopback port so that no run can reach
    the built-in default address (tests that serve content override it)."""

    def __init__(self, home: Path):
        self.home = home
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZAV_DEPOTSYNC")}
        self.env["HOME"] = str(home)
        self.env["ZAV_DEPOTSYNC_URL"] = "https://127.0.0.1:9"
        self.env.pop("DEPOTSYNC_BIN", None)

    @property
    def config_dir(self) -> Path:
        return self.home / ".config" / "depotsync"

    @property
    def log_file(self) -> Path:
        return self.home / ".local" / "share" / "depotsync" / "depotsync.log"

    def run(self, *args, env=None, cwd=None, timeout=60) -> Result:
        full_env = dict(self.env)
        full_env.update(env or {})
        proc = subprocess.run([binary(), *args], env=full_env, cwd=cwd or self.home,
                              capture_output=True, text=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def write_config(self, text: str, name: str = "depotsync.yaml") -> Path:
        self.config_dir.mkdir(parents=True, exist_ok=True)
        path = self.config_dir / name
        path.write_text(text)
        return path


def eventually(predicate, timeout=60.0) -> bool:
    """Whether `predicate()` holds within `timeout` seconds, asked every 50 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def signal_when(proc: subprocess.Popen, ready, signo, timeout=60):
    """Sends `signo` to `proc` once `ready()` has returned true and returns its
    (stdout, stderr); a process still running at the end is killed."""
    try:
        assert ready(), "the process never reached the point to signal it at"
        proc.send_signal(signo)
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
