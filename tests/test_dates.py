"""Serial numbers written as ISO 8601 text (append_iso_date), and which number
formats count as dates."""

from __future__ import annotations

import datetime

import pytest
from openpyxl.styles.numbers import BUILTIN_FORMATS, is_date_format
from openpyxl.utils.datetime import MAC_EPOCH, WINDOWS_EPOCH, from_excel

import _sheetmill_testing as native
from sheetmill._workbook import BUILTIN_DATE_KINDS, DateKind, format_kind

DATE, TIME, DATETIME = 1, 2, 3

# (serial as stored, kind, 1904 system, expected text or None when written as stored)
ISO_CASES = [
    # Each kind on a plain date, a date with a time, and a time of day.
    (b"46027", DATE, False, b"2026-01-05"),
    (b"46027", DATETIME, False, b"2026-01-05T00:00:00"),
    (b"46027", TIME, False, b"2026-01-05T00:00:00"),  # 1 or more: the date is not dropped
    (b"45292.5", DATE, False, b"2024-01-01T12:00:00"),  # a time fraction is not dropped
    (b"45292.5", DATETIME, False, b"2024-01-01T12:00:00"),
    (b"0.6041666666666666", TIME, False, b"14:30:00"),
    (b"0.6041666666666666", DATETIME, False, b"14:30:00"),  # no day 0 in 1900
    (b"0.6041666666666666", DATE, False, b"14:30:00"),
    (b"0", DATE, False, b"00:00:00"),
    # The fictitious 29 February 1900 and the days around it.
    (b"1", DATE, False, b"1900-01-01"),
    (b"59", DATE, False, b"1900-02-28"),
    (b"60", DATE, False, b"1900-02-29"),
    (b"60.5", DATETIME, False, b"1900-02-29T12:00:00"),
    (b"61", DATE, False, b"1900-03-01"),
    # The 1904 system: day 0 exists.
    (b"0", DATE, True, b"1904-01-01"),
    (b"0", DATETIME, True, b"1904-01-01T00:00:00"),
    (b"0.25", TIME, True, b"06:00:00"),
    (b"0.25", DATE, True, b"1904-01-01T06:00:00"),
    (b"1.5", TIME, True, b"1904-01-02T12:00:00"),
    (b"44565", DATE, True, b"2026-01-05"),
    (b"2957003", DATE, True, b"9999-12-31"),
    (b"2957004", DATE, True, None),
    # Rounding to the millisecond carries into the next second, minute and day.
    (b"0.99999999999", TIME, False, b"1900-01-01T00:00:00"),
    (b"45291.99999999999", DATE, False, b"2024-01-01"),
    (b"0.0006944386574074074", TIME, False, b"00:01:00"),  # 59.9995 s
    (b"0.0006944328703703704", TIME, False, b"00:00:59.999"),
    (b"1.5e-3", TIME, False, b"00:02:09.600"),
    (b"0.000011574074074074073", TIME, False, b"00:00:01"),
    (b"0.0000115625", TIME, False, b"00:00:00.999"),
    # Forms Excel writes in <v>.
    (b"4.5E+4", DATE, False, b"2023-03-15"),
    (b"45000.0", DATE, False, b"2023-03-15"),
    (b"-0", DATE, False, b"00:00:00"),
    # The range ends with 9999-12-31.
    (b"2958465", DATE, False, b"9999-12-31"),
    (b"2958465.99999999", DATETIME, False, b"9999-12-31T23:59:59.999"),
    (b"2958465.99999999999", DATETIME, False, None),  # rounds into year 10000
    (b"2958466", DATE, False, None),
    (b"-1", DATE, False, None),
    (b"-0.5", TIME, False, None),
    (b"1E+300", DATE, False, None),
    (b"1e999", DATE, False, None),
    # Not a plain number.
    (b"", DATE, False, None),
    (b" 1", DATE, False, None),
    (b"1 ", DATE, False, None),
    (b"+1", DATE, False, None),
    (b"1x", DATE, False, None),
    (b"0x10", DATE, False, None),
    (b"nan", DATE, False, None),
    (b"inf", DATE, False, None),
    (b"-inf", DATE, False, None),
    (b"TRUE", DATE, False, None),
    (b"#VALUE!", DATE, False, None),
    (b"1.5.1", DATE, False, None),
]


@pytest.mark.parametrize(("value", "kind", "date1904", "expected"), ISO_CASES)
def test_iso_date(value: bytes, kind: int, date1904: bool, expected: bytes | None) -> None:
    assert native.iso_date(value, kind, date1904) == expected


def test_kind_none_is_refused() -> None:
    assert native.iso_date(b"46027", 0, False) is None


def _openpyxl_iso(serial: float, date1904: bool) -> str:
    value: datetime.datetime | datetime.time = from_excel(serial, MAC_EPOCH if date1904 else WINDOWS_EPOCH)
    return value.isoformat()


# Serials spread over the range, fractions exact to the millisecond (openpyxl
# rounds as the writer does there); 60 is left out, openpyxl has no 1900-02-29.
AGREEMENT_SERIALS = [
    0.125, 0.5, 0.999, 1, 1.75, 59, 59.5, 61, 61.0416666666666, 366, 1462, 25569,
    36525.5, 44197.125, 45292.999988425926, 46027, 73051, 109574.25, 2958465.5,
]


# openpyxl reads any serial below 1 as a time of day, also in the 1904 system,
# and the 1904 range ends 1462 days sooner.
AGREEMENT_CASES = [(serial, False) for serial in AGREEMENT_SERIALS] + [
    (serial, True) for serial in AGREEMENT_SERIALS if 1 <= serial < 2957004
]


@pytest.mark.parametrize(("serial", "date1904"), AGREEMENT_CASES)
def test_iso_date_agrees_with_openpyxl(serial: float, date1904: bool) -> None:
    expected = _openpyxl_iso(serial, date1904)
    # openpyxl writes microseconds; ours stop at the millisecond.
    if "." in expected:
        expected = expected[: expected.index(".") + 4]
    text = native.iso_date(repr(serial).encode(), DATETIME, date1904)
    assert text is not None
    assert text.decode() == expected


# (number format code, the kind it shows)
FORMAT_CASES = [
    ("General", DateKind.NONE),
    ("0.00", DateKind.NONE),
    ("#,##0.00;[Red]-#,##0.00", DateKind.NONE),
    ("yyyy-mm-dd", DateKind.DATE),
    ("d/m/yy", DateKind.DATE),
    ("mmm yyyy", DateKind.DATE),
    ("dddd", DateKind.DATE),
    ("e", DateKind.DATE),  # the year of the era
    ("ggge", DateKind.DATE),
    ("B2yyyy", DateKind.DATE),
    ("hh:mm", DateKind.TIME),
    ("h:mm AM/PM", DateKind.TIME),
    ("h A/P", DateKind.TIME),
    ("mm:ss", DateKind.TIME),  # m before s is minutes
    ("ss.000", DateKind.TIME),
    ("yyyy-mm-dd hh:mm:ss", DateKind.DATETIME),
    ("m/d/yy h:mm", DateKind.DATETIME),
    ('"dd" 0', DateKind.NONE),  # quoted text is no token
    ('0 "days"', DateKind.NONE),
    ('0 "hours" \\h', DateKind.NONE),  # an escaped letter neither
    ("0_d", DateKind.NONE),  # padding as wide as a d
    ("0*y", DateKind.NONE),  # fill with y
    ("[h]:mm", DateKind.NONE),  # elapsed time
    ("[h]:mm:ss", DateKind.NONE),
    ("[mm]:ss", DateKind.NONE),
    ("[ss].00", DateKind.NONE),
    ("[HH]:MM", DateKind.NONE),
    ("[Red]yyyy-mm-dd", DateKind.DATE),
    ("[$-409]mmmm d, yyyy", DateKind.DATE),
    ("[$-F800]dddd, mmmm dd, yyyy", DateKind.DATE),
    ("[<=100]0;[Blue]dd", DateKind.DATE),  # a later section shows a date
    ("[$€-407] #,##0.00", DateKind.NONE),
    ("0.00E+00", DateKind.NONE),  # E of an exponent is no era year
    ("##0.0E+0", DateKind.NONE),
    ("@", DateKind.NONE),
    ("YYYY-MM-DD", DateKind.DATE),  # tokens in any case
    ("", DateKind.NONE),
]


@pytest.mark.parametrize(("code", "kind"), FORMAT_CASES)
def test_format_kind(code: str, kind: DateKind) -> None:
    assert format_kind(code) == kind


# Where openpyxl's is_date_format answers otherwise, and why it is wrong there.
OPENPYXL_DIFFERS = {
    "[h]:mm", "[h]:mm:ss", "[mm]:ss", "[ss].00", "[HH]:MM",  # elapsed time is a duration, not a date
    "[<=100]0;[Blue]dd",  # it reads the first section only
    "0*y",  # a fill character is no token
    "e", "ggge",  # era years
}


@pytest.mark.parametrize(("code", "kind"), FORMAT_CASES)
def test_format_kind_against_openpyxl(code: str, kind: DateKind) -> None:
    agrees = is_date_format(code) == (kind != DateKind.NONE)
    assert agrees == (code not in OPENPYXL_DIFFERS)


def test_builtin_date_ids() -> None:
    assert {fmt_id: kind for fmt_id, kind in BUILTIN_DATE_KINDS.items() if kind == DateKind.DATE} == {
        i: DateKind.DATE for i in [*range(14, 18), *range(27, 37), *range(50, 59)]
    }
    assert {fmt_id for fmt_id, kind in BUILTIN_DATE_KINDS.items() if kind == DateKind.TIME} == {18, 19, 20, 21, 45, 47}
    assert {fmt_id for fmt_id, kind in BUILTIN_DATE_KINDS.items() if kind == DateKind.DATETIME} == {22}
    # Where openpyxl knows the built-in code, both agree on what it shows.
    for fmt_id, code in BUILTIN_FORMATS.items():
        if fmt_id == 46:
            assert fmt_id not in BUILTIN_DATE_KINDS  # [h]:mm:ss, elapsed
            continue
        assert BUILTIN_DATE_KINDS.get(fmt_id, DateKind.NONE) == format_kind(code), (fmt_id, code)
