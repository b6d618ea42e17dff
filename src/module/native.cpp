// The sheetmill._native extension module: the conversion core for the
// sheetmill package, over archives the package holds in memory.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "archive/zip.h"
#include "pipeline/pipeline.h"
#include "pipeline/to_python.h"
#include "pipeline/stream.h"
#include "cells/dates.h"
#include "cells/number_format.h"
#include "out/arrow/arrow_table.h"
#include "xml/plain_xml.h"
#include "xml/xml_names.h"
#include "workbook/style_formats.h"
#include "workbook/workbook_outline.h"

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

// Raised when reading a metadata part passes the time given for it; the
// message is the part's name.
struct MetadataLate : sheetmill::Failure {
    explicit MetadataLate(const std::string& part) : Failure(sheetmill::FailureKind::time_limit, part) {}
};

// The moment `seconds` from now; none for an infinite or huge span.
std::chrono::steady_clock::time_point deadline_in(double seconds) {
    if (!(seconds < 1e9)) return std::chrono::steady_clock::time_point::max();
    const auto span = std::chrono::duration<double>(std::max(seconds, 0.0));
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

// Past this many wanted elements a part is left to expat, which hands them
// to the package one at a time, rather than turned into a Python list at once.
constexpr size_t kMostPlainElements = size_t(1) << 17;

// Lets other threads run between batches of Python objects built from a
// large part: the interpreter lock is given up briefly every so many, and a
// thread that asked for it takes it meanwhile.
constexpr size_t kObjectsBetweenYields = 512;

void yield_lock(size_t built) {
    if (built % kObjectsBetweenYields == kObjectsBetweenYields - 1) {
        py::gil_scoped_release unlocked;
    }
}

// Decodes text the plain reader has checked to be UTF-8.
py::object text_object(std::string_view value) {
    PyObject* object = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "strict");
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// The wanted elements of `xml`, read with the interpreter lock released;
// false for a document the reader does not follow or one with more than
// kMostPlainElements of them. MetadataLate(part) past the deadline.
bool plain_read(std::string_view xml, const std::vector<std::string>& wanted, const sheetmill::PlainLimits& limits,
                const std::string& part, std::vector<sheetmill::PlainElement>* found) {
    sheetmill::PlainOutcome outcome;
    {
        py::gil_scoped_release unlocked;
        const std::function<bool(const sheetmill::PlainElement&)> keep = [found](const sheetmill::PlainElement& e) {
            if (found->size() == kMostPlainElements) return false;
            found->push_back(e);
            return true;
        };
        outcome = sheetmill::visit_plain_xml(xml, wanted, limits, keep);
    }
    if (outcome == sheetmill::PlainOutcome::late) throw MetadataLate(part);
    return outcome == sheetmill::PlainOutcome::read;
}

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
    if (failure == sheetmill::MemberFailure::checksum) throw sheetmill::ChecksumMismatch();
    if (inflated.empty()) throw sheetmill::Undecodable();
    return py::bytes(reinterpret_cast<const char*>(inflated.data()), inflated.size);
}

// Converts as the request asks (see convert_rectangle) and returns the bytes
// of the last pass; start_over() is called with the interpreter lock held.
template <class Sink, class StartOver>
uint64_t passes(sheetmill::ConvertRequest& request, const Sink& sink, const StartOver& start_over) {
    py::gil_scoped_release unlocked;
    return sheetmill::convert_rectangle(request, sink, [&] {
        py::gil_scoped_acquire locked;
        start_over();
    });
}

// The package's conversion options, bound once as _native.Options: made and
// checked once per distinct set a caller passes, then handed whole to every
// conversion. Its fields, once made, hold only values the core takes.
struct Options {
    bool iso_dates = false;  // dates="iso": the package reads date styles
    bool formatted = false;  // values="formatted": the package reads formats
    bool rectangle = false;
    unsigned char delimiter = ',';
    bool quote_all = false;
    bool crlf = false;
    bool bom = false;
    bool shortest = false;
};

// The index in `allowed` of the choice equal to `value` (a str, unless
// `any_type`, when equality alone decides as Python's `in` does); else
// ValueError "OPTION must be 'a' or 'b', not VALUE", VALUE as repr() shows it.
size_t one_of(const char* option, const py::object& value, std::initializer_list<const char*> allowed,
              bool any_type = false) {
    if (any_type || py::isinstance<py::str>(value)) {
        size_t index = 0;
        for (const char* choice : allowed) {
            if (py::str(choice).equal(value)) return index;
            ++index;
        }
    }
    std::string listed;
    for (const char* choice : allowed) {
        if (!listed.empty()) listed += " or ";
        listed += py::repr(py::str(choice)).cast<std::string>();
    }
    throw py::value_error(std::string(option) + " must be " + listed + ", not " + py::repr(value).cast<std::string>());
}

// The one check of the package's options, in the order the package has
// always reported them, with the messages its callers see.
Options make_options(const py::object& dates, const py::object& values, const py::object& layout,
                     const py::object& delimiter, const py::object& quoting, const py::object& lineterminator,
                     const py::object& bom, const py::object& numbers) {
    Options options;
    options.iso_dates = one_of("dates", dates, {"serial", "iso"}, true) == 1;
    options.formatted = one_of("values", values, {"stored", "formatted"}, true) == 1;
    const bool one_character = py::isinstance<py::str>(delimiter) && py::len(delimiter) == 1;
    const Py_UCS4 c = one_character ? PyUnicode_ReadChar(delimiter.ptr(), 0) : 0;
    if (!one_character || c > 0x7F || c == '"' || c == '\r' || c == '\n') {
        throw py::value_error("delimiter must be one ASCII character other than '\"', CR or LF, not " +
                              py::repr(delimiter).cast<std::string>());
    }
    options.delimiter = static_cast<unsigned char>(c);
    if (!PyBool_Check(bom.ptr())) {
        throw py::value_error("bom must be True or False, not " + py::repr(bom).cast<std::string>());
    }
    options.bom = bom.ptr() == Py_True;
    options.rectangle = one_of("layout", layout, {"rectangle", "cells"}) == 0;
    options.quote_all = one_of("quoting", quoting, {"minimal", "all"}) == 1;
    options.crlf = one_of("lineterminator", lineterminator, {"\n", "\r\n"}) == 1;
    options.shortest = one_of("numbers", numbers, {"shortest", "stored"}) == 0;
    return options;
}

// Sets on `request` what `options` choose, and what every conversion of the
// package asks alike: a sheet's root, and shared-string indices that only
// the table gives.
void apply(const Options& options, sheetmill::ConvertRequest& request) {
    request.require_sheet_root = true;
    request.options.indices_only_from_table = true;
    request.options.dialect.delimiter = options.delimiter;
    request.options.dialect.quote_all = options.quote_all;
    request.options.crlf = options.crlf;
    request.options.shortest_numbers = options.shortest;
    request.rectangle = options.rectangle;
    request.bom = options.bom;
}

// One DateKind byte per cell style onto `request`; `kinds` must outlive it.
void apply_date_kinds(std::string_view kinds, bool date1904, sheetmill::ConvertRequest& request) {
    request.options.date_kinds = reinterpret_cast<const unsigned char*>(kinds.data());
    request.options.date_kind_count = kinds.size();
    request.options.date1904 = date1904;
}

py::object convert(const py::buffer& archive, const std::string& sheet, const std::optional<std::string>& strings,
                   const std::optional<py::bytes>& date_kinds, bool date1904, std::optional<uint64_t> max_bytes,
                   const std::optional<py::function>& write, unsigned workers, size_t window, size_t piece,
                   const Cancel* cancel, const Options* given, std::optional<uint32_t> width,
                   const std::optional<py::function>& rewind, const std::optional<py::bytes>& sheet_text,
                   const std::optional<py::bytes>& strings_text,
                   const std::optional<std::vector<std::string>>& formats) {
    const HeldBuffer held(archive);
    sheetmill::ConvertRequest request;
    request.archive = held.data();
    request.archive_size = held.size();
    request.sheet_member = sheet;
    request.strings_member = strings.value_or(std::string());
    if (date_kinds) apply_date_kinds(std::string_view(*date_kinds), date1904, request);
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
    apply(given != nullptr ? *given : Options(), request);
    if (width) request.width = *width;
    // The bytes objects are arguments, alive for the whole call.
    if (sheet_text) {
        request.sheet_text = std::string_view(*sheet_text);
        request.has_sheet_text = true;
    }
    if (strings_text) {
        request.strings_text = std::string_view(*strings_text);
        request.has_strings_text = true;
    }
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

// A sheet read as an Arrow table: the request over the archive held (not
// copied), the styles it reads, and what the first pass found. The streams
// it makes share it, so it lives as long as the last of them.
struct TableSource {
    py::object archive;
    std::optional<HeldBuffer> held;
    std::string date_kinds;
    std::vector<sheetmill::NumberFormat> compiled;
    std::vector<const sheetmill::NumberFormat*> style_formats;
    std::string sheet_text;
    std::string strings_text;
    sheetmill::ConvertRequest request;
    sheetmill::TableShape shape;
    sheetmill::Survey survey;
};

// Shared ownership whose last release may come from any thread, with or
// without the interpreter lock: the buffer is given back holding it.
std::shared_ptr<TableSource> shared_source(TableSource* source) {
    return std::shared_ptr<TableSource>(source, [](TableSource* gone) {
        py::gil_scoped_acquire locked;
        delete gone;
    });
}

struct Table {
    std::shared_ptr<TableSource> source;
};

const char* type_name(sheetmill::ColumnType type) {
    switch (type) {
        case sheetmill::ColumnType::string: return "string";
        case sheetmill::ColumnType::int64: return "int64";
        case sheetmill::ColumnType::float64: return "float64";
        case sheetmill::ColumnType::boolean: return "bool";
        case sheetmill::ColumnType::date32: return "date32";
        case sheetmill::ColumnType::timestamp: return "timestamp[ms]";
        case sheetmill::ColumnType::duration: return "duration[ms]";
    }
    return "string";
}

Table survey_table(const py::buffer& archive, const std::string& sheet, const std::optional<std::string>& strings,
                   const std::optional<py::bytes>& date_kinds, bool date1904,
                   const std::optional<std::vector<std::string>>& formats, bool header, uint64_t skip_rows,
                   std::optional<uint64_t> n_rows, const Cancel* cancel, const std::optional<py::bytes>& sheet_text,
                   const std::optional<py::bytes>& strings_text, unsigned workers, size_t window) {
    Table table{shared_source(new TableSource())};
    TableSource& source = *table.source;
    source.archive = archive;
    source.held.emplace(archive);
    sheetmill::ConvertRequest& request = source.request;
    request.archive = source.held->data();
    request.archive_size = source.held->size();
    request.sheet_member = sheet;
    request.strings_member = strings.value_or(std::string());
    if (date_kinds) {
        source.date_kinds = std::string(*date_kinds);
        request.options.date_kinds = reinterpret_cast<const unsigned char*>(source.date_kinds.data());
        request.options.date_kind_count = source.date_kinds.size();
    }
    request.options.date1904 = date1904;
    if (formats && !formats->empty()) {
        source.compiled.resize(formats->size());
        bool any = false;
        for (size_t i = 0; i < formats->size(); ++i) {
            const std::string& code = (*formats)[i];
            sheetmill::compile_number_format(source.compiled[i], code.data(), code.size());
            const bool shown = !source.compiled[i].is_general();
            any |= shown;
            source.style_formats.push_back(shown ? &source.compiled[i] : nullptr);
        }
        if (any) {
            request.options.formats = source.style_formats.data();
            request.options.format_count = source.style_formats.size();
        }
    }
    request.workers = workers;
    request.window = window;
    request.require_sheet_root = true;
    request.options.indices_only_from_table = true;
    if (sheet_text) {
        source.sheet_text = std::string(*sheet_text);
        request.sheet_text = source.sheet_text;
        request.has_sheet_text = true;
    }
    if (strings_text) {
        source.strings_text = std::string(*strings_text);
        request.strings_text = source.strings_text;
        request.has_strings_text = true;
    }
    source.shape.header = header;
    source.shape.skip_rows = skip_rows;
    source.shape.n_rows = n_rows.value_or(UINT64_MAX);
    source.shape.date1904 = date1904;
    const std::shared_ptr<std::atomic<bool>> flag = cancel != nullptr ? cancel->flag : nullptr;
    request.cancel = flag.get();
    {
        py::gil_scoped_release unlocked;
        source.survey = sheetmill::survey_sheet(request, source.shape);
    }
    request.cancel = nullptr;
    return table;
}

void free_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    if (stream->release != nullptr) {
        py::gil_scoped_release unlocked;
        stream->release(stream);
    }
    delete stream;
}

void free_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

sheetmill::TablePlan table_plan(const Table& table, const std::vector<uint32_t>& columns,
                                const std::vector<std::string>& names, uint64_t batch_rows) {
    if (columns.size() != names.size()) throw py::value_error("one name per column");
    if (batch_rows == 0) throw py::value_error("batch_rows must be at least 1");
    const sheetmill::Survey& survey = table.source->survey;
    sheetmill::TablePlan plan;
    plan.columns = columns;
    plan.names = names;
    plan.batch_rows = batch_rows;
    for (const uint32_t column : columns) {
        plan.types.push_back(column < survey.columns.size() ? sheetmill::column_type(survey.columns[column])
                                                             : sheetmill::ColumnType::string);
    }
    return plan;
}

py::object table_schema_capsule(const Table& table, const std::vector<uint32_t>& columns,
                                const std::vector<std::string>& names) {
    auto schema = std::make_unique<ArrowSchema>();
    sheetmill::export_table_schema(table_plan(table, columns, names, 1), schema.get());
    PyObject* capsule = PyCapsule_New(schema.get(), "arrow_schema", free_schema_capsule);
    if (capsule == nullptr) {
        schema->release(schema.get());
        throw py::error_already_set();
    }
    schema.release();
    return py::reinterpret_steal<py::object>(capsule);
}

py::object table_stream_capsule(const Table& table, const std::vector<uint32_t>& columns,
                                const std::vector<std::string>& names, uint64_t batch_rows) {
    sheetmill::TablePlan plan = table_plan(table, columns, names, batch_rows);
    auto stream = std::make_unique<ArrowArrayStream>();
    const TableSource& source = *table.source;
    sheetmill::export_table_stream(source.request, source.shape, source.survey, std::move(plan), table.source,
                                   stream.get());
    PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", free_stream_capsule);
    if (capsule == nullptr) {
        {
            py::gil_scoped_release unlocked;
            stream->release(stream.get());
        }
        throw py::error_already_set();
    }
    stream.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// The wanted elements of a metadata part as (namespace, local name, parent's
// local name, attributes) tuples, or None when the part is not plain XML the
// reader follows; the package then parses it with expat.
py::object plain_elements(const py::bytes& data, const std::vector<std::string>& wanted, uint64_t run,
                          uint64_t elements, uint64_t depth, double seconds, const std::string& part) {
    const std::string_view xml = data;
    std::vector<sheetmill::PlainElement> found;
    if (!plain_read(xml, wanted, {run, elements, depth, deadline_in(seconds)}, part, &found)) return py::none();
    // Built with the C API: a small part's call is mostly this.
    const auto text = [](const std::string& value) { return text_object(value); };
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
        yield_lock(i);
    }
    return result;
}

// For the elements of local name `local`: the values of the attributes named
// `keys` (as plain_elements names them), None for those absent; or None for
// a document plain_elements would refuse.
py::object plain_attributes(const py::bytes& data, const std::string& local, const std::vector<std::string>& keys,
                            uint64_t run, uint64_t elements, uint64_t depth, double seconds, const std::string& part) {
    const std::string_view xml = data;
    std::vector<sheetmill::PlainElement> found;
    if (!plain_read(xml, {local}, {run, elements, depth, deadline_in(seconds)}, part, &found)) return py::none();
    py::list result(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        PyObject* entry = PyTuple_New(Py_ssize_t(keys.size()));
        if (entry == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), Py_ssize_t(i), entry);
        yield_lock(i);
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

// What the date styles need of a styles part, read without a Python object
// per element: (number formats, cell style values, cell style indices). The
// number formats are the numFmt elements under numFmts as (numFmtId,
// formatCode) in document order, None for an absent attribute; the cell
// styles' numFmtId values under cellXfs, each distinct one once in order of
// first use (None for absent), and for each cell style in order the index
// of its value among them: one byte each when there are at most 256 values,
// else a 4-byte native integer each. None for a document
// plain_elements would refuse, or one with more than kMostPlainElements
// number formats or distinct values, which expat then reads.
py::object plain_styles(const py::bytes& data, uint64_t run, uint64_t elements, uint64_t depth, double seconds,
                        const std::string& part) {
    const std::string_view xml = data;
    struct Value {
        bool present = false;
        std::string text;
    };
    std::vector<std::pair<Value, Value>> formats;
    std::vector<Value> values;
    std::unordered_map<std::string, uint32_t> present_index;
    int64_t absent_index = -1;
    // One byte per cell style while its values are at most 256, as they
    // are in real parts; four once there are more.
    std::string narrow;
    std::vector<uint32_t> wide;
    const auto style = [&](uint32_t index) {
        if (values.size() > 256 && wide.empty() && !narrow.empty()) {
            wide.assign(reinterpret_cast<const unsigned char*>(narrow.data()),
                        reinterpret_cast<const unsigned char*>(narrow.data()) + narrow.size());
            std::string().swap(narrow);
        }
        if (values.size() > 256) {
            wide.push_back(index);
        } else {
            narrow.push_back(char(index));
        }
    };
    sheetmill::PlainOutcome outcome;
    {
        py::gil_scoped_release unlocked;
        const auto attribute = [](const sheetmill::PlainElement& element, std::string_view name) {
            Value value;
            for (const sheetmill::PlainAttribute& candidate : element.attributes) {
                if (candidate.name == name) {
                    value.present = true;
                    value.text = candidate.value;
                    break;
                }
            }
            return value;
        };
        const std::function<bool(const sheetmill::PlainElement&)> visit = [&](const sheetmill::PlainElement& element) {
            if (element.local == "numFmt" && element.parent == "numFmts") {
                if (formats.size() == kMostPlainElements) return false;
                formats.emplace_back(attribute(element, "numFmtId"), attribute(element, "formatCode"));
            } else if (element.local == "xf" && element.parent == "cellXfs") {
                Value value = attribute(element, "numFmtId");
                uint32_t index = 0;
                if (!value.present) {
                    if (absent_index < 0) {
                        absent_index = int64_t(values.size());
                        values.push_back(std::move(value));
                    }
                    index = uint32_t(absent_index);
                } else {
                    const auto [at, added] = present_index.try_emplace(value.text, uint32_t(values.size()));
                    if (added) {
                        if (values.size() == kMostPlainElements) return false;
                        values.push_back(std::move(value));
                    }
                    index = at->second;
                }
                style(index);
            }
            return true;
        };
        outcome = sheetmill::visit_plain_xml(xml, {"numFmt", "xf"}, {run, elements, depth, deadline_in(seconds)}, visit);
    }
    if (outcome == sheetmill::PlainOutcome::late) throw MetadataLate(part);
    if (outcome != sheetmill::PlainOutcome::read) return py::none();
    const auto optional = [](const Value& value) {
        return value.present ? text_object(value.text) : py::object(py::none());
    };
    py::list listed(formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        listed[i] = py::make_tuple(optional(formats[i].first), optional(formats[i].second));
        yield_lock(i);
    }
    py::tuple distinct(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        distinct[i] = optional(values[i]);
        yield_lock(i);
    }
    py::bytes indices = values.size() > 256
                            ? py::bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(uint32_t))
                            : py::bytes(narrow.data(), narrow.size());
    return py::make_tuple(listed, distinct, indices);
}

// The package's outline in one call, as (workbook part, date1904, shared
// strings part or None, styles part or None, sheets), the sheets a tuple of
// (name, state, relationship id, relationship type or None, part or None)
// tuples, so that the whole is hashable; or None for a package outside what
// read_workbook_outline covers.
py::object workbook_outline(const py::buffer& archive, uint64_t part_bytes, uint64_t run, uint64_t elements,
                            uint64_t depth, uint64_t sheets, double seconds) {
    const HeldBuffer held(archive);
    sheetmill::WorkbookOutline outline;
    const sheetmill::OutlineLimits limits{part_bytes, {run, elements, depth, deadline_in(seconds)}, sheets};
    bool read = false;
    {
        py::gil_scoped_release unlocked;
        read = sheetmill::read_workbook_outline_remembered(held.data(), held.size(), limits, &outline);
    }
    if (!read) {
        if (!outline.late_part.empty()) throw MetadataLate(outline.late_part);
        return py::none();
    }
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
        yield_lock(i);
    }
    py::tuple result = py::make_tuple(text(outline.workbook_part), outline.date1904,
                                      text_or_none(outline.has_strings, outline.strings),
                                      text_or_none(outline.has_styles, outline.styles), listed);
    {
        // Freeing a hundred thousand sheets' strings needs no lock.
        py::gil_scoped_release unlocked;
        std::vector<sheetmill::OutlineSheet>().swap(outline.sheets);
    }
    return result;
}

// A descriptor (O_PATH, so nothing is opened for reading) of the regular
// file at `path` when it is the file the path names with no symbolic link
// followed: the kernel's name of what was opened, which holds no link, is
// the path as spelled once "." and ".." are taken lexically. Otherwise
// none, and the
// package walks the path, refusing links another user planted in a shared
// folder. Looked at before anything is read: even an open that does not
// wait lets a FIFO's waiting writer go on, into a pipe nobody then reads.
std::optional<int> pinned_regular_file(const std::filesystem::path& path) {
    const std::string& spelled = path.native();
    if (spelled.empty() || spelled.front() != '/') return std::nullopt;
    const int fd = ::open(spelled.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string normal = path.lexically_normal().native();
    struct stat info;
    char named[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), named, sizeof named);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || length <= 0 || size_t(length) >= sizeof named ||
        std::string_view(named, size_t(length)) != normal) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// One DateKind byte per cell style of the workbook's styles part, classified
// as the package classifies them: `builtin` by id, a code the part spells out
// by `classify` (called once per distinct id, with the interpreter lock held).
// Empty when no style shows a date; false when the part is not one that
// read_style_formats reads.
bool native_date_kinds(const unsigned char* archive, uint64_t archive_size, const std::string& part,
                       uint64_t part_bytes, const sheetmill::PlainLimits& xml, uint64_t code_bytes,
                       std::string_view builtin, const py::function& classify, std::string* kinds) {
    sheetmill::StyleFormats formats;
    if (!sheetmill::read_style_formats(archive, archive_size, part, part_bytes, xml, code_bytes, &formats)) {
        return false;
    }
    // Each distinct id is classified once, the last of its custom codes
    // winning over the built-in (as the package reads them). Ids below
    // kDirect (every built-in, and the custom ids writers number from 164)
    // are looked up in arrays; any others in maps.
    constexpr uint32_t kDirect = 512;
    constexpr unsigned char kUnknown = 0xFF;
    unsigned char direct_kind[kDirect];
    std::memset(direct_kind, kUnknown, sizeof direct_kind);
    const std::string* direct_code[kDirect] = {};
    std::unordered_map<uint32_t, unsigned char> other_kind;
    std::unordered_map<uint32_t, const std::string*> other_code;
    for (const auto& [id, code] : formats.codes) {
        if (id < kDirect) {
            direct_code[id] = &code;
        } else {
            other_code[id] = &code;
        }
    }
    kinds->assign(formats.cell_formats.size(), '\0');
    bool any = false;
    for (size_t i = 0; i < formats.cell_formats.size(); ++i) {
        const uint32_t id = formats.cell_formats[i];
        unsigned char* known = nullptr;
        if (id < kDirect) {
            known = &direct_kind[id];
        } else {
            known = &other_kind.try_emplace(id, kUnknown).first->second;
        }
        if (*known == kUnknown) {
            const std::string* code = nullptr;
            if (id < kDirect) {
                code = direct_code[id];
            } else if (const auto found = other_code.find(id); found != other_code.end()) {
                code = found->second;
            }
            if (code != nullptr) {
                *known = static_cast<unsigned char>(classify(*code).cast<unsigned>() & 3);
            } else {
                *known = id < builtin.size() ? static_cast<unsigned char>(builtin[id]) : 0;
            }
        }
        (*kinds)[i] = static_cast<char>(*known);
        any = any || *known != 0;
    }
    if (!any) kinds->clear();
    return true;
}

// The package's conversion of a workbook file's first worksheet in tab order
// in one call with `options`, dates as serial numbers or, with dates="iso",
// as the package's date_kinds reads them (`builtin`, `classify`,
// `code_bytes`, as native_date_kinds takes them), and no cap on the output;
// wherever the package's own reading might differ or has something to say,
// None before the outline was read (values="formatted", which the package
// reads formats for, a path that is not absolute or follows a symbolic
// link, a file that is not a regular one or cannot be read, a package the
// outline does not cover) and False after it (styles that are not plain XML,
// no worksheet or one whose part is another role's, any failure of the
// conversion, styles read past `seconds`). MetadataLate naming the part
// being read when the outline takes longer than `seconds`.
py::object convert_first_worksheet(const std::filesystem::path& path, uint64_t part_bytes, uint64_t run, uint64_t elements,
                           uint64_t depth, uint64_t sheets, double seconds, const Options& options,
                           const py::bytes& builtin, const std::optional<py::function>& classify, uint64_t code_bytes,
                           const Cancel* cancel) {
    if (options.formatted) return py::none();
    sheetmill::ByteBuffer file;
    try {
        py::gil_scoped_release unlocked;
        const std::optional<int> pinned = pinned_regular_file(path);
        if (!pinned) return py::none();
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(*pinned);
        try {
            file = sheetmill::read_file(by_descriptor);
        } catch (...) {
            ::close(*pinned);
            throw;
        }
        ::close(*pinned);
    } catch (const std::exception&) {
        return py::none();
    }
    sheetmill::WorkbookOutline outline;
    const sheetmill::OutlineLimits limits{part_bytes, {run, elements, depth, deadline_in(seconds)}, sheets};
    bool read = false;
    {
        py::gil_scoped_release unlocked;
        read = sheetmill::read_workbook_outline_remembered(file.data(), file.size, limits, &outline);
    }
    if (!read) {
        if (!outline.late_part.empty()) throw MetadataLate(outline.late_part);
        return py::none();
    }
    // A remembered outline is served without a look at the clock; it still
    // counts against the time, as the package's reading does.
    if (std::chrono::steady_clock::now() > limits.xml.deadline) throw MetadataLate(outline.workbook_part);
    const sheetmill::OutlineSheet* chosen = sheetmill::first_worksheet(outline);
    if (chosen == nullptr) return py::bool_(false);
    std::string kinds;
    if (options.iso_dates && outline.has_styles) {
        if (!classify) return py::bool_(false);
        try {
            if (!native_date_kinds(file.data(), file.size, outline.styles, part_bytes, limits.xml, code_bytes,
                                   std::string_view(builtin), *classify, &kinds)) {
                return py::bool_(false);
            }
        } catch (const py::error_already_set&) {
            // The package classifies the codes again and says what failed.
            return py::bool_(false);
        }
        // The package reads styles within a time of their own and words what
        // it finds.
        if (std::chrono::steady_clock::now() > limits.xml.deadline) return py::bool_(false);
    }
    sheetmill::ConvertRequest request;
    request.archive = file.data();
    request.archive_size = file.size;
    request.sheet_member = chosen->part;
    request.strings_member = outline.has_strings ? outline.strings : std::string();
    apply(options, request);
    const std::shared_ptr<std::atomic<bool>> flag = cancel != nullptr ? cancel->flag : nullptr;
    request.cancel = flag.get();
    if (!kinds.empty()) apply_date_kinds(kinds, outline.date1904, request);
    try {
        auto csv = std::make_unique<sheetmill::GrowingBytes>();
        const auto sink = [&](std::string_view piece) { csv->append(piece); };
        passes(request, sink, [&] { csv = std::make_unique<sheetmill::GrowingBytes>(); });
        return csv->finish();
    } catch (const sheetmill::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // The package converts it again and words the failure.
        return py::bool_(false);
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

// The Python classes of the core's failures, made once at import: Failure
// (an Exception whose `kind` names the FailureKind) and under it one class
// per family of kinds, each also a subclass of the built-in error callers
// expect of it. A class's own `kind` is that of the instances it alone
// raises; ReadError's instances carry theirs.
struct FailureClasses {
    py::object base, read, limit, output_limit, time_limit, cancelled, encoding;
};

const char* kind_name(sheetmill::FailureKind kind) {
    switch (kind) {
        case sheetmill::FailureKind::unreadable: return "unreadable";
        case sheetmill::FailureKind::not_found: return "not_found";
        case sheetmill::FailureKind::damaged: return "damaged";
        case sheetmill::FailureKind::checksum: return "checksum";
        case sheetmill::FailureKind::not_a_sheet: return "not_a_sheet";
        case sheetmill::FailureKind::input_limit: return "input_limit";
        case sheetmill::FailureKind::output_limit: return "output_limit";
        case sheetmill::FailureKind::encoding: return "encoding";
        case sheetmill::FailureKind::cancelled: return "cancelled";
        case sheetmill::FailureKind::time_limit: return "time_limit";
    }
    return "unknown";
}

py::object failure_class(py::module_& m, const char* name, const char* doc, py::handle base, py::handle builtin,
                         const char* kind) {
    py::dict attributes;
    attributes["__doc__"] = doc;
    if (kind != nullptr) attributes["kind"] = kind;
    const std::string qualified = std::string("sheetmill._native.") + name;
    const py::tuple bases = builtin ? py::tuple(py::make_tuple(base, builtin)) : py::tuple(py::make_tuple(base));
    PyObject* made = PyErr_NewException(qualified.c_str(), bases.ptr(), attributes.ptr());
    if (made == nullptr) throw py::error_already_set();
    py::object cls = py::reinterpret_steal<py::object>(made);
    m.attr(name) = cls;
    return cls;
}

FailureClasses& failure_classes() {
    // Never destroyed: the interpreter may be gone when statics are.
    static FailureClasses* const classes = new FailureClasses();
    return *classes;
}

void raise_failure(const sheetmill::Failure& failure) {
    const FailureClasses& classes = failure_classes();
    py::handle cls;
    py::tuple args;
    switch (failure.kind) {
        case sheetmill::FailureKind::input_limit: cls = classes.limit; break;
        case sheetmill::FailureKind::output_limit: cls = classes.output_limit; break;
        case sheetmill::FailureKind::time_limit: cls = classes.time_limit; break;
        case sheetmill::FailureKind::cancelled: cls = classes.cancelled; break;
        case sheetmill::FailureKind::encoding: cls = classes.encoding; break;
        default: cls = classes.read; break;
    }
    if (const auto* unread = dynamic_cast<const sheetmill::UnreadEncoding*>(&failure)) {
        // (member, declared name): the name is ASCII by its check.
        args = py::make_tuple(py::str(unread->member), py::str(unread->encoding));
    } else if (failure.kind == sheetmill::FailureKind::checksum) {
        // The core gives a checksum mismatch the message of every
        // undecodable member; here it is told apart.
        args = py::make_tuple(py::str("checksum mismatch"));
    } else {
        args = py::make_tuple(py::str(failure.what()));
    }
    py::object instance = cls(*args);
    instance.attr("kind") = kind_name(failure.kind);
    PyErr_SetObject(cls.ptr(), instance.ptr());
}

void register_failures(py::module_& m) {
    FailureClasses& classes = failure_classes();
    classes.base = failure_class(m, "Failure", "A failure of the core; `kind` says which.", PyExc_Exception, {},
                                 nullptr);
    classes.read = failure_class(m, "ReadError",
                                 "The file or a member cannot be read as a worksheet: kind 'unreadable', "
                                 "'not_found', 'damaged', 'checksum' or 'not_a_sheet'.",
                                 classes.base, PyExc_RuntimeError, nullptr);
    classes.limit = failure_class(m, "LimitError", "The input passed one of the core's limits; the message names it.",
                                  classes.base, PyExc_ValueError, "input_limit");
    classes.output_limit = failure_class(m, "OutputLimitError", "The CSV would pass max_bytes.", classes.base,
                                         PyExc_ValueError, "output_limit");
    classes.time_limit = failure_class(m, "TimeLimitError",
                                       "Reading a metadata part took longer than the time given; the message is the "
                                       "part's name.",
                                       classes.base, PyExc_ValueError, "time_limit");
    classes.cancelled = failure_class(m, "Cancelled", "The conversion's Cancel token was cancelled.", classes.base,
                                      PyExc_RuntimeError, "cancelled");
    classes.encoding = failure_class(m, "EncodingError",
                                     "A worksheet or shared strings in an encoding not read natively; args are "
                                     "(member, declared encoding).",
                                     classes.base, PyExc_RuntimeError, "encoding");
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const sheetmill::Failure& failure) {
            raise_failure(failure);
        }
    });
}

PYBIND11_MODULE(_native, m) {
    m.doc() = "sheetmill's conversion core: files, archive members and streaming worksheet conversion";
    register_failures(m);
    py::register_local_exception<sheetmill::TableRowsOutOfOrder>(m, "RowsOutOfOrderError", PyExc_ValueError);
    // What the package shares with the core, spelled once here: the DateKind
    // byte of each kind the scanner takes, and the namespaces it matches.
    m.attr("DATE_NONE") = int(sheetmill::DateKind::none);
    m.attr("DATE_DATE") = int(sheetmill::DateKind::date);
    m.attr("DATE_TIME") = int(sheetmill::DateKind::time);
    m.attr("DATE_DATETIME") = int(sheetmill::DateKind::datetime);
    py::tuple main_namespaces(std::size(sheetmill::kMainNamespaces));
    for (size_t i = 0; i < std::size(sheetmill::kMainNamespaces); ++i) {
        main_namespaces[i] = py::str(sheetmill::kMainNamespaces[i].data(), sheetmill::kMainNamespaces[i].size());
    }
    m.attr("MAIN_NAMESPACES") = main_namespaces;
    py::tuple relationship_prefixes(std::size(sheetmill::kRelationshipPrefixes));
    for (size_t i = 0; i < std::size(sheetmill::kRelationshipPrefixes); ++i) {
        relationship_prefixes[i] =
            py::str(sheetmill::kRelationshipPrefixes[i].data(), sheetmill::kRelationshipPrefixes[i].size());
    }
    m.attr("RELATIONSHIP_PREFIXES") = relationship_prefixes;

    py::class_<Options>(m, "Options",
                        "The package's conversion options, checked once: what the package's convert() takes, with\n"
                        "the core's defaults. ValueError naming the first option out of its choices.")
        .def(py::init(&make_options), py::kw_only(), py::arg("dates") = "serial", py::arg("values") = "stored",
             py::arg("layout") = "cells", py::arg("delimiter") = ",", py::arg("quoting") = "minimal",
             py::arg("lineterminator") = "\n", py::arg("bom") = false, py::arg("numbers") = "stored")
        .def_property_readonly("dates", [](const Options& o) { return o.iso_dates ? "iso" : "serial"; })
        .def_property_readonly("values", [](const Options& o) { return o.formatted ? "formatted" : "stored"; })
        .def_property_readonly("layout", [](const Options& o) { return o.rectangle ? "rectangle" : "cells"; })
        .def_property_readonly("delimiter", [](const Options& o) { return std::string(1, char(o.delimiter)); })
        .def_property_readonly("quoting", [](const Options& o) { return o.quote_all ? "all" : "minimal"; })
        .def_property_readonly("lineterminator", [](const Options& o) { return o.crlf ? "\r\n" : "\n"; })
        .def_property_readonly("bom", [](const Options& o) { return o.bom; })
        .def_property_readonly("numbers", [](const Options& o) { return o.shortest ? "shortest" : "stored"; });

    py::class_<Cancel>(m, "Cancel", "A flag that stops the conversions it is given to, from any thread.")
        .def(py::init<>())
        .def("cancel", [](Cancel& self) { self.flag->store(true); },
             "Stops every conversion given this token within about a window's work: it raises Cancelled.")
        .def_property_readonly("cancelled", [](const Cancel& self) { return self.flag->load(); });

    m.def("read_file", &read_file, py::arg("path"),
          "The whole file as bytes. ReadError (kind 'unreadable') 'cannot open PATH' or 'read error'.");
    m.def("member", &member, py::arg("archive"), py::arg("name"), py::arg("limit") = kMaxMemberSize,
          "The member's inflated bytes, or None when absent. ReadError 'decompress failed' (kind 'damaged')\n"
          "when it cannot be decoded, 'checksum mismatch' (kind 'checksum') when it decodes to bytes without\n"
          "its CRC-32; LimitError when its\n"
          "stated size passes `limit` (checked before anything is allocated).");
    m.def("duplicate_member", &duplicate_member, py::arg("archive"),
          "The name of the first member whose name an earlier one has (ASCII case and '\\' against '/'\n"
          "aside), or None.");
    m.def("plain_elements", &plain_elements, py::arg("data"), py::arg("wanted"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("seconds") = INFINITY, py::arg("part") = "",
          "The elements of the XML `data` whose local name is in `wanted`, as (namespace, local, parent's\n"
          "local name, attributes) tuples in document order, attributes named as expat names them with a\n"
          "space separator; None when the document is not plain, well-formed XML this reader follows,\n"
          "passes a limit (`run` bytes from one '<' to the next, `elements`, `depth`), or has more than\n"
          "131,072 wanted elements. TimeLimitError(part) when reading takes longer than `seconds`.");
    m.def("plain_attributes", &plain_attributes, py::arg("data"), py::arg("local"), py::arg("keys"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("seconds") = INFINITY, py::arg("part") = "",
          "For each element of local name `local` in the XML `data`, a tuple of the values of its attributes\n"
          "named `keys` (None for one absent); None where plain_elements gives None.");
    m.def("plain_styles", &plain_styles, py::arg("data"), py::arg("run"), py::arg("elements"), py::arg("depth"),
          py::arg("seconds") = INFINITY, py::arg("part") = "",
          "([(numFmtId, formatCode), ...] of numFmts/numFmt, (distinct numFmtId of cellXfs/xf, ...), bytes of\n"
          "the index of each cellXfs/xf's numFmtId among them, one byte each for at most 256 of them, else\n"
          "a native uint32 each), None for absent\n"
          "attributes; None where plain_elements gives None or past 131,072 formats or distinct ids.");
    m.def("workbook_outline", &workbook_outline, py::arg("archive"), py::arg("part_bytes"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("sheets"), py::arg("seconds") = INFINITY,
          "(workbook part, date1904, shared strings part, styles part, ((name, state, relationship id,\n"
          "relationship type, part), ...)) read from the archive's _rels/.rels, workbook part and its\n"
          "relationships; None for a package with a duplicate member name, a part that is missing, empty,\n"
          "damaged or larger than `part_bytes`, XML that plain_elements refuses (`run`, `elements`,\n"
          "`depth`), more than `sheets` sheets, or anything else that needs a full reading to word;\n"
          "TimeLimitError(part) when it takes longer than `seconds`. The interpreter lock is released.");
    m.def("convert_first_worksheet", &convert_first_worksheet, py::arg("path"), py::arg("part_bytes"), py::arg("run"),
          py::arg("elements"), py::arg("depth"), py::arg("sheets"), py::arg("seconds"), py::arg("options"),
          py::arg("builtin") = py::bytes(), py::arg("classify") = py::none(), py::arg("code_bytes") = 0,
          py::arg("cancel") = py::none(),
          "The CSV of the workbook file's first worksheet as convert() makes it with `options`, its\n"
          "metadata read as workbook_outline reads it within `seconds` (TimeLimitError(part) past them);\n"
          "with dates 'iso', cells of date styles as ISO text, `builtin` giving the DateKind of each built-in\n"
          "format id and classify(code) that of a code the styles part spells out (codes of more than\n"
          "`code_bytes` bytes are left to the package). None for values 'formatted', a path that is not\n"
          "absolute or follows a link, a file that is not regular or cannot be read, or a package\n"
          "workbook_outline refuses; False after the outline was read (styles that are not plain XML, no\n"
          "worksheet, a conversion that fails). Cancelled once `cancel` is cancelled.");
    m.def("convert", &convert, py::arg("archive"), py::arg("sheet"), py::arg("strings"), py::arg("date_kinds"),
          py::arg("date1904"), py::arg("max_bytes"), py::arg("write"), py::arg("workers") = 0,
          py::arg("window") = 0, py::arg("piece") = 0, py::kw_only(), py::arg("cancel") = py::none(),
          py::arg("options") = py::none(), py::arg("width") = py::none(), py::arg("rewind") = py::none(),
          py::arg("sheet_text") = py::none(), py::arg("strings_text") = py::none(), py::arg("formats") = py::none(),
          "Converts worksheet member `sheet` to CSV as `options` (an Options; None: Options()) spell and\n"
          "lay it out: returns the bytes when `write` is None, else calls write(piece) for each piece in\n"
          "order and returns the number of bytes written. ReadError\n"
          "'NAME not found', 'decompress failed', 'checksum mismatch' or 'not a worksheet' (kinds\n"
          "'not_found', 'damaged', 'checksum', 'not_a_sheet'); LimitError; OutputLimitError;\n"
          "Cancelled once `cancel` is cancelled. layout 'rectangle' writes row N on line N, rows sorted, up\n"
          "to the last row with a non-empty value, every line padded to the last column with one and\n"
          "blank lines for skipped rows; `width` is the width to try first (None: the\n"
          "sheet's dimension). When it proves wrong, the bytes are made again, or rewind() is called and\n"
          "write() gets the whole CSV again.\n"
          "EncodingError(member, encoding) for a worksheet or shared strings in an\n"
          "encoding not read natively; sheet_text and strings_text, UTF-8 bytes, then stand for those members.\n"
          "formats: one number format code per cell style (cellXfs order); the numbers of a style whose code\n"
          "is not General nor text are written as the code shows them.");
    py::class_<Table>(m, "Table", "A sheet surveyed for an Arrow table: its columns' kinds and header.")
        .def_property_readonly("header_row", [](const Table& t) { return t.source->survey.header_row; })
        .def_property_readonly("first_row", [](const Table& t) { return t.source->survey.first_row; })
        .def_property_readonly("last_row", [](const Table& t) { return t.source->survey.last_row; })
        .def_property_readonly("width", [](const Table& t) { return t.source->survey.columns.size(); })
        .def_property_readonly("names", [](const Table& t) {
            py::list names;
            for (const std::string& name : t.source->survey.names) {
                names.append(py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "replace")));
            }
            return names;
        })
        .def("type_of", [](const Table& t, uint32_t column) {
            const auto& columns = t.source->survey.columns;
            return type_name(column < columns.size() ? sheetmill::column_type(columns[column]) : sheetmill::ColumnType::string);
        }, py::arg("column"))
        .def("schema", &table_schema_capsule, py::arg("columns"), py::arg("names"),
             "A PyCapsule 'arrow_schema' of the columns (0-based) under these names.")
        .def("stream", &table_stream_capsule, py::arg("columns"), py::arg("names"), py::arg("batch_rows"),
             "A PyCapsule 'arrow_array_stream' of the columns' record batches, read on a thread of its own.");
    m.def("survey_table", &survey_table, py::arg("archive"), py::arg("sheet"), py::arg("strings"),
          py::arg("date_kinds"), py::arg("date1904"), py::kw_only(), py::arg("formats") = py::none(),
          py::arg("header") = true, py::arg("skip_rows") = 0, py::arg("n_rows") = py::none(),
          py::arg("cancel") = py::none(), py::arg("sheet_text") = py::none(), py::arg("strings_text") = py::none(),
          py::arg("workers") = 0, py::arg("window") = 0,
          "Reads worksheet member `sheet` once, classifying the cells of each column of the rows a table\n"
          "takes (the first row holding a value past skip_rows names the columns when `header`; at most\n"
          "n_rows data rows), and returns a Table. Errors as for convert(), and RuntimeError 'rows out of\n"
          "order: ...' for rows not in ascending order.");
    m.def("builtin_format_code", [](unsigned id) { return std::string(sheetmill::builtin_format_code(id)); },
          py::arg("id"), "The code of built-in number format `id` for en-US; 'General' for ids it leaves out.");
}
