"""The Markdown report and the bar chart of one benchmark run."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field
from pathlib import Path

from compare import Comparison
from measure import Run, Tool
from workbooks import Workbook

MIB = 1024 * 1024


@dataclass
class Measured:
    """All runs of one tool on one workbook."""
    tool: Tool
    runs: list[Run] = field(default_factory=list)
    # > 1 when the tool read a row subset: the share of its time that grows
    # with the rows is multiplied by this.
    scale: float = 1.0
    subset_rows: int = 0
    # Runs on the 100-row warm-up workbook, taken as the fixed cost (start-up,
    # imports) that does not grow with the rows when scaling.
    fixed_runs: list[Run] = field(default_factory=list)
    csv_bytes: int | None = None

    @property
    def ok_runs(self) -> list[Run]:
        return [run for run in self.runs if run.ok]

    @property
    def failed(self) -> Run | None:
        return next((run for run in self.runs if not run.ok), None)

    @property
    def fixed_seconds(self) -> float:
        good = [run.seconds for run in self.fixed_runs if run.ok]
        return statistics.median(good) if good else 0.0

    def _scaled(self, seconds: float) -> float:
        if self.scale == 1.0:
            return seconds
        fixed = min(self.fixed_seconds, seconds)
        return fixed + (seconds - fixed) * self.scale

    @property
    def median(self) -> float | None:
        good = self.ok_runs
        return self._scaled(statistics.median(run.seconds for run in good)) if good else None

    @property
    def spread(self) -> tuple[float, float] | None:
        good = self.ok_runs
        if not good:
            return None
        return self._scaled(min(r.seconds for r in good)), self._scaled(max(r.seconds for r in good))

    @property
    def peak_rss(self) -> int | None:
        good = self.ok_runs
        return int(statistics.median(run.rss_bytes for run in good)) if good else None

    @property
    def convert_median(self) -> float | None:
        inner = [run.convert_seconds for run in self.ok_runs if run.convert_seconds is not None]
        return statistics.median(inner) if inner else None


@dataclass
class WorkbookResult:
    workbook: Workbook
    file_bytes: int
    members: dict[str, int]  # uncompressed sizes of the members converters inflate
    measured: dict[str, Measured]
    comparison: Comparison | None


def _seconds(value: float | None) -> str:
    if value is None:
        return "–"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def _ratio(value: float | None) -> str:
    if value is None:
        return "–"
    return f"{value:.0f}×" if value >= 100 else f"{value:.1f}×" if value >= 10 else f"{value:.2f}×"


def _mib(value: int | None) -> str:
    return "–" if value is None else f"{value / MIB:,.0f}"


def _rows_text(n: int) -> str:
    return f"{n:,}".replace(",", " ")


def markdown(results: list[WorkbookResult], machine: list[str], versions: list[str], method: list[str],
             command: str, elapsed: float, runs: int, memory: list[str] | None = None) -> str:
    out: list[str] = ["# Benchmark results", ""]
    out.append(f"Produced by `{command}`; the whole run took {elapsed / 60:.0f} min.")
    out.append("")
    out.append("**Machine:** " + "; ".join(machine) + ".")
    out.append("")
    out.append("**Versions:** " + "; ".join(versions) + ".")
    out.append("")
    out.append("**How it is measured:**")
    out.append("")
    out.extend(f"- {line}" for line in method)
    out.append("")

    out.append("## Summary")
    out.append("")
    out.append("| Workbook | _sheetmill | floor | stream floor | _sheetmill ÷ stream floor | fastest peer "
               "| its time ÷ _sheetmill |")
    out.append("| --- | ---: | ---: | ---: | ---: | --- | ---: |")
    for result in results:
        ours = result.measured.get("sheetmill")
        floor = result.measured.get("floor")
        stream_floor = result.measured.get("stream_floor")
        ours_median = ours.median if ours else None
        floor_median = floor.median if floor else None
        stream_median = stream_floor.median if stream_floor else None
        peers = [m for key, m in result.measured.items()
                 if key not in ("sheetmill", "floor", "stream_floor") and m.median is not None]
        fastest = min(peers, key=lambda m: m.median) if peers else None
        out.append("| " + " | ".join([
            f"{result.workbook.key}. {result.workbook.title}",
            f"{_seconds(ours_median)} s",
            f"{_seconds(floor_median)} s",
            f"{_seconds(stream_median)} s",
            _ratio(ours_median / stream_median) if ours_median and stream_median else "–",
            fastest.tool.label if fastest else "–",
            _ratio(fastest.median / ours_median) if fastest and ours_median else "–",
        ]) + " |")
    out.append("")

    for result in results:
        book = result.workbook
        out.append(f"## {book.key}. {book.title}")
        out.append("")
        sizes = ", ".join(f"{name} {size / MIB:,.1f} MiB" for name, size in result.members.items())
        out.append(f"{_rows_text(book.data_rows)} rows (plus a header row) × {book.columns} columns, "
                   f"`{book.path.name}`: {result.file_bytes / MIB:,.1f} MiB on disk; inflated {sizes}.")
        out.append("")
        out.append("| Tool | median s | min–max s | ÷ _sheetmill | peak RSS MiB | CSV MiB | note |")
        out.append("| --- | ---: | ---: | ---: | ---: | ---: | --- |")
        ours = result.measured.get("sheetmill")
        base = ours.median if ours else None
        ordered = sorted(result.measured.values(), key=lambda m: (m.median is None, m.median or 0))
        for measured in ordered:
            median = measured.median
            spread = measured.spread
            notes = []
            if measured.scale != 1.0:
                notes.append(f"read a {_rows_text(measured.subset_rows)}-row copy: times scaled "
                             f"({_seconds(measured.fixed_seconds)} s fixed + rest × {measured.scale:g}), "
                             "RSS and CSV size of the copy")
            failed = measured.failed
            if failed is not None:
                notes.append(f"failed: {failed.error}".replace("|", "\\|"))
            if len(measured.ok_runs) not in (0, runs):
                notes.append(f"{len(measured.ok_runs)} of {len(measured.runs)} runs succeeded")
            name = f"**{measured.tool.label}**" if measured.tool.key == "sheetmill" else measured.tool.label
            out.append("| " + " | ".join([
                name,
                _seconds(median),
                f"{_seconds(spread[0])}–{_seconds(spread[1])}" if spread else "–",
                _ratio(median / base) if median is not None and base else "–",
                _mib(measured.peak_rss),
                "–" if measured.csv_bytes is None else f"{measured.csv_bytes / MIB:,.1f}",
                "; ".join(notes),
            ]) + " |")
        out.append("")
        floor = result.measured.get("stream_floor") or result.measured.get("floor")
        if ours and floor and ours.median and floor.median:
            which = "stream floor" if floor.tool.key == "stream_floor" else "floor"
            line = (f"_sheetmill takes {_ratio(ours.median / floor.median)} the {which}'s time "
                    f"({_seconds(ours.median)} s against {_seconds(floor.median)} s)")
            inner = ours.convert_median
            if inner is not None:
                line += (f"; the `convert()` call alone, timed inside the process, takes {_seconds(inner)} s, "
                         f"{_ratio(inner / floor.median)} that floor")
            out.append(line + ".")
            out.append("")

    if memory:
        out.append("## Peak memory against its bound")
        out.append("")
        out.append("Each call of the package's API in a fresh interpreter that has imported it; the peak is what "
                   "the call adds to the process's peak resident size (VmHWM). The bound is the file, the CSV and "
                   "the shared-string table (texts and 8 bytes per item) plus 64 MiB; `convert_to` writes to a "
                   "path and does not hold the CSV, so the CSV is not in its bound.")
        out.append("")
        out.extend(memory)
        out.append("")

    out.append("## Agreement with python-calamine")
    out.append("")
    out.append("| Workbook | cells compared | rows (_sheetmill / calamine) | disagreements |")
    out.append("| --- | ---: | ---: | ---: |")
    for result in results:
        c = result.comparison
        if c is None:
            out.append(f"| {result.workbook.key} | – | – | not checked (no _sheetmill output) |")
        elif c.error:
            out.append(f"| {result.workbook.key} | – | – | check failed: {c.error} |")
        else:
            out.append(f"| {result.workbook.key} | {c.cells:,} | {c.sheetmill_rows:,} / {c.calamine_rows:,} "
                       f"| {c.disagreements:,} |")
    out.append("")
    for result in results:
        c = result.comparison
        if c and c.examples:
            out.append(f"First disagreements in {result.workbook.key} (`{result.workbook.path.name}`):")
            out.append("")
            out.extend(f"- {example.describe()}" for example in c.examples)
            out.append("")
    return "\n".join(out).rstrip() + "\n"


ORDER = ["floor", "stream_floor", "sheetmill", "calamine", "polars", "pandas", "openpyxl", "xlsx2csv", "libreoffice"]
COLORS = {
    "floor": "#9e9e9e", "stream_floor": "#cccccc", "sheetmill": "#d62728", "calamine": "#1f77b4", "polars": "#17becf",
    "pandas": "#2ca02c", "openpyxl": "#9467bd", "xlsx2csv": "#8c564b", "libreoffice": "#ff7f0e",
}


def chart(results: list[WorkbookResult], path: Path, subtitle: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    count = len(results)
    columns = 2 if count > 1 else 1
    lines = (count + columns - 1) // columns
    figure, axes = plt.subplots(lines, columns, figsize=(6.5 * columns, 3.2 * lines + 0.6), squeeze=False)
    for axis in axes.flat[count:]:
        axis.set_visible(False)
    for axis, result in zip(axes.flat, results):
        measured = [result.measured[key] for key in ORDER if key in result.measured]
        measured = [m for m in measured if m.median is not None]
        labels = [m.tool.label + (" *" if m.scale != 1.0 else "") for m in measured]
        values = [m.median for m in measured]
        ours = result.measured.get("sheetmill")
        base = ours.median if ours else None
        positions = range(len(measured))
        axis.barh(positions, values, color=[COLORS.get(m.tool.key, "#333333") for m in measured])
        axis.set_yticks(list(positions), labels, fontsize=8)
        axis.invert_yaxis()
        axis.set_xscale("log")
        axis.set_xlim(min(values) / 2, max(values) * 12)
        for y, m in zip(positions, measured):
            text = f"{_seconds(m.median)} s"
            if base and m.tool.key != "sheetmill":
                text += f"  ({_ratio(m.median / base)})"
            axis.text(m.median * 1.1, y, text, va="center", fontsize=7)
        book = result.workbook
        axis.set_title(f"{book.key}. {book.title}: {_rows_text(book.data_rows)} × {book.columns}", fontsize=9)
        axis.set_xlabel("seconds (median, log scale)", fontsize=8)
        axis.tick_params(axis="x", labelsize=7)
        axis.grid(axis="x", which="both", alpha=0.25)
    figure.suptitle("xlsx → CSV, first worksheet: wall time per fresh process (lower is better)", fontsize=11)
    figure.text(0.5, 0.005, subtitle + ";  (n×) = time ÷ _sheetmill's;  * = scaled up from a row subset",
                ha="center", fontsize=7, color="#555555")
    figure.tight_layout(rect=(0, 0.03, 1, 0.97))
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
