// Facts about a document: what its events show and what only its bytes do.
#include <cstring>

#include "prescan.hpp"
#include "vw3render.hpp"

namespace vw3 {
namespace {

// Bytes the module passes over: no host call, no state, not counted.
constexpr uint8_t kIgnored[] = {0x01, 0x02, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x0F,
                                0x10, 0x11, 0x13, 0x15, 0x17, 0x1B, 0x1E};

// marginCount in the save block: bytes 18-19, i16 in host order; it counts
// entry 0, the default, as well.
constexpr std::size_t kMarginCountOffset = 18;

// Hands every event to the generator and to the facts.
class Tee final : public DocumentHandler {
public:
    // The comma operator runs left to right, so a_ has handled an event before b_ sees it.
    // render_with_facts passes the writer as a and the facts as b, so an exception from the writer
    // keeps that event from being counted. Both are held by reference and must outlive the Tee.
    Tee(DocumentHandler &a, DocumentHandler &b) : a_(a), b_(b) {}
    void document_start(const DocumentInfo &info) override { a_.document_start(info), b_.document_start(info); }
    void document_end() override { a_.document_end(), b_.document_end(); }
    void paragraph_start(const ParagraphStyle &style) override { a_.paragraph_start(style), b_.paragraph_start(style); }
    void paragraph_end(ParagraphEnd how) override { a_.paragraph_end(how), b_.paragraph_end(how); }
    void text(const TextRun &run) override { a_.text(run), b_.text(run); }
    void style_changed(const CharStyle &style) override { a_.style_changed(style), b_.style_changed(style); }
    void hard_space() override { a_.hard_space(), b_.hard_space(); }
    void hard_hyphen() override { a_.hard_hyphen(), b_.hard_hyphen(); }
    void page_break() override { a_.page_break(), b_.page_break(); }
    void paragraph_align(Align align) override { a_.paragraph_align(align), b_.paragraph_align(align); }
    void ruler(const Ruler &ruler) override { a_.ruler(ruler), b_.ruler(ruler); }
    void dot_command(const DotCommand &command) override { a_.dot_command(command), b_.dot_command(command); }
    void header_footer(const HeaderFooter &hf) override { a_.header_footer(hf), b_.header_footer(hf); }

private:
    DocumentHandler &a_;
    DocumentHandler &b_;
};

// Hands every event to each of several handlers.
class FanOut final : public DocumentHandler {
public:
    // The pointers are borrowed: the handlers must outlive this object, and none may be null,
    // since each() dereferences them unchecked. Delivery follows the order of the vector, and an
    // exception from one handler keeps the event from those after it.
    explicit FanOut(std::vector<DocumentHandler *> to) : to_(std::move(to)) {}
    void document_start(const DocumentInfo &info) override { each([&](DocumentHandler &h) { h.document_start(info); }); }
    void document_end() override { each([](DocumentHandler &h) { h.document_end(); }); }
    void paragraph_start(const ParagraphStyle &style) override { each([&](DocumentHandler &h) { h.paragraph_start(style); }); }
    void paragraph_end(ParagraphEnd how) override { each([&](DocumentHandler &h) { h.paragraph_end(how); }); }
    void text(const TextRun &run) override { each([&](DocumentHandler &h) { h.text(run); }); }
    void style_changed(const CharStyle &style) override { each([&](DocumentHandler &h) { h.style_changed(style); }); }
    void hard_space() override { each([](DocumentHandler &h) { h.hard_space(); }); }
    void hard_hyphen() override { each([](DocumentHandler &h) { h.hard_hyphen(); }); }
    void page_break() override { each([](DocumentHandler &h) { h.page_break(); }); }
    void paragraph_align(Align align) override { each([&](DocumentHandler &h) { h.paragraph_align(align); }); }
    void ruler(const Ruler &ruler) override { each([&](DocumentHandler &h) { h.ruler(ruler); }); }
    void dot_command(const DotCommand &command) override { each([&](DocumentHandler &h) { h.dot_command(command); }); }
    void header_footer(const HeaderFooter &hf) override { each([&](DocumentHandler &h) { h.header_footer(hf); }); }

private:
    template <typename F> void each(F &&f) {
        for (DocumentHandler *h : to_) f(*h);
    }
    std::vector<DocumentHandler *> to_;
};

// Entries of the margin table the prescan committed, from the first mark.
uint32_t margin_entries(const Reader &reader) {
    // The copy through memcpy avoids a misaligned read from the byte block. A stored count of 5
    // gives 4 entries; 1, 0 or a negative count gives 0, so the subtraction never wraps. Callers
    // ask before read_all(), while the reader still stands at its first mark.
    int16_t count = 0;
    const ReaderPoint start = reader.mark();
    std::memcpy(&count, start.module.save.data() + kMarginCountOffset, sizeof count);
    return count > 1 ? static_cast<uint32_t>(count - 1) : 0;
}

void rewind(Source &source) {
    // A failed seek throws rather than returning, because a pass that started elsewhere would
    // yield a partial document without notice.
    VwBlockFile *block = source.block();
    if (block->seek(block, 0, 0) != 0) throw Error("cannot seek to the start of the document");
}

// Every byte of the source in order, through its own routines, then back
// to its start.
template <typename F> void each_piece(Source &source, F &&piece) {
    // Going back first makes the result independent of where an earlier pass left the source.
    rewind(source);
    VwBlockFile *block = source.block();
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        // Cleared before each read, so a read that leaves it alone counts as the end of the data
        // and not as the previous length.
        uint32_t got = 0;
        const int32_t rc = block->read(block, buffer.data(), buffer.size(), &got);
        // Either signal is an error: a nonzero return code, or a message held by the source even
        // when the code is 0. The message is added to the exception only when there is one.
        if (rc != 0 || !source.read_error().empty()) {
            const std::string e = source.read_error();
            throw Error("read error" + (e.empty() ? std::string() : ": " + e));
        }
        if (got == 0) break;
        // The span points into the local buffer, which the next read overwrites, so a callback
        // must copy whatever it wants to keep.
        piece(std::span<const std::byte>(buffer.data(), got));
    }
    // Callers start a Reader or a prescan right after this without a rewind of their own. On an
    // exception this line is not reached and the position stays where the read failed.
    rewind(source);
}

constexpr std::string_view kTrailingLabel = "Text after the end of the document";

// The facts the events show, through a Reader of their own.
void event_facts(const Module &module, Source &source, const ReaderOptions &options, DocumentFacts &facts) {
    // The handler adds to the counters in facts and does not reset them, so a second run over the
    // same facts would double the paragraphs, page breaks and layout lines.
    FactsHandler handler(facts);
    ReaderOptions ro = options;
    ro.showMarkup = false; // rulers as ruler events
    Reader reader(module, source, handler, ro);
    reader.set_whole_document(true);
    // Taken before read_all(), because the count wanted is the one in force at the start of the
    // document.
    facts.marginEntries = margin_entries(reader);
    reader.read_all();
}

} // namespace

// Covers just some of the bytes in kIgnored; for the others, such as 0x01, the result is an empty
// view that the caller has to handle. The views point at string literals and stay valid for good.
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

// Styles and variants are only ever switched on, so the facts gather everything used anywhere in
// the document. The range test also guards the index: a variant outside 1 to 4 is dropped.
void FactsHandler::note(const CharStyle &style) {
    for (const StyleInfo &s : kStyles)
        if (style.styles.has(s.style)) facts_.styles.set(s.style, true);
    if (style.variant >= 1 && style.variant <= 4) facts_.variants[style.variant] = true;
}

// An empty line is a paragraph to the format, not to a reader.
void FactsHandler::paragraph_start(const ParagraphStyle &) { textInParagraph_ = false; }
// The paragraph is counted at its end, when it is known whether any of its runs held text.
// Clearing the flag here as well keeps a second end without a start from counting again.
void FactsHandler::paragraph_end(ParagraphEnd) {
    if (textInParagraph_) ++facts_.paragraphs;
    textInParagraph_ = false;
}
// A run of spaces alone does not make a paragraph count, but it does not clear the flag either:
// "ab" followed by "  " still counts once.
void FactsHandler::text(const TextRun &run) {
    if (run.bytes().find_first_not_of(' ') != std::string_view::npos) textInParagraph_ = true;
}
// Unlike an ordinary space, a hard space is enough to make the paragraph count.
void FactsHandler::hard_space() { textInParagraph_ = true; }
void FactsHandler::hard_hyphen() { textInParagraph_ = true; }
void FactsHandler::style_changed(const CharStyle &style) { note(style); }
void FactsHandler::page_break() { ++facts_.pageBreaks; }
void FactsHandler::ruler(const Ruler &) { ++facts_.layoutLines; }
// Header and footer lines have counters of their own and leave textInParagraph_ alone, so they do
// not add to the paragraphs. Their runs arrive inside the event, so their styles are noted here.
void FactsHandler::header_footer(const HeaderFooter &hf) {
    ++(hf.footer ? facts_.footerLines : facts_.headerLines);
    for (const HeaderRun &run : hf.runs) note(run.style);
}

// The match state and the counts live in the object, so a mark split over two pieces is still
// found. Pieces must therefore come in document order, and one object serves one document.
void ByteFacts::add(std::span<const std::byte> bytes) {
    static constexpr uint8_t kEnd[] = {0x1A, 0x1A, 'L'};
    facts_.size += bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (ended_) {
            // Reached on the first byte after the mark, or at index 0 of a later piece; the rest
            // is added in one go. In a piece of 10 bytes with the mark at 2 to 4, the loop arrives
            // here at i = 5 and adds 5.
            facts_.afterEndMark += bytes.size() - i;
            return;
        }
        const auto b = static_cast<uint8_t>(bytes[i]);
        // Counting stops with the mark, so ignored_total() can add afterEndMark to these counts
        // without taking a byte twice.
        ++counts_[b];
        // endMatched_ is the number of mark bytes seen so far and the index of the one expected
        // next. The bytes 1A 1A 1A 4C take it through 1, 2, 2 and 3, and the mark is found at the
        // last.
        if (b == kEnd[endMatched_]) {
            if (++endMatched_ == 3) ended_ = true;
        } else {
            // The module looks for the mark again at the next 0x1A: a third
            // one in a row still leaves the last two as its start.
            endMatched_ = b == kEnd[0] ? (endMatched_ == 2 ? 2 : 1) : 0;
        }
    }
}

uint64_t DocumentFacts::ignored_total() const {
    uint64_t n = afterEndMark;
    for (const auto &[byte, count] : ignoredBytes) n += count;
    return n;
}

// Call this after the last add(). It rebuilds the list from the counts, so a repeated call does
// not duplicate entries; bytes that did not occur get no entry, and the order is that of kIgnored.
void ByteFacts::finish() {
    facts_.ignoredBytes.clear();
    for (const uint8_t b : kIgnored)
        if (counts_[b] != 0) facts_.ignoredBytes.emplace_back(b, counts_[b]);
}

// Without appendTrailing the source is not touched. Otherwise this reads all of it and leaves it
// at its start. The facts are local and serve only to find the mark, so finish() is not needed.
std::string detail::trailing_text(Source &source, const RenderOptions &options) {
    std::string after;
    if (!options.appendTrailing) return after;
    DocumentFacts facts;
    ByteFacts bytes(facts);
    each_piece(source, [&](std::span<const std::byte> piece) {
        // Once the mark has passed, the rest of each piece counts as after it.
        const uint64_t before = facts.afterEndMark;
        bytes.add(piece);
        // The growth of afterEndMark is the length of this piece's tail. If the mark ends at index
        // 59 of a piece of 100 bytes, n is 40 and the copy starts at offset 60; before the mark n
        // is 0 and nothing is copied.
        const auto n = static_cast<size_t>(facts.afterEndMark - before);
        after.append(reinterpret_cast<const char *>(piece.data()) + piece.size() - n, n);
    });
    return after;
}

// The code page is known only from this event, so it is kept for decoding the extra bytes in
// document_end(). The pointer is not owned and must stay valid until then.
void detail::TrailingSection::document_start(const DocumentInfo &info) {
    page_ = info.codePage;
    to_.document_start(info);
}

// The extra paragraphs go out before document_end() is passed on, so the wrapped handler takes
// them as part of the document. With no bytes, or no code page to decode them, just the end is
// forwarded.
void detail::TrailingSection::document_end() {
    if (!bytes_.empty() && page_ != nullptr) {
        // Lines without their control bytes; no empty lines at the end.
        std::vector<std::string> lines(1);
        for (size_t i = 0; i < bytes_.size(); ++i) {
            const auto b = static_cast<uint8_t>(bytes_[i]);
            if (b == '\r' || b == '\n') {
                // A CR LF pair is one line break: "a\r\nb" gives two lines, while "a\n\rb" gives
                // three with an empty one between.
                if (b == '\r' && i + 1 < bytes_.size() && bytes_[i + 1] == '\n') ++i;
                lines.emplace_back();
            } else if (b >= 0x20) {
                lines.back() += static_cast<char>(b);
            }
        }
        while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
        // If nothing but blanks and control bytes followed the mark, the list is empty by now, and
        // neither the label nor the page break appears.
        if (!lines.empty()) {
            const CharStyle plain;
            to_.page_break();
            ParagraphStyle style;
            style.pageBreakBefore = true;
            // The first call, for the label, carries pageBreakBefore; the lambda then clears it,
            // so the lines that follow stay on the same page.
            auto paragraph = [&](std::string_view bytes) {
                to_.paragraph_start(style);
                style.pageBreakBefore = false;
                // The change is announced only when the last style differs from plain, and the
                // assignment keeps later paragraphs from announcing it again.
                if (!(style_ == plain)) to_.style_changed(style_ = plain);
                if (bytes.empty()) return to_.paragraph_end(ParagraphEnd::EmptyLine);
                to_.text(TextRun(bytes, *page_, plain));
                to_.paragraph_end(ParagraphEnd::ParagraphMark);
            };
            paragraph(kTrailingLabel);
            for (const std::string &line : lines) paragraph(line);
        }
    }
    to_.document_end();
}

// The wrapper is built in the caller's slot and the returned reference points into it, so the slot
// must stay in place and outlive the reference. With no trailing bytes the slot stays empty and
// the handler itself comes back.
DocumentHandler &detail::with_trailing(DocumentHandler &handler, std::string_view trailing,
                                       std::optional<TrailingSection> &slot) {
    return trailing.empty() ? handler : slot.emplace(handler, trailing);
}

DocumentFacts document_facts(const Module &module, Source &source, const ReaderOptions &options) {
    DocumentFacts facts;
    {
        // The raw bytes first.
        ByteFacts bytes(facts);
        // This pass ends with the source at its start, which is where the Reader in event_facts
        // has to begin.
        each_piece(source, [&](std::span<const std::byte> piece) { bytes.add(piece); });
        bytes.finish();
    }
    event_facts(module, source, options, facts);
    return facts;
}

// Renders one target and fills the facts that events show, plus the margin entries; the size and
// the ignored bytes are left to document_facts(). A generator with a call sink is driven by a
// Document, the others by a Reader, and finish() is reached only if every pass succeeded.
void render_with_facts(const Module &module, Source &source, const FormatInfo &format,
                       const RenderOptions &options, Output &out, DocumentFacts &facts) {
    const std::unique_ptr<Generator> g = format.make(out, options);
    ReaderOptions ro;
    ro.codePage = options.codePage;
    ro.showMarkup = options.showMarkup;
    // Fetched before any rendering pass, because it moves the source. A generator that takes calls
    // gets no trailing text.
    const std::string trailing = g->call_sink() ? std::string() : detail::trailing_text(source, options);
    std::optional<detail::TrailingSection> slot;
    DocumentHandler &writer = detail::with_trailing(*g, trailing, slot);
    if (Sink *calls = g->call_sink()) {
        // The trace sees calls, not events: the facts take a pass of their own.
        event_facts(module, source, ro, facts);
        // event_facts has read the source through, so without this the conversion would begin at
        // the end.
        rewind(source);
        Document doc(module, source, *calls, Chunking::Whole);
        doc.convert_all();
    } else if (options.showMarkup) {
        // Rulers become text then; the facts need them as rulers.
        event_facts(module, source, ro, facts);
        rewind(source);
        detail::prescan(module, source, *g, ro, trailing);
        Reader reader(module, source, writer, ro);
        reader.set_whole_document(true);
        reader.read_all();
    } else {
        detail::prescan(module, source, *g, ro, trailing);
        FactsHandler handler(facts);
        // No markup is shown here, so rulers arrive as ruler events and one pass can serve both
        // the writer and the facts.
        Tee both(writer, handler);
        Reader reader(module, source, both, ro);
        reader.set_whole_document(true);
        facts.marginEntries = margin_entries(reader);
        reader.read_all();
    }
    g->finish();
}

// Renders all targets with as few passes as their reading options allow: those that read like the
// first event generator share one, each other target takes its own. A null facts pointer means no
// facts are wanted.
void render_many(const Module &module, Source &source, std::span<const RenderTarget> targets, DocumentFacts *facts) {
    std::vector<std::unique_ptr<Generator>> generators;
    for (const RenderTarget &t : targets) generators.push_back(t.format->make(*t.out, t.options));
    // Read once for every target that appends them; each generator's own
    // code page decodes them.
    std::string trailing;
    for (size_t i = 0; i < targets.size() && trailing.empty(); ++i)
        if (generators[i]->call_sink() == nullptr) trailing = detail::trailing_text(source, targets[i].options);
    // Sized once and not resized afterwards, since writers keeps pointers to the sections inside
    // these slots.
    std::vector<std::optional<detail::TrailingSection>> slots(targets.size());
    std::vector<DocumentHandler *> writers;
    for (size_t i = 0; i < targets.size(); ++i) {
        const bool append = targets[i].options.appendTrailing && generators[i]->call_sink() == nullptr;
        writers.push_back(&detail::with_trailing(*generators[i], append ? trailing : std::string_view(), slots[i]));
    }
    // A generator that must see the whole document before it writes (the
    // PDF's pitch) takes its look first, as render() gives it one.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (generators[i]->call_sink() != nullptr) continue;
        ReaderOptions ro;
        ro.codePage = targets[i].options.codePage;
        ro.showMarkup = targets[i].options.showMarkup;
        detail::prescan(module, source, *generators[i], ro,
                        targets[i].options.appendTrailing ? std::string_view(trailing) : std::string_view());
    }
    // The first event generator's reading decides the shared pass; the
    // facts join it when it shows no markup (they need rulers as rulers).
    std::optional<size_t> lead;
    // Stays empty when every target takes calls, and then there is no shared pass.
    for (size_t i = 0; i < targets.size() && !lead; ++i)
        if (generators[i]->call_sink() == nullptr) lead = i;
    std::vector<bool> done(targets.size(), false);
    bool first = true;
    // The first pass relies on the source being at its start; each later one rewinds. The facts
    // handler is declared outside the if so that it lives until the Reader is done with it.
    auto pass = [&](const ReaderOptions &ro, std::vector<DocumentHandler *> handlers, bool withFacts) {
        if (!first) rewind(source);
        first = false;
        std::optional<FactsHandler> factsHandler;
        if (withFacts) handlers.push_back(&factsHandler.emplace(*facts));
        FanOut all(std::move(handlers));
        Reader reader(module, source, all, ro);
        reader.set_whole_document(true);
        if (withFacts) facts->marginEntries = margin_entries(reader);
        reader.read_all();
    };
    // A null pointer counts as done, which keeps every later use of *facts from being reached.
    bool factsDone = facts == nullptr;
    if (lead) {
        const RenderOptions &lo = targets[*lead].options;
        ReaderOptions ro;
        ro.codePage = lo.codePage;
        ro.showMarkup = lo.showMarkup;
        std::vector<DocumentHandler *> handlers;
        for (size_t i = 0; i < targets.size(); ++i) {
            const RenderOptions &o = targets[i].options;
            // Only the options that change the reading have to match: markup and code page. The
            // rest were given to each generator when it was made and may differ.
            if (generators[i]->call_sink() == nullptr && o.showMarkup == lo.showMarkup && o.codePage.table() == lo.codePage.table()) {
                handlers.push_back(writers[i]);
                done[i] = true;
            }
        }
        const bool withFacts = !factsDone && !lo.showMarkup;
        pass(ro, std::move(handlers), withFacts);
        factsDone = factsDone || withFacts;
    }
    // Left here are the generators that take calls and the event generators whose markup or code
    // page differs from the lead's.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (done[i]) continue;
        if (!first) rewind(source);
        first = false;
        if (Sink *calls = generators[i]->call_sink()) {
            Document doc(module, source, *calls, Chunking::Whole);
            doc.convert_all();
        } else {
            ReaderOptions ro;
            ro.codePage = targets[i].options.codePage;
            ro.showMarkup = targets[i].options.showMarkup;
            Reader reader(module, source, *writers[i], ro);
            reader.set_whole_document(true);
            reader.read_all();
        }
    }
    // Happens when the lead shows markup or no target takes events. event_facts turns markup off
    // itself, so only the code page is taken over, from the first target.
    if (!factsDone) {
        if (!first) rewind(source);
        ReaderOptions ro;
        if (!targets.empty()) ro.codePage = targets[0].options.codePage;
        event_facts(module, source, ro, *facts);
    }
    // Finished only after all passes, so an exception in any of them leaves every generator
    // unfinished.
    for (const std::unique_ptr<Generator> &g : generators) g->finish();
}

} // namespace vw3
