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
#include "folder.hpp"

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

// Where a key works: in a document, in a folder list, or in both.
enum class KeyWhere : uint8_t { Both, Document, List };

// One key of the viewer: its row is all there is to it. The help screen,
// --help and the manual's KEYS section are written from these rows.
struct Key {
    KeyWhere where;
    // As shown: "j", "Down", "^N"; "{word}" is what the user types there.
    std::vector<std::string_view> names;
    std::string_view help;   // what it does, in a few words
    std::string_view manual; // the manual's further sentences, if any
    std::vector<uint32_t> codes;
    void (*act)(Pager &, const KeyPress &);
};

// The row of a key pressed in `where` (Document or List): the view's own
// row first, then one of both; nullptr none.
const Key *find_key(uint32_t code, KeyWhere where);

// The keys' help at `width` columns, two keys a line where both fit, and
// the notes that apply to all of them.
std::vector<std::string> key_help(int width);
// The KEYS entries of the manual, in troff.
std::string key_manual();

struct PagerOptions {
    bool windowWidth = false; // wrap at the window's width
    bool chop = false;        // cut long lines rather than fold them
    bool force = false;       // open files identified as no document
};

class Pager {
public:
    // `paths`: files and folders ("-" standard input), shown one at a time.
    Pager(const vw3::Module &module, std::vector<std::string> paths, ViewOptions options, PagerOptions pagerOptions);
    ~Pager();
    // Runs until the user quits; the terminal is set up and restored here.
    int run();

    // Every key, in the order the help lists them.
    static const std::vector<Key> &keys();

private:
    // What the screen shows.
    enum class Mode { Document, List, Notice };
    // A folder list on the stack, with where it stood.
    struct ListView {
        std::unique_ptr<FolderList> list;
        std::vector<uint32_t> order; // entries shown, in order
        std::size_t top = 0, sel = 0;
        bool byDate = false, documentsOnly = false;
        std::size_t sortedAt = 0;    // entries stated when ordered
        std::size_t filteredAt = 0;  // entries identified when filtered
    };

    void start_terminal();
    Mode mode() const;
    void open_arg(std::size_t i);
    void open_path(const std::string &path, bool fromList);
    void open_document(std::shared_ptr<ViewFile> file);
    std::shared_ptr<ViewFile> standard_input();
    void check_spool();
    void close_document();
    void back(bool quitAtTop);
    void colon_prompt(const KeyPress &k);
    void examine_prompt();
    void next_file(long step);
    std::string file_field() const;

    // The folder list.
    ListView &list() { return lists_.back(); }
    void order_list(ListView &v);
    void list_move(long delta);
    void list_open();
    void draw_list();
    void list_toggle_date();
    void list_toggle_documents();
    void list_search(bool forward, bool again);

    void shift(long delta, const KeyPress &k);
    void go_percent(std::size_t percent);
    void follow();
    bool reopen_grown();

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
    void draw_document();
    int height(const ScreenLine &line) const;
    int draw_line(int row, const ScreenLine &line, int maxRows);
    void draw_status();
    void show_help();
    std::optional<std::u32string> prompt(const std::string &label, std::u32string typed = {});
    bool wait_for_index(const std::function<bool(const SparseIndex::Progress &)> &ready, const std::string &what);
    void on_progress(uint64_t position);
    void stop_key(int kind, wint_t ch);
    std::optional<uint64_t> top_position() const; // the byte under the top line
    void check_background();

    int rows_of(Pos p);
    void down(std::size_t n);
    void up(std::size_t n);
    std::optional<Pos> end_position(); // one past the last line
    // False where the end was not reached (a key stopped the search).
    bool go_end();
    void go_page(uint32_t page);
    void search(bool forward);
    bool search_from(std::optional<Pos> p, bool forward);
    bool matches(const ScreenLine &line) const;

    const vw3::Module &module_;
    std::vector<std::string> paths_;
    std::size_t current_ = 0;           // of paths_
    std::shared_ptr<ViewFile> stdin_;   // read once, kept for :p
    std::unique_ptr<StdinSpool> spool_; // standard input while it is read
    uint64_t spoolShown_ = UINT64_MAX;  // bytes the notice last showed
    std::vector<ListView> lists_;       // the folders browsed into
    bool fromList_ = false;             // the document was opened from the list
    std::string notice_;                // Notice: what the screen says
    std::shared_ptr<ViewFile> pending_; // Notice: a file opened on a key press
    std::shared_ptr<ViewFile> file_;
    std::unique_ptr<SparseIndex> index_;
    ViewOptions options_;
    PagerOptions pagerOptions_;
    bool searchNextFile_ = false;       // n goes on into the next file
    bool searchNextForward_ = true;
    int shift_ = 0;                     // columns scrolled sideways
    bool atEnd_ = false;                // the last line is on screen
    bool escape_ = false;               // ESC pressed: ( and ) shift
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
