"""What the benchmark needs besides the project venv: its own venv with the
pinned peers, LibreOffice and the compiler for the floor program.

Every step checks before it acts, so a rerun with everything in place only
reads a few stamps and asks dpkg four questions.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
CACHE = BENCH / "cache"
PROJECT_PYTHON = ROOT / ".venv" / "bin" / "python"
BENCH_VENV = BENCH / ".venv"
BENCH_PYTHON = BENCH_VENV / "bin" / "python"
REQUIREMENTS = BENCH / "requirements.txt"

DEBIAN_PACKAGES = ("libreoffice-calc-nogui", "libdeflate-dev", "g++", "time")


def say(message: str) -> None:
    print(f"[bench] {message}", file=sys.stderr, flush=True)


@contextlib.contextmanager
def setup_lock():
    # Two benchmark runs started together must not build the same venv or
    # cache file at once; the second one waits.
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / ".setup.lock", "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def running_in_bench_venv() -> bool:
    return Path(sys.prefix).resolve() == BENCH_VENV.resolve()


def base_python() -> str:
    """The CPython 3.13 that the project venv was made from, so that both venvs
    run the same interpreter build."""
    found = subprocess.run(
        [str(PROJECT_PYTHON), "-c", "import sys; print(sys._base_executable)"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    if found and os.access(found, os.X_OK):
        return found
    for candidate in (shutil.which("python3.13"), "/usr/local/bin/python3.13", "/usr/bin/python3.13"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise SystemExit("bench: no python3.13 found to create bench/.venv")


def _requirements_stamp() -> str:
    return hashlib.sha256(REQUIREMENTS.read_bytes()).hexdigest()


def _pip_install(args: list[str]) -> None:
    done = subprocess.run(
        [str(BENCH_PYTHON), "-m", "pip", "install", "-q", "--disable-pip-version-check", *args],
        capture_output=True, text=True,
    )
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit("bench: pip install into bench/.venv failed")


def ensure_bench_venv() -> None:
    stamp_file = BENCH_VENV / ".requirements"
    want = _requirements_stamp()
    if BENCH_PYTHON.exists() and stamp_file.exists() and stamp_file.read_text().strip() == want:
        return
    if not BENCH_PYTHON.exists():
        base = base_python()
        say(f"creating bench/.venv with {base}")
        subprocess.run([base, "-m", "venv", str(BENCH_VENV)], check=True)
    say("installing bench/requirements.txt into bench/.venv")
    _pip_install(["-r", str(REQUIREMENTS)])
    stamp_file.write_text(want + "\n")


def _dpkg_installed(package: str) -> bool:
    done = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True
    )
    return done.returncode == 0 and "install ok installed" in done.stdout


def ensure_debian_packages(packages=DEBIAN_PACKAGES) -> list[str]:
    """Installs what is missing; returns the packages that still are missing
    (an install that failed), so that the run can go on without them."""
    missing = [p for p in packages if not _dpkg_installed(p)]
    if not missing:
        return []
    as_root = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    say(f"installing Debian packages: {' '.join(missing)} (this takes a few minutes once)")
    for command in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", *missing]):
        done = subprocess.run(as_root + command, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout[-2000:] + done.stderr[-2000:])
            say(f"'{' '.join(command)}' failed")
            break
    return [p for p in missing if not _dpkg_installed(p)]


FLOOR_SOURCES = (BENCH / "floor.cpp", ROOT / "src" / "archive" / "zip.cpp", ROOT / "src" / "archive" / "zip.h")
FLOOR_BINARY = CACHE / "floor"


def build_floor() -> Path | None:
    """Compiles the floor program when its sources changed; None if it cannot."""
    digest = hashlib.sha256()
    for source in FLOOR_SOURCES:
        digest.update(source.read_bytes())
    want = digest.hexdigest()
    stamp = CACHE / "floor.sources"
    if FLOOR_BINARY.exists() and stamp.exists() and stamp.read_text().strip() == want:
        return FLOOR_BINARY
    compiler = shutil.which("g++")
    if compiler is None:
        say("g++ is missing: the floor is left out")
        return None
    command = [
        compiler, "-O2", "-std=c++17", "-pthread", f"-I{ROOT / 'src'}",
        str(BENCH / "floor.cpp"), str(ROOT / "src" / "archive" / "zip.cpp"),
        "-ldeflate", "-lisal", "-o", str(FLOOR_BINARY),
    ]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        say("the floor program did not build: it is left out")
        return None
    stamp.write_text(want + "\n")
    return FLOOR_BINARY


def sheetmill_importable() -> bool:
    if not PROJECT_PYTHON.exists():
        return False
    done = subprocess.run([str(PROJECT_PYTHON), "-c", "import _sheetmill"], capture_output=True)
    return done.returncode == 0


def snapshot_sheetmill() -> tuple[Path, str]:
    """Copies the built _sheetmill module into the cache and returns the
    directory to put first on the child's PYTHONPATH, with the copy's digest.

    Others rebuild .venv while they work; measuring a copy keeps every run of
    one benchmark on the same build."""
    found = subprocess.run([str(PROJECT_PYTHON), "-c", "import _sheetmill; print(_sheetmill.__file__)"],
                           capture_output=True, text=True, check=True).stdout.strip()
    module = Path(found)
    target_dir = CACHE / "module"
    shutil.rmtree(target_dir, ignore_errors=True)
    target_dir.mkdir(parents=True)
    target = target_dir / module.name
    shutil.copy2(module, target)
    return target_dir, hashlib.sha256(target.read_bytes()).hexdigest()[:12]


def soffice() -> str | None:
    return shutil.which("soffice") or shutil.which("libreoffice")


def lo_profile_arg() -> str:
    # A profile of its own keeps LibreOffice off the user's profile and away
    # from any LibreOffice instance already running on the machine.
    return "-env:UserInstallation=" + (CACHE / "lo-profile").as_uri()


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    # These pin OpenBLAS to an old kernel on some hosts, which would slow
    # numpy-based peers for reasons unrelated to reading workbooks.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env
