/*
 * Builds one archive's CSV as a Python bytes object. convert reads the file, then releases the
 * interpreter lock while convert_stream hands each piece to GrowingBytes::append. finish trims the
 * object to the bytes written once the lock is held again. append grows the object by doubling, to
 * at least 1 MiB, and takes the lock only inside resize.
 */
#include "pipeline/to_python.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sheetmill {

GrowingBytes::~GrowingBytes() {
    if (object_ != nullptr) {
        pybind11::gil_scoped_acquire locked;
        Py_DECREF(object_);
    }
}

void GrowingBytes::append(std::string_view piece) {
    // Comparing against the free room cannot overflow, because size_ never passes capacity_. For
    // example, a first 10-byte piece grows the object from 0 to 1 MiB.
    if (piece.size() > capacity_ - size_) {
        resize(std::max(size_ + piece.size(), std::max<size_t>(capacity_ * 2, 1 << 20)));
    }
    std::memcpy(PyBytes_AS_STRING(object_) + size_, piece.data(), piece.size());
    size_ += piece.size();
}

pybind11::bytes GrowingBytes::finish() {
    if (object_ == nullptr) return pybind11::bytes("", 0);
    // The object is shrunk only when room was left over.
    if (size_ != capacity_ && _PyBytes_Resize(&object_, Py_ssize_t(size_)) != 0) {
        // _PyBytes_Resize frees the object when it fails.
        object_ = nullptr;
        PyErr_Clear();
        throw std::bad_alloc();
    }
    // The reference passes to the returned handle, and the null pointer keeps the destructor from
    // releasing it again.
    return pybind11::reinterpret_steal<pybind11::bytes>(std::exchange(object_, nullptr));
}

void GrowingBytes::resize(size_t wanted) {
    pybind11::gil_scoped_acquire locked;
    if (object_ == nullptr) {
        object_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(wanted));
    } else if (_PyBytes_Resize(&object_, Py_ssize_t(wanted)) != 0) {
        object_ = nullptr;
    }
    // A failed allocation and a failed resize both leave object_ null and end here.
    if (object_ == nullptr) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    // Capacity is updated only after success, so append's room check matches the object.
    capacity_ = wanted;
}

pybind11::bytes convert(const std::filesystem::path& path) {
    const ByteBuffer file = read_file(path);
    GrowingBytes csv;
    {
        pybind11::gil_scoped_release unlocked;
        ConvertRequest request;
        request.archive = file.data();
        request.archive_size = file.size;
        convert_stream(request, [&](std::string_view piece) { csv.append(piece); });
    }
    // This runs after the lock is held again, which finish requires.
    return csv.finish();
}

}  // namespace sheetmill
