// package.hpp - what the zip-packaged formats (ODT, DOCX) share: XML text
// written through a small buffer into a temporary file, and a zip archive
// written with libzip whose big parts come from such files, so that no
// part is ever held whole in memory.
#ifndef VW3_GENERATORS_PACKAGE_HPP
#define VW3_GENERATORS_PACKAGE_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vw3render.hpp"

struct zip;
struct zip_source;

namespace vw3::generators {

// The XML escape of one code point appended to `out`: & < > and " as
// entities, characters XML 1.0 forbids or discourages (C0, C1, U+FFFE,
// U+FFFF) as U+FFFD.
void append_xml_char(std::string &out, char32_t cp);
void append_xml_text(std::string &out, std::u32string_view text);
// The same for UTF-8 text; each byte of a broken sequence is U+FFFD.
void append_xml_utf8(std::string &out, std::string_view utf8);

// An XML part deflated as it is written, into an anonymous temporary
// file, in chunks of kChunk bytes: out() is appended to, flush_if_full()
// after each piece. The archive takes the deflated bytes as they are.
class PartFile {
public:
    static constexpr std::size_t kChunk = 128 * 1024;

    PartFile();
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    std::string &out() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= kChunk) flush();
    }
    void flush();

    // The finished stream, rewound, for the archive to read; this object
    // lets go of the file.
    struct Deflated {
        std::FILE *file;
        uint64_t size;           // of the part
        uint64_t compressedSize; // of the stream in `file`
        uint32_t crc;            // of the part
    };
    Deflated release();

private:
    struct Stream; // the chunks, their file and the threads that deflate them
    std::unique_ptr<Stream> stream_;
    std::string buffer_;
};

// A zip archive built in an anonymous temporary file and copied to `out` by finish().
// Parts are compressed (deflate) except those added as stored; parts
// from files come deflated.
class ZipPackage {
public:
    explicit ZipPackage(Output &out);
    ~ZipPackage();
    ZipPackage(const ZipPackage &) = delete;
    ZipPackage &operator=(const ZipPackage &) = delete;

    void add(std::string_view name, std::string content, bool stored = false);
    void add(std::string_view name, PartFile &part);
    void finish();

private:
    void add_source(std::string_view name, ::zip_source *source, int32_t method, uint32_t level);
    [[noreturn]] void fail(const char *what);

    struct ArchiveFile;
    Output &out_;
    std::unique_ptr<ArchiveFile> file_; // outlives archive_
    ::zip *archive_ = nullptr;
    std::vector<std::unique_ptr<std::string>> buffers_; // alive until zip_close
    struct DeflatedSource;
    std::vector<std::unique_ptr<DeflatedSource>> deflated_; // alive until zip_close
};

// The look of a paragraph as ODT and DOCX name it in a paragraph style.
struct ParagraphKey {
    int32_t left = 0;      // twips from the text area's left edge
    int32_t right = 0;     // twips from the text area's right edge
    int32_t firstLine = 0; // twips from `left` (negative: hanging)
    Align align = Align::Left;
    auto operator<=>(const ParagraphKey &) const = default;
};

// The text area: the document's columns 0..65 (0..9360 twips) between
// one-inch margins of a US Letter page, 12240 twips wide.
inline constexpr int32_t kPageMargin = 1440;
inline constexpr int32_t kPageWidth = VW3_TEXT_BOUND_RIGHT; // the text bounds' width
inline constexpr int32_t kPageHeight = 15840;
inline constexpr int32_t kTextRight = kPageWidth - 2 * kPageMargin; // 9360

ParagraphKey paragraph_key(const ParagraphStyle &style);

// The font face: the option's name, else a monospaced face like the
// documents' typewriter. Throws UnknownOption for a name no file can
// carry (check_option_value()).
std::string font_name(const RenderOptions &options);
inline constexpr std::string_view kDefaultFont = "DejaVu Sans Mono";

} // namespace vw3::generators

#endif
