// file.hpp - a PDF file written front to back: the header, one group of
// objects per page as it is finished (its compressed content stream, the
// page and an outline entry), then the shared objects, the cross-reference
// table and the trailer. Memory holds two pages and four bytes per page
// written: a page is compressed on a thread of its own while the next is
// laid out (at once, when no thread can be started), and the file is
// written on the caller's thread, in order.
//
// Object numbers are fixed by the plan below, so a page refers to the
// shared objects before they are written:
//   1 catalog, 2 page tree, 3 outline, 4 document information,
//   5 the resources every page shares (the fonts, known at the end);
//   6 + 3k page k, 7 + 3k its contents, 8 + 3k its outline entry;
//   after the pages, the objects finish() is given.
// A page and an outline entry are padded to fixed lengths, so one size
// per page group locates its three objects.
#ifndef VW3_GENERATORS_PDF_FILE_HPP
#define VW3_GENERATORS_PDF_FILE_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace vw3::generators::pdf {

// Numbers as the content streams and dictionaries write them: at most
// `decimals` places, no trailing zeros, no exponent.
void put_number(std::string &out, double value, int decimals = 3);
void put_int(std::string &out, int64_t value);
// A text string (document information, outline titles): a literal when
// it is printable ASCII, UTF-16BE with a byte order mark otherwise.
void put_text_string(std::string &out, std::string_view utf8);

// Whole-buffer deflate (zlib format, as /FlateDecode reads it).
class Deflater {
public:
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    // `in` compressed, replacing `out`.
    void compress(std::string_view in, std::string &out);

private:
    libdeflate_compressor *c_;
};

class File {
public:
    using Sink = std::function<void(std::string_view)>;
    // The compression level of every stream: on page content, level 2
    // saves 1.3 % of level 1's bytes at 1.5 times its time, level 6
    // 3.3 % at 2.8 times.
    static constexpr int kLevel = 1;
    explicit File(Sink sink);
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // One page, its content compressed at kLevel: written with the
    // outline entry of the page before; `title` is its own outline
    // entry's.
    void put_page(std::string_view compressed, std::string_view title);
    // No more pages: the last outline entry is written.
    void end_pages();

    // An object after the pages (after end_pages()): its number, to be
    // written by put_object or put_stream.
    uint32_t reserve();
    // Writes object `number` ("<< ... >>" or any direct object).
    void put_object(uint32_t number, std::string_view body);
    // A stream object: `data` deflated, with `dict` ("/Length1 5" and the
    // like, without /Length and /Filter).
    void put_stream(uint32_t number, std::string_view dict, std::string_view data);

    // The shared objects and the end of the file: `resources` is the
    // resource dictionary of every page, `info` the document
    // information's entries ("/Title (x) /Creator (y)").
    void finish(std::string_view resources, std::string_view info);

    static constexpr uint32_t kResources = 5;

private:
    static constexpr uint32_t kFirstPage = 6;
    static constexpr std::size_t kPageLength = 160, kOutlineLength = 192;
    void write(std::string_view s) {
        sink_(s);
        offset_ += s.size();
    }
    void put_outline_entry(uint64_t page, std::string_view title, bool last);
    static void pad(std::string &s, std::size_t length);

    Sink sink_;
    Deflater deflate_;
    uint64_t offset_ = 0;
    uint64_t firstGroup_ = 0;      // where page 0's objects begin
    std::vector<uint32_t> sizes_;  // each page group's bytes
    std::string pendingTitle_;     // the outline entry of the last page written
    uint64_t lastOutline_ = 0;     // where the last page's outline entry is
    std::vector<std::pair<uint32_t, uint64_t>> objects_; // after the pages: number, offset
    uint32_t next_ = 0;            // the next object number after the pages
    std::string compressed_, scratch_;
};

} // namespace vw3::generators::pdf

#endif
