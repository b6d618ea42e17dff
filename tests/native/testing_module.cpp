// _sheetmill_testing: the conversion core's functions, reachable from pytest
// so that each layer can be checked against tables of inputs. Built only with
// -DSHEETMILL_TESTING=ON; not part of the product.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "archive/zip.h"
#include "pipeline/pipeline.h"
#include "cells/dates.h"
#include "cells/number_format.h"
#include "scan/chunk_scanner.h"
#include "out/csv/csv_field.h"
#include "scan/parallel.h"
#include "cells/shared_strings.h"
#include "xml/xml_names.h"

namespace py = pybind11;
using namespace sheetmill;

namespace {

// Reinterprets the view's bytes as unsigned char without copying, so the pointer is valid only
// while the Python bytes object behind the view is alive; every binding below keeps that object as
// a lambda argument for the whole call.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Builds a shared-string table by packing each item back to back into one pool and recording an
// (offset, length) span per item; for example ["ab", "c"] gives the pool "abc" with spans {0,2}
// and {2,1}. None gives an empty table.
SharedStrings table_of(const py::object& items) {
    SharedStrings table;
    if (items.is_none()) return table;
    for (const py::handle item : items) {
        const std::string text = item.cast<std::string>();
        // The span is pushed before the append so its offset is the pool size before this item's
        // bytes.
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(text.size())});
        table.pool.append(text.data(), text.size());
    }
    return table;
}

}  // namespace

// Each binding reads its input through a string_view over the Python bytes, calls one core
// function and copies the result back into new bytes, so Python never holds pointers into C++
// buffers.
PYBIND11_MODULE(_sheetmill_testing, m) {
    m.def("find_entry", [](py::bytes archive, const std::string& name) -> py::object {
        const std::string_view data = archive;
        const ArchiveEntry entry = find_entry(bytes_of(data), data.size(), name.c_str());
        if (!entry.found) return py::none();
        py::dict d;
        // The entry's data pointer points into the archive buffer, so subtracting the buffer start
        // gives a byte offset that Python can use to slice the archive.
        d["offset"] = entry.data - bytes_of(data);
        d["uncompressed_size"] = entry.uncompressed_size;
        d["compressed_size"] = entry.compressed_size;
        d["method"] = entry.method;
        return d;
    }, "dict of the entry's fields (offset of its data), or None when not found");

    m.def("inflate", [](py::bytes archive, const std::string& name) {
        const std::string_view data = archive;
        // The find_entry result goes straight to inflate_entry, with no found check here.
        ByteBuffer out = inflate_entry(find_entry(bytes_of(data), data.size(), name.c_str()));
        return py::bytes(reinterpret_cast<const char*>(out.data()), out.size);
    }, "find_entry then inflate_entry; b'' on failure");

    m.def("deflate_output_bound", &deflate_output_bound);

    m.def("parse_shared_strings", [](py::bytes xml) {
        const std::string_view data = xml;
        // The root element's namespace prefix is read from the same bytes and passed on, so
        // prefixed element names can be matched.
        const SharedStrings table = parse_shared_strings(bytes_of(data), data.size(), root_prefix(bytes_of(data), data.size()));
        py::list items;
        // Walks the spans in order and requires each to start where the previous one ended. Spans
        // {0,2},{2,1} over a 3-byte pool pass, while {0,2},{3,1} would throw on the second span.
        // The check after the loop catches bytes left over at the end of the pool.
        uint64_t expected_offset = 0;
        for (const StringSpan span : table.spans) {
            if (span.offset != expected_offset) throw std::logic_error("spans do not tile the pool");
            expected_offset += span.length;
            items.append(py::bytes(reinterpret_cast<const char*>(table.pool.data()) + span.offset, span.length));
        }
        if (expected_offset != table.pool.size()) throw std::logic_error("spans do not cover the pool");
        return items;
    }, "the table's item texts, checking that the spans tile the pool");

    m.def("append_csv_field", [](py::bytes text, py::bytes prefix) {
        // The output starts as the given prefix, so a test can check that the field is appended
        // after existing content rather than replacing it.
        std::string out = prefix;
        const std::string_view run = text;
        append_csv_field(out, bytes_of(run), run.size());
        return py::bytes(out);
    }, py::arg("text"), py::arg("out") = py::bytes(""));

    m.def("append_csv_text", [](py::bytes text) {
        std::string out;
        const std::string_view run = text;
        append_csv_text(out, bytes_of(run), run.size());
        return py::bytes(out);
    });

    m.def("scan_chunk", [](py::bytes xml, py::object strings, std::string prefix, py::object date_kinds,
                           bool date1904, size_t output_limit) {
        const std::string_view data = xml;
        const SharedStrings table = table_of(strings);
        const ChunkBounds bounds{bytes_of(data), bytes_of(data) + data.size()};
        // One output slot, because the task below is given index 0 and writes into outputs[0].
        std::vector<std::string> outputs(1);
        // Declared outside the if so that options.date_kinds, which points into this string, stays
        // valid until scan_chunk returns.
        std::string kinds;
        ScanOptions options;
        if (!date_kinds.is_none()) {
            kinds = date_kinds.cast<std::string>();
            options.date_kinds = bytes_of(kinds);
            options.date_kind_count = kinds.size();
        }
        options.date1904 = date1904;
        options.output_limit = output_limit;
        // A None strings argument passes a null table pointer rather than the empty table, so
        // scanning without any table can be tested apart from scanning with an empty one.
        scan_chunk(ChunkTask{0, strings.is_none() ? nullptr : &table, bounds, outputs, prefix, &options});
        return py::bytes(outputs[0]);
    }, py::arg("xml"), py::arg("strings") = py::none(), py::arg("prefix") = "", py::arg("date_kinds") = py::none(),
       py::arg("date1904") = false, py::arg("output_limit") = SIZE_MAX,
       "scans the whole of `xml` as one chunk; strings is a list of raw item texts or None; "
       "date_kinds one byte per style");

    m.def("parse_shared_strings_limited", [](py::bytes xml, uint64_t pool_limit) {
        const std::string_view data = xml;
        // An empty prefix is passed, unlike parse_shared_strings above, and the spans are not
        // checked for tiling; too_large reports whether the pool limit was hit.
        const SharedStrings table = parse_shared_strings(bytes_of(data), data.size(), {}, pool_limit);
        py::list items;
        for (const StringSpan span : table.spans) {
            items.append(py::bytes(reinterpret_cast<const char*>(table.pool.data()) + span.offset, span.length));
        }
        return py::make_tuple(items, table.too_large);
    }, "(items, too_large) of a table whose pool may hold at most pool_limit bytes");

    m.def("find_row_start", [](py::bytes xml, size_t from) {
        const std::string_view data = xml;
        const unsigned char* begin = bytes_of(data);
        // The start is clamped to the buffer size so the pointer never passes the end, and the
        // found pointer is turned back into an offset from the buffer start.
        return size_t(find_row_start(begin + std::min(from, data.size()), begin + data.size(),
                                     root_prefix(begin, data.size())) - begin);
    }, py::arg("xml"), py::arg("start") = 0);

    m.def("split_chunks", [](py::bytes xml, unsigned workers) {
        const std::string_view data = xml;
        const unsigned char* begin = bytes_of(data);
        std::vector<size_t> offsets;
        // Passed to split_chunks; whatever it holds afterwards is not returned. Only the chunk
        // start offsets, relative to the buffer, reach Python.
        std::string prefix;
        for (const unsigned char* p : split_chunks(begin, data.size(), workers, prefix))
            offsets.push_back(size_t(p - begin));
        return offsets;
    });

    // overload_cast picks the one-argument worker_count here and the zero-argument one on the next
    // line, exposing both under different Python names.
    m.def("worker_count", py::overload_cast<unsigned>(&worker_count));
    m.def("default_worker_count", py::overload_cast<>(&worker_count));

    m.def("root_prefix", [](py::bytes xml) {
        const std::string_view data = xml;
        const std::string_view prefix = root_prefix(bytes_of(data), data.size());
        return py::bytes(prefix.data(), prefix.size());
    });

    m.def("convert_sheet", [](py::bytes sheet, py::object strings, unsigned workers) {
        const std::string_view data = sheet;
        const SharedStrings table = table_of(strings);
        std::string result;
        {
            // The GIL is released only around the conversion, which touches no Python objects: the
            // input view, table and result are plain C++ values. Other Python threads can run
            // meanwhile, and the bytes argument keeps the input buffer alive.
            py::gil_scoped_release unlocked;
            convert_sheet_chunks(bytes_of(data), data.size(), table, result, workers);
        }
        return py::bytes(result);
    }, py::arg("sheet"), py::arg("strings") = py::none(), py::arg("workers") = 0,
       "worksheet XML to CSV with a given worker count (0: the module's own count)");

    m.def("convert_archive", [](py::bytes archive, unsigned workers) {
        const std::string_view data = archive;
        std::string result;
        {
            py::gil_scoped_release unlocked;
            convert_archive(bytes_of(data), data.size(), result, workers);
        }
        return py::bytes(result);
    }, py::arg("archive"), py::arg("workers") = 0, "the pipeline on an archive in memory");

    m.def("convert_stream", [](py::bytes archive, unsigned workers, size_t window, uint64_t max_bytes,
                               const std::string& sheet, py::object strings, size_t piece, bool cancelled,
                               bool require_sheet_root) {
        const std::string_view data = archive;
        // The flag is set from the argument before the request is built, so cancelled=True means
        // cancellation is already requested when convert_stream starts.
        const std::atomic<bool> cancel(cancelled);
        ConvertRequest request;
        request.piece = piece;
        request.cancel = &cancel;
        request.require_sheet_root = require_sheet_root;
        request.archive = bytes_of(data);
        request.archive_size = data.size();
        request.workers = workers;
        request.window = window;
        request.max_bytes = max_bytes;
        request.sheet_member = sheet;
        // None for strings becomes an empty member name.
        request.strings_member = strings.is_none() ? std::string() : strings.cast<std::string>();
        std::string result;
        {
            py::gil_scoped_release unlocked;
            // Each piece the stream delivers is appended in arrival order, so the result is the
            // pieces joined together. The lambda's piece parameter hides the outer piece argument.
            convert_stream(request, [&](std::string_view piece) { result.append(piece); });
        }
        return py::bytes(result);
    }, py::arg("archive"), py::arg("workers") = 0, py::arg("window") = 0, py::arg("max_bytes") = UINT64_MAX,
       py::arg("sheet") = "xl/worksheets/sheet1.xml", py::arg("strings") = "xl/sharedStrings.xml",
       py::arg("piece") = 0, py::arg("cancelled") = false, py::arg("require_sheet_root") = false,
       "the streaming conversion with a given worker count, window and piece size (0: defaults), cancelled\n"
       "before it starts, or requiring a sheet root");

    m.def("iso_date", [](py::bytes value, unsigned kind, bool date1904) -> py::object {
        const std::string_view data = value;
        std::string out;
        // A false return means the serial was refused for this kind, and Python gets None instead
        // of partial text.
        if (!append_iso_date(out, bytes_of(data), data.size(), DateKind(kind), date1904)) return py::none();
        return py::bytes(out);
    }, py::arg("value"), py::arg("kind"), py::arg("date1904") = false,
       "a serial as ISO text for a DateKind (1 date, 2 time, 3 datetime), None when refused");

    m.def("format_number", [](py::bytes code, double value, bool date1904) -> py::object {
        const std::string_view text = code;
        NumberFormat format;
        // The compile result is returned alongside the formatted value, so a test can tell a code
        // that compiled whole from one that compiled only in part.
        const bool whole = compile_number_format(format, text.data(), text.size());
        std::string out;
        // When append_formatted declines, whole is still returned, paired with None for the value.
        if (!append_formatted(out, format, value, date1904)) return py::make_tuple(whole, py::none());
        return py::make_tuple(whole, py::bytes(out));
    }, py::arg("code"), py::arg("value"), py::arg("date1904") = false,
       "(whether the code compiled whole, the value as the code shows it or None when written as stored)");

    m.def("format_numbers", [](py::bytes code, const std::vector<double>& values, bool date1904) {
        const std::string_view text = code;
        NumberFormat format;
        // Compiled once and reused for every value; the compile result is ignored here, unlike in
        // format_number.
        compile_number_format(format, text.data(), text.size());
        py::list shown;
        std::string out;
        for (const double value : values) {
            // Cleared for each value so every text stands alone rather than accumulating earlier
            // ones.
            out.clear();
            if (append_formatted(out, format, value, date1904)) shown.append(py::bytes(out));
            else shown.append(py::none());
        }
        return shown;
    }, py::arg("code"), py::arg("values"), py::arg("date1904") = false,
       "format_number's text for each value from one compiled code");

    m.def("format_number_texts", [](py::bytes code, const std::vector<std::string>& texts, bool date1904) {
        const std::string_view text = code;
        NumberFormat format;
        compile_number_format(format, text.data(), text.size());
        py::list shown;
        std::string out;
        for (const std::string& stored : texts) {
            // Cleared for each stored text so every result stands alone.
            out.clear();
            const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
            // Each stored text is passed as raw bytes, and None marks a text that
            // append_formatted_text did not render.
            if (append_formatted_text(out, bytes, stored.size(), format, date1904)) shown.append(py::bytes(out));
            else shown.append(py::none());
        }
        return shown;
    }, py::arg("code"), py::arg("texts"), py::arg("date1904") = false,
       "append_formatted_text's rendering of each stored number text from one compiled code");

    // The code is copied into a std::string so Python receives it as str.
    m.def("builtin_format_code", [](unsigned id) { return std::string(builtin_format_code(id)); });
}
