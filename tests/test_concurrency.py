"""Many Python threads converting at once, each call with its own workers.

The threads run in a child interpreter: afterwards the allocator arenas of
sixteen threads keep a few hundred megabytes resident, and tests that read a
process's peak memory later in the run would count them.
"""

from __future__ import annotations

import pathlib
import random
import subprocess
import sys
import threading
import zipfile

import _sheetmill
from workbooks import sheet_xml, sst_xml, workbook_bytes
from ziplayout import Member, build_archive

THREADS = 16
ROUNDS = 12


def rows(n: int, prefix: str = "") -> str:
    p = f"{prefix}:" if prefix else ""
    return "".join(
        f'<{p}row r="{i}"><{p}c r="A{i}"><{p}v>{i}</{p}v></{p}c><{p}c r="C{i}" t="s"><{p}v>{i % 3}</{p}v></{p}c>'
        f'<{p}c r="D{i}" t="inlineStr"><{p}is><{p}r><{p}t>line {i}</{p}t></{p}r>'
        f'<{p}r><{p}t>&#10;"q"</{p}t></{p}r></{p}is></{p}c></{p}row>'
        for i in range(1, n + 1)
    )


ITEMS = ["<t>zero</t>", "<t>one, two</t>", "<t>three</t>"]


def workbooks() -> dict[str, bytes]:
    good = workbook_bytes(sheet_xml(rows(3000)), sst_xml(ITEMS))
    return {
        "good": good,
        "prefixed": workbook_bytes(sheet_xml(rows(2000, "x"), "x"), sst_xml([i.replace("t>", "x:t>") for i in ITEMS], "x")),
        "stored": workbook_bytes(sheet_xml(rows(500)), sst_xml(ITEMS), zipfile.ZIP_STORED),
        "empty sheet": workbook_bytes(sheet_xml("")),
        "truncated": good[: len(good) // 2],
        "corrupt sheet data": build_archive([Member(b"xl/worksheets/sheet1.xml", b"<row/>" * 50, stored=b"\xfe" * 64)]).data,
        "no sheet": build_archive([Member(b"xl/workbook.xml", b"<workbook/>")]).data,
        "unclosed rows": workbook_bytes(sheet_xml('<row><c t="s"><v>1</v></c>' * 2000), sst_xml(ITEMS)),
        # Over 8 MB of CSV: copied into the bytes object by several threads.
        "large result": workbook_bytes(sheet_xml("".join(
            f'<row><c t="inlineStr"><is><t>{i:06} {"x" * 3000}</t></is></c></row>' for i in range(3000)))),
    }


def call(path):
    try:
        return _sheetmill.convert(path)
    except Exception as error:  # noqa: BLE001 - compared with the single call's outcome
        return f"{type(error).__name__}: {error}"


def test_threads_get_the_results_of_single_calls(tmp_path):
    run = subprocess.run([sys.executable, __file__, str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout == "ok\n"


def threads_get_the_results_of_single_calls(tmp_path: pathlib.Path) -> None:
    paths = {}
    for label, data in workbooks().items():
        paths[label] = tmp_path / f"{len(paths)}.xlsx"
        paths[label].write_bytes(data)
    expected = {label: call(path) for label, path in paths.items()}
    assert expected["good"].endswith(b'3000,,zero,"line 3000\n""q"""\n')
    assert expected["corrupt sheet data"] == "RuntimeError: decompress failed"
    assert len(expected["large result"]) > 8 << 20

    counter = 0
    stop = threading.Event()

    def count():
        nonlocal counter
        while not stop.is_set():
            counter += 1

    mismatches: list[str] = []
    seen_counts: list[int] = []
    start = threading.Barrier(THREADS + 1)

    def convert_many(seed: int):
        labels = [label for label in paths if label != "large result"] * ROUNDS + ["large result"] * 2
        random.Random(seed).shuffle(labels)
        start.wait()
        for label in labels:
            if call(paths[label]) != expected[label]:
                mismatches.append(f"thread {seed}: {label}")
            seen_counts.append(counter)

    counting = threading.Thread(target=count)
    workers = [threading.Thread(target=convert_many, args=(seed,)) for seed in range(THREADS)]
    counting.start()
    for worker in workers:
        worker.start()
    start.wait()
    for worker in workers:
        worker.join()
    stop.set()
    counting.join()

    assert mismatches == []
    assert len(seen_counts) == THREADS * (ROUNDS * (len(paths) - 1) + 2)
    # The counting thread went on while the conversions were running: the
    # calls saw its count grow, not one frozen value.
    assert len(set(seen_counts)) > 1


if __name__ == "__main__":
    threads_get_the_results_of_single_calls(pathlib.Path(sys.argv[1]))
    print("ok")
