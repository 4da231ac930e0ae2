#include "pager.hpp"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <algorithm>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <vector>

namespace vw3view {
namespace {

// Lines of a chunk converted at a time.
constexpr std::size_t kWindowLines = 2048;
// Chunks kept converted around the one in view.
constexpr std::size_t kCachedChunks = 512;
// Progress calls (about a MiB each) after which a move shows progress.
constexpr int kQuietCalls = 8;

enum ColorPair : short { kPairSuper = 1, kPairSub = 2, kPairHit = 3 };

attr_t curses_attrs(uint16_t a) {
    attr_t out = A_NORMAL;
    if (a & kBold) out |= A_BOLD;
    if (a & kUnderline) out |= A_UNDERLINE;
    if (a & kDoubleUnderline) out |= A_UNDERLINE | A_ITALIC;
    if (a & kStrike) out |= A_REVERSE;
    if (a & kDim) out |= A_DIM;
    if (a & (kSuperscript | kSubscript)) {
        if (has_colors()) out |= COLOR_PAIR((a & kSuperscript) ? kPairSuper : kPairSub);
        else out |= A_ITALIC;
    }
    return out;
}

char32_t fold(char32_t c) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))); }

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) vw3::append_utf8(out, c);
    return out;
}

// UTF-8 to the terminal's wide characters; a bad byte is U+FFFD.
std::wstring widen(const std::string &text) {
    std::wstring w;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > text.size()) {
            w += L'\uFFFD';
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        w += static_cast<wchar_t>(cp);
        i += n;
    }
    return w;
}

// What the help says after the keys.
constexpr std::string_view kHelpNotes[] = {
    "A number typed before a movement key repeats it. A pattern in lower case",
    "matches either case. While a search or a jump works its way through the",
    "document, any key stops it.",
};

// "{word}" is what the user types: WORD in the help, italic in the manual.
std::string shown_name(std::string_view name) {
    std::string out;
    bool arg = false;
    for (char c : name) {
        if (c == '{' || c == '}') arg = c == '{';
        else out += arg && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

std::string troff_name(std::string_view name) {
    std::string out = "\\fB";
    for (char c : name) {
        if (c == '{') out += "\\fI";
        else if (c == '}') out += "\\fB";
        else if (c == '-') out += "\\-";
        else if (c == '\\') out += "\\e";
        else out += c;
    }
    return out + "\\fR";
}

std::string help_names(const Key &key) {
    std::string names;
    for (std::string_view n : key.names) names += (names.empty() ? "" : " ") + shown_name(n);
    return names;
}

} // namespace

std::vector<std::string> key_help(int width) {
    const std::size_t half = static_cast<std::size_t>(std::max(width, 0)) / 2;
    const auto &keys = Pager::keys();
    std::size_t column = 0; // the names' column, as wide as the widest
    for (const Key &key : keys) column = std::max(column, help_names(key).size());
    const auto entry = [&](const Key &key) {
        std::string e = help_names(key);
        e.resize(column + 1, ' ');
        return e + std::string(key.help);
    };
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string line = "  " + entry(keys[i]);
        if (i + 1 < keys.size() && line.size() + 2 <= half) {
            const std::string second = entry(keys[i + 1]);
            if (half + second.size() < static_cast<std::size_t>(width)) {
                line.resize(half, ' ');
                line += second;
                ++i;
            }
        }
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
    for (std::string_view note : kHelpNotes) lines.emplace_back(note);
    return lines;
}

std::string key_manual() {
    std::string out;
    for (const Key &key : Pager::keys()) {
        out += ".TP\n";
        for (std::size_t i = 0; i < key.names.size(); ++i) out += (i ? ", " : "") + troff_name(key.names[i]);
        std::string help(key.help);
        if (!help.empty() && help[0] >= 'a' && help[0] <= 'z') help[0] = static_cast<char>(help[0] - 'a' + 'A');
        out += "\n" + help + ".\n";
        if (!key.manual.empty()) out += std::string(key.manual) + "\n";
    }
    return out;
}

Pager::Pager(const vw3::Module &module, std::shared_ptr<ViewFile> file, ViewOptions options)
    : module_(module), file_(std::move(file)), options_(options) {}

Pager::~Pager() {
    indexer_.reset();
    if (screen_ != nullptr) {
        endwin();
        delscreen(screen_);
    }
    if (keys_ != nullptr) std::fclose(keys_);
}

int Pager::rows() const { return std::max(1, LINES - 1); }

void Pager::keep(ChunkLines &&lines) {
    const uint64_t c = lines.chunk;
    cache_.insert_or_assign(c, std::move(lines));
}

void Pager::evict() {
    while (cache_.size() > kCachedChunks) {
        auto lo = cache_.begin();
        auto hi = std::prev(cache_.end());
        const uint64_t dl = focus_ > lo->first ? focus_ - lo->first : 0;
        const uint64_t dh = hi->first > focus_ ? hi->first - focus_ : 0;
        cache_.erase(dl >= dh ? lo : hi);
    }
}

ChunkLines *Pager::window(uint64_t chunk, std::size_t line) {
    auto it = cache_.find(chunk);
    if (it != cache_.end()) {
        const ChunkLines &w = it->second;
        if ((line >= w.first && line < w.first + w.lines.size()) || (w.complete && line >= w.total))
            return &it->second;
    }
    const std::size_t first = line >= kWindowLines / 4 ? line - kWindowLines / 4 : 0;
    auto got = conv_->lines(chunk, first, kWindowLines, false, [this](ChunkLines &&l) { keep(std::move(l)); });
    if (!got) return nullptr;
    keep(std::move(*got));
    evict();
    it = cache_.find(chunk);
    return it == cache_.end() ? nullptr : &it->second;
}

const ScreenLine *Pager::line_at(Pos p) {
    ChunkLines *w = window(p.chunk, p.line);
    if (w == nullptr || p.line < w->first || p.line >= w->first + w->lines.size()) return nullptr;
    return &w->lines[p.line - w->first];
}

std::optional<Pager::Pos> Pager::settle(Pos p) {
    for (;;) {
        if (line_at(p) != nullptr) return p;
        auto it = cache_.find(p.chunk);
        // Past the end of the document, or stopped.
        if (it == cache_.end() || !it->second.complete || it->second.last || conv_->cancelled()) return std::nullopt;
        p = Pos{p.chunk + 1, 0};
    }
}

std::optional<Pager::Pos> Pager::next(Pos p) { return settle(Pos{p.chunk, p.line + 1}); }

std::optional<std::size_t> Pager::chunk_total(uint64_t chunk) {
    auto it = cache_.find(chunk);
    if (it != cache_.end() && it->second.complete) return it->second.total;
    auto got = conv_->lines(chunk, 0, kWindowLines, true, [this](ChunkLines &&l) { keep(std::move(l)); });
    if (!got) return std::nullopt;
    const std::size_t total = got->total;
    keep(std::move(*got));
    evict();
    return total;
}

std::optional<Pager::Pos> Pager::prev(Pos p) {
    if (p.line > 0) return Pos{p.chunk, p.line - 1};
    for (uint64_t c = p.chunk; c > 0;) {
        --c;
        focus_ = c;
        const auto total = chunk_total(c);
        if (!total) return std::nullopt;
        if (*total > 0) return Pos{c, *total - 1};
    }
    return std::nullopt;
}

void Pager::relayout() {
    options_.layout.width = wrapWindow_ ? std::max(COLS, 1) : 0;
    conv_->set_options(options_);
    cache_.clear();
    // The same chunk, its line kept where the chunk still has it.
    const Pos was = top_;
    if (line_at(was) == nullptr) {
        const auto total = chunk_total(was.chunk);
        top_ = Pos{was.chunk, total && *total > 0 ? *total - 1 : 0};
    }
    if (auto s = settle(top_)) top_ = *s;
    else if (auto b = prev(top_)) top_ = *b;
}

void Pager::draw_line(int row, const ScreenLine &line) {
    move(row, 0);
    if (line.kind == ScreenLine::Kind::PageRule) {
        std::wstring text = L"\u2500\u2500 page " + std::to_wstring(line.page) + L" ";
        while (static_cast<int>(text.size()) < COLS) text += L'\u2500';
        attrset(A_DIM);
        addnwstr(text.c_str(), COLS);
        attrset(A_NORMAL);
        return;
    }
    // Cells of the line, with the search hits marked.
    std::u32string text = line.plain();
    std::vector<attr_t> attrs(text.size(), A_NORMAL);
    std::size_t at = static_cast<std::size_t>(std::max(line.column, 0));
    for (const Piece &p : line.pieces) {
        const attr_t a = curses_attrs(p.attrs);
        for (std::size_t i = 0; i < p.text.size(); ++i) attrs[at + i] = a;
        at += p.text.size();
    }
    if (!pattern_.empty() && text.size() >= pattern_.size()) {
        for (std::size_t i = 0; i + pattern_.size() <= text.size(); ++i) {
            bool hit = true;
            for (std::size_t j = 0; j < pattern_.size() && hit; ++j)
                hit = (patternFolds_ ? fold(text[i + j]) : text[i + j]) == pattern_[j];
            if (!hit) continue;
            for (std::size_t j = 0; j < pattern_.size(); ++j)
                attrs[i + j] = has_colors() ? COLOR_PAIR(kPairHit) | A_BOLD : A_STANDOUT;
        }
    }
    int col = 0;
    for (std::size_t i = 0; i < text.size() && col < COLS; ++i) {
        wchar_t wc[2] = {static_cast<wchar_t>(text[i]), 0};
        int w = wcwidth(wc[0]);
        if (w < 0) {
            wc[0] = L'?';
            w = 1;
        }
        if (w == 0) continue; // a combining mark: shown with the one before
        if (col + w > COLS) break;
        cchar_t cell;
        setcchar(&cell, wc, attrs[i], static_cast<short>(PAIR_NUMBER(static_cast<int>(attrs[i]))), nullptr);
        mvadd_wch(row, col, &cell);
        col += w;
    }
}

void Pager::draw_status() {
    const int row = LINES - 1;
    move(row, 0);
    clrtoeol();
    std::string text;
    if (!message_.empty()) {
        text = message_;
    } else {
        text = vw3::printable_name(file_->name());
        const auto progress = index_.progress();
        if (topPage_ != 0) {
            text += "  page " + std::to_string(topPage_);
            if (bottomPage_ > topPage_) text += "-" + std::to_string(bottomPage_);
            if (progress.done) text += " of " + std::to_string(progress.pages);
        }
        auto it = cache_.find(top_.chunk);
        const uint64_t size = file_->size();
        if (it != cache_.end() && size > 0)
            text += "  " + std::to_string(std::min<uint64_t>(100, it->second.position * 100 / size)) + "%";
        if (!progress.done && size > 0)
            text += "  (indexing " + std::to_string(std::min<uint64_t>(99, progress.position * 100 / size)) + "%)";
        const std::string err = conv_->read_error();
        if (!err.empty()) text += "  " + err;
        else if (!progress.error.empty()) text += "  " + progress.error;
        text += "  h: help";
    }
    attrset(A_REVERSE);
    std::wstring w = widen(text);
    if (static_cast<int>(w.size()) > COLS) w.resize(static_cast<std::size_t>(std::max(COLS, 0)));
    mvaddnwstr(row, 0, w.c_str(), COLS);
    attrset(A_NORMAL);
}

void Pager::draw() {
    erase();
    std::optional<Pos> p = settle(top_);
    topPage_ = bottomPage_ = 0;
    for (int row = 0; row < rows(); ++row) {
        const ScreenLine *line = p ? line_at(*p) : nullptr;
        if (line != nullptr) {
            if (topPage_ == 0) topPage_ = line->page;
            bottomPage_ = line->page;
            draw_line(row, *line);
            p = next(*p);
        } else {
            mvaddstr(row, 0, "~");
            p.reset();
        }
    }
    draw_status();
    refresh();
}

void Pager::show_help() {
    erase();
    int row = 0;
    std::vector<std::string> lines{"vw3view: keys", ""};
    for (std::string &line : key_help(COLS)) lines.push_back(std::move(line));
    lines.emplace_back();
    lines.emplace_back("Press any key to return.");
    for (const std::string &line : lines) {
        if (row >= LINES) break;
        mvaddnstr(row++, 0, line.c_str(), COLS);
    }
    refresh();
    wint_t ch;
    timeout(-1);
    while (get_wch(&ch) == KEY_CODE_YES && ch == KEY_RESIZE) {
    }
}

std::optional<std::u32string> Pager::prompt(const std::string &label) {
    std::u32string typed;
    timeout(-1);
    for (;;) {
        const int row = LINES - 1;
        move(row, 0);
        clrtoeol();
        mvaddnstr(row, 0, label.c_str(), COLS);
        addnwstr(std::wstring(typed.begin(), typed.end()).c_str(), std::max(0, COLS - static_cast<int>(label.size())));
        refresh();
        wint_t ch;
        const int kind = get_wch(&ch);
        if (kind == ERR) continue;
        if (kind == KEY_CODE_YES) {
            if (ch == KEY_BACKSPACE) {
                if (typed.empty()) return std::nullopt;
                typed.pop_back();
            } else if (ch == KEY_ENTER) {
                return typed;
            } else if (ch == KEY_RESIZE) {
                draw();
            }
            continue;
        }
        if (ch == L'\n' || ch == L'\r') return typed;
        if (ch == 27 || ch == 3 || ch == 7) return std::nullopt; // Esc, ^C, ^G
        if (ch == 127 || ch == 8) {
            if (typed.empty()) return std::nullopt;
            typed.pop_back();
            continue;
        }
        if (ch >= 32) typed += static_cast<char32_t>(ch);
    }
}

void Pager::on_progress(uint64_t position) {
    if (!busy_ && ++progressCalls_ < kQuietCalls) return;
    working_ = true;
    const uint64_t size = file_->size();
    message_ = "working " + std::to_string(size ? std::min<uint64_t>(100, position * 100 / size) : 0) +
               "%  (any key stops)";
    draw_status();
    refresh();
    timeout(0);
    wint_t ch;
    const int kind = get_wch(&ch);
    if (kind != ERR && !(kind == KEY_CODE_YES && ch == KEY_RESIZE)) conv_->cancel();
}

bool Pager::wait_for_index(const std::function<bool(const SparseIndex::Progress &)> &ready, const std::string &what) {
    for (;;) {
        const auto p = index_.progress();
        if (ready(p) || p.done) {
            message_.clear();
            return true;
        }
        const uint64_t size = file_->size();
        message_ = what + ": indexing " + std::to_string(size ? std::min<uint64_t>(99, p.position * 100 / size) : 0) +
                   "%  (any key stops)";
        draw_status();
        refresh();
        timeout(100);
        wint_t ch;
        const int kind = get_wch(&ch);
        if (kind == KEY_CODE_YES && ch == KEY_RESIZE) {
            if (wrapWindow_) relayout();
            draw();
        } else if (kind != ERR) {
            message_ = what + ": stopped";
            return false;
        }
    }
}

void Pager::down(std::size_t n) {
    Pos p = top_;
    // Not past the last screen: the last line stays at the bottom.
    std::optional<Pos> bottom = p;
    for (int i = 1; i < rows() && bottom; ++i) bottom = next(*bottom);
    for (std::size_t i = 0; i < n && bottom; ++i) {
        bottom = next(*bottom);
        if (!bottom) break;
        if (auto q = next(p)) p = *q;
        focus_ = p.chunk;
    }
    top_ = p;
}

void Pager::up(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto q = prev(top_);
        if (!q) break;
        top_ = *q;
        focus_ = top_.chunk;
    }
}

void Pager::go_end() {
    if (!conv_->last_chunk() && !wait_for_index([](const SparseIndex::Progress &) { return false; }, "end"))
        return;
    const auto progress = index_.progress();
    uint64_t last = conv_->last_chunk() ? *conv_->last_chunk() : (progress.chunks ? progress.chunks - 1 : 0);
    busy_ = true;
    focus_ = last;
    const auto total = chunk_total(last);
    busy_ = false;
    if (!total) {
        if (conv_->cancelled()) message_ = "end: stopped";
        return;
    }
    Pos p{last, *total};
    for (int i = 0; i < rows(); ++i) {
        auto q = prev(p);
        if (!q) break;
        p = *q;
    }
    top_ = p;
}

void Pager::go_page(uint32_t page) {
    if (page == 0) page = 1;
    if (!wait_for_index([page](const SparseIndex::Progress &p) { return p.pages >= page; },
                        "page " + std::to_string(page)))
        return;
    const auto entry = index_.before_page(page);
    if (!entry) return;
    busy_ = true;
    focus_ = entry->chunk;
    std::optional<Pos> p = settle(Pos{entry->chunk, 0});
    std::optional<Pos> last = p;
    while (p) {
        const ScreenLine *l = line_at(*p);
        if (l != nullptr && l->page >= page) break;
        last = p;
        p = next(*p);
        if (p) focus_ = p->chunk;
    }
    busy_ = false;
    if (conv_->cancelled()) {
        message_ = "page " + std::to_string(page) + ": stopped";
        return;
    }
    if (p) {
        top_ = *p;
        return;
    }
    message_ = "page " + std::to_string(page) + ": the document has " + std::to_string(index_.progress().pages) +
               (index_.progress().pages == 1 ? " page" : " pages");
    go_end();
}

bool Pager::matches(const ScreenLine &line) const {
    if (line.kind == ScreenLine::Kind::PageRule) return false;
    const std::u32string text = line.plain();
    if (!patternFolds_) return text.find(pattern_) != std::u32string::npos;
    std::u32string folded(text.size(), 0);
    std::transform(text.begin(), text.end(), folded.begin(), fold);
    return folded.find(pattern_) != std::u32string::npos;
}

void Pager::search(bool forward) {
    if (pattern_.empty()) {
        message_ = "no pattern yet: / or ? sets one";
        return;
    }
    busy_ = true;
    std::optional<Pos> p = forward ? next(top_) : prev(top_);
    while (p) {
        focus_ = p->chunk;
        const ScreenLine *l = line_at(*p);
        if (l != nullptr && matches(*l)) break;
        p = forward ? next(*p) : prev(*p);
    }
    busy_ = false;
    focus_ = top_.chunk;
    if (p) {
        top_ = *p;
        message_.clear();
    } else if (conv_->cancelled()) {
        message_ = "search stopped";
    } else {
        message_ = "pattern not found: " + utf8(pattern_);
    }
}

void Pager::check_background() {
    if (auto full = indexer_->take_full_reader()) {
        conv_->adopt(std::move(*full));
        cache_.clear();
        draw();
    }
}

void Pager::search_prompt(bool forward) {
    auto typed = prompt(forward ? "/" : "?");
    if (!typed || typed->empty()) return;
    patternFolds_ = std::none_of(typed->begin(), typed->end(),
                                 [](char32_t c) { return std::iswupper(static_cast<wint_t>(c)) != 0; });
    pattern_ = *typed;
    lastForward_ = forward;
    search(forward);
}

void Pager::page_prompt(const KeyPress &k) {
    if (k.code == U'p' && k.haveCount) {
        go_page(static_cast<uint32_t>(std::min<std::size_t>(k.count, UINT32_MAX)));
        return;
    }
    auto typed = prompt("page: ");
    if (!typed || typed->empty()) return;
    uint64_t number = 0;
    bool ok = true;
    for (char32_t c : *typed) {
        if (c < U'0' || c > U'9') ok = false;
        else number = std::min<uint64_t>(number * 10 + (c - U'0'), UINT32_MAX);
    }
    if (!ok) message_ = "not a page number: " + utf8(*typed);
    else go_page(static_cast<uint32_t>(number));
}

void Pager::toggle_wrap() {
    wrapWindow_ = !wrapWindow_;
    relayout();
    message_ = wrapWindow_ ? "wrapping at the window's width" : "wrapping at the document's margins";
}

void Pager::toggle_markup() {
    options_.showMarkup = !options_.showMarkup;
    relayout();
    message_ = options_.showMarkup ? "rulers and dot commands shown" : "rulers and dot commands hidden";
}

void Pager::show_position() {
    auto it = cache_.find(top_.chunk);
    const auto p = index_.progress();
    message_ = vw3::printable_name(file_->name()) + ": " + std::to_string(file_->size()) + " bytes, at byte " +
               std::to_string(it != cache_.end() ? it->second.position : 0) + "; index " +
               std::to_string(index_.size()) + " points, every " + std::to_string(index_.stride()) + " paragraphs, " +
               std::to_string((index_.memory_bytes() + 1023) / 1024) + " KiB" + (p.done ? "" : ", indexing");
}

const std::vector<Key> &Pager::keys() {
    constexpr uint32_t F = kFunctionKey;
    static const std::vector<Key> table = {
        {{"j", "Down", "Enter", "e", "^N"}, "down one line", "",
         {U'j', U'e', U'\n', U'\r', 14, F | KEY_DOWN, F | KEY_ENTER},
         [](Pager &p, const KeyPress &k) { p.down(k.repeat); }},
        {{"k", "Up", "y", "^P"}, "up one line", "", {U'k', U'y', 16, F | KEY_UP},
         [](Pager &p, const KeyPress &k) { p.up(k.repeat); }},
        {{"Space", "f", "PgDn", "^F"}, "down one screen", "", {U' ', U'f', 6, F | KEY_NPAGE},
         [](Pager &p, const KeyPress &k) { p.down(k.screen * k.repeat); }},
        {{"b", "PgUp", "^B"}, "up one screen", "", {U'b', 2, F | KEY_PPAGE},
         [](Pager &p, const KeyPress &k) { p.up(k.screen * k.repeat); }},
        {{"d", "^D"}, "down half a screen", "", {U'd', 4},
         [](Pager &p, const KeyPress &k) { p.down(std::max<std::size_t>(k.screen / 2, 1) * k.repeat); }},
        {{"u", "^U"}, "up half a screen", "", {U'u', 21},
         [](Pager &p, const KeyPress &k) { p.up(std::max<std::size_t>(k.screen / 2, 1) * k.repeat); }},
        {{"g", "Home", "<"}, "first line", "", {U'g', U'<', F | KEY_HOME},
         [](Pager &p, const KeyPress &) { p.top_ = Pos{}; }},
        {{"G", "End", ">"}, "last screen", "", {U'G', U'>', F | KEY_END},
         [](Pager &p, const KeyPress &) { p.go_end(); }},
        {{"/{pattern}"}, "search forward",
         "The whole document is searched for a line holding the pattern; a pattern without capital "
         "letters matches either case, and the matches are highlighted.",
         {U'/'}, [](Pager &p, const KeyPress &) { p.search_prompt(true); }},
        {{"?{pattern}"}, "search backward", "", {U'?'},
         [](Pager &p, const KeyPress &) { p.search_prompt(false); }},
        {{"n"}, "next match", "It goes in the direction of the last search.", {U'n'},
         [](Pager &p, const KeyPress &) { p.search(p.lastForward_); }},
        {{"N"}, "previous match", "It goes against the direction of the last search.", {U'N'},
         [](Pager &p, const KeyPress &) { p.search(!p.lastForward_); }},
        {{":{N}", "p", "{N}p"}, "go to page N",
         "The number is asked for at the bottom line; typed before p, it goes there directly. "
         "A number past the last page goes to the last page.",
         {U':', U'p'}, [](Pager &p, const KeyPress &k) { p.page_prompt(k); }},
        {{"w"}, "wrap at the document's margins / the window's width", "", {U'w'},
         [](Pager &p, const KeyPress &) { p.toggle_wrap(); }},
        {{"m"}, "show / hide rulers and dot commands", "", {U'm'},
         [](Pager &p, const KeyPress &) { p.toggle_markup(); }},
        {{"="}, "file, position and index", "The status line shows the file's size, the position and the size of the index.", {U'='},
         [](Pager &p, const KeyPress &) { p.show_position(); }},
        {{"^L"}, "redraw the screen", "", {12}, [](Pager &, const KeyPress &) { clearok(curscr, TRUE); }},
        {{"h", "H"}, "this help", "", {U'h', U'H'}, [](Pager &p, const KeyPress &) { p.show_help(); }},
        {{"q", "Q"}, "quit", "", {U'q', U'Q'}, [](Pager &p, const KeyPress &) { p.quit_ = true; }},
    };
    return table;
}

void Pager::start_terminal() {
    std::setlocale(LC_ALL, "");
    // Keys come from the terminal even when the document is standard input.
    FILE *keys = isatty(0) ? stdin : std::fopen("/dev/tty", "r");
    if (keys == nullptr) throw vw3::Error("cannot open the terminal /dev/tty for the keys");
    screen_ = newterm(nullptr, stdout, keys);
    if (screen_ == nullptr) throw vw3::Error("cannot set up the terminal (TERM is unknown?)");
    keys_ = keys == stdin ? nullptr : keys;
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(kPairSuper, COLOR_CYAN, -1);
        init_pair(kPairSub, COLOR_MAGENTA, -1);
        init_pair(kPairHit, COLOR_BLACK, COLOR_YELLOW);
    }
}

void Pager::press(int kind, wint_t ch) {
    const bool resize = kind == KEY_CODE_YES && ch == KEY_RESIZE;
    if (!resize) message_.clear();
    progressCalls_ = 0;
    if (kind != KEY_CODE_YES && ch >= L'0' && ch <= L'9') {
        count_ = std::min<std::size_t>((haveCount_ ? count_ : 0) * 10 + static_cast<std::size_t>(ch - L'0'),
                                       1000000000);
        haveCount_ = true;
        message_ = std::to_string(count_);
        return;
    }
    KeyPress k;
    k.code = kind == KEY_CODE_YES ? kFunctionKey | static_cast<uint32_t>(ch) : static_cast<uint32_t>(ch);
    k.count = count_;
    k.haveCount = haveCount_;
    k.repeat = haveCount_ ? std::max<std::size_t>(count_, 1) : 1;
    k.screen = static_cast<std::size_t>(rows() > 1 ? rows() - 1 : 1);
    haveCount_ = false;
    count_ = 0;
    try {
        if (resize) {
            if (wrapWindow_) relayout();
            return;
        }
        for (const Key &key : keys())
            if (std::find(key.codes.begin(), key.codes.end(), k.code) != key.codes.end()) {
                key.act(*this, k);
                break;
            }
    } catch (const std::exception &e) {
        busy_ = false;
        message_ = e.what();
    }
}

int Pager::run(bool windowWidth) {
    start_terminal();
    wrapWindow_ = windowWidth;
    options_.layout.width = wrapWindow_ ? std::max(COLS, 1) : 0;
    conv_ = std::make_unique<Converter>(module_, file_, index_, options_, true);
    conv_->set_progress([this](uint64_t pos) { on_progress(pos); });
    draw();
    indexer_ = std::make_unique<Indexer>(module_, file_, index_);

    // What the status line showed: the first screen came before the pass.
    SparseIndex::Progress progressSeen;
    while (!quit_) {
        timeout(250);
        wint_t ch;
        const int kind = get_wch(&ch);
        check_background();
        if (kind == ERR) {
            const auto p = index_.progress();
            if (p.position != progressSeen.position || p.done != progressSeen.done) {
                progressSeen = p;
                draw_status();
                refresh();
            }
            continue;
        }
        press(kind, ch);
        if (quit_) break;
        if (working_) {
            // The progress of the work just done, not a message.
            if (message_.rfind("working ", 0) == 0) message_.clear();
            working_ = false;
        }
        focus_ = top_.chunk;
        draw();
    }
    return 0;
}

} // namespace vw3view
