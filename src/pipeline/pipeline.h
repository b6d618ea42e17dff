// One call's conversion: file to archive to CSV text to a Python bytes object.
#pragma once

#include <filesystem>
#include <string>

#include <pybind11/pybind11.h>

#include "archive/zip.h"

namespace sheetmill {

// Reads the whole file. Throws std::runtime_error "cannot open " + path when it
// cannot be opened or is a directory, std::length_error (the standard vector
// text) when it cannot be sized (a pipe), "read error" when fewer bytes arrive
// than its size promised. Needs no Python; the caller decides about the lock.
ByteBuffer read_file(const std::filesystem::path& path);

// Appends the CSV text of the archive's first worksheet to `result`. Throws
// std::runtime_error "sheet1.xml not found" or "decompress failed", and
// whatever convert_sheet_chunks throws. `workers` as for convert_sheet_chunks.
// Needs no Python and may run without the interpreter lock.
void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers = 0);

// The function behind _sheetmill.convert. Called with the interpreter lock
// held; reads the file under it, releases it for the archive and conversion
// work, and holds it again when it returns or throws.
pybind11::bytes convert(const std::filesystem::path& path);

}  // namespace sheetmill
