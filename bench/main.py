"""bench/run: time _sheetmill against other xlsx-to-CSV converters.

Started by the project venv's Python, it sets up bench/.venv and continues in
it; see `bench/run --help`.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import platform
import shlex
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import environment as env
from environment import say

ALL_WORKBOOKS = ("a", "b", "c", "d")
PEERS = ("calamine", "polars", "pandas", "openpyxl", "xlsx2csv", "libreoffice")

DESCRIPTION = """\
Times _sheetmill.convert() against other xlsx-to-CSV converters, each run in a
fresh process, and checks _sheetmill's CSV cell by cell against python-calamine.

Workbooks (generated once, cached in bench/cache/):
  a  XlsxWriter: 200 000 rows x 20 columns of mixed types
  b  large: 1 000 000 rows x 10 columns, the benchmark's own writer
  c  text-heavy: 100 000 rows x 10 columns of long unique texts
  d  LibreOffice's re-save of a

Peers: calamine (python-calamine + csv), polars, pandas (both with the calamine
engine), openpyxl (read-only), xlsx2csv, libreoffice (headless CSV export);
plus two floors, from one C++ program: the floor reads the file and inflates
the two members every converter must inflate, whole; the stream floor inflates
the shared strings whole and decodes the worksheet into one reused window, the
least work of a converter that streams the sheet.

A full run (every workbook and peer) writes the project's one results file and
chart, bench/results.md and docs/benchmark.png, replacing the last ones; a
--quick run writes bench/cache/quick/results.md and benchmark.png instead, and
a run of some workbooks or peers bench/cache/partial/. The per-call cost on small workbooks is timed by bench/small.py.
The peak memory of sheetmill.convert, sheetmill.convert_to and _sheetmill.convert
on a, b and c is reported beside the bound it is held to (bench/memory.py).
"""


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="bench/run", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="1/20 of the rows, 3 runs, separate cache names and report paths (for development)")
    parser.add_argument("--runs", type=int, help="timed runs per tool and workbook (default 5, 3 with --quick)")
    parser.add_argument("--only", default=",".join(ALL_WORKBOOKS), metavar="a,b,...",
                        help="workbooks to measure (default: all of a,b,c,d)")
    parser.add_argument("--tools", default=",".join(PEERS), metavar="NAME,...",
                        help=f"peers to measure besides _sheetmill and the floor (default: all of {','.join(PEERS)})")
    parser.add_argument("--no-subset", action="store_true",
                        help="let the slow peers (openpyxl, xlsx2csv, libreoffice) read the full large workbook "
                             "instead of a 1/5 row copy with scaled times")
    parser.add_argument("--prepare", action="store_true",
                        help="only set up: venv, LibreOffice, the floor program and the cached workbooks")
    parser.add_argument("--no-check", action="store_true", help="skip the cell-by-cell check against calamine")
    parser.add_argument("--timeout", type=float, default=1800, metavar="SECONDS",
                        help="a run taking longer counts as failed (default 1800)")
    parser.add_argument("--report", type=Path, metavar="FILE.md",
                        help="where to write the Markdown report (default bench/results.md, the project's one "
                             "results file; elsewhere for a partial run that is not to replace it)")
    parser.add_argument("--chart", type=Path, metavar="FILE.png",
                        help="where to write the bar chart (default docs/benchmark.png)")
    args = parser.parse_args(argv)

    args.only = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = set(args.only) - set(ALL_WORKBOOKS)
    if unknown or not args.only:
        parser.error(f"--only takes some of {','.join(ALL_WORKBOOKS)}")
    args.tools = [t.strip() for t in args.tools.split(",") if t.strip()]
    unknown = set(args.tools) - set(PEERS) - {"sheetmill", "floor", "stream_floor"}
    if unknown:
        parser.error(f"unknown tools {','.join(sorted(unknown))}; choose from {','.join(PEERS)}")
    if args.runs is None:
        args.runs = 3 if args.quick else 5
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    # Only a full run replaces the committed results: a run of some workbooks
    # or peers writes beside the cache unless told where.
    partial = set(args.only) != set(ALL_WORKBOOKS) or not set(PEERS) <= set(args.tools)
    if args.quick or partial:
        scratch = env.CACHE / ("quick" if args.quick else "partial")
        args.report = args.report or scratch / "results.md"
        args.chart = args.chart or scratch / "benchmark.png"
    else:
        args.report = args.report or env.BENCH / "results.md"
        args.chart = args.chart or env.ROOT / "docs" / "benchmark.png"
    return args


# ---------------------------------------------------------------------------


def machine_lines() -> list[str]:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = ""
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB RAM"
    except OSError:
        pass
    distro = ""
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                distro = line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0))
    return [cpu, f"{usable} cores usable ({os.cpu_count()} online)", memory,
            f"Linux {platform.release()}" + (f", {distro}" if distro else ""),
            dt.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")]


def _first_line(argv: list[str]) -> str:
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        return (done.stdout or done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "unknown"


def version_lines(tools: dict, module_digest: str) -> list[str]:
    from importlib import metadata

    def dist(name: str) -> str:
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "not installed"

    commit = _first_line(["git", "-C", str(env.ROOT), "rev-parse", "--short", "HEAD"])
    changes = subprocess.run(["git", "-C", str(env.ROOT), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                             capture_output=True, text=True).stdout.strip()
    ours = _first_line([str(env.PROJECT_PYTHON), "-c",
                        "from importlib.metadata import version; print(version('sheetmill'))"])
    lines = [f"Python {platform.python_version()}",
             f"_sheetmill {ours} (commit {commit}{', with uncommitted changes in src/' if changes else ''}; "
             f"module file sha256 {module_digest}…, copied at the start of the run)"]
    for key in ("calamine", "polars", "pandas", "openpyxl", "xlsx2csv"):
        if key in tools:
            lines.append(", ".join(f"{name} {dist(name)}" for name in tools[key].packages))
    if "libreoffice" in tools:
        lines.append(_first_line([env.soffice(), "--version"]))
    lines.append(_first_line(["g++", "--version"]))
    lines.append("libdeflate " + _first_line(["dpkg-query", "-W", "-f=${Version}", "libdeflate-dev"]))
    return lines


def method_lines(args: argparse.Namespace, subset_note: str) -> list[str]:
    return [
        f"each time is the median of {args.runs} runs; every run is a fresh process, timed from spawn to exit, "
        "so it includes interpreter start-up, imports, and writing the whole CSV to a file on the same disk",
        "tools and workbooks run interleaved: each round runs every tool once on every workbook, in an order "
        "rotated from round to round, so that load from elsewhere on the machine falls on all of them alike",
        "before the first round every workbook is read once (page cache) and every tool converts a 100-row "
        "workbook once (imports, LibreOffice profile), and none of that is counted",
        "peak RSS is the process's peak resident memory as GNU time reports it (ru_maxrss of the process and "
        "of the children it waited for, as LibreOffice's launcher does), the median over the runs",
        "÷ _sheetmill is a tool's median divided by _sheetmill's: above 1 means slower than _sheetmill",
        "the floor is a C++ program (g++ -O2, libdeflate, the project's own ZIP reader) that reads the file and "
        "inflates xl/worksheets/sheet1.xml and xl/sharedStrings.xml on two threads at once, and does nothing "
        "else: no converter can be faster",
        "the stream floor is the same program with --stream: it inflates the shared strings whole and decodes "
        "the worksheet with ISA-L into one reused 1 MiB window, the least work of a converter that streams "
        "the sheet",
        "_sheetmill runs in a child of the project venv's Python (`bench/peers.py sheetmill FILE OUT`), each "
        "Python peer the same way in bench/.venv, made from the same CPython; polars and pandas read with "
        "their calamine engine",
        subset_note,
    ]


def member_sizes(path: Path) -> dict[str, int]:
    sizes = {}
    with zipfile.ZipFile(path) as archive:
        for name in ("xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"):
            try:
                sizes[name.rsplit("/", 1)[1]] = archive.getinfo(name).file_size
            except KeyError:
                pass
    return sizes


def read_through(path: Path) -> None:
    with open(path, "rb") as handle:
        while handle.read(1 << 24):
            pass


# ---------------------------------------------------------------------------


def stage_one(argv: list[str]) -> None:
    """In the project venv: make bench/.venv, then continue inside it."""
    if not env.sheetmill_importable():
        sys.exit("bench: _sheetmill is not built into .venv; run ./dev bench instead")
    with env.setup_lock():
        env.ensure_bench_venv()
    os.execv(str(env.BENCH_PYTHON), [str(env.BENCH_PYTHON), str(Path(__file__).resolve()), *argv])


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if not env.running_in_bench_venv():
        stage_one(argv)

    import compare
    import report
    import workbooks
    from measure import Run, all_tools, run_once

    started = time.perf_counter()
    child_env = env.child_env()
    with env.setup_lock():
        still_missing = env.ensure_debian_packages()
        if still_missing:
            say(f"still missing: {' '.join(still_missing)}; going on without what needs them")
        floor = env.build_floor()
        soffice = env.soffice()
        module_dir, module_digest = env.snapshot_sheetmill()
        tools = all_tools(env.PROJECT_PYTHON, env.BENCH_PYTHON, soffice, env.lo_profile_arg(), floor, module_dir)
        wanted = {"sheetmill", "floor", "stream_floor", *args.tools}
        for key in list(tools):
            if key not in wanted:
                del tools[key]
        for key in sorted(wanted - set(tools)):
            say(f"{key} is not available and is left out")
        # Read now, next to the module copy: others may commit while this runs.
        versions = version_lines(tools, module_digest)

        books = workbooks.workbook_set(env.CACHE, args.quick)
        if args.no_subset:
            for book in books.values():
                book.subset_rows = 0
        selected = [books[key] for key in args.only]
        if "d" in args.only and soffice is None:
            say("LibreOffice is missing, so workbook d cannot be written and is left out")
            selected = [b for b in selected if b.key != "d"]
        warmup = workbooks.warmup_workbook(env.CACHE)
        for book in [warmup, *selected]:
            source = books["a"] if book.writer == "libreoffice" else None
            if source is not None:
                source.ensure(say=say)
            book.ensure(source=source, soffice=soffice, profile_arg=env.lo_profile_arg(), env=child_env, say=say)

    if args.prepare:
        say("set up; workbooks in " + str(env.CACHE))
        return 0

    out_root = env.CACHE / ("quick" if args.quick else "full") / "out"
    logs = env.CACHE / "logs"
    logs.mkdir(parents=True, exist_ok=True)

    def out_dir(book_key: str, tool_key: str) -> Path:
        # LibreOffice names its CSV after the input, so every tool gets a
        # directory of its own per workbook.
        directory = out_root / book_key / tool_key
        directory.mkdir(parents=True, exist_ok=True)
        return directory

    def one_run(tool, book, xlsx: Path) -> Run:
        directory = out_dir(book.key, tool.key)
        out = directory / "out.csv"
        produced = tool.produced(xlsx, out)
        for stale in (out, produced):
            if stale is not None:
                stale.unlink(missing_ok=True)
        run = run_once(tool.command(xlsx, out), {**child_env, **tool.env}, logs / f"{book.key}-{tool.key}.log",
                       args.timeout)
        if run.ok and produced is not None:
            if not produced.exists():
                return Run(run.seconds, run.rss_bytes, False, "exited 0 but wrote no CSV")
            if produced != out:
                os.replace(produced, out)
        return run

    say("warming up")
    for book in selected:
        read_through(book.path)
        if book.subset_rows:
            read_through(book.subset_path)
    for tool in tools.values():
        warm = one_run(tool, warmup, warmup.path)
        if not warm.ok:
            say(f"warm-up of {tool.key} failed: {warm.error}")

    measured = {book.key: {key: report.Measured(tool) for key, tool in tools.items()} for book in selected}
    for book in selected:
        for key, tool in tools.items():
            if tool.slow and book.subset_rows:
                measured[book.key][key].scale = book.data_rows / book.subset_rows
                measured[book.key][key].subset_rows = book.subset_rows

    order = list(tools)
    for round_number in range(args.runs):
        shift = round_number % len(order)
        rotated = order[shift:] + order[:shift]
        for book in selected:
            for key in rotated:
                entry = measured[book.key][key]
                if entry.failed is not None:
                    continue  # a tool that failed once is not retried on that workbook
                if entry.scale != 1.0:
                    entry.fixed_runs.append(one_run(entry.tool, warmup, warmup.path))
                xlsx = book.subset_path if entry.scale != 1.0 else book.path
                run = one_run(entry.tool, book, xlsx)
                entry.runs.append(run)
                status = f"{run.seconds:8.3f} s {run.rss_bytes / 2**20:7.0f} MiB" if run.ok else f"FAILED {run.error}"
                if entry.scale != 1.0:
                    status += f"  ({book.subset_rows:,}-row copy)"
                say(f"round {round_number + 1}/{args.runs}  {book.key}  {key:<11} {status}")

    results = []
    for book in selected:
        for key, entry in measured[book.key].items():
            out = out_root / book.key / key / "out.csv"
            if entry.ok_runs and out.exists():
                entry.csv_bytes = out.stat().st_size
        comparison = None
        ours = out_root / book.key / "sheetmill" / "out.csv"
        if not args.no_check and measured[book.key]["sheetmill"].ok_runs and ours.exists():
            say(f"checking _sheetmill's CSV of {book.key} against calamine")
            comparison = compare.compare_file(str(book.path), str(ours))
            say(f"{book.key}: {comparison.cells:,} cells, {comparison.disagreements:,} disagreements"
                + (f" ({comparison.error})" if comparison.error else ""))
            for example in comparison.examples[:3]:
                say("  " + example.describe())
        results.append(report.WorkbookResult(book, book.path.stat().st_size, member_sizes(book.path),
                                             measured[book.key], comparison))

    # Peak memory is measured apart from the timed rounds: one run per call,
    # on the project venv's build (the package and _sheetmill together).
    memory_books = [book.path for book in selected if book.key in ("a", "b", "c")]
    memory_lines = None
    if memory_books:
        import memory
        memory_lines = memory.markdown(memory.measure_all(env.PROJECT_PYTHON, memory_books, say=say))

    subset_books = [b for b in selected if b.subset_rows]
    slow = [tools[k].label for k in tools if tools[k].slow]
    if subset_books and slow:
        subset_note = ("on " + ", ".join(f"workbook {b.key}" for b in subset_books)
                       + f" the slowest peers ({', '.join(slow)}) read a copy with the first "
                       + ", ".join(f"{b.subset_rows:,}" for b in subset_books)
                       + " data rows written by the same generator; their times are scaled up linearly: the "
                       + "fixed cost (median time on the 100-row workbook, run in the same rounds) plus the rest "
                       + "times the row ratio (marked in the tables, and with * in the chart); their RSS and CSV "
                       + "size are the copy's")
    else:
        subset_note = "every tool read every workbook in full"

    command = "bench/run " + " ".join(shlex.quote(a) for a in argv) if argv else "bench/run"
    elapsed = time.perf_counter() - started
    text = report.markdown(results, machine_lines(), versions,
                           method_lines(args, subset_note), command.strip(), elapsed, args.runs,
                           memory_lines)
    args.report.parent.mkdir(parents=True, exist_ok=True)
    args.report.write_text(text)
    report.chart(results, args.chart, "; ".join(machine_lines()[:3]) + f"; median of {args.runs} runs")
    say(f"wrote {args.report} and {args.chart}")
    print(text)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    sys.exit(main(sys.argv[1:]))
