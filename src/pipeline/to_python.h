// One call's conversion into Python: the CSV grown in place as a bytes
// object, and the function behind _sheetmill.convert. Only the modules link
// this; the core and its fuzz targets need no Python.
#pragma once

#include <filesystem>
#include <string_view>

#include <pybind11/pybind11.h>

#include "pipeline/pipeline.h"

namespace sheetmill {

// The CSV of a conversion as a Python bytes object, grown as the pieces
// arrive. Large reallocations move pages instead of copying them, and pages
// not yet written cost no memory, so doubling the room keeps the peak near the
// CSV's size. append() runs without the interpreter lock and takes it only to
// resize; finish() and the destructor need it held. Allocation failure throws
// std::bad_alloc (MemoryError in Python).
class GrowingBytes {
public:
    GrowingBytes() = default;
    ~GrowingBytes();
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;

    void append(std::string_view piece);
    pybind11::bytes finish();

private:
    void resize(size_t wanted);

    PyObject* object_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The function behind _sheetmill.convert. Called with the interpreter lock
// held; reads the file under it, releases it for the archive and conversion
// work, and holds it again when it returns or throws.
pybind11::bytes convert(const std::filesystem::path& path);

}  // namespace sheetmill
