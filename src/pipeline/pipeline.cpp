/*
 * Reads a file whole into a buffer, and converts an archive held in memory to CSV text. OpenFile
 * sizes the file by seeking to its end and back, and read_into then loops until exactly that many
 * bytes arrive. convert_archive gathers the streamed pieces before appending them to `result`.
 */
#include "pipeline/pipeline.h"

#include <cerrno>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sheetmill {

OpenFile::OpenFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no size and
    // is refused below. It changes nothing for regular files.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    // A throwing constructor runs no destructor, so the descriptor is closed here by hand.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd_ >= 0) ::close(fd_);
        throw Failure(FailureKind::unreadable, "cannot open " + path.native());
    }
    // Seeking back to 0 lets read_into start at the first byte.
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
        // A zero read means the file ended before size_ bytes arrived.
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

void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers,
                     size_t window) {
    ConvertRequest request;
    request.archive = archive;
    request.archive_size = archive_size;
    request.workers = workers;
    request.window = window;
    // A throw from convert_stream leaves `result` untouched, since pieces land only here.
    std::string csv;
    convert_stream(request, [&](std::string_view piece) { csv.append(piece); });
    result.append(csv);
}

}  // namespace sheetmill
