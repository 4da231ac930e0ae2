// package.cpp - XML parts in temporary files and the zip archive over them.
#include "package.hpp"

#include "../option_check.hpp"

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "vw3hostfiles.hpp"

namespace vw3::generators {

namespace {
// The block of the temporary files' reads and writes.
constexpr std::size_t kIoBlock = 256 * 1024;
} // namespace

void append_xml_char(std::string &out, char32_t cp) {
    switch (cp) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    case U'"': out += "&quot;"; return;
    default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else vw3::append_utf8(out, cp);
}

void append_xml_text(std::string &out, std::u32string_view text) {
    for (char32_t cp : text) append_xml_char(out, cp);
}

void append_xml_utf8(std::string &out, std::string_view utf8) {
    while (!utf8.empty()) {
        char32_t cp = 0xFFFD;
        const std::size_t n = utf8_sequence(utf8, cp);
        append_xml_char(out, cp); // a broken byte as U+FFFD
        utf8.remove_prefix(n == 0 ? 1 : n);
    }
}

// Deflate's fastest level: deflating the body is the longest part of the
// work of these formats, and the next level writes 2 to 4 % fewer bytes
// for a tenth more of it.
//
// Deflating is more work than writing the XML, so a thread of the part's
// own deflates the full buffers while the generator fills the next.
// The part's bytes, its CRC and its stream are the same either way; where
// no thread can be started, the buffer is deflated in place.
struct PartFile::Stream {
    z_stream z{};
    bool open = false;
    std::string block = std::string(kIoBlock, '\0'); // deflated bytes not yet written
    std::size_t held = 0;                              // of them
    std::FILE *file = nullptr;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;

    // Hand-over with the deflating thread: a full buffer waits in
    // `queued` while the thread deflates `work`, so that the thread goes
    // on without waiting for the generator to wake. The first failure is
    // kept in `error` and reported by the next flush or release.
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;
    std::string work;
    bool queuedFull = false;
    bool queuedLast = false;
    bool deflating = false;
    bool stop = false;
    std::string error;
    std::thread thread;

    ~Stream() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
        if (open) deflateEnd(&z);
    }

    void write_held() {
        if (held != 0 && std::fwrite(block.data(), 1, held, file) != held)
            throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
        compressedSize += held;
        held = 0;
    }

    // Deflates `in` and writes what comes out once a block is full;
    // throws on failure.
    void deflate_into_file(std::string &in, bool finish) {
        z.next_in = reinterpret_cast<Bytef *>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        int status = Z_OK;
        do {
            if (held == block.size()) write_held();
            z.next_out = reinterpret_cast<Bytef *>(block.data() + held);
            z.avail_out = static_cast<uInt>(block.size() - held);
            status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) throw Error("cannot compress a part");
            held = block.size() - z.avail_out;
        } while (finish ? status != Z_STREAM_END : z.avail_out == 0);
        if (finish) write_held();
        in.clear();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return queuedFull || stop; });
            if (!queuedFull) return;
            work.swap(queued);
            queuedFull = false;
            deflating = true;
            const bool finish = queuedLast;
            changed.notify_all();
            lock.unlock();
            std::string failure;
            try {
                if (error.empty()) deflate_into_file(work, finish);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            lock.lock();
            if (!failure.empty() && error.empty()) error = std::move(failure);
            work.clear();
            deflating = false;
            changed.notify_all();
        }
    }

    // Waits until the thread has taken every buffer through; rethrows
    // what failed there. The caller is the generator's thread.
    void settle() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queuedFull && !deflating; });
        if (!error.empty()) throw Error(error);
    }

    // The CRC is the generator's: deflating is the longer half of the work.
    void hand_over(std::string &buffer, bool finish) {
        crc = static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()), buffer.size()));
        size += buffer.size();
        if (!thread.joinable()) {
            deflate_into_file(buffer, finish);
            return;
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queuedFull; });
            if (!error.empty()) throw Error(error);
            queued.swap(buffer);
            queuedFull = true;
            queuedLast = finish;
        }
        changed.notify_all();
        buffer.clear();
        if (finish) settle();
    }
};

PartFile::PartFile() : stream_(std::make_unique<Stream>()) {
    // Raw deflate, as a zip entry holds it.
    if (deflateInit2(&stream_->z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    stream_->open = true;
    const int fd = open_anonymous_file();
    stream_->file = ::fdopen(fd, "w+b");
    if (!stream_->file) {
        const int err = errno;
        ::close(fd);
        throw Error(std::string("cannot create a temporary file: ") + std::strerror(err));
    }
    buffer_.reserve(kFlushAt + 4096);
    stream_->queued.reserve(kFlushAt + 4096);
    stream_->work.reserve(kFlushAt + 4096);
    try {
        stream_->thread = std::thread([s = stream_.get()] { s->run(); });
    } catch (const std::system_error &) {
        // No thread to be had: every buffer is deflated in place.
    }
}

PartFile::~PartFile() {
    std::FILE *file = stream_->file;
    stream_.reset(); // the thread ends before its file is closed
    if (file) std::fclose(file);
}

void PartFile::flush() {
    if (!buffer_.empty()) stream_->hand_over(buffer_, false);
}

PartFile::Deflated PartFile::release() {
    stream_->hand_over(buffer_, true);
    Stream &s = *stream_;
    if (std::fflush(s.file) != 0 || std::fseek(s.file, 0, SEEK_SET) != 0)
        throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
    return Deflated{std::exchange(s.file, nullptr), s.size, s.compressedSize, s.crc};
}

// A part deflated already: its stat says so, and libzip copies the bytes
// as they are.
struct ZipPackage::DeflatedSource {
    PartFile::Deflated part;
    zip_error_t error;
    // libzip reads the part 8 KiB at a time; the file is read in blocks.
    std::string block;
    std::size_t blockAt = 0, blockEnd = 0;
    uint64_t readAt = 0;

    explicit DeflatedSource(PartFile::Deflated p) : part(p) { zip_error_init(&error); }
    ~DeflatedSource() {
        std::fclose(part.file);
        zip_error_fini(&error);
    }
    DeflatedSource(const DeflatedSource &) = delete;
    DeflatedSource &operator=(const DeflatedSource &) = delete;

    static zip_int64_t callback(void *self, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<DeflatedSource *>(self)->command(data, len, cmd);
    }
    zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = part.size;
            st->comp_size = part.compressedSize;
            st->crc = part.crc;
            st->comp_method = ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_OPEN:
            readAt = 0;
            blockAt = blockEnd = 0;
            block.resize(kIoBlock);
            return 0;
        case ZIP_SOURCE_READ: {
            if (blockAt == blockEnd) {
                ssize_t n;
                do n = pread(fileno(part.file), block.data(), block.size(), static_cast<off_t>(readAt));
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno);
                    return -1;
                }
                readAt += static_cast<uint64_t>(n);
                blockAt = 0;
                blockEnd = static_cast<std::size_t>(n);
            }
            const std::size_t n = std::min(blockEnd - blockAt, static_cast<std::size_t>(len));
            std::memcpy(data, block.data() + blockAt, n);
            blockAt += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_FREE: return 0; // the package owns this
        default: zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }
};

// The archive itself, as libzip writes it: an anonymous file, so that
// nothing of it has a name that could outlive the process. libzip writes a
// new archive through begin, write, seek and commit; reads are of the
// committed file.
struct ZipPackage::ArchiveFile {
    int fd = -1;      // committed
    int writing = -1; // between begin and commit
    uint64_t readAt = 0;
    zip_error_t error;
    // What libzip wrote since the last seek, tell or commit: it writes the
    // big parts 8 KiB at a time.
    std::string pending;

    ArchiveFile() { zip_error_init(&error); }
    ~ArchiveFile() {
        if (fd >= 0) ::close(fd);
        if (writing >= 0) ::close(writing);
        zip_error_fini(&error);
    }
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    zip_int64_t failed(int code, int err) {
        zip_error_set(&error, code, err);
        return -1;
    }
    bool write_pending() {
        for (std::size_t done = 0; done < pending.size();) {
            const ssize_t n = ::write(writing, pending.data() + done, pending.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
        }
        pending.clear();
        return true;
    }
    zip_int64_t size() const {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<zip_int64_t>(st.st_size) : 0;
    }

    static zip_int64_t callback(void *self, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<ArchiveFile *>(self)->command(data, len, cmd);
    }
    zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_OPEN: readAt = 0; return 0;
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_READ: {
            if (fd < 0) return 0;
            for (;;) {
                const ssize_t n = pread(fd, data, len, static_cast<off_t>(readAt));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(ZIP_ER_READ, errno);
                readAt += static_cast<uint64_t>(n);
                return n;
            }
        }
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t at = zip_source_seek_compute_offset(readAt, static_cast<zip_uint64_t>(size()), data,
                                                                  len, &error);
            if (at < 0) return -1;
            readAt = static_cast<uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(readAt);
        case ZIP_SOURCE_BEGIN_WRITE:
            try {
                writing = open_anonymous_file();
            } catch (const FileError &e) {
                return failed(ZIP_ER_TMPOPEN, e.code());
            }
            pending.clear();
            pending.reserve(kIoBlock);
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto *bytes = static_cast<const char *>(data);
            if (pending.size() + len > kIoBlock && !write_pending()) return failed(ZIP_ER_WRITE, errno);
            pending.append(bytes, static_cast<std::size_t>(len));
            if (pending.size() >= kIoBlock && !write_pending()) return failed(ZIP_ER_WRITE, errno);
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
            if (args == nullptr) return -1;
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            if (lseek(writing, static_cast<off_t>(args->offset), args->whence) < 0) return failed(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            const off_t at = lseek(writing, 0, SEEK_CUR);
            return at < 0 ? failed(ZIP_ER_TELL, errno) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            if (fd >= 0) ::close(fd);
            fd = std::exchange(writing, -1);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            pending.clear();
            if (writing >= 0) ::close(std::exchange(writing, -1));
            return 0;
        case ZIP_SOURCE_REMOVE:
            if (fd >= 0) ::close(std::exchange(fd, -1));
            return 0;
        case ZIP_SOURCE_FREE: return 0; // the package owns this
        default: return failed(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

ZipPackage::ZipPackage(Output &out) : out_(out), file_(std::make_unique<ArchiveFile>()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&ArchiveFile::callback, file_.get(), &error);
    if (source != nullptr) {
        archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive_) zip_source_free(source);
    }
    if (!archive_) {
        std::string message = std::string("cannot start a zip archive: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error(message);
    }
    zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
    if (archive_) zip_discard(archive_);
}

void ZipPackage::fail(const char *what) {
    std::string message = std::string(what) + ": " + zip_strerror(archive_);
    throw Error(message);
}

// method: ZIP_CM_STORE, ZIP_CM_DEFLATE at `level` (deflate's 1..9, 0 for
// its default), or ZIP_CM_DEFAULT for what the source holds.
void ZipPackage::add_source(std::string_view name, zip_source_t *source, int32_t method, uint32_t level) {
    if (!source) fail("cannot add a part to the zip archive");
    const std::string n(name);
    const zip_int64_t index = zip_file_add(archive_, n.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        fail("cannot add a part to the zip archive");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (method != ZIP_CM_DEFAULT && zip_set_file_compression(archive_, i, method, level) != 0)
        fail("cannot set a part's compression");
    // Fixed times make the same document give the same bytes.
    zip_file_set_dostime(archive_, i, 0, (1u << 5) | 1u, 0);
}

void ZipPackage::add(std::string_view name, std::string content, bool stored) {
    buffers_.push_back(std::make_unique<std::string>(std::move(content)));
    const std::string &b = *buffers_.back();
    add_source(name, zip_source_buffer(archive_, b.data(), b.size(), 0), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
}

void ZipPackage::add(std::string_view name, PartFile &part) {
    deflated_.push_back(std::make_unique<DeflatedSource>(part.release()));
    add_source(name, zip_source_function(archive_, &DeflatedSource::callback, deflated_.back().get()),
               ZIP_CM_DEFAULT, 0);
}

void ZipPackage::finish() {
    // libzip compresses the small parts as it writes the archive and
    // copies the deflated ones in blocks.
    if (zip_close(archive_) != 0) fail("cannot write the zip archive");
    archive_ = nullptr;
    std::string block(kIoBlock, '\0');
    for (off_t at = 0;;) {
        const ssize_t n = pread(file_->fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read the zip archive back: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        out_.write(std::string_view(block.data(), static_cast<size_t>(n)));
        at += n;
    }
    file_.reset();
    buffers_.clear();
    deflated_.clear();
}

} // namespace vw3::generators
