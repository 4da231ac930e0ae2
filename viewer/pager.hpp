// pager.hpp - the terminal viewer: the screen, the keys, search and jumps.
#ifndef VW3VIEW_PAGER_HPP
#define VW3VIEW_PAGER_HPP

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.hpp"

struct screen; // ncurses

namespace vw3view {

class Pager;

// A key as it was pressed, with the count typed before it.
struct KeyPress {
    uint32_t code = 0;       // a character, or kFunctionKey | a curses KEY_ code
    std::size_t count = 0;   // the number typed first, if any
    bool haveCount = false;
    std::size_t repeat = 1;  // the count, at least 1
    std::size_t screen = 1;  // lines a screen moves
};

// A function key's code: beyond every character.
constexpr uint32_t kFunctionKey = 0x1000000;

// One key of the viewer: its row is all there is to it. The help screen,
// --help and the manual's KEYS section are written from these rows.
struct Key {
    // As shown: "j", "Down", "^N"; "{word}" is what the user types there.
    std::vector<std::string_view> names;
    std::string_view help;   // what it does, in a few words
    std::string_view manual; // the manual's further sentences, if any
    std::vector<uint32_t> codes;
    void (*act)(Pager &, const KeyPress &);
};

// The keys' help at `width` columns, two keys a line where both fit, and
// the notes that apply to all of them.
std::vector<std::string> key_help(int width);
// The KEYS entries of the manual, in troff.
std::string key_manual();

class Pager {
public:
    Pager(const vw3::Module &module, std::shared_ptr<ViewFile> file, ViewOptions options);
    ~Pager();
    // Runs until the user quits; the terminal is set up and restored here.
    int run(bool windowWidth = false);

    // Every key, in the order the help lists them.
    static const std::vector<Key> &keys();

private:
    void start_terminal();
    void press(int kind, wint_t ch);
    void search_prompt(bool forward);
    void page_prompt(const KeyPress &k);
    void toggle_wrap();
    void toggle_markup();
    void show_position();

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
    std::size_t count_ = 0;     // digits typed before a key
    bool haveCount_ = false;
    bool quit_ = false;
    ::screen *screen_ = nullptr;
    std::FILE *keys_ = nullptr;
};

} // namespace vw3view

#endif
