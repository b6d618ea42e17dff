#include "pipeline/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>


namespace sheetmill {
namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The bytes object of _sheetmill.convert, grown as the CSV arrives. Large
// reallocations move pages instead of copying them, and pages not yet written
// cost no memory, so doubling the room keeps the peak near the CSV's size.
class GrowingBytes {
public:
    ~GrowingBytes() {
        if (object_ != nullptr) {
            pybind11::gil_scoped_acquire locked;
            Py_DECREF(object_);
        }
    }

    // Without the lock; takes it only to resize.
    void append(std::string_view piece) {
        if (piece.size() > capacity_ - size_) {
            const size_t wanted = std::max(size_ + piece.size(), std::max<size_t>(capacity_ * 2, 1 << 20));
            resize(wanted);
        }
        std::memcpy(PyBytes_AS_STRING(object_) + size_, piece.data(), piece.size());
        size_ += piece.size();
    }

    // With the lock held: the object cut to the bytes appended.
    pybind11::bytes finish() {
        if (object_ == nullptr) return pybind11::bytes("", 0);
        if (size_ != capacity_ && _PyBytes_Resize(&object_, Py_ssize_t(size_)) != 0) {
            object_ = nullptr;
            PyErr_Clear();
            throw std::runtime_error("Could not allocate bytes object!");
        }
        return pybind11::reinterpret_steal<pybind11::bytes>(std::exchange(object_, nullptr));
    }

private:
    void resize(size_t wanted) {
        pybind11::gil_scoped_acquire locked;
        const int status = object_ == nullptr
                               ? ((object_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(wanted))) == nullptr ? -1 : 0)
                               : _PyBytes_Resize(&object_, Py_ssize_t(wanted));
        if (status != 0) {
            // _PyBytes_Resize frees the object when it fails.
            object_ = nullptr;
            PyErr_Clear();
            throw std::runtime_error("Could not allocate bytes object!");
        }
        capacity_ = wanted;
    }

    PyObject* object_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace

ByteBuffer read_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no size and
    // is refused below. It changes nothing for regular files.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat info;
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        throw std::runtime_error("cannot open " + path.native());
    }
    const off_t size = ::lseek(file.fd, 0, SEEK_END);
    if (size < 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    ByteBuffer buffer;
    if (size == 0) return buffer;
    buffer.bytes.reset(new unsigned char[size_t(size)]);
    buffer.size = size_t(size);
    size_t done = 0;
    while (done < buffer.size) {
        const ssize_t got = ::read(file.fd, buffer.bytes.get() + done, buffer.size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::runtime_error("read error");
        done += size_t(got);
    }
    return buffer;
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
