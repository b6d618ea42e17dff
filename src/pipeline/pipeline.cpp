#include "pipeline/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sheet/parallel.h"
#include "sheet/xml_names.h"

namespace sheetmill {
namespace {

// A shared-strings member this small cannot hold an item worth a lookup.
constexpr uint64_t kMinSharedStringsSize = 64;

// Below this compressed size a second thread costs more than it saves.
constexpr uint64_t kConcurrentStringsSize = 1 << 20;

// Results smaller than this are copied into the bytes object on one thread.
constexpr size_t kParallelCopySize = 8 << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

SharedStrings load_shared_strings(const ArchiveEntry& entry) {
    ByteBuffer xml = inflate_entry(entry);
    const std::string_view prefix = root_prefix(xml.data(), xml.size);
    return parse_shared_strings(std::move(xml), prefix);
}

// Copies the chunk texts back to back into `target`, on up to worker_count()
// threads, each taking a run of consecutive chunks, when the whole is large; a
// thread that cannot start leaves its run to the calling thread. Each chunk's
// text is released once copied.
void copy_chunks(char* target, std::vector<std::string>& chunks) {
    std::vector<char*> starts;
    size_t total = 0;
    for (const std::string& chunk : chunks) {
        starts.push_back(target + total);
        total += chunk.size();
    }
    const size_t count = chunks.size();
    const size_t runs = total >= kParallelCopySize ? std::min<size_t>(worker_count(), count) : 1;
    auto copy_run = [&](size_t run) {
        for (size_t i = run * count / runs; i < (run + 1) * count / runs; ++i) {
            std::memcpy(starts[i], chunks[i].data(), chunks[i].size());
            std::string().swap(chunks[i]);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(runs);
    size_t run = 1;
    for (; run < runs; ++run) {
        try {
            threads.emplace_back(copy_run, run);
        } catch (const std::system_error&) {
            break;
        }
    }
    copy_run(0);
    for (; run < runs; ++run) copy_run(run);
    for (std::thread& thread : threads) thread.join();
}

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

WorkbookParts inflate_workbook(const unsigned char* archive, size_t archive_size) {
    WorkbookParts parts;
    const ArchiveEntry strings = find_entry(archive, archive_size, "xl/sharedStrings.xml");
    const bool wanted = strings.found && strings.uncompressed_size > kMinSharedStringsSize;

    std::exception_ptr strings_failure;
    std::thread strings_thread;
    if (wanted && strings.compressed_size >= kConcurrentStringsSize) {
        try {
            strings_thread = std::thread([&] {
                try {
                    parts.table = load_shared_strings(strings);
                } catch (...) {
                    strings_failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // no second thread: the strings are loaded below, in turn
        }
    }
    if (wanted && !strings_thread.joinable()) parts.table = load_shared_strings(strings);

    // Nothing below may leave before the strings thread is joined, so the
    // worksheet's failure is held until then.
    std::exception_ptr sheet_failure;
    try {
        const ArchiveEntry sheet = find_entry(archive, archive_size, "xl/worksheets/sheet1.xml");
        if (!sheet.found) throw std::runtime_error("sheet1.xml not found");
        parts.sheet = inflate_entry(sheet);
        if (parts.sheet.empty()) throw std::runtime_error("decompress failed");
    } catch (...) {
        sheet_failure = std::current_exception();
    }
    if (strings_thread.joinable()) strings_thread.join();
    // The strings come first in a conversion, so their failure is reported first.
    if (strings_failure) std::rethrow_exception(strings_failure);
    if (sheet_failure) std::rethrow_exception(sheet_failure);
    return parts;
}

void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers) {
    const WorkbookParts parts = inflate_workbook(archive, archive_size);
    convert_sheet_chunks(parts.sheet.data(), parts.sheet.size, parts.table, result, workers);
}

pybind11::bytes convert(const std::filesystem::path& path) {
    ByteBuffer file = read_file(path);
    std::vector<std::string> chunks;
    {
        pybind11::gil_scoped_release unlocked;
        WorkbookParts parts = inflate_workbook(file.data(), file.size);
        file = ByteBuffer();
        chunks = scan_sheet_chunks(parts.sheet.data(), parts.sheet.size, parts.table);
    }
    size_t total = 0;
    for (const std::string& chunk : chunks) total += chunk.size();
    PyObject* object = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total));
    if (object == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    auto result = pybind11::reinterpret_steal<pybind11::bytes>(object);
    {
        // Nothing but this call knows the new object yet, so its buffer may be
        // filled without the lock.
        pybind11::gil_scoped_release unlocked;
        copy_chunks(PyBytes_AS_STRING(object), chunks);
    }
    return result;
}

}  // namespace sheetmill
