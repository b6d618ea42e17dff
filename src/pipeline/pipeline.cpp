#include "pipeline/pipeline.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "sheet/parallel.h"
#include "sheet/shared_strings.h"
#include "sheet/xml_names.h"

namespace sheetmill {
namespace {

// A shared-strings member this small cannot hold an item worth a lookup.
constexpr uint64_t kMinSharedStringsSize = 64;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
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

void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers) {
    SharedStrings table;
    const ArchiveEntry strings_entry = find_entry(archive, archive_size, "xl/sharedStrings.xml");
    if (strings_entry.found && strings_entry.uncompressed_size > kMinSharedStringsSize) {
        const ByteBuffer xml = inflate_entry(strings_entry);
        table = parse_shared_strings(xml.data(), xml.size, root_prefix(xml.data(), xml.size));
    }

    const ArchiveEntry sheet_entry = find_entry(archive, archive_size, "xl/worksheets/sheet1.xml");
    if (!sheet_entry.found) throw std::runtime_error("sheet1.xml not found");
    const ByteBuffer sheet = inflate_entry(sheet_entry);
    if (sheet.empty()) throw std::runtime_error("decompress failed");

    convert_sheet_chunks(sheet.data(), sheet.size, table, result, workers);
}

pybind11::bytes convert(const std::filesystem::path& path) {
    const ByteBuffer file = read_file(path);
    std::string result;
    {
        pybind11::gil_scoped_release unlocked;
        convert_archive(file.data(), file.size, result);
    }
    return pybind11::bytes(result.data(), result.size());
}

}  // namespace sheetmill
