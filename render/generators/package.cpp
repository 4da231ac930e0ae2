// package.cpp - XML parts in temporary files and the zip archive over them.
#include "package.hpp"

#include "../option_check.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

PartFile::PartFile() : file_(std::tmpfile()) {
    if (!file_) throw Error(std::string("cannot create a temporary file: ") + std::strerror(errno));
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

namespace {
std::string temp_dir() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}
} // namespace

ZipPackage::ZipPackage(Output &out) : out_(out) {
    std::string pattern = temp_dir() + "/vw3-package-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw Error("cannot create a temporary file in " + temp_dir() + ": " + std::strerror(errno));
    ::close(fd);
    path_ = pattern;
    int err = 0;
    archive_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!archive_) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        std::string message = std::string("cannot start a zip archive: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        ::unlink(path_.c_str());
        throw Error(message);
    }
}

ZipPackage::~ZipPackage() {
    if (archive_) zip_discard(archive_);
    if (!path_.empty()) ::unlink(path_.c_str());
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
    std::FILE *f = std::fopen(path_.c_str(), "rb");
    if (!f) throw Error("cannot read the zip archive back: " + std::string(std::strerror(errno)));
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> guard(f, std::fclose);
    std::string block(64 * 1024, '\0');
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n > 0) out_.write(std::string_view(block.data(), n));
        if (n < block.size()) break;
    }
    if (std::ferror(f)) throw Error("cannot read the zip archive back");
    guard.reset();
    ::unlink(path_.c_str());
    path_.clear();
    buffers_.clear();
}

} // namespace vw3::generators
