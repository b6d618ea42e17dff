"""Starting each converter as a fresh process and taking its wall time and
peak resident memory."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent


# ---------------------------------------------------------------------------
# The tools


@dataclass
class Tool:
    key: str
    label: str
    # The distributions whose versions the report lists.
    packages: tuple[str, ...] = ()
    # Slow tools read a workbook's row subset where it has one.
    slow: bool = False
    is_floor: bool = False
    python: Path | None = None
    argv_prefix: list[str] = field(default_factory=list)
    # Added to the environment of this tool's processes.
    env: dict[str, str] = field(default_factory=dict)

    def command(self, xlsx: Path, out: Path) -> list[str]:
        if self.python is not None:
            return [str(self.python), str(HERE / "peers.py"), self.key, str(xlsx), str(out)]
        if self.key == "libreoffice":
            return [*self.argv_prefix, "--outdir", str(out.parent), str(xlsx)]
        return [*self.argv_prefix, str(xlsx)]

    def produced(self, xlsx: Path, out: Path) -> Path | None:
        """Where the CSV lands after command(xlsx, out); None for the floor."""
        if self.is_floor:
            return None
        if self.key == "libreoffice":
            return out.parent / (xlsx.stem + ".csv")
        return out


def all_tools(project_python: Path, bench_python: Path, soffice: str | None, lo_profile_arg: str,
              floor: Path | None, sheetmill_path: Path | None = None) -> dict[str, Tool]:
    tools = {
        "sheetmill": Tool("sheetmill", "_sheetmill", ("sheetmill",), python=project_python,
                          env={"PYTHONPATH": str(sheetmill_path)} if sheetmill_path else {}),
        "calamine": Tool("calamine", "python-calamine + csv", ("python-calamine",), python=bench_python),
        "polars": Tool("polars", "polars (calamine)", ("polars", "fastexcel"), python=bench_python),
        "pandas": Tool("pandas", "pandas (calamine)", ("pandas", "python-calamine"), python=bench_python),
        "openpyxl": Tool("openpyxl", "openpyxl read-only + csv", ("openpyxl",), slow=True, python=bench_python),
        "xlsx2csv": Tool("xlsx2csv", "xlsx2csv", ("xlsx2csv",), slow=True, python=bench_python),
    }
    if soffice:
        # 44 comma, 34 double quote, 76 UTF-8, 1 start at line 1.
        tools["libreoffice"] = Tool(
            "libreoffice", "LibreOffice headless", slow=True,
            argv_prefix=[soffice, "--headless", "--norestore", lo_profile_arg,
                         "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1"],
        )
    if floor:
        tools["floor"] = Tool("floor", "floor (read + inflate only)", is_floor=True, argv_prefix=[str(floor)])
        tools["stream_floor"] = Tool("stream_floor", "stream floor (sheet decoded into one window)", is_floor=True,
                                     argv_prefix=[str(floor), "--stream"])
    return tools


# ---------------------------------------------------------------------------
# One run


@dataclass
class Run:
    seconds: float
    rss_bytes: int
    ok: bool
    error: str = ""
    # What the child itself reported for the conversion call alone, if it does.
    convert_seconds: float | None = None


_CONVERT_SECONDS = re.compile(rb"convert_seconds=([0-9.]+)")


GNU_TIME = "/usr/bin/time"


def run_once(argv: list[str], env: dict[str, str], log: Path, timeout: float) -> Run:
    """Runs argv to completion; stdout and stderr go to `log`, read back only
    on failure or for the child's own conversion time."""
    # The peak RSS comes from GNU time rather than from this process's own
    # wait4: Linux carries a process's peak over fork and exec, so a child
    # started from this interpreter would report at least this interpreter's
    # size. GNU time is small, and it reports what its child used, including
    # the children that one waited for (LibreOffice's launcher starts the real
    # program as one).
    rss_file = log.with_suffix(".rss")
    rss_file.unlink(missing_ok=True)
    argv = [GNU_TIME, "-f", "%M", "-o", str(rss_file), *argv]
    with open(log, "wb") as sink:
        start = time.perf_counter()
        # A session of its own, so that a time-out can end the whole process
        # tree (LibreOffice's launcher starts the real program as a child).
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink, env=env,
                                 start_new_session=True)
        timed_out = threading.Event()

        def kill() -> None:
            timed_out.set()
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        child.wait()
        seconds = time.perf_counter() - start
        timer.cancel()
    output = log.read_bytes()
    rss = 0
    try:
        # On failure GNU time writes a line about the exit status first.
        rss = int(rss_file.read_text().split()[-1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    if timed_out.is_set():
        return Run(seconds, rss, False, f"timed out after {timeout:.0f} s")
    if child.returncode != 0:
        lines = output.decode("utf-8", "replace").strip().splitlines()
        return Run(seconds, rss, False, f"exit {child.returncode}: {lines[-1] if lines else ''}")
    found = _CONVERT_SECONDS.search(output)
    return Run(seconds, rss, True, convert_seconds=float(found.group(1)) if found else None)
