"""Types of sheetmill._native, the package's conversion core."""

import os
from collections.abc import Buffer, Callable

class OutputLimitError(ValueError):
    """The CSV would pass max_bytes."""

def read_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bytes: ...
def member(archive: Buffer, name: str) -> bytes | None: ...
def convert(
    archive: Buffer,
    sheet: str,
    strings: str | None,
    date_kinds: bytes | None,
    date1904: bool,
    max_bytes: int | None,
    write: Callable[[bytes], object] | None,
    workers: int = 0,
    window: int = 0,
) -> bytes | int: ...
