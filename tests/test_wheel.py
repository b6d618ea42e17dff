"""The distribution as a new user gets it: the sdist and the repaired wheels of
./dev wheel (CPython 3.11, 3.12 and 3.13), installed into fresh environments,
each wheel run with the system's copies of the libraries the extensions link
put out of reach."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import pytest

import _sheetmill
import sheetmill

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "samples" / "sample.xlsx"
BASE_PYTHON = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
# Every CPython a wheel is built for; _sheetmill is in the 3.13 one alone.
PYTHONS = ["3.11", "3.12", "3.13"]
STANDALONE = "3.13"
WHEEL_NAME = re.compile(
    r"sheetmill-(?P<version>[^-]+)-cp(?P<python>3\d+)-cp(?P=python)-(?P<platform>manylinux_2_(?P<glibc>\d+)_x86_64)\.whl"
)
# auditwheel renames a copied library NAME.EXT to NAME-HASH.EXT (HASH: eight hex
# digits of its content) so that it cannot clash with another copy in the process.
VENDORED_NAME = re.compile(r"(?P<name>[^.]+)-[0-9a-f]{8}\.(?P<ext>.+)")
# Set by neither the wheel nor the user: they would let the fresh environments
# see this checkout's environment or its libraries.
LEAKY_VARIABLES = ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "LD_LIBRARY_PATH", "LD_PRELOAD")


@dataclass(frozen=True)
class Built:
    sdist: Path
    # By CPython version ("3.11", ...).
    wheels: dict[str, Path]
    version: str
    platform: str


@dataclass(frozen=True)
class Venv:
    python: Path
    script: Path
    site: Path


def base_python(version: str) -> Path:
    """A CPython `version` to make fresh environments with, found where ./dev
    wheel finds it."""
    if version == f"{sys.version_info.major}.{sys.version_info.minor}":
        return BASE_PYTHON
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    for candidate in [*sorted(pyenv.glob(f"{version}.*/bin/python{version}")), shutil.which(f"python{version}")]:
        if candidate is not None and Path(candidate).is_file():
            return Path(candidate)
    raise AssertionError(f"no CPython {version}, though ./dev wheel built a wheel for it")


def clean_env() -> dict[str, str]:
    return {key: value for key, value in os.environ.items() if key not in LEAKY_VARIABLES}


def system_libraries(platform: str) -> frozenset[str]:
    """What the manylinux policy of `platform` lets a wheel take from the system."""
    text = resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text()
    for policy in json.loads(text):
        if f"{policy['name']}_x86_64" == platform:
            # The loader and the kernel's vDSO are on every system but in no list.
            return frozenset(policy["lib_whitelist"]) | {"ld-linux-x86-64.so.2", "linux-vdso.so.1"}
    raise AssertionError(f"auditwheel has no policy for {platform}")


def linked(library: Path) -> dict[str, Path]:
    """Every shared library `library` loads, directly or not, by soname, as the
    loader resolves it here (ldd)."""
    result = subprocess.run(["ldd", str(library)], capture_output=True, text=True, check=True, env=clean_env())
    found: dict[str, Path] = {}
    for line in result.stdout.splitlines():
        name, arrow, where = line.strip().partition(" => ")
        if not arrow:
            continue
        assert not where.startswith("not found"), f"{library}: {line.strip()}"
        found[name] = Path(where.rsplit(" (", 1)[0])
    return found


def extensions(site: Path) -> list[Path]:
    """The package's compiled modules installed under `site`."""
    found = sorted(site.glob("_sheetmill.*.so")) + sorted((site / "sheetmill").rglob("*.so"))
    assert found, f"no extension module under {site}"
    return found


@pytest.fixture(scope="module")
def built(tmp_path_factory: pytest.TempPathFactory) -> Built:
    out = tmp_path_factory.mktemp("dist")
    result = subprocess.run(
        [str(ROOT / "dev"), "wheel", "--out", str(out)],
        capture_output=True, text=True, timeout=1800, check=False, env=clean_env(),
    )
    assert result.returncode == 0, result.stderr[-6000:]
    sdist, *wheels = (Path(line) for line in result.stdout.splitlines())
    # Only the repaired wheels land: a linux_x86_64 one cannot be published.
    assert sorted(path.name for path in out.iterdir()) == sorted([sdist.name, *(wheel.name for wheel in wheels)])
    by_python: dict[str, Path] = {}
    found = set()
    for wheel in wheels:
        match = WHEEL_NAME.fullmatch(wheel.name)
        assert match, wheel.name
        by_python[f"3.{match['python'][1:]}"] = wheel
        found.add((match["version"], match["platform"]))
    assert sorted(by_python) == PYTHONS
    # One version and one tag for all: the same sources, compiler and libraries.
    assert len(found) == 1, found
    ((version, platform),) = found
    return Built(sdist, by_python, version, platform)


@pytest.fixture(scope="module")
def outside_libraries(built: Built) -> dict[str, Path]:
    """The libraries the wheel must bring along, by soname, with the system's
    file of each: those that this checkout's own build of the same sources
    loads from outside the platform's list."""
    allowed = system_libraries(built.platform)
    site = Path(_sheetmill.__file__).parent
    found = {
        name: path.resolve()
        for extension in extensions(site)
        for name, path in linked(extension).items()
        if name not in allowed
    }
    # libdeflate at least: none would make the tests below vacuous.
    assert found
    return found


@pytest.fixture(scope="module")
def hidden_libraries(outside_libraries: dict[str, Path]) -> list[Path]:
    return sorted(set(outside_libraries.values()))


@pytest.fixture(scope="module")
def empty_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("hide") / "empty"
    path.write_bytes(b"")
    return path


@pytest.fixture(scope="module")
def namespaces() -> None:
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True, check=False
    )
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (needs root): {probe.stderr.decode().strip()}")


def run_hidden(hide: list[Path], empty: Path, argv: list[str], cwd: Path) -> subprocess.CompletedProcess[bytes]:
    """Runs argv in a private mount namespace where each file of `hide` reads as
    empty, so the loader fails on it ("file too short") instead of using it."""
    script = 'empty=$1; shift; while [ "$1" != -- ]; do mount --bind "$empty" "$1" || exit 125; shift; done; shift; exec "$@"'
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
         str(empty), *map(str, hide), "--", *argv],
        capture_output=True, cwd=cwd, timeout=300, check=False, env=clean_env(),
    )


@pytest.fixture(scope="module", params=PYTHONS)
def python(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture(scope="module")
def venv(built: Built, python: str, tmp_path_factory: pytest.TempPathFactory) -> Venv:
    folder = tmp_path_factory.mktemp(f"fresh-{python}") / "venv"
    subprocess.run([str(base_python(python)), "-m", "venv", str(folder)], check=True, env=clean_env())
    interpreter = folder / "bin" / "python"
    subprocess.run(
        [str(interpreter), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
         str(built.wheels[python])],
        check=True, env=clean_env(),
    )
    site = Path(subprocess.run(
        [str(interpreter), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
        capture_output=True, text=True, check=True, env=clean_env(),
    ).stdout.strip())
    return Venv(interpreter, folder / "bin" / "sheetmill", site)


def test_version_is_one_value_everywhere(built: Built) -> None:
    assert built.version == sheetmill.__version__
    assert built.sdist.name == f"sheetmill-{built.version}.tar.gz"
    for path in built.wheels.values():
        with zipfile.ZipFile(path) as wheel:
            metadata = wheel.read(f"sheetmill-{built.version}.dist-info/METADATA").decode()
        assert f"\nVersion: {built.version}\n" in metadata
    with tarfile.open(built.sdist) as sdist:
        member = sdist.extractfile(f"sheetmill-{built.version}/PKG-INFO")
        assert member is not None
        assert f"\nVersion: {built.version}\n" in member.read().decode()


@pytest.mark.parametrize("python", PYTHONS)
def test_auditwheel_finds_the_wheel_consistent_with_its_tag(built: Built, python: str) -> None:
    result = subprocess.run(
        [str(Path(sys.executable).parent / "auditwheel"), "show", str(built.wheels[python])],
        capture_output=True, text=True, check=True, env=clean_env(),
    )
    text = " ".join(result.stdout.split())
    assert f'is consistent with the following platform tag: "{built.platform}"' in text


@pytest.mark.parametrize("python", PYTHONS)
def test_wheel_holds_the_libraries_and_metadata(built: Built, outside_libraries: dict[str, Path], python: str) -> None:
    tag = python.replace(".", "")
    with zipfile.ZipFile(built.wheels[python]) as wheel:
        names = wheel.namelist()
        metadata = wheel.read(f"sheetmill-{built.version}.dist-info/METADATA").decode()
        license_text = wheel.read(f"sheetmill-{built.version}.dist-info/licenses/LICENSE")
    vendored = set()
    for name in names:
        if name.startswith("sheetmill.libs/") and not name.endswith("/"):
            match = VENDORED_NAME.fullmatch(name.removeprefix("sheetmill.libs/"))
            assert match, name
            vendored.add(f"{match['name']}.{match['ext']}")
    # Each library that had to come along did, and nothing else was copied;
    # a copy is named after the system's file (libisal.so.2.0.30), not the soname.
    assert vendored == {path.name for path in outside_libraries.values()}
    assert f"sheetmill/_native.cpython-{tag}-x86_64-linux-gnu.so" in names
    assert not [name for name in names if "_sheetmill_testing" in name]
    assert "sheetmill/py.typed" in names
    standalone = {"_sheetmill.cpython-313-x86_64-linux-gnu.so", "_sheetmill.pyi", "_sheetmill-stubs/__init__.pyi"}
    if python == STANDALONE:
        assert standalone <= set(names)
    else:
        # The standalone module keeps its 3.13 contract: absent here, stubs too.
        assert not [name for name in names if name.startswith("_sheetmill")]
    assert license_text == (ROOT / "LICENSE").read_bytes()
    for line in (
        "License-Expression: MIT",
        "License-File: LICENSE",
        "Requires-Python: >=3.11",
        "Classifier: Programming Language :: Python :: 3.11",
        "Classifier: Programming Language :: Python :: 3.12",
        "Classifier: Programming Language :: Python :: 3.13",
        "Classifier: Operating System :: POSIX :: Linux",
        "Project-URL: Homepage, ",
    ):
        assert f"\n{line}" in metadata, line


def test_installed_extensions_load_their_libraries_from_the_wheel(built: Built, venv: Venv) -> None:
    allowed = system_libraries(built.platform)
    own = (venv.site / "sheetmill.libs").resolve()
    for extension in extensions(venv.site):
        outside = {
            name: path for name, path in linked(extension).items()
            if name not in allowed and path.resolve().parent != own
        }
        assert outside == {}, extension


def test_hidden_libraries_cannot_be_loaded_by_this_checkouts_build(
    namespaces: None, hidden_libraries: list[Path], empty_file: Path, tmp_path: Path
) -> None:
    # The control: the build that links the system's copies cannot load them.
    result = run_hidden(hidden_libraries, empty_file, [sys.executable, "-c", "import _sheetmill"], tmp_path)
    assert result.returncode == 1
    assert b"file too short" in result.stderr


def assert_converts_as_this_build(probe: dict[str, Any]) -> None:
    assert probe["sheetmill.convert"].encode() == sheetmill.convert(SAMPLE)
    assert probe["sheetmill.convert"].startswith("id,customer,city,")
    assert probe["sheets"] == [sheet.name for sheet in sheetmill.sheets(SAMPLE)]
    if probe["python"] == STANDALONE:
        assert probe["_sheetmill.convert"].encode() == _sheetmill.convert(SAMPLE)
    else:
        assert probe["_sheetmill"] is None


PROBE = """\
import json, sys
import sheetmill
try:
    import _sheetmill
except ModuleNotFoundError:
    _sheetmill = None
print(json.dumps({
    "python": "%d.%d" % sys.version_info[:2],
    "_sheetmill": _sheetmill and _sheetmill.__file__,
    "sheetmill": sheetmill.__file__,
    "version": sheetmill.__version__,
    "_sheetmill.convert": _sheetmill and _sheetmill.convert(sys.argv[1]).decode(),
    "sheetmill.convert": sheetmill.convert(sys.argv[1]).decode(),
    "sheets": [sheet.name for sheet in sheetmill.open(open(sys.argv[1], "rb").read()).sheets],
}))
"""


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (["{script}", "{sample}"], "csv"),
        (["{python}", "-m", "sheetmill", "{sample}", "-o", "out/"], "csv in out/sample.csv"),
        (["{script}", "--version"], "version"),
        (["{script}", "--help"], "help"),
        (["{python}", "-c", PROBE, "{sample}"], "probe"),
    ],
    ids=["script", "module to a folder", "version", "help", "import"],
)
def test_installed_wheel_runs_without_the_system_libraries(
    namespaces: None, built: Built, python: str, venv: Venv, hidden_libraries: list[Path], empty_file: Path,
    tmp_path: Path, argv: list[str], expected: str,
) -> None:
    values = {"{script}": str(venv.script), "{python}": str(venv.python), "{sample}": str(SAMPLE)}
    result = run_hidden(hidden_libraries, empty_file, [values.get(arg, arg) for arg in argv], tmp_path)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr.decode()
    # The control: this checkout's own build of the same sources.
    control = sheetmill.convert(SAMPLE)
    if expected == "csv":
        assert result.stdout == control
    elif expected == "csv in out/sample.csv":
        assert (tmp_path / "out" / "sample.csv").read_bytes() == control
    elif expected == "version":
        assert result.stdout == f"sheetmill {built.version}\n".encode()
    elif expected == "help":
        assert result.stdout.startswith(b"usage: sheetmill ")
    else:
        probe = json.loads(result.stdout)
        assert probe["python"] == python
        for module in ("_sheetmill", "sheetmill") if python == STANDALONE else ("sheetmill",):
            assert Path(probe[module]).is_relative_to(venv.site), probe[module]
        assert probe["version"] == built.version
        assert_converts_as_this_build(probe)


def test_sdist_builds_and_installs(built: Built, tmp_path: Path) -> None:
    with tarfile.open(built.sdist) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    assert {"LICENSE", "README.md", "CMakeLists.txt", "pyproject.toml", "python/sheetmill/__init__.py"} <= names
    assert not {name for name in names if name.split("/")[0] in {".venv", "build", "dist", ".git"}}

    # The build tools pinned for this checkout, no index: the compile is what is tested.
    target = tmp_path / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
         "--no-build-isolation", "--no-deps", "--target", str(target), str(built.sdist)],
        check=True, env=clean_env(), capture_output=True, timeout=1200,
    )
    env = clean_env() | {"PYTHONPATH": str(target)}
    result = subprocess.run(
        [str(BASE_PYTHON), "-s", "-c", PROBE, str(SAMPLE)],
        capture_output=True, cwd=tmp_path, env=env, check=False,
    )
    assert (result.returncode, result.stderr) == (0, b""), result.stderr.decode()
    probe = json.loads(result.stdout)
    for module in ("_sheetmill", "sheetmill"):
        assert Path(probe[module]).is_relative_to(target), probe[module]
    assert probe["version"] == built.version
    assert_converts_as_this_build(probe)
