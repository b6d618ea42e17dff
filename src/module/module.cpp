// The _sheetmill extension module: one function, convert(path) -> bytes.
#include <filesystem>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "pipeline/to_python.h"

// The module name given here must match the built library's file name, or Python's import will not
// find the init function.
PYBIND11_MODULE(_sheetmill, m) {
    m.doc() = "vellomar ultra-fast xlsx -> csv converter (libdeflate + multithreaded XML scan)";
    // The included pybind11 filesystem caster lets callers pass a str or path-like object as
    // `path`.
    m.def("convert", &sheetmill::convert, pybind11::arg("path"),
          "Convert the first worksheet of an xlsx file to CSV bytes.\nThrows RuntimeError on failure.");
}
