#include "pipeline/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

namespace sheetmill {

OpenFile::OpenFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no size and
    // is refused below. It changes nothing for regular files.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd_ >= 0) ::close(fd_);
        throw Failure(FailureKind::unreadable, "cannot open " + path.native());
    }
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        ::close(fd_);
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    size_ = size_t(size);
}

OpenFile::~OpenFile() { ::close(fd_); }

void OpenFile::read_into(unsigned char* out) {
    size_t done = 0;
    while (done < size_) {
        const ssize_t got = ::read(fd_, out + done, size_ - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Failure(FailureKind::unreadable, "read error");
        done += size_t(got);
    }
}

ByteBuffer read_file(const std::filesystem::path& path) {
    OpenFile file(path);
    ByteBuffer buffer;
    if (file.size() == 0) return buffer;
    buffer.bytes.reset(new unsigned char[file.size()]);
    buffer.size = file.size();
    file.read_into(buffer.bytes.get());
    return buffer;
}

GrowingBytes::~GrowingBytes() {
    if (object_ != nullptr) {
        pybind11::gil_scoped_acquire locked;
        Py_DECREF(object_);
    }
}

void GrowingBytes::append(std::string_view piece) {
    if (piece.size() > capacity_ - size_) {
        resize(std::max(size_ + piece.size(), std::max<size_t>(capacity_ * 2, 1 << 20)));
    }
    std::memcpy(PyBytes_AS_STRING(object_) + size_, piece.data(), piece.size());
    size_ += piece.size();
}

pybind11::bytes GrowingBytes::finish() {
    if (object_ == nullptr) return pybind11::bytes("", 0);
    if (size_ != capacity_ && _PyBytes_Resize(&object_, Py_ssize_t(size_)) != 0) {
        // _PyBytes_Resize frees the object when it fails.
        object_ = nullptr;
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return pybind11::reinterpret_steal<pybind11::bytes>(std::exchange(object_, nullptr));
}

void GrowingBytes::resize(size_t wanted) {
    pybind11::gil_scoped_acquire locked;
    if (object_ == nullptr) {
        object_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(wanted));
    } else if (_PyBytes_Resize(&object_, Py_ssize_t(wanted)) != 0) {
        object_ = nullptr;
    }
    if (object_ == nullptr) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    capacity_ = wanted;
}

void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers,
                     size_t window) {
    ConvertRequest request;
    request.archive = archive;
    request.archive_size = archive_size;
    request.workers = workers;
    request.window = window;
    std::string csv;
    convert_stream(request, [&](std::string_view piece) { csv.append(piece); });
    result.append(csv);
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
    return csv.finish();
}

}  // namespace sheetmill
