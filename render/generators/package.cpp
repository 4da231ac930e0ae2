// package.cpp - XML parts in temporary files and the zip archive over them.
#include "package.hpp"

#include "../option_check.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vw3hostfiles.hpp"

namespace vw3::generators {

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

PartFile::PartFile() {
    const int fd = open_anonymous_file();
    file_ = ::fdopen(fd, "w+b");
    if (!file_) {
        const int err = errno;
        ::close(fd);
        throw Error(std::string("cannot create a temporary file: ") + std::strerror(err));
    }
    buffer_.reserve(kFlushAt + 4096);
}

PartFile::~PartFile() {
    if (file_) std::fclose(file_);
}

void PartFile::flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
        throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
    buffer_.clear();
}

std::FILE *PartFile::release() {
    flush();
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
        throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
    std::FILE *f = file_;
    file_ = nullptr;
    return f;
}

// The archive itself, as libzip writes it: an anonymous file, so that
// nothing of it has a name that could outlive the process. libzip writes a
// new archive through begin, write, seek and commit; reads are of the
// committed file.
struct ZipPackage::ArchiveFile {
    int fd = -1;      // committed
    int writing = -1; // between begin and commit
    uint64_t readAt = 0;
    zip_error_t error;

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
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto *bytes = static_cast<const char *>(data);
            for (zip_uint64_t done = 0; done < len;) {
                const ssize_t n = ::write(writing, bytes + done, len - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(ZIP_ER_WRITE, errno);
                done += static_cast<zip_uint64_t>(n);
            }
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
            if (args == nullptr) return -1;
            if (lseek(writing, static_cast<off_t>(args->offset), args->whence) < 0) return failed(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = lseek(writing, 0, SEEK_CUR);
            return at < 0 ? failed(ZIP_ER_TELL, errno) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            if (fd >= 0) ::close(fd);
            fd = std::exchange(writing, -1);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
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

void ZipPackage::add_source(std::string_view name, zip_source_t *source, bool stored, uint32_t level) {
    if (!source) fail("cannot add a part to the zip archive");
    const std::string n(name);
    const zip_int64_t index = zip_file_add(archive_, n.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        fail("cannot add a part to the zip archive");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, level) != 0)
        fail("cannot set a part's compression");
    // Fixed times make the same document give the same bytes.
    zip_file_set_dostime(archive_, i, 0, (1u << 5) | 1u, 0);
}

void ZipPackage::add(std::string_view name, std::string content, bool stored) {
    buffers_.push_back(std::make_unique<std::string>(std::move(content)));
    const std::string &b = *buffers_.back();
    add_source(name, zip_source_buffer(archive_, b.data(), b.size(), 0), stored, 0);
}

void ZipPackage::add(std::string_view name, PartFile &part) {
    std::FILE *f = part.release();
    zip_source_t *source = zip_source_filep(archive_, f, 0, -1);
    if (!source) std::fclose(f);
    // Deflating the body was most of the time: the fastest level writes
    // about a fifth more bytes in a fifth of the default's time.
    add_source(name, source, false, 1);
}

void ZipPackage::finish() {
    // libzip compresses each part as it writes the archive, reading the
    // part files in blocks.
    if (zip_close(archive_) != 0) fail("cannot write the zip archive");
    archive_ = nullptr;
    std::string block(64 * 1024, '\0');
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
}

} // namespace vw3::generators
