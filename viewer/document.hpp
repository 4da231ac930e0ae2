// document.hpp - the document as screen lines, converted a chunk at a time
// on demand (Converter), and the background pass that indexes the whole
// document on a module instance of its own (Indexer).
#ifndef VW3VIEW_DOCUMENT_HPP
#define VW3VIEW_DOCUMENT_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index.hpp"
#include "source.hpp"
#include "vw3render.hpp"

namespace vw3view {

// Terminal attributes of a piece of text.
enum Attr : uint16_t {
    kBold = 1,
    kUnderline = 2,
    kDoubleUnderline = 4,
    kStrike = 8,
    kSuperscript = 16,
    kSubscript = 32,
    kDim = 64,  // headers, footers and shown markup
};

struct Piece {
    std::u32string text;
    uint16_t attrs = 0;
};

struct ScreenLine {
    enum class Kind : uint8_t { Text, PageRule, Furniture, Markup };
    Kind kind = Kind::Text;
    int32_t column = 0;    // blanks before the first piece
    std::vector<Piece> pieces;
    uint32_t page = 1;     // the page it is on (a rule: the page it starts)
    // About the byte its text starts at: the chunk's start, or inside a
    // paragraph laid out in parts (64 Ki characters each) where the reading
    // stood when its part began.
    uint64_t position = 0;
    std::u32string plain() const; // column blanks and the pieces' text
};

// Lines [first, first + lines.size()) of one chunk.
struct ChunkLines {
    uint64_t chunk = 0;
    std::size_t first = 0;
    std::vector<ScreenLine> lines;
    std::size_t total = 0;  // lines in the chunk, when `complete`
    bool complete = false;  // converted to its end: `total` is known
    bool last = false;      // the document's last chunk
    uint64_t position = 0;  // byte where it starts
};

struct ViewOptions {
    vw3::LayoutOptions layout;  // width 0: the document's margins
    bool showMarkup = false;    // rulers and dot commands as lines
    vw3::CodePage codePage;     // the document's encoding
};

// Bytes read before the first screen when opening: layout lines after
// them are found by the background pass, which then asks for a full open.
inline constexpr uint64_t kQuickOpenBytes = 4u << 20;

// Hands the document events on to `target` (none: dropped): a reader's
// handler that can be swapped without a new reader.
class Relay : public vw3::DocumentHandler {
public:
    vw3::DocumentHandler *target = nullptr;
    void document_start(const DocumentInfo &info) override;
    void document_end() override;
    void paragraph_start(const vw3::ParagraphStyle &style) override;
    void paragraph_end(vw3::ParagraphEnd how) override;
    void text(const vw3::TextRun &run) override;
    void style_changed(const vw3::CharStyle &style) override;
    void hard_space() override;
    void hard_hyphen() override;
    void page_break() override;
    void paragraph_align(vw3::Align align) override;
    void ruler(const vw3::Ruler &r) override;
    void dot_command(const vw3::DotCommand &c) override;
    void header_footer(const vw3::HeaderFooter &hf) override;
};

// A reader opened on the document, with its source and relay.
struct OpenReader {
    std::unique_ptr<ViewSource> source;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<vw3::Reader> reader;
};
// Open a reader; with `limit`, the opening pass reads no further than
// that (the layout lines after it are missed).
OpenReader open_reader(const vw3::Module &module, std::shared_ptr<ViewFile> file, uint64_t limit,
                       const std::atomic<bool> *stop, const vw3::CodePage &page = {});

class Converter {
public:
    Converter(const vw3::Module &module, std::shared_ptr<ViewFile> file, SparseIndex &index,
              ViewOptions options, bool quickOpen);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    void set_options(const ViewOptions &options);
    const ViewOptions &options() const { return options_; }

    // Lines [first, first + count) of `chunk`, or with `tail` its last
    // `count` lines (then converted to its end). Chunks passed on the way
    // go to `passed`. Nothing when the chunk lies past the end.
    std::optional<ChunkLines> lines(uint64_t chunk, std::size_t first, std::size_t count, bool tail = false,
                                    const std::function<void(ChunkLines &&)> &passed = {});
    // The lines of `chunk` from the first one at or after `byte` on, at
    // most `count`: what lies before that byte is converted, not kept. With
    // no such line the result is complete and empty.
    std::optional<ChunkLines> lines_from_byte(uint64_t chunk, uint64_t byte, std::size_t count);
    // The last chunk, once the conversion got there.
    std::optional<uint64_t> last_chunk() const { return last_; }

    // Set from any callback to end the conversion under way early.
    void cancel() { stop_.store(true); }
    bool cancelled() const { return cancelled_; }
    // Called about every MiB converted, with the byte position.
    void set_progress(std::function<void(uint64_t)> progress);
    // Why reading the file failed, if it did ("" otherwise).
    std::string read_error() const;
    // Reopen with every layout line of the document read first, or take
    // a reader opened so elsewhere.
    void reopen_full();
    void adopt(OpenReader opened);

private:
    class Handler;
    void seek(uint64_t chunk);
    bool convert_one(ChunkLines &out, std::size_t first, std::size_t count, bool tail,
                     uint64_t fromByte = 0);

    vw3::Module module_;
    std::shared_ptr<ViewFile> file_;
    SparseIndex &index_;
    ViewOptions options_;
    std::atomic<bool> stop_{false};
    bool cancelled_ = false;
    std::function<void(uint64_t)> progress_;
    std::unique_ptr<Handler> handler_;
    OpenReader r_;
    uint64_t next_ = 0;     // the chunk the reader converts next
    bool valid_ = false;    // the reader stands at the start of chunk next_
    std::optional<uint64_t> last_;
};

// Indexes the document on a thread of its own.
class Indexer {
public:
    // `page`: the encoding of the reader it opens for the viewer.
    Indexer(const vw3::Module &module, std::shared_ptr<ViewFile> file, SparseIndex &index,
            vw3::CodePage page = {});
    ~Indexer(); // stops the pass and waits for it
    Indexer(const Indexer &) = delete;
    Indexer &operator=(const Indexer &) = delete;
    // The opening pass of the viewer missed layout lines: it must reopen.
    bool viewer_needs_full_open() const { return needFullOpen_.load(); }
    // The viewer's reader opened on the whole document, once ready.
    std::optional<OpenReader> take_full_reader();

private:
    void run();
    vw3::Module module_;
    std::shared_ptr<ViewFile> file_;
    SparseIndex &index_;
    vw3::CodePage page_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> needFullOpen_{false};
    std::mutex openedMutex_;
    std::optional<OpenReader> opened_;
    std::thread opener_;
    std::thread thread_; // last: started once the rest is made
};

// Tracks pages and furniture from the document events, by the rules the
// viewer's lines keep (ParagraphFlow, PageState), without laying lines out.
class PageTracker : public vw3::DocumentHandler {
public:
    PageState state;
    void paragraph_start(const vw3::ParagraphStyle &) override {
        flow_.start();
        held_ = false;
    }
    void text(const vw3::TextRun &) override { began(); }
    void hard_space() override { began(); }
    void hard_hyphen() override { began(); }
    void paragraph_end(vw3::ParagraphEnd how) override {
        const vw3::ParagraphFlow::End e = flow_.end(held_, how);
        if (e.blankLine) state.begin_page();
        for (uint64_t i = 0; i < e.pageBreaks; ++i) state.next_page();
    }
    void page_break() override {
        if (flow_.page_break()) state.next_page();
    }
    void header_footer(const vw3::HeaderFooter &hf) override { state.define(hf); }

private:
    void began() {
        held_ = true;
        state.begin_page();
    }
    vw3::ParagraphFlow flow_;
    bool held_ = false;
};

} // namespace vw3view

#endif
