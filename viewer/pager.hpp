// pager.hpp - the terminal viewer: the screen, the keys, search and jumps.
#ifndef VW3VIEW_PAGER_HPP
#define VW3VIEW_PAGER_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "document.hpp"

struct screen; // ncurses

namespace vw3view {

class Pager {
public:
    Pager(const vw3::Module &module, std::shared_ptr<ViewFile> file, ViewOptions options);
    ~Pager();
    // Runs until the user quits; the terminal is set up and restored here.
    int run(bool windowWidth = false);

private:
    struct Pos {
        uint64_t chunk = 0;
        std::size_t line = 0;
    };
    ChunkLines *window(uint64_t chunk, std::size_t line);
    const ScreenLine *line_at(Pos p);
    std::optional<Pos> settle(Pos p); // the first line at or after p
    std::optional<Pos> next(Pos p);
    std::optional<Pos> prev(Pos p);
    std::optional<std::size_t> chunk_total(uint64_t chunk);
    void keep(ChunkLines &&lines);
    void evict();
    void relayout();

    int rows() const;
    void draw();
    void draw_line(int row, const ScreenLine &line);
    void draw_status();
    void show_help();
    std::optional<std::u32string> prompt(const std::string &label);
    bool wait_for_index(const std::function<bool(const SparseIndex::Progress &)> &ready, const std::string &what);
    void on_progress(uint64_t position);
    void check_background();

    void down(std::size_t n);
    void up(std::size_t n);
    void go_end();
    void go_page(uint32_t page);
    void search(bool forward);
    bool matches(const ScreenLine &line) const;

    const vw3::Module &module_;
    std::shared_ptr<ViewFile> file_;
    SparseIndex index_;
    ViewOptions options_;
    std::unique_ptr<Converter> conv_;
    std::unique_ptr<Indexer> indexer_;
    std::map<uint64_t, ChunkLines> cache_;
    Pos top_;
    uint64_t focus_ = 0;       // chunk the cache is kept around
    std::u32string pattern_;
    bool patternFolds_ = false; // pattern in lower case: case ignored
    bool lastForward_ = true;
    std::string message_;
    bool busy_ = false;         // a long operation: progress and stop key
    int progressCalls_ = 0;
    bool working_ = false;      // progress was shown during this key
    bool wrapWindow_ = false;
    uint32_t topPage_ = 0, bottomPage_ = 0; // pages of the lines on screen
    ::screen *screen_ = nullptr;
    std::FILE *keys_ = nullptr;
};

} // namespace vw3view

#endif
