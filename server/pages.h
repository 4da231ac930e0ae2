// A document shown as printed pages, a few at a time: each answer resumes
// the module at the nearest indexed point before its first page, so that
// page N costs about as much as page 1. The index of a document is built
// on demand by a background pass and kept in a cache; nothing else of a
// document outlives a request.
#ifndef VW3SERVE_PAGES_H
#define VW3SERVE_PAGES_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3serve {

// The module reads the whole document when it opens it, to collect its
// layout lines into the margin table. A page answer opens it on the first
// this many bytes alone, and keeps what it set only if every margin entry
// its text selected is one those bytes hold whole (pages.cpp).
inline constexpr uint64_t kQuickOpenBytes = 256 * 1024;

// A document's bytes through its own window: pread on a shared
// descriptor, reads ending early at a limit (the quick opening) or once
// `stop` is set (the module then sees the end of the text).
class DocSource final : public vw3::Source {
public:
    DocSource(int fd, uint64_t size, const std::atomic<bool> *stop);
    VwBlockFile *block() override { return &block_.block; }
    std::string read_error() const override;
    void set_limit(uint64_t limit) { limit_ = limit; } // 0: none
    void set_stop(const std::atomic<bool> *stop) { stop_ = stop; }
    bool stopped() const { return stopped_; }
    void clear_stopped() { stopped_ = false; }
    uint64_t position() const { return pos_; }

private:
    struct Block {
        VwBlockFile block; // first: the module's handle is this record
        DocSource *self;
    };
    static DocSource *of(VwBlockFile *b) { return reinterpret_cast<Block *>(b)->self; }
    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got);
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos);
    static int32_t tell(VwBlockFile *b, uint32_t *pos);
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

    int fd_;
    uint64_t size_;
    Block block_;
    uint32_t pos_ = 0;
    vw3::ReadWindow window_;
    uint64_t limit_ = 0;
    const std::atomic<bool> *stop_;
    bool stopped_ = false;
    int error_ = 0;
};

// Lays the document out on printed pages (vw3::Pagination) and writes
// pages [from, to) as HTML sections, each with its header, footer and
// number, set at the pitch its own widest paragraph needs. With no range
// it writes nothing: the background pass paginates with it alone, so that
// both agree on every page's start.
class PageSetter final : public vw3::BasicPageHandler<> {
public:
    PageSetter();
    // Continue from `state` (a point of the index) with `style` the
    // character style announced there.
    void reset(const vw3::Pagination &state, const vw3::CharStyle &style);
    void want(uint64_t from, uint64_t to, std::string *out, std::atomic<bool> *stop);
    const vw3::Pagination &state() const { return pages(); }
    bool past() const { return past_; }  // the range is written
    bool ended() const { return ended_; } // the document's end was reached
    uint64_t last_page() const { return lastPage_; }

    void paragraph_start(const vw3::ParagraphStyle &style) override;
    void text(const vw3::TextRun &run) override;
    void hard_space() override;
    void hard_hyphen() override;
    void document_end() override;

private:
    void page_open(const vw3::Pagination::Page &page) override;
    void page_close(const vw3::Pagination::Page &page) override;
    void line(const vw3::Line &line) override;
    void blank_line() override;
    bool writing() const { return out_ != nullptr && !past_ && pages_.page() >= from_ && pages_.page() < to_; }
    void furniture(const vw3::HeaderFooter &hf, uint64_t page);
    void split();

    std::string *out_ = nullptr;
    std::atomic<bool> *stop_ = nullptr;
    uint64_t from_ = 0, to_ = 0;
    std::string page_;           // the section being written
    int32_t widest_ = 0;         // of the paragraphs on it
    int32_t paragraphWidest_ = 0;
    vw3::ParagraphStyle style0_;
    std::size_t held_ = 0;
    int32_t column_ = 0;
    bool continuing_ = false;
    bool past_ = false;
    bool ended_ = false;
    uint64_t lastPage_ = 0;
};

// The progress of a document's index.
struct IndexProgress {
    uint64_t pages = 0;     // pages whose start is known
    uint64_t position = 0;  // bytes indexed
    uint64_t size = 0;
    bool done = false;      // the whole document: `pages` is its count
    std::string error;      // why the pass stopped, if it failed
};

// One document of the cache: its bytes (a descriptor of a served file or
// of an upload's anonymous file), its index and a few opened readers.
class Library;

class Document {
public:
    // Takes over `fd`.
    Document(const vw3::Module &module, Library &library, int fd, uint64_t size, std::string name);
    ~Document(); // stops the background pass and waits for it
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    const std::string &name() const { return name_; }
    uint64_t size() const { return size_; }
    int fd() const { return fd_; }

    // Starts the background pass unless it runs or ran.
    void start_index();
    IndexProgress progress() const;
    // Wait up to `ms` for the index to go on.
    IndexProgress wait(unsigned ms) const;

    struct Pages {
        enum class Status { Ready, NotYet, NoSuchPage } status = Status::Ready;
        std::string html;       // the sections
        uint64_t last = 0;      // the document's last page, when the answer reached it
        IndexProgress progress; // NotYet, NoSuchPage
    };
    // Pages [from, from + count) as HTML sections. Pages more than a few
    // beyond what the index knows are NotYet; a page past the end is
    // NoSuchPage. Throws vw3::Error when the document cannot be read.
    Pages pages(uint64_t from, uint64_t count, const std::atomic<bool> &stop);

    // Entries the index holds, and their memory (the tests, the bench).
    std::size_t index_entries() const;

private:
    struct Entry {
        uint64_t page;  // state.page() at the point
        vw3::ReaderPoint point;
        vw3::Pagination state;
    };
    struct Opened;
    std::unique_ptr<Opened> open(bool quick);
    std::unique_ptr<Opened> take_reader();
    void give_back(std::unique_ptr<Opened> r);
    void add_entry(Entry e);
    void run_index();

    vw3::Module module_;
    Library &library_;
    int fd_;
    uint64_t size_;
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_; // by page
    uint64_t stride_ = 1;        // pages between entries
    IndexProgress progress_;
    bool quickRefused_ = false; // a quick reader's answer was refused
    std::vector<std::unique_ptr<Opened>> idle_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
    std::thread indexer_;
};

// The documents the server has seen lately, by key: a served file by its
// device, inode, size and time, an upload by the hash of its bytes.
// Least recently used ones go once there are more than `capacity`.
class Library {
public:
    Library(const vw3::Module &module, std::size_t capacity, unsigned indexers);
    std::shared_ptr<Document> find(const std::string &key);
    // The document of `key`, made from `fd` (taken over) if it is not held.
    std::shared_ptr<Document> add(const std::string &key, int fd, uint64_t size, const std::string &name);
    // A background pass may begin (at most `indexers` at once); false
    // when `stop` was set meanwhile.
    bool begin_index(const std::atomic<bool> &stop);
    void end_index();

private:
    vw3::Module module_;
    std::size_t capacity_;
    // Before the documents: a document's pass ends through them.
    std::mutex indexMutex_;
    std::condition_variable indexWake_;
    unsigned indexers_;
    unsigned indexing_ = 0;
    std::mutex mutex_;
    std::list<std::string> order_; // most recent first
    std::map<std::string, std::pair<std::shared_ptr<Document>, std::list<std::string>::iterator>> docs_;
};

} // namespace vw3serve

#endif
