/*
 * Writes a PDF strictly forward through a sink, counting bytes in offset_ so that the
 * cross-reference table can be built without seeking back. Pages come first through put_page(),
 * which records one size per page group. end_pages() then fixes the number of the first later
 * object; reserve() and finish() call it themselves. Objects after the pages leave their number
 * and offset in objects_, and finish(), called once at the end, turns sizes and offsets into the
 * table. The free functions format the numbers and strings that go into those objects.
 */
#include "file.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <utility>

#include "vw3render.hpp"
#include "vw3text.hpp"

namespace vw3::generators::pdf {

// Scales, rounds to an integer, drops trailing zeros and writes the digits backwards from the end
// of a buffer. 12.5 with 3 decimals becomes 12500, then 125 with one place left, and comes out as
// 12.5.
void put_number(std::string &out, double value, int decimals) {
    // Fixed point in integers: to_chars with a precision goes through a
    // general printf path many times slower, and these are most of a page's
    // operators.
    static constexpr double kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    decimals = std::clamp(decimals, 0, 6);
    // The limit keeps the product in range for int64_t: 1e12 times the largest scale, 1e6, is
    // 1e18. Anything beyond it, and NaN or infinity, is written as 0.
    if (!std::isfinite(value) || std::fabs(value) > 1e12) value = 0;
    const auto scaled = static_cast<int64_t>(std::llround(value * kScale[decimals]));
    // Tested after rounding, so -0.0004 at 3 decimals gives 0 and not -0.
    if (scaled == 0) {
        out += '0';
        return;
    }
    uint64_t magnitude = scaled < 0 ? static_cast<uint64_t>(-scaled) : static_cast<uint64_t>(scaled);
    char buf[32];
    char *end = buf + sizeof buf, *p = end;
    int places = decimals;
    // Trailing zeros of the fraction are not written.
    while (places > 0 && magnitude % 10 == 0) {
        magnitude /= 10;
        --places;
    }
    // Runs for exactly the places left, even once magnitude is 0, which supplies the leading zeros
    // of the fraction: 0.05 is 5 with two places and gives 05 here.
    for (int i = 0; i < places; ++i) {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (places > 0) *--p = '.';
    // A do loop, so that a value below 1 still gets a 0 before the point.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (scaled < 0) *--p = '-';
    out.append(p, end);
}

void put_int(std::string &out, int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, ec == std::errc{} ? end : buf);
}

// A single byte outside 0x20 to 0x7E, control characters included, switches the whole string to
// the hexadecimal UTF-16 form.
void put_text_string(std::string &out, std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) ascii = false;
    if (ascii) {
        out += '(';
        for (char c : utf8) {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += c;
        }
        out += ')';
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    auto unit = [&](uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    out += "<FEFF";
    while (!utf8.empty()) {
        char32_t cp = 0xFFFD;
        // At least one byte is consumed per round, so the loop ends even if no sequence is
        // recognised, and the min below keeps remove_prefix within the string.
        const std::size_t n = std::max<std::size_t>(utf8_sequence(utf8, cp), 1);
        utf8.remove_prefix(std::min(n, utf8.size()));
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
            // whose low ten bits 0x200 give DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    out += '>';
}

Deflater::Deflater(int level) : c_(libdeflate_alloc_compressor(level)) {
    if (!c_) throw std::bad_alloc();
}
Deflater::~Deflater() { libdeflate_free_compressor(c_); }

void Deflater::compress(std::string_view in, std::string &out) {
    // Sized to the library's worst case first, then cut to the bytes really produced.
    out.resize(libdeflate_zlib_compress_bound(c_, in.size()));
    const std::size_t n = libdeflate_zlib_compress(c_, in.data(), in.size(), out.data(), out.size());
    if (n == 0) throw Error("cannot compress a PDF stream");
    out.resize(n);
}

File::~File() = default;

File::File(Sink sink) : sink_(std::move(sink)), deflate_(kLevel) {
    // A binary comment after the header, so that transfers treat the file as binary.
    write("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    firstGroup_ = offset_;
}

// Fills with spaces so that the object, its 8-byte ending included, takes exactly `length` bytes.
// finish() computes offsets from these lengths, so text that doesn't fit throws.
void File::pad(std::string &s, std::size_t length) {
    if (s.size() + 8 > length) throw Error("too many pages for the PDF");
    s.resize(length - 8, ' ');
    s += "\nendobj\n";
}

void File::put_outline_entry(uint64_t page, std::string_view title, bool last) {
    // Page 0 has entry 8. Neighbouring entries are 3 numbers away, and the page itself is 2 below.
    const uint64_t item = kFirstPage + 3 * page + 2;
    scratch_.clear();
    put_int(scratch_, static_cast<int64_t>(item));
    scratch_ += " 0 obj\n<< /Title ";
    put_text_string(scratch_, title);
    scratch_ += " /Parent 3 0 R";
    if (page > 0) {
        scratch_ += " /Prev ";
        put_int(scratch_, static_cast<int64_t>(item - 3));
        scratch_ += " 0 R";
    }
    if (!last) {
        scratch_ += " /Next ";
        put_int(scratch_, static_cast<int64_t>(item + 3));
        scratch_ += " 0 R";
    }
    scratch_ += " /Dest [";
    put_int(scratch_, static_cast<int64_t>(item - 2));
    scratch_ += " 0 R /XYZ 0 792 0] >>";
    pad(scratch_, kOutlineLength);
    write(scratch_);
}

// Must not be called after end_pages(), because the numbers it would use are then handed out by
// reserve().
void File::put_page(std::string_view compressed, std::string_view title) {
    const uint64_t k = sizes_.size();
    if (kFirstPage + 3 * (k + 1) + 64 > UINT32_MAX) throw Error("too many pages for the PDF");
    const uint64_t start = offset_;
    // The previous page's entry waits until now because only now is it known to need a /Next.
    // Group k is therefore the entry of page k - 1, page k, then its contents; group 0 has no
    // entry.
    if (k > 0) put_outline_entry(k - 1, pendingTitle_, false);
    pendingTitle_.assign(title);
    const uint64_t page = kFirstPage + 3 * k;
    scratch_.clear();
    put_int(scratch_, static_cast<int64_t>(page));
    scratch_ += " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 5 0 R /Contents ";
    put_int(scratch_, static_cast<int64_t>(page + 1));
    scratch_ += " 0 R >>";
    pad(scratch_, kPageLength);
    write(scratch_);
    scratch_.clear();
    put_int(scratch_, static_cast<int64_t>(page + 1));
    scratch_ += " 0 obj\n<< /Length ";
    put_int(scratch_, static_cast<int64_t>(compressed.size()));
    scratch_ += " /Filter /FlateDecode >>\nstream\n";
    write(scratch_);
    write(compressed);
    write("\nendstream\nendobj\n");
    if (offset_ - start > UINT32_MAX) throw Error("a PDF page too large");
    sizes_.push_back(static_cast<uint32_t>(offset_ - start));
}

void File::end_pages() {
    // next_ doubles as the flag for having run: it is at least kFirstPage afterwards, so repeated
    // calls do nothing.
    if (next_ != 0) return;
    const uint64_t pages = sizes_.size();
    if (pages > 0) {
        lastOutline_ = offset_;
        put_outline_entry(pages - 1, pendingTitle_, true);
    }
    next_ = static_cast<uint32_t>(kFirstPage + 3 * pages);
}

uint32_t File::reserve() {
    end_pages();
    return next_++;
}

// `body` must not view scratch_, which is cleared before the body is written. The offset is noted
// before the first byte goes out.
void File::put_object(uint32_t number, std::string_view body) {
    objects_.emplace_back(number, offset_);
    scratch_.clear();
    put_int(scratch_, number);
    scratch_ += " 0 obj\n";
    write(scratch_);
    write(body);
    write("\nendobj\n");
}

void File::put_stream(uint32_t number, std::string_view dict, std::string_view data) {
    objects_.emplace_back(number, offset_);
    deflate_.compress(data, compressed_);
    std::string head;
    put_int(head, number);
    head += " 0 obj\n<< ";
    head += dict;
    head += " /Length ";
    put_int(head, static_cast<int64_t>(compressed_.size()));
    head += " /Filter /FlateDecode >>\nstream\n";
    write(head);
    write(compressed_);
    write("\nendstream\nendobj\n");
}

void File::finish(std::string_view resources, std::string_view info) {
    end_pages();
    const uint64_t pages = sizes_.size();
    std::string s;
    put_object(1, pages > 0 ? "<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R /PageMode /UseOutlines >>"
                            : "<< /Type /Catalog /Pages 2 0 R >>");
    // The page tree: one level, its kids written a block at a time.
    objects_.emplace_back(2, offset_);
    s = "2 0 obj\n<< /Type /Pages /Count ";
    put_int(s, static_cast<int64_t>(pages));
    s += " /Kids [";
    for (uint64_t k = 0; k < pages; ++k) {
        put_int(s, static_cast<int64_t>(kFirstPage + 3 * k));
        s += " 0 R ";
        // Flushed in blocks, so the kids of a long document never sit in memory as one string.
        if (s.size() > 60000) {
            write(s);
            s.clear();
        }
    }
    s += "] >>\nendobj\n";
    write(s);
    s = "<< /Type /Outlines /Count ";
    put_int(s, static_cast<int64_t>(pages));
    if (pages > 0) {
        s += " /First ";
        put_int(s, kFirstPage + 2);
        s += " 0 R /Last ";
        put_int(s, static_cast<int64_t>(kFirstPage + 3 * (pages - 1) + 2));
        s += " 0 R";
    }
    s += " >>";
    put_object(3, s);
    put_object(4, std::string("<< ").append(info).append(" >>"));
    put_object(kResources, resources);

    // The cross-reference table, in object order.
    const uint64_t xref = offset_;
    const uint32_t count = next_;
    // Slots for the objects that aren't part of a page, with the page numbers squeezed out. With 2
    // pages and one reserved object, count is 13, there are 7 slots, and object 12 uses slot 6. A
    // reserved number must have been written by now, or its slot stays 0.
    std::vector<uint64_t> others(count - kFirstPage - 3 * pages + kFirstPage, 0);
    auto other_slot = [&](uint32_t n) -> uint64_t & {
        return others[n < kFirstPage ? n : n - 3 * pages];
    };
    for (const auto &[n, at] : objects_) other_slot(n) = at;
    s = "xref\n0 ";
    put_int(s, count);
    s += "\n0000000000 65535 f\r\n";
    auto put_entry = [&](uint64_t at) {
        if (at > 9999999999ULL) throw Error("a PDF too large for its cross-reference table");
        // Entries have a fixed width of 20 bytes; the offset is filled in from the right over the
        // zeros.
        char entry[] = "0000000000 00000 n\r\n";
        for (int i = 9; i >= 0 && at > 0; --i, at /= 10) entry[i] = static_cast<char>('0' + at % 10);
        s.append(entry, 20);
        if (s.size() > 60000) {
            write(s);
            s.clear();
        }
    };
    for (uint32_t n = 1; n < kFirstPage; ++n) put_entry(other_slot(n));
    uint64_t group = firstGroup_;
    for (uint64_t k = 0; k < pages; ++k) {
        // If group 0 starts at 15 and is 1000 bytes long, page 0 is at 15, its contents at 175 and
        // its outline entry at 1015, where group 1 begins; page 1 follows at 1207.
        const uint64_t page = group + (k > 0 ? kOutlineLength : 0);
        put_entry(page);
        put_entry(page + kPageLength);
        put_entry(k + 1 < pages ? group + sizes_[k] : lastOutline_);
        group += sizes_[k];
    }
    for (uint32_t n = kFirstPage + static_cast<uint32_t>(3 * pages); n < count; ++n) put_entry(other_slot(n));
    s += "trailer\n<< /Size ";
    put_int(s, count);
    s += " /Root 1 0 R /Info 4 0 R >>\nstartxref\n";
    put_int(s, static_cast<int64_t>(xref));
    s += "\n%%EOF\n";
    write(s);
}

} // namespace vw3::generators::pdf
