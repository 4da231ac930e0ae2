// Facts about a document: what its events show and what only its bytes do.
#include <cstring>

#include "vw3render.hpp"

namespace vw3 {
namespace {

// Bytes the module passes over: no host call, no state, not counted.
constexpr uint8_t kIgnored[] = {0x01, 0x02, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F,
                                0x10, 0x11, 0x13, 0x15, 0x17, 0x1B, 0x1E};

// marginCount in the save block: bytes 18-19, i16 in host order; it counts
// entry 0, the default, as well.
constexpr std::size_t kMarginCountOffset = 18;

} // namespace

std::string_view ignored_byte_name(uint8_t byte) {
    switch (byte) {
    case 0x08: return "backspace";
    case 0x09: return "tab";
    case 0x0B: return "vertical tab";
    case 0x0C: return "form feed";
    case 0x1B: return "escape";
    default: return "";
    }
}

void FactsHandler::note(const CharStyle &style) {
    for (const StyleInfo &s : kStyles)
        if (style.styles.has(s.style)) facts_.styles.set(s.style, true);
    if (style.variant >= 1 && style.variant <= 4) facts_.variants[style.variant] = true;
}

void FactsHandler::paragraph_start(const ParagraphStyle &) { ++facts_.paragraphs; }
void FactsHandler::style_changed(const CharStyle &style) { note(style); }
void FactsHandler::page_break() { ++facts_.pageBreaks; }
void FactsHandler::ruler(const Ruler &) { ++facts_.layoutLines; }
void FactsHandler::header_footer(const HeaderFooter &hf) {
    ++(hf.footer ? facts_.footerLines : facts_.headerLines);
    for (const HeaderRun &run : hf.runs) note(run.style);
}

void ByteFacts::add(std::span<const std::byte> bytes) {
    for (const std::byte b : bytes) ++counts_[static_cast<uint8_t>(b)];
    facts_.size += bytes.size();
}

void ByteFacts::finish() {
    facts_.ignoredBytes.clear();
    for (const uint8_t b : kIgnored)
        if (counts_[b] != 0) facts_.ignoredBytes.emplace_back(b, counts_[b]);
}

DocumentFacts document_facts(const Module &module, Source &source, const ReaderOptions &options) {
    DocumentFacts facts;
    {
        // The raw bytes first, through the source's own routines.
        VwBlockFile *block = source.block();
        if (block->seek(block, 0, 0) != 0) throw Error("cannot seek to the start of the document");
        ByteFacts bytes(facts);
        std::array<std::byte, 64 * 1024> buffer;
        for (;;) {
            uint32_t got = 0;
            const int32_t rc = block->read(block, buffer.data(), buffer.size(), &got);
            if (rc != 0 || !source.read_error().empty()) {
                const std::string e = source.read_error();
                throw Error("read error" + (e.empty() ? std::string() : ": " + e));
            }
            if (got == 0) break;
            bytes.add(std::span(buffer.data(), got));
        }
        bytes.finish();
        if (block->seek(block, 0, 0) != 0) throw Error("cannot seek to the start of the document");
    }
    FactsHandler handler(facts);
    ReaderOptions ro = options;
    ro.showMarkup = false; // rulers as ruler events
    Reader reader(module, source, handler, ro);
    reader.set_whole_document(true);
    int16_t count = 0;
    const ReaderPoint start = reader.mark();
    std::memcpy(&count, start.module.save.data() + kMarginCountOffset, sizeof count);
    facts.marginEntries = count > 1 ? static_cast<uint32_t>(count - 1) : 0;
    reader.read_all();
    return facts;
}

} // namespace vw3
