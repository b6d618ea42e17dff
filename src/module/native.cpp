// The sheetmill._native extension module: the conversion core for the
// sheetmill package, over archives the package holds in memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "archive/zip.h"
#include "pipeline/pipeline.h"
#include "pipeline/stream.h"
#include "sheet/number_format.h"
#include "sheet/plain_xml.h"
#include "sheet/workbook_outline.h"

namespace py = pybind11;

namespace {

// Metadata parts (workbook, styles, relationships) are small; a larger claim
// is refused before anything is allocated for it.
constexpr uint64_t kMaxMemberSize = uint64_t(256) << 20;

// What a running conversion looks at to stop early; shared with the Python
// object so that either may outlive the other.
struct Cancel {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// Raised for a member whose bytes decode but do not have its CRC-32.
const char* const kChecksumMessage = "checksum mismatch";

// The bytes of a buffer-protocol object, held (not copied) while in scope.
struct HeldBuffer {
    py::buffer_info info;
    explicit HeldBuffer(const py::buffer& object) : info(object.request()) {
        if (info.ndim != 1 || info.strides[0] != info.itemsize) throw py::value_error("archive must be contiguous");
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(info.ptr); }
    size_t size() const { return size_t(info.size) * size_t(info.itemsize); }
};

py::bytes read_file(const std::filesystem::path& path) {
    sheetmill::OpenFile file(path);
    PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(file.size()));
    if (object == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::bytes>(object);
    {
        // Nothing but this call knows the new object yet.
        py::gil_scoped_release unlocked;
        file.read_into(reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(object)));
    }
    return result;
}

py::object member(const py::buffer& archive, const std::string& name, uint64_t limit) {
    const HeldBuffer held(archive);
    const sheetmill::ArchiveEntry entry = sheetmill::find_entry(held.data(), held.size(), name.c_str());
    if (!entry.found) return py::none();
    if (entry.uncompressed_size > limit) {
        throw sheetmill::InputLimitExceeded(name + " is larger than " + std::to_string(limit) + " bytes");
    }
    if (entry.uncompressed_size == 0) return py::bytes("", 0);
    sheetmill::ByteBuffer inflated;
    sheetmill::MemberFailure failure = sheetmill::MemberFailure::none;
    {
        py::gil_scoped_release unlocked;
        inflated = sheetmill::inflate_entry(entry, &failure);
    }
    if (failure == sheetmill::MemberFailure::checksum) throw std::runtime_error(kChecksumMessage);
    if (inflated.empty()) throw std::runtime_error("decompress failed");
    return py::bytes(reinterpret_cast<const char*>(inflated.data()), inflated.size);
}

// Converts as the request asks and returns the bytes of the last pass. A
// rectangle whose width was a wrong hint is converted again at the width
// its lines need, after start_over() (called with the interpreter lock
// held) has dropped what the sink got; one without a width was measured
// and is converted once more. A hint too wide can pass max_bytes where the
// CSV would not: the width is then measured, and the CSV made a third time.
template <class Sink, class StartOver>
uint64_t passes(sheetmill::ConvertRequest& request, const Sink& sink, const StartOver& start_over) {
    const auto pass = [&](sheetmill::ConvertResult* result) {
        py::gil_scoped_release unlocked;
        return sheetmill::convert_stream(request, sink, result);
    };
    sheetmill::ConvertResult result;
    uint64_t total = 0;
    try {
        total = pass(&result);
    } catch (const sheetmill::OutputLimitExceeded&) {
        if (!request.rectangle || result.measured) throw;
        start_over();
        request.width = sheetmill::kWidthMeasured;
        pass(&result);
    }
    if (!request.rectangle || (!result.measured && result.width == result.widest)) return total;
    if (!result.measured) start_over();
    request.width = result.widest;
    return pass(nullptr);
}

// How the CSV is spelled and laid out; the package checks every value first.
struct Shape {
    bool rectangle = false;
    std::optional<uint32_t> width;  // rectangle: none for the dimension's
    std::string delimiter = ",";
    bool quote_all = false;
    bool crlf = false;
    bool bom = false;
    bool shortest = false;
    sheetmill::ScanPath path = sheetmill::ScanPath::automatic;
};

py::object convert(const py::buffer& archive, const std::string& sheet, const std::optional<std::string>& strings,
                   const std::optional<py::bytes>& date_kinds, bool date1904, std::optional<uint64_t> max_bytes,
                   const std::optional<py::function>& write, unsigned workers, size_t window, size_t piece,
                   const Cancel* cancel, const Shape& shape, const std::optional<py::function>& rewind,
                   const std::optional<std::vector<std::string>>& formats) {
    if (shape.delimiter.size() != 1 || static_cast<unsigned char>(shape.delimiter[0]) > 0x7F ||
        shape.delimiter[0] == '"' || shape.delimiter[0] == '\r' || shape.delimiter[0] == '\n') {
        throw py::value_error("delimiter must be one ASCII character other than '\"', CR or LF");
    }
    const HeldBuffer held(archive);
    sheetmill::ConvertRequest request;
    request.archive = held.data();
    request.archive_size = held.size();
    request.sheet_member = sheet;
    request.strings_member = strings.value_or(std::string());
    if (date_kinds) {
        const std::string_view kinds = *date_kinds;
        request.options.date_kinds = reinterpret_cast<const unsigned char*>(kinds.data());
        request.options.date_kind_count = kinds.size();
        request.options.date1904 = date1904;
    }
    // Each distinct code compiled once; styles showing General or text keep
    // the path of values as stored.
    std::vector<sheetmill::NumberFormat> compiled;
    std::vector<const sheetmill::NumberFormat*> style_formats;
    if (formats && !formats->empty()) {
        std::unordered_map<std::string_view, size_t> known;
        compiled.reserve(formats->size());
        std::vector<size_t> index_of;
        index_of.reserve(formats->size());
        for (const std::string& code : *formats) {
            auto [at, added] = known.try_emplace(code, compiled.size());
            if (added) {
                compiled.emplace_back();
                sheetmill::compile_number_format(compiled.back(), code.data(), code.size());
            }
            index_of.push_back(at->second);
        }
        bool any = false;
        for (const size_t index : index_of) {
            const sheetmill::NumberFormat* format = compiled[index].is_general() ? nullptr : &compiled[index];
            any |= format != nullptr;
            style_formats.push_back(format);
        }
        if (any) {
            request.options.formats = style_formats.data();
            request.options.format_count = style_formats.size();
            request.options.date1904 = date1904;
        }
    }
    request.max_bytes = max_bytes.value_or(UINT64_MAX);
    request.workers = workers;
    request.window = window;
    request.piece = piece;
    request.require_sheet_root = true;
    request.options.dialect.delimiter = static_cast<unsigned char>(shape.delimiter[0]);
    request.options.dialect.quote_all = shape.quote_all;
    request.options.crlf = shape.crlf;
    request.options.shortest_numbers = shape.shortest;
    request.options.path = shape.path;
    request.rectangle = shape.rectangle;
    if (shape.width) request.width = *shape.width;
    request.bom = shape.bom;
    // The flag is held here, so a token dropped meanwhile cannot free it.
    const std::shared_ptr<std::atomic<bool>> flag = cancel != nullptr ? cancel->flag : nullptr;
    request.cancel = flag.get();

    if (!write) {
        auto csv = std::make_unique<sheetmill::GrowingBytes>();
        const auto sink = [&](std::string_view piece) { csv->append(piece); };
        passes(request, sink, [&] { csv = std::make_unique<sheetmill::GrowingBytes>(); });
        return csv->finish();
    }
    const py::function& writer = *write;
    const auto sink = [&](std::string_view piece) {
        py::gil_scoped_acquire locked;
        writer(py::bytes(piece.data(), piece.size()));
    };
    const uint64_t total = passes(request, sink, [&] {
        if (!rewind) throw py::value_error("a rectangle of a wrong width needs rewind to write again");
        (*rewind)();
    });
    return py::int_(total);
}

py::object convert_with(const py::buffer& archive, const std::string& sheet, const std::optional<std::string>& strings,
                        const std::optional<py::bytes>& date_kinds, bool date1904, std::optional<uint64_t> max_bytes,
                        const std::optional<py::function>& write, unsigned workers, size_t window, size_t piece,
                        const Cancel* cancel, const std::string& layout, std::optional<uint32_t> width,
                        const std::string& delimiter, const std::string& quoting, const std::string& lineterminator,
                        bool bom, const std::string& numbers, const std::optional<py::function>& rewind,
                        const std::string& scan_path, const std::optional<std::vector<std::string>>& formats) {
    Shape shape;
    const std::optional<sheetmill::ScanPath> path = sheetmill::scan_path_named(scan_path);
    if (!path || !sheetmill::path_supported(*path)) {
        throw py::value_error("scan_path must be 'automatic' or one of scan_paths()");
    }
    shape.path = *path;
    if (layout != "cells" && layout != "rectangle") throw py::value_error("layout must be 'rectangle' or 'cells'");
    if (quoting != "minimal" && quoting != "all") throw py::value_error("quoting must be 'minimal' or 'all'");
    if (lineterminator != "\n" && lineterminator != "\r\n") {
        throw py::value_error("lineterminator must be '\\n' or '\\r\\n'");
    }
    if (numbers != "stored" && numbers != "shortest") throw py::value_error("numbers must be 'shortest' or 'stored'");
    shape.rectangle = layout == "rectangle";
    shape.width = width;
    shape.delimiter = delimiter;
    shape.quote_all = quoting == "all";
    shape.crlf = lineterminator == "\r\n";
    shape.bom = bom;
    shape.shortest = numbers == "shortest";
    return convert(archive, sheet, strings, date_kinds, date1904, max_bytes, write, workers, window, piece, cancel,
                   shape, rewind, formats);
}

// The wanted elements of a metadata part as (namespace, local name, parent's
// local name, attributes) tuples, or None when the part is not plain XML the
// reader follows; the package then parses it with expat.
py::object plain_elements(const py::bytes& data, const std::vector<std::string>& wanted, uint64_t run,
                          uint64_t elements, uint64_t depth) {
    const std::string_view xml = data;
    std::vector<sheetmill::PlainElement> found;
    if (!sheetmill::read_plain_xml(xml, wanted, {run, elements, depth}, &found)) return py::none();
    // Built with the C API: a small part's call is mostly this.
    const auto text = [](const std::string& value) {
        PyObject* object = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "strict");
        if (object == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(object);
    };
    py::list result(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const sheetmill::PlainElement& element = found[i];
        PyObject* attributes = PyDict_New();
        if (attributes == nullptr) throw py::error_already_set();
        auto held = py::reinterpret_steal<py::object>(attributes);
        for (const sheetmill::PlainAttribute& attribute : element.attributes) {
            if (PyDict_SetItem(attributes, text(attribute.name).ptr(), text(attribute.value).ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        PyObject* entry = PyTuple_Pack(4, text(element.ns).ptr(), text(element.local).ptr(), text(element.parent).ptr(),
                                       attributes);
        if (entry == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), entry);
    }
    return result;
}

// For the elements of local name `local`: the values of the attributes named
// `keys` (as plain_elements names them), None for those absent; or None for
// a document plain_elements would refuse.
py::object plain_attributes(const py::bytes& data, const std::string& local, const std::vector<std::string>& keys,
                            uint64_t run, uint64_t elements, uint64_t depth) {
    const std::string_view xml = data;
    std::vector<sheetmill::PlainElement> found;
    if (!sheetmill::read_plain_xml(xml, {local}, {run, elements, depth}, &found)) return py::none();
    py::list result(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        PyObject* entry = PyTuple_New(Py_ssize_t(keys.size()));
        if (entry == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), entry);
        for (size_t k = 0; k < keys.size(); ++k) {
            PyObject* value = nullptr;
            for (const sheetmill::PlainAttribute& attribute : found[i].attributes) {
                if (attribute.name != keys[k]) continue;
                value = PyUnicode_DecodeUTF8(attribute.value.data(), Py_ssize_t(attribute.value.size()), "strict");
                if (value == nullptr) throw py::error_already_set();
                break;
            }
            if (value == nullptr) value = Py_NewRef(Py_None);
            PyTuple_SET_ITEM(entry, Py_ssize_t(k), value);
        }
    }
    return result;
}

// The package's outline in one call, as (workbook part, date1904, shared
// strings part or None, styles part or None, sheets), the sheets a tuple of
// (name, state, relationship id, relationship type or None, part or None)
// tuples, so that the whole is hashable; or None for a package outside what
// read_workbook_outline covers.
py::object workbook_outline(const py::buffer& archive, uint64_t part_bytes, uint64_t run, uint64_t elements,
                            uint64_t depth, uint64_t sheets) {
    const HeldBuffer held(archive);
    sheetmill::WorkbookOutline outline;
    const sheetmill::OutlineLimits limits{part_bytes, {run, elements, depth}, sheets};
    if (!sheetmill::read_workbook_outline_remembered(held.data(), held.size(), limits, &outline)) return py::none();
    // Every string passed plain_xml's check of its text: valid UTF-8.
    const auto text = [](const std::string& value) {
        PyObject* object = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "strict");
        if (object == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(object);
    };
    const auto text_or_none = [&](bool present, const std::string& value) {
        return present ? text(value) : py::object(py::none());
    };
    py::tuple listed(outline.sheets.size());
    for (size_t i = 0; i < outline.sheets.size(); ++i) {
        const sheetmill::OutlineSheet& sheet = outline.sheets[i];
        PyObject* entry = PyTuple_Pack(5, text(sheet.name).ptr(), text(sheet.visibility).ptr(), text(sheet.rid).ptr(),
                                       text_or_none(sheet.related, sheet.type).ptr(),
                                       text_or_none(sheet.related, sheet.part).ptr());
        if (entry == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(listed.ptr(), Py_ssize_t(i), entry);
    }
    return py::make_tuple(text(outline.workbook_part), outline.date1904,
                          text_or_none(outline.has_strings, outline.strings),
                          text_or_none(outline.has_styles, outline.styles), listed);
}

// The package's conversion of a workbook file's first worksheet in tab order
// in one call, dates as serial numbers and no cap on the output. None
// wherever the package's own reading might differ or has something to say:
// a file that is not a regular one or cannot be read, a package the outline
// does not cover or that took longer than `seconds` to outline, no worksheet
// or one whose part is another role's, any failure of the conversion.
py::object convert_first_worksheet(const std::filesystem::path& path, uint64_t part_bytes, uint64_t run, uint64_t elements,
                           uint64_t depth, uint64_t sheets, double seconds, bool rectangle, const std::string& delimiter,
                           bool quote_all, bool crlf, bool bom, bool shortest) {
    if (delimiter.size() != 1 || static_cast<unsigned char>(delimiter[0]) > 0x7F || delimiter[0] == '"' ||
        delimiter[0] == '\r' || delimiter[0] == '\n') {
        return py::none();
    }
    sheetmill::ByteBuffer file;
    try {
        py::gil_scoped_release unlocked;
        // Looked at before it is opened: even an open that does not wait
        // lets a FIFO's waiting writer go on, into a pipe nobody then reads.
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return py::none();
        file = sheetmill::read_file(path);
    } catch (const std::exception&) {
        return py::none();
    }
    const auto start = std::chrono::steady_clock::now();
    sheetmill::WorkbookOutline outline;
    const sheetmill::OutlineLimits limits{part_bytes, {run, elements, depth}, sheets};
    if (!sheetmill::read_workbook_outline_remembered(file.data(), file.size, limits, &outline)) return py::none();
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) {
        return py::none();
    }
    const sheetmill::OutlineSheet* chosen = sheetmill::first_worksheet(outline);
    if (chosen == nullptr) return py::none();
    sheetmill::ConvertRequest request;
    request.archive = file.data();
    request.archive_size = file.size;
    request.sheet_member = chosen->part;
    request.strings_member = outline.has_strings ? outline.strings : std::string();
    request.require_sheet_root = true;
    request.rectangle = rectangle;
    request.options.dialect.delimiter = static_cast<unsigned char>(delimiter[0]);
    request.options.dialect.quote_all = quote_all;
    request.options.crlf = crlf;
    request.options.shortest_numbers = shortest;
    request.bom = bom;
    try {
        auto csv = std::make_unique<sheetmill::GrowingBytes>();
        const auto sink = [&](std::string_view piece) { csv->append(piece); };
        passes(request, sink, [&] { csv = std::make_unique<sheetmill::GrowingBytes>(); });
        return csv->finish();
    } catch (const std::exception&) {
        // The package converts it again and words the failure.
        return py::none();
    }
}

}  // namespace

py::object duplicate_member(const py::buffer& archive) {
    const HeldBuffer held(archive);
    const std::string name = sheetmill::first_duplicate_name(held.data(), held.size());
    if (name.empty()) return py::none();
    // Names are UTF-8 by the format, but a stranger's archive may hold any bytes.
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

PYBIND11_MODULE(_native, m) {
    m.doc() = "sheetmill's conversion core: files, archive members and streaming worksheet conversion";
    py::register_local_exception<sheetmill::OutputLimitExceeded>(m, "OutputLimitError", PyExc_ValueError);
    py::register_local_exception<sheetmill::InputLimitExceeded>(m, "LimitError", PyExc_ValueError);
    static py::exception<sheetmill::Cancelled> cancelled(m, "Cancelled", PyExc_RuntimeError);
    // The core gives a checksum mismatch the message of every undecodable
    // member; the package tells the two apart.
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const sheetmill::ChecksumMismatch&) {
            PyErr_SetString(PyExc_RuntimeError, kChecksumMessage);
        } catch (const sheetmill::Cancelled& exc) {
            PyErr_SetString(cancelled.ptr(), exc.what());
        }
    });

    py::class_<Cancel>(m, "Cancel", "A flag that stops the conversions it is given to, from any thread.")
        .def(py::init<>())
        .def("cancel", [](Cancel& self) { self.flag->store(true); },
             "Stops every conversion given this token within about a window's work: it raises Cancelled.")
        .def_property_readonly("cancelled", [](const Cancel& self) { return self.flag->load(); });

    m.def("read_file", &read_file, py::arg("path"),
          "The whole file as bytes. RuntimeError 'cannot open PATH' or 'read error'.");
    m.def("member", &member, py::arg("archive"), py::arg("name"), py::arg("limit") = kMaxMemberSize,
          "The member's inflated bytes, or None when absent. RuntimeError 'decompress failed' when it cannot\n"
          "be decoded, 'checksum mismatch' when it decodes to bytes without its CRC-32; LimitError when its\n"
          "stated size passes `limit` (checked before anything is allocated).");
    m.def("duplicate_member", &duplicate_member, py::arg("archive"),
          "The name of the first member whose name an earlier one has (ASCII case and '\\' against '/'\n"
          "aside), or None.");
    m.def("plain_elements", &plain_elements, py::arg("data"), py::arg("wanted"), py::arg("run"),
          py::arg("elements"), py::arg("depth"),
          "The elements of the XML `data` whose local name is in `wanted`, as (namespace, local, parent's\n"
          "local name, attributes) tuples in document order, attributes named as expat names them with a\n"
          "space separator; None when the document is not plain, well-formed XML this reader follows or\n"
          "passes a limit (`run` bytes from one '<' to the next, `elements`, `depth`).");
    m.def("plain_attributes", &plain_attributes, py::arg("data"), py::arg("local"), py::arg("keys"), py::arg("run"),
          py::arg("elements"), py::arg("depth"),
          "For each element of local name `local` in the XML `data`, a tuple of the values of its attributes\n"
          "named `keys` (None for one absent); None where plain_elements gives None.");
    m.def("workbook_outline", &workbook_outline, py::arg("archive"), py::arg("part_bytes"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("sheets"),
          "(workbook part, date1904, shared strings part, styles part, ((name, state, relationship id,\n"
          "relationship type, part), ...)) read from the archive's _rels/.rels, workbook part and its\n"
          "relationships; None for a package with a duplicate member name, a part that is missing, empty,\n"
          "damaged or larger than `part_bytes`, XML that plain_elements refuses (`run`, `elements`,\n"
          "`depth`), more than `sheets` sheets, or anything else that needs a full reading to word.");
    m.def("convert_first_worksheet", &convert_first_worksheet, py::arg("path"), py::arg("part_bytes"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("sheets"), py::arg("seconds"), py::arg("rectangle"),
          py::arg("delimiter"), py::arg("quote_all"), py::arg("crlf"), py::arg("bom"), py::arg("shortest"),
          "The CSV of the workbook file's first worksheet as convert() makes it with these options, its\n"
          "metadata read as workbook_outline reads it within `seconds`; None for anything else (a file that\n"
          "cannot be read, a package workbook_outline refuses, no worksheet, a conversion that fails).");
    m.def("convert", &convert_with, py::arg("archive"), py::arg("sheet"), py::arg("strings"), py::arg("date_kinds"),
          py::arg("date1904"), py::arg("max_bytes"), py::arg("write"), py::arg("workers") = 0,
          py::arg("window") = 0, py::arg("piece") = 0, py::kw_only(), py::arg("cancel") = py::none(),
          py::arg("layout") = "cells", py::arg("width") = py::none(), py::arg("delimiter") = ",",
          py::arg("quoting") = "minimal", py::arg("lineterminator") = "\n", py::arg("bom") = false,
          py::arg("numbers") = "stored", py::arg("rewind") = py::none(), py::arg("scan_path") = "automatic",
          py::arg("formats") = py::none(),
          "Converts worksheet member `sheet` to CSV: returns the bytes when `write` is None, else calls\n"
          "write(piece) for each piece in order and returns the number of bytes written. RuntimeError\n"
          "'decompress failed', 'checksum mismatch' or 'not a worksheet'; LimitError; OutputLimitError;\n"
          "Cancelled once `cancel` is cancelled. layout 'rectangle' pads every line to the widest line's\n"
          "fields and writes blank lines for skipped rows; `width` is the width to try first (None: the\n"
          "sheet's dimension). When it proves wrong, the bytes are made again, or rewind() is called and\n"
          "write() gets the whole CSV again. delimiter (one ASCII character), quoting ('minimal', 'all'),\n"
          "lineterminator ('\\n', '\\r\\n'), bom, numbers ('stored', 'shortest'); ValueError for others.\n"
          "scan_path: how the sheet's XML is searched, 'automatic' or one of scan_paths(); every path\n"
          "writes the same bytes. formats: one number format code per cell style (cellXfs order); the\n"
          "numbers of a style whose code is not General nor text are written as the code shows them.");
    m.def("builtin_format_code", [](unsigned id) { return std::string(sheetmill::builtin_format_code(id)); },
          py::arg("id"), "The code of built-in number format `id` for en-US; 'General' for ids it leaves out.");
    m.def("scan_paths", [] {
        std::vector<std::string> names;
        for (auto path : {sheetmill::ScanPath::scalar, sheetmill::ScanPath::sse2, sheetmill::ScanPath::avx2,
                          sheetmill::ScanPath::avx512}) {
            if (sheetmill::path_supported(path)) names.emplace_back(sheetmill::scan_path_name(path));
        }
        return names;
    }, "The scan paths this CPU runs, the reference 'scalar' first.");
    m.def("scan_path", [] { return std::string(sheetmill::scan_path_name(sheetmill::chosen_scan_path())); },
          "The path 'automatic' runs in this process: SHEETMILL_SCAN_PATH's when the CPU has it, else the default.");
}
