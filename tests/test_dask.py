"""The README's Dask recipe, run on a local dask.distributed cluster: a
folder of workbooks converted by sheetmill.convert_to over paths (dask.bag)
and over fsspec file objects (dask.delayed), each output the same bytes as
the command writes."""

from __future__ import annotations

import datetime
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import dask
import dask.bag
import fsspec
import pytest
import xlsxwriter
from dask.distributed import Client, LocalCluster

import sheetmill


def to_csv_path(path: str, out_dir: str) -> int:
    """The recipe over paths: each NAME.xlsx into OUT_DIR/NAME.csv."""
    return sheetmill.convert_to(path, f"{out_dir}/{Path(path).stem}.csv")


def to_csv_url(url: str, out_dir: str) -> int:
    """The recipe over fsspec URLs (a bucket in practice; local files here)."""
    name = url.rsplit("/", 1)[-1].removesuffix(".xlsx") + ".csv"
    with fsspec.open(url, "rb") as source, fsspec.open(f"{out_dir}/{name}", "wb") as target:
        return sheetmill.convert_to(source, target)


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    # Threads in this process: the conversion releases the interpreter lock,
    # and starting worker processes would cost seconds.
    with (
        LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster,
        Client(cluster) as connected,
    ):
        yield connected


@pytest.fixture
def inbox(tmp_path: Path) -> Path:
    folder = tmp_path / "inbox"
    folder.mkdir()
    for index in range(4):
        book = xlsxwriter.Workbook(str(folder / f"book{index}.xlsx"))
        sheet = book.add_worksheet(f"Orders {index}")
        dated = book.add_format({"num_format": "yyyy-mm-dd"})
        for row in range(50):
            sheet.write_row(row, 0, [row * index, f"item, {row}"])
            sheet.write_datetime(row, 2, datetime.datetime(2026, 1, 1) + datetime.timedelta(days=row), dated)
        book.close()
    return folder


def command_output(inbox: Path, out: Path) -> dict[str, bytes]:
    subprocess.run(
        [sys.executable, "-m", "sheetmill", str(inbox), "-o", str(out)],
        check=True, capture_output=True, timeout=120,
    )
    return {path.name: path.read_bytes() for path in sorted(out.iterdir())}


def test_bag_over_paths(client: Client, inbox: Path, tmp_path: Path) -> None:
    out = tmp_path / "bag"
    out.mkdir()
    paths = sorted(str(path) for path in inbox.glob("*.xlsx"))
    sizes = dask.bag.from_sequence(paths, npartitions=2).map(to_csv_path, str(out)).compute()
    written = {path.name: path.read_bytes() for path in sorted(out.iterdir())}
    assert written == command_output(inbox, tmp_path / "command")
    assert sorted(sizes) == sorted(len(data) for data in written.values())
    assert b"2026-01-01" in written["book1.csv"]


def test_delayed_over_fsspec_files(client: Client, inbox: Path, tmp_path: Path) -> None:
    out = tmp_path / "delayed"
    out.mkdir()
    urls = sorted(f"file://{path}" for path in inbox.glob("*.xlsx"))
    jobs = [dask.delayed(to_csv_url)(url, f"file://{out}") for url in urls]
    (sizes,) = dask.compute(jobs)
    written = {path.name: path.read_bytes() for path in sorted(out.iterdir())}
    assert written == command_output(inbox, tmp_path / "command")
    assert sorted(sizes) == sorted(len(data) for data in written.values())
