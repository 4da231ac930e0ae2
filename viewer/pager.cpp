#include "pager.hpp"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <vector>

#include "vw3identify.hpp"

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
constexpr std::string_view kListHeading = "In a folder list:";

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
    bool listed = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].where == KeyWhere::List && !listed) {
            listed = true;
            lines.emplace_back();
            lines.emplace_back(kListHeading);
        }
        std::string line = "  " + entry(keys[i]);
        if (i + 1 < keys.size() && keys[i + 1].where == keys[i].where && line.size() + 2 <= half) {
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
    bool listed = false;
    for (const Key &key : Pager::keys()) {
        if (key.where == KeyWhere::List && !listed) {
            listed = true;
            out += ".PP\n" + std::string(kListHeading) + "\n";
        }
        out += ".TP\n";
        for (std::size_t i = 0; i < key.names.size(); ++i) out += (i ? ", " : "") + troff_name(key.names[i]);
        std::string help(key.help);
        if (!help.empty() && help[0] >= 'a' && help[0] <= 'z') help[0] = static_cast<char>(help[0] - 'a' + 'A');
        out += "\n" + help + ".\n";
        if (!key.manual.empty()) out += std::string(key.manual) + "\n";
    }
    return out;
}

Pager::Pager(const vw3::Module &module, std::vector<std::string> paths, ViewOptions options, PagerOptions pagerOptions)
    : module_(module), paths_(std::move(paths)), options_(std::move(options)), pagerOptions_(pagerOptions) {}

Pager::~Pager() {
    indexer_.reset();
    conv_.reset();
    lists_.clear();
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

namespace {

// A line's cells as the terminal shows them.
struct Cell {
    wchar_t ch;
    int width;
    attr_t attrs;
};

} // namespace

static std::vector<Cell> line_cells(const ScreenLine &line, const std::u32string &pattern, bool folds) {
    std::u32string text = line.plain();
    std::vector<attr_t> attrs(text.size(), A_NORMAL);
    std::size_t at = static_cast<std::size_t>(std::max(line.column, 0));
    for (const Piece &p : line.pieces) {
        const attr_t a = curses_attrs(p.attrs);
        for (std::size_t i = 0; i < p.text.size(); ++i) attrs[at + i] = a;
        at += p.text.size();
    }
    if (!pattern.empty() && text.size() >= pattern.size()) {
        for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
            bool hit = true;
            for (std::size_t j = 0; j < pattern.size() && hit; ++j)
                hit = (folds ? fold(text[i + j]) : text[i + j]) == pattern[j];
            if (!hit) continue;
            for (std::size_t j = 0; j < pattern.size(); ++j)
                attrs[i + j] = has_colors() ? COLOR_PAIR(kPairHit) | A_BOLD : A_STANDOUT;
        }
    }
    std::vector<Cell> cells;
    cells.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t wc = static_cast<wchar_t>(text[i]);
        int w = wcwidth(wc);
        if (w < 0) {
            wc = L'?';
            w = 1;
        }
        if (w == 0) continue; // a combining mark: shown with the one before
        cells.push_back(Cell{wc, w, attrs[i]});
    }
    return cells;
}

static void put_cell(int row, int col, const Cell &c) {
    wchar_t wc[2] = {c.ch, 0};
    cchar_t cell;
    setcchar(&cell, wc, c.attrs, static_cast<short>(PAIR_NUMBER(static_cast<int>(c.attrs))), nullptr);
    mvadd_wch(row, col, &cell);
}

int Pager::height(const ScreenLine &line) const {
    if (pagerOptions_.chop || shift_ > 0 || line.kind == ScreenLine::Kind::PageRule || COLS <= 0) return 1;
    int width = 0;
    for (char32_t c : line.plain()) width += std::max(0, wcwidth(static_cast<wchar_t>(c)) < 0 ? 1 : wcwidth(static_cast<wchar_t>(c)));
    return std::max(1, (width + COLS - 1) / COLS);
}

int Pager::draw_line(int row, const ScreenLine &line, int maxRows) {
    move(row, 0);
    if (line.kind == ScreenLine::Kind::PageRule) {
        std::wstring text = L"\u2500\u2500 page " + std::to_wstring(line.page) + L" ";
        while (static_cast<int>(text.size()) < COLS) text += L'\u2500';
        attrset(A_DIM);
        addnwstr(text.c_str(), COLS);
        attrset(A_NORMAL);
        return 1;
    }
    const std::vector<Cell> cells = line_cells(line, pattern_, patternFolds_);
    if (!pagerOptions_.chop && shift_ == 0) {
        // Folded: what passes the right edge goes on in the next row.
        int r = 0, col = 0;
        for (const Cell &c : cells) {
            if (col + c.width > COLS) {
                if (++r >= maxRows) break;
                col = 0;
                if (c.width > COLS) break;
            }
            put_cell(row + r, col, c);
            col += c.width;
        }
        return std::min(std::max(r + 1, 1), maxRows);
    }
    // Cut: the columns from shift_ on, a mark at an edge where text is cut.
    int col = 0; // in the line
    bool leftCut = false, rightCut = false;
    for (const Cell &c : cells) {
        if (col < shift_) {
            if (c.ch != L' ') leftCut = true;
            col += c.width;
            continue;
        }
        const int x = col - shift_;
        if (x + c.width > COLS) {
            rightCut = true;
            break;
        }
        put_cell(row, x, c);
        col += c.width;
    }
    attrset(A_REVERSE);
    if (rightCut && COLS > 0) mvaddch(row, COLS - 1, '>');
    if (leftCut) mvaddch(row, 0, '<');
    attrset(A_NORMAL);
    return 1;
}

static std::size_t text_width(const std::string &text) { return widen(text).size(); }

// The status line's fields: the ones first in the list go first when the
// window is too narrow for all.
static std::string fit_status(std::string name, std::vector<std::pair<int, std::string>> fields, int width) {
    const auto length = [&] {
        std::size_t n = text_width(name);
        for (const auto &f : fields) n += 2 + text_width(f.second);
        return n;
    };
    while (length() > static_cast<std::size_t>(std::max(width, 0)) && !fields.empty()) {
        auto low = std::min_element(fields.begin(), fields.end(),
                                    [](const auto &a, const auto &b) { return a.first < b.first; });
        if (low->first >= 100) break; // kept: shorten the name instead
        fields.erase(low);
    }
    std::string rest;
    for (const auto &f : fields) rest += "  " + f.second;
    const std::size_t room = static_cast<std::size_t>(std::max(width, 0));
    const std::size_t restWidth = text_width(rest);
    if (text_width(name) + restWidth > room) {
        // The end of a name tells more than its start.
        const std::size_t keep = room > restWidth + 1 ? room - restWidth - 1 : 0;
        std::wstring w = widen(name);
        if (w.size() > keep) w = w.substr(w.size() - keep);
        name = "<";
        for (wchar_t c : w) vw3::append_utf8(name, static_cast<char32_t>(c));
    }
    return name + rest;
}

void Pager::draw_status() {
    const int row = LINES - 1;
    move(row, 0);
    clrtoeol();
    std::string text;
    if (!message_.empty()) {
        text = message_;
    } else if (mode() == Mode::List) {
        const ListView &v = lists_.back();
        const FolderList &l = *v.list;
        std::vector<std::pair<int, std::string>> fields;
        if (!v.order.empty())
            fields.emplace_back(110, "entry " + std::to_string(v.sel + 1) + " of " + std::to_string(v.order.size()));
        else
            fields.emplace_back(110, v.documentsOnly ? "no documents (yet)" : "empty");
        fields.emplace_back(40, v.byDate ? "by date" : "by name");
        if (v.documentsOnly) fields.emplace_back(45, "documents only");
        if (!l.done())
            fields.emplace_back(30, "identifying " + std::to_string(l.size() ? l.identified() * 100 / l.size() : 0) + "%");
        if (!l.read_error().empty()) fields.emplace_back(50, "read error: " + l.read_error());
        const std::string f = file_field();
        if (!f.empty()) fields.emplace_back(35, f);
        fields.emplace_back(10, "h: help");
        text = fit_status(vw3::printable_name(l.path()), std::move(fields), COLS);
    } else if (mode() == Mode::Notice) {
        text = notice_;
        const std::string f = file_field();
        if (!f.empty()) text += "  " + f;
    } else {
        std::vector<std::pair<int, std::string>> fields;
        const std::string f = file_field();
        if (!f.empty()) fields.emplace_back(35, f);
        const auto progress = index_->progress();
        if (topPage_ != 0) {
            std::string page = "page " + std::to_string(topPage_);
            if (bottomPage_ > topPage_) page += "-" + std::to_string(bottomPage_);
            if (progress.done) page += " of " + std::to_string(progress.pages);
            fields.emplace_back(120, page);
        }
        const uint64_t size = file_->size();
        const auto at = top_position();
        if (atEnd_) fields.emplace_back(115, "(END)");
        else if (at && size > 0)
            fields.emplace_back(115, std::to_string(std::min<uint64_t>(100, *at * 100 / size)) + "%");
        if (!progress.done && size > 0)
            fields.emplace_back(20, "(indexing " + std::to_string(std::min<uint64_t>(99, progress.position * 100 / size)) + "%)");
        const std::string err = conv_->read_error();
        if (!err.empty()) fields.emplace_back(60, err);
        else if (!progress.error.empty()) fields.emplace_back(60, progress.error);
        if (shift_ > 0) fields.emplace_back(90, "column " + std::to_string(shift_ + 1));
        fields.emplace_back(10, "h: help");
        text = fit_status(vw3::printable_name(file_->name()), std::move(fields), COLS);
    }
    attrset(A_REVERSE);
    std::wstring w = widen(text);
    if (static_cast<int>(w.size()) > COLS) w.resize(static_cast<std::size_t>(std::max(COLS, 0)));
    mvaddnwstr(row, 0, w.c_str(), COLS);
    attrset(A_NORMAL);
}

void Pager::draw() {
    switch (mode()) {
    case Mode::Document: draw_document(); break;
    case Mode::List: draw_list(); break;
    case Mode::Notice:
        erase();
        for (int row = 0; row < rows(); ++row) mvaddstr(row, 0, "~");
        draw_status();
        refresh();
        break;
    }
}

void Pager::draw_document() {
    erase();
    std::optional<Pos> p = settle(top_);
    topPage_ = bottomPage_ = 0;
    bool ended = !p;
    for (int row = 0; row < rows();) {
        const ScreenLine *line = p ? line_at(*p) : nullptr;
        if (line != nullptr) {
            if (topPage_ == 0) topPage_ = line->page;
            bottomPage_ = line->page;
            row += draw_line(row, *line, rows() - row);
            p = next(*p);
            ended = !p;
        } else {
            mvaddstr(row++, 0, "~");
            p.reset();
        }
    }
    atEnd_ = ended && !conv_->cancelled();
    draw_status();
    refresh();
}

void Pager::show_help() {
    std::vector<std::string> lines{"vw3view: keys", ""};
    for (std::string &line : key_help(COLS)) lines.push_back(std::move(line));
    std::size_t first = 0;
    for (;;) {
        erase();
        // A page of the help and the line that says what a key does here.
        const std::size_t room = static_cast<std::size_t>(std::max(LINES - 2, 1));
        const bool more = first + room < lines.size();
        for (std::size_t i = 0; i < room && first + i < lines.size(); ++i)
            mvaddnstr(static_cast<int>(i), 0, lines[first + i].c_str(), COLS);
        mvaddnstr(LINES - 1, 0, more ? "Space: more; any other key returns." : "Press any key to return.", COLS);
        refresh();
        wint_t ch;
        timeout(-1);
        int kind;
        while ((kind = get_wch(&ch)) == KEY_CODE_YES && ch == KEY_RESIZE) {
        }
        if (!more || kind == KEY_CODE_YES || (ch != L' ' && ch != L'f')) return;
        first += room;
    }
}

std::optional<std::u32string> Pager::prompt(const std::string &label, std::u32string typed) {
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

std::optional<uint64_t> Pager::top_position() const {
    const auto it = cache_.find(top_.chunk);
    if (it == cache_.end()) return std::nullopt;
    const ChunkLines &w = it->second;
    if (top_.line >= w.first && top_.line < w.first + w.lines.size())
        return std::max(w.position, w.lines[top_.line - w.first].position);
    return w.position;
}

// A key that stopped long work: q still quits (or goes back), as it would
// have done had the work been over.
void Pager::stop_key(int kind, wint_t ch) {
    if (kind == OK && (ch == L'q' || ch == L'Q')) unget_wch(static_cast<wchar_t>(ch));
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
    if (kind != ERR && !(kind == KEY_CODE_YES && ch == KEY_RESIZE)) {
        conv_->cancel();
        stop_key(kind, ch);
    }
}

bool Pager::wait_for_index(const std::function<bool(const SparseIndex::Progress &)> &ready, const std::string &what) {
    for (;;) {
        const auto p = index_->progress();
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
            stop_key(kind, ch);
            return false;
        }
    }
}

int Pager::rows_of(Pos p) {
    const ScreenLine *l = line_at(p);
    return l != nullptr ? height(*l) : 1;
}

void Pager::down(std::size_t n) {
    // Not past the last screen: the last line stays at the bottom. `used`
    // counts the rows of the lines from the top to `bottom`.
    std::optional<Pos> top = settle(top_);
    if (!top) return;
    Pos p = *top, bottom = p;
    int used = rows_of(p);
    for (std::size_t i = 0; i < n; ++i) {
        const int topRows = rows_of(p);
        while (used - topRows < rows()) {
            auto q = next(bottom);
            if (!q) break;
            bottom = *q;
            used += rows_of(bottom);
        }
        if (used - topRows < rows()) break;
        auto q = next(p);
        if (!q) break;
        used -= topRows;
        p = *q;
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

std::optional<Pager::Pos> Pager::end_position() {
    if (!conv_->last_chunk() && !wait_for_index([](const SparseIndex::Progress &) { return false; }, "end"))
        return std::nullopt;
    const auto progress = index_->progress();
    uint64_t last = conv_->last_chunk() ? *conv_->last_chunk() : (progress.chunks ? progress.chunks - 1 : 0);
    busy_ = true;
    focus_ = last;
    const auto total = chunk_total(last);
    busy_ = false;
    if (!total) {
        if (conv_->cancelled()) message_ = "end: stopped";
        return std::nullopt;
    }
    return Pos{last, *total};
}

bool Pager::go_end() {
    const std::optional<Pos> end = end_position();
    if (!end) return false;
    Pos p = *end;
    for (int used = 0; used < rows();) {
        auto q = prev(p);
        if (!q) break;
        const int h = rows_of(*q);
        if (used > 0 && used + h > rows()) break;
        used += h;
        p = *q;
    }
    top_ = p;
    return true;
}

void Pager::go_page(uint32_t page) {
    if (page == 0) page = 1;
    if (!wait_for_index([page](const SparseIndex::Progress &p) { return p.pages >= page; },
                        "page " + std::to_string(page)))
        return;
    const auto entry = index_->before_page(page);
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
    message_ = "page " + std::to_string(page) + ": the document has " + std::to_string(index_->progress().pages) +
               (index_->progress().pages == 1 ? " page" : " pages");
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

bool Pager::search_from(std::optional<Pos> p, bool forward) {
    busy_ = true;
    while (p) {
        focus_ = p->chunk;
        const ScreenLine *l = line_at(*p);
        if (l != nullptr && matches(*l)) break;
        p = forward ? next(*p) : prev(*p);
    }
    busy_ = false;
    focus_ = top_.chunk;
    if (!p) return false;
    top_ = *p;
    message_.clear();
    return true;
}

void Pager::search(bool forward) {
    if (pattern_.empty()) {
        message_ = "no pattern yet: / or ? sets one";
        return;
    }
    if (mode() == Mode::List) {
        list_search(forward, true);
        return;
    }
    if (mode() != Mode::Document) return;
    const auto more = [&] { return forward ? current_ + 1 < paths_.size() : current_ > 0; };
    if (searchNextFile_ && searchNextForward_ == forward) {
        // Asked again after "not found": on through the files, each from
        // its start (backward: from its end).
        searchNextFile_ = false;
        while (more()) {
            open_arg(forward ? current_ + 1 : current_ - 1);
            if (mode() != Mode::Document) return; // a folder or a notice: stop there
            std::optional<Pos> start;
            if (forward) start = settle(Pos{});
            else if (auto end = end_position()) start = prev(*end);
            if (search_from(start, forward)) return;
            if (conv_->cancelled()) {
                message_ = "search stopped";
                return;
            }
        }
        message_ = "pattern not found: " + utf8(pattern_) + (forward ? " (nor in the files after)" : " (nor in the files before)");
        return;
    }
    searchNextFile_ = false;
    // From the line shown at the top: top_ may stand before it, in a chunk
    // without lines.
    const Pos shown = settle(top_).value_or(top_);
    if (search_from(forward ? next(shown) : prev(shown), forward)) return;
    if (conv_->cancelled()) {
        message_ = "search stopped";
        return;
    }
    message_ = "pattern not found: " + utf8(pattern_);
    if (more()) {
        searchNextFile_ = true;
        searchNextForward_ = forward;
        message_ += forward ? "; again: on into the next file" : "; again: on into the file before";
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
    searchNextFile_ = false;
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

const std::vector<Key> &Pager::keys() {
    constexpr uint32_t F = kFunctionKey;
    constexpr KeyWhere B = KeyWhere::Both, D = KeyWhere::Document, L = KeyWhere::List;
    static const std::vector<Key> table = {
        {B, {"j", "Down", "Enter", "e", "^N"}, "down one line", "In a folder list, one entry.",
         {U'j', U'e', U'\n', U'\r', 14, F | KEY_DOWN, F | KEY_ENTER},
         [](Pager &p, const KeyPress &k) {
             if (p.mode() == Mode::List) p.list_move(static_cast<long>(k.repeat));
             else if (p.mode() == Mode::Document) p.down(k.repeat);
         }},
        {B, {"k", "Up", "y", "^P"}, "up one line", "", {U'k', U'y', 16, F | KEY_UP},
         [](Pager &p, const KeyPress &k) {
             if (p.mode() == Mode::List) p.list_move(-static_cast<long>(k.repeat));
             else if (p.mode() == Mode::Document) p.up(k.repeat);
         }},
        {B, {"Space", "f", "PgDn", "^F"}, "down one screen", "", {U' ', U'f', 6, F | KEY_NPAGE},
         [](Pager &p, const KeyPress &k) {
             if (p.mode() == Mode::List) p.list_move(static_cast<long>(k.screen * k.repeat));
             else if (p.mode() == Mode::Document) p.down(k.screen * k.repeat);
         }},
        {B, {"b", "PgUp", "^B"}, "up one screen", "", {U'b', 2, F | KEY_PPAGE},
         [](Pager &p, const KeyPress &k) {
             if (p.mode() == Mode::List) p.list_move(-static_cast<long>(k.screen * k.repeat));
             else if (p.mode() == Mode::Document) p.up(k.screen * k.repeat);
         }},
        {D, {"d", "^D"}, "down half a screen", "", {U'd', 4},
         [](Pager &p, const KeyPress &k) { p.down(std::max<std::size_t>(k.screen / 2, 1) * k.repeat); }},
        {D, {"u", "^U"}, "up half a screen", "", {U'u', 21},
         [](Pager &p, const KeyPress &k) { p.up(std::max<std::size_t>(k.screen / 2, 1) * k.repeat); }},
        {B, {"g", "Home", "<"}, "first line", "", {U'g', U'<', F | KEY_HOME},
         [](Pager &p, const KeyPress &) {
             if (p.mode() == Mode::List) p.list_move(-static_cast<long>(p.list().order.size()));
             else p.top_ = Pos{};
         }},
        {B, {"G", "End", ">"}, "last screen", "", {U'G', U'>', F | KEY_END},
         [](Pager &p, const KeyPress &) {
             if (p.mode() == Mode::List) p.list_move(static_cast<long>(p.list().order.size()));
             else if (p.mode() == Mode::Document) p.go_end();
         }},
        {D, {"{N}%"}, "go to N percent of the file", "Without a number, to the start.", {U'%'},
         [](Pager &p, const KeyPress &k) { p.go_percent(k.haveCount ? k.count : 0); }},
        {D, {"Right", "ESC-)"}, "scroll right half a screen",
         "A number typed first scrolls that many columns. Lines cut at an edge of the window are "
         "marked there with < or >; scrolled sideways, long lines are cut rather than folded.",
         {F | KEY_RIGHT}, [](Pager &p, const KeyPress &k) { p.shift(1, k); }},
        {D, {"Left", "ESC-("}, "scroll left half a screen", "", {F | KEY_LEFT},
         [](Pager &p, const KeyPress &k) { p.shift(-1, k); }},
        {D, {"F"}, "follow the end of a growing file",
         "Like tail -f: the last screen is shown as the file grows; any key stops.", {U'F'},
         [](Pager &p, const KeyPress &) { p.follow(); }},
        {B, {"/{pattern}"}, "search forward",
         "The whole document is searched for a line holding the pattern; a pattern without capital "
         "letters matches either case, and the matches are highlighted. In a folder list the names "
         "are searched.",
         {U'/'}, [](Pager &p, const KeyPress &) { p.search_prompt(true); }},
        {B, {"?{pattern}"}, "search backward", "", {U'?'},
         [](Pager &p, const KeyPress &) { p.search_prompt(false); }},
        {B, {"n"}, "next match",
         "It goes in the direction of the last search. Where a search finds nothing more in this "
         "file and other files were named, n (or N) once more goes on into the next (or previous) "
         "ones, each from its start (or end).",
         {U'n'}, [](Pager &p, const KeyPress &) { p.search(p.lastForward_); }},
        {B, {"N"}, "previous match", "It goes against the direction of the last search.", {U'N'},
         [](Pager &p, const KeyPress &) { p.search(!p.lastForward_); }},
        {D, {"p", "{N}p"}, "go to page N",
         "The number is asked for at the bottom line; typed before p, it goes there directly. "
         "A number past the last page goes to the last page.",
         {U'p'}, [](Pager &p, const KeyPress &k) { p.page_prompt(k); }},
        {B, {":n", ":p", ":x", ":e {file}"}, "next, previous, first file; examine another",
         "Among the files named on the command line; :e adds FILE after the one shown and shows it. "
         "A number after the colon, :N, goes to page N.",
         {U':'}, [](Pager &p, const KeyPress &k) { p.colon_prompt(k); }},
        {D, {"w"}, "wrap at the document's margins / the window's width", "", {U'w'},
         [](Pager &p, const KeyPress &) { p.toggle_wrap(); }},
        {D, {"m"}, "show / hide rulers and dot commands", "", {U'm'},
         [](Pager &p, const KeyPress &) { p.toggle_markup(); }},
        {B, {"="}, "file, position and index",
         "The status line shows the file's size, the position and the size of the index; in a folder "
         "list, how many entries are looked at and the memory the list takes.",
         {U'='}, [](Pager &p, const KeyPress &) { p.show_position(); }},
        {B, {"^L"}, "redraw the screen", "", {12}, [](Pager &, const KeyPress &) { clearok(curscr, TRUE); }},
        {B, {"h", "H"}, "this help", "", {U'h', U'H'}, [](Pager &p, const KeyPress &) { p.show_help(); }},
        {B, {"q", "Q"}, "quit; from a folder list's entry, back to the list",
         "A document or a folder opened from a folder list returns to that list, at the entry it "
         "was opened from.",
         {U'q', U'Q'}, [](Pager &p, const KeyPress &) { p.back(true); }},
        {B, {"Backspace"}, "back to the folder list", "", {F | KEY_BACKSPACE, 127, 8},
         [](Pager &p, const KeyPress &) { p.back(false); }},
        {L, {"Enter"}, "open the document or folder", "", {U'\n', U'\r', F | KEY_ENTER},
         [](Pager &p, const KeyPress &) { p.list_open(); }},
        {L, {"s"}, "sort by name / by date", "By date, the newest first.", {U's'},
         [](Pager &p, const KeyPress &) { p.list_toggle_date(); }},
        {L, {"D"}, "documents and folders only / every entry", "", {U'D'},
         [](Pager &p, const KeyPress &) { p.list_toggle_documents(); }},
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
    // ESC on its own answers at once, unless ESCDELAY says otherwise.
    if (std::getenv("ESCDELAY") == nullptr) set_escdelay(25);
    curs_set(0);
    if (has_colors()) {
        start_color();
        use_default_colors();
        init_pair(kPairSuper, COLOR_CYAN, -1);
        init_pair(kPairSub, COLOR_MAGENTA, -1);
        init_pair(kPairHit, COLOR_BLACK, COLOR_YELLOW);
    }
}

const Key *find_key(uint32_t code, KeyWhere where) {
    // A row of the view itself first, then one of both.
    const Key *both = nullptr;
    for (const Key &key : Pager::keys()) {
        if (std::find(key.codes.begin(), key.codes.end(), code) == key.codes.end()) continue;
        if (key.where == where) return &key;
        if (key.where == KeyWhere::Both && both == nullptr) both = &key;
    }
    return both;
}

void Pager::press(int kind, wint_t ch) {
    const bool resize = kind == KEY_CODE_YES && ch == KEY_RESIZE;
    if (!resize) message_.clear();
    progressCalls_ = 0;
    if (kind != KEY_CODE_YES && ch == 27) {
        escape_ = true;
        return;
    }
    const bool escaped = escape_;
    escape_ = false;
    if (kind != KEY_CODE_YES && ch >= L'0' && ch <= L'9') {
        count_ = std::min<std::size_t>((haveCount_ ? count_ : 0) * 10 + static_cast<std::size_t>(ch - L'0'),
                                       1000000000);
        haveCount_ = true;
        message_ = std::to_string(count_);
        return;
    }
    KeyPress k;
    k.code = kind == KEY_CODE_YES ? kFunctionKey | static_cast<uint32_t>(ch) : static_cast<uint32_t>(ch);
    // less's ESC-( and ESC-) for terminals without arrow keys.
    if (escaped && k.code == U'(') k.code = kFunctionKey | KEY_LEFT;
    if (escaped && k.code == U')') k.code = kFunctionKey | KEY_RIGHT;
    k.count = count_;
    k.haveCount = haveCount_;
    k.repeat = haveCount_ ? std::max<std::size_t>(count_, 1) : 1;
    k.screen = static_cast<std::size_t>(rows() > 1 ? rows() - 1 : 1);
    haveCount_ = false;
    count_ = 0;
    try {
        if (resize) {
            if (wrapWindow_ && conv_) relayout();
            return;
        }
        const Mode m = mode();
        if (m == Mode::Notice) {
            // A file that is no document opens only when asked.
            if (pending_ && (k.code == U'\n' || k.code == U'\r' || k.code == (kFunctionKey | KEY_ENTER) ||
                             k.code == U'y')) {
                auto file = std::move(pending_);
                pending_.reset();
                notice_.clear();
                open_document(std::move(file));
                return;
            }
            // Only the keys that leave it, and the help.
            constexpr uint32_t kLeave[] = {U':', U'q', U'Q', U'h', U'H', 127, 8, kFunctionKey | KEY_BACKSPACE};
            const Key *key = find_key(k.code, KeyWhere::Both);
            if (key != nullptr && std::find(std::begin(kLeave), std::end(kLeave), k.code) != std::end(kLeave))
                key->act(*this, k);
            return;
        }
        if (const Key *key = find_key(k.code, m == Mode::List ? KeyWhere::List : KeyWhere::Document)) key->act(*this, k);
    } catch (const std::exception &e) {
        busy_ = false;
        message_ = e.what();
    }
}

Pager::Mode Pager::mode() const {
    if (conv_) return Mode::Document;
    if (!notice_.empty() || lists_.empty()) return Mode::Notice;
    return Mode::List;
}

std::string Pager::file_field() const {
    if (paths_.size() < 2) return "";
    return "file " + std::to_string(current_ + 1) + " of " + std::to_string(paths_.size());
}

void Pager::close_document() {
    indexer_.reset();
    conv_.reset();
    cache_.clear();
    index_.reset();
    file_.reset();
    top_ = Pos{};
    focus_ = 0;
    shift_ = 0;
    atEnd_ = false;
}

void Pager::open_document(std::shared_ptr<ViewFile> file) {
    close_document();
    file_ = std::move(file);
    index_ = std::make_unique<SparseIndex>();
    options_.layout.width = wrapWindow_ ? std::max(COLS, 1) : 0;
    conv_ = std::make_unique<Converter>(module_, file_, *index_, options_, true);
    conv_->set_progress([this](uint64_t pos) { on_progress(pos); });
    draw();
    indexer_ = std::make_unique<Indexer>(module_, file_, *index_, options_.codePage);
}

// A file's identification: the warning for one that is no document.
static std::string not_a_document(const std::string &shown, const std::shared_ptr<ViewFile> &file) {
    try {
        const vw3::Identity id = vw3::Identifier::for_this_thread().identify_fd(file->fd());
        if (id.document) return "";
        return shown + ": not a Volkswriter 3 document (" + vw3::printable_name(id.short_type()) + ")";
    } catch (const std::exception &e) {
        return shown + ": cannot identify: " + e.what();
    }
}

void Pager::open_path(const std::string &path, bool fromList) {
    const std::string shown = path == "-" ? "standard input" : vw3::printable_name(path);
    pending_.reset();
    notice_.clear();
    std::shared_ptr<ViewFile> file;
    if (path == "-") {
        file = standard_input();
        if (!file) return; // still being read: the notice says how far
    } else {
        // Looked at before it is opened: a fifo or a device is never
        // opened, since opening one can block.
        struct stat st {};
        std::string why;
        if (::stat(path.c_str(), &st) != 0) why = std::strerror(errno);
        else if (S_ISDIR(st.st_mode)) {
            close_document();
            lists_.emplace_back();
            try {
                lists_.back().list = std::make_unique<FolderList>(path);
            } catch (const std::exception &e) {
                lists_.pop_back();
                why = e.what();
                if (fromList) {
                    message_ = why;
                    return;
                }
                notice_ = why;
                return;
            }
            order_list(lists_.back());
            return;
        } else if (!S_ISREG(st.st_mode)) why = std::string(vw3::file_type_name(st.st_mode)) + ", not opened";
        if (why.empty()) {
            try {
                file = ViewFile::open(path);
            } catch (const std::exception &e) {
                why = e.what();
                if (why.rfind(path + ": ", 0) == 0) why = why.substr(path.size() + 2);
            }
        }
        if (!why.empty()) {
            if (fromList) message_ = shown + ": " + why; // the list stays
            else {
                close_document();
                notice_ = shown + ": " + why;
            }
            return;
        }
    }
    fromList_ = fromList;
    if (!pagerOptions_.force) {
        std::string warning = not_a_document(shown, file);
        if (!warning.empty()) {
            close_document();
            notice_ = warning + "; Enter shows it, q goes back";
            pending_ = std::move(file);
            return;
        }
    }
    open_document(std::move(file));
}

// Standard input once read whole; a pipe is read on the spool's thread
// meanwhile (nullptr), the keys answered and the notice counting.
std::shared_ptr<ViewFile> Pager::standard_input() {
    if (stdin_) return stdin_;
    if (!spool_) {
        struct stat st {};
        if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) return stdin_ = ViewFile::open("-");
        if (isatty(0)) throw vw3::Error("standard input is the terminal: nothing to read");
        spool_ = std::make_unique<StdinSpool>();
    }
    if (spool_->done()) {
        auto spool = std::move(spool_);
        return stdin_ = spool->file();
    }
    close_document();
    spoolShown_ = spool_->copied();
    notice_ = "standard input: reading, " + std::to_string(spoolShown_) + " bytes so far (q quits)";
    return nullptr;
}

void Pager::check_spool() {
    if (!spool_ || mode() != Mode::Notice || pending_ || paths_[current_] != "-") return;
    if (!spool_->done() && spool_->copied() == spoolShown_) return;
    try {
        open_path("-", fromList_);
    } catch (const std::exception &e) {
        notice_ = e.what();
    }
    draw();
}

void Pager::open_arg(std::size_t i) {
    close_document();
    lists_.clear();
    fromList_ = false;
    searchNextFile_ = false;
    current_ = i;
    open_path(paths_[i], false);
}

void Pager::next_file(long step) {
    const long to = static_cast<long>(current_) + step;
    if (to < 0) {
        message_ = "no file before this one";
        return;
    }
    if (static_cast<std::size_t>(to) >= paths_.size()) {
        message_ = "no file after this one";
        return;
    }
    open_arg(static_cast<std::size_t>(to));
}

void Pager::back(bool quitAtTop) {
    switch (mode()) {
    case Mode::Document:
    case Mode::Notice:
        if (fromList_ && !lists_.empty()) {
            close_document();
            notice_.clear();
            pending_.reset();
            fromList_ = false;
            return;
        }
        break;
    case Mode::List:
        if (lists_.size() > 1) {
            lists_.pop_back();
            return;
        }
        break;
    }
    if (quitAtTop) quit_ = true;
}

void Pager::colon_prompt(const KeyPress &k) {
    if (k.haveCount) { // "12:" as "12p"
        go_page(static_cast<uint32_t>(std::min<std::size_t>(k.count, UINT32_MAX)));
        return;
    }
    const int row = LINES - 1;
    move(row, 0);
    clrtoeol();
    mvaddstr(row, 0, ":");
    refresh();
    timeout(-1);
    wint_t ch;
    int kind;
    while ((kind = get_wch(&ch)) == KEY_CODE_YES && ch == KEY_RESIZE) draw();
    if (kind == ERR || kind == KEY_CODE_YES) return;
    if (ch >= L'0' && ch <= L'9') {
        if (mode() != Mode::Document) return;
        auto typed = prompt(":", std::u32string(1, static_cast<char32_t>(ch)));
        if (!typed || typed->empty()) return;
        uint64_t number = 0;
        for (char32_t c : *typed) {
            if (c < U'0' || c > U'9') {
                message_ = "not a page number: " + utf8(*typed);
                return;
            }
            number = std::min<uint64_t>(number * 10 + (c - U'0'), UINT32_MAX);
        }
        go_page(static_cast<uint32_t>(number));
        return;
    }
    switch (ch) {
    case L'n': next_file(1); break;
    case L'p': next_file(-1); break;
    case L'x': open_arg(0); break;
    case L'e': examine_prompt(); break;
    case L'q':
    case L'Q': quit_ = true; break;
    case 27:
    case 3:
    case 7: break; // Esc, ^C, ^G: nothing
    default: message_ = "unknown command :" + utf8(std::u32string(1, static_cast<char32_t>(ch))) + " (:n :p :x :e)";
    }
}

void Pager::examine_prompt() {
    auto typed = prompt("Examine: ");
    if (!typed || typed->empty()) return;
    std::string path = utf8(*typed);
    paths_.insert(paths_.begin() + static_cast<long>(std::min(current_ + 1, paths_.size())), path);
    open_arg(std::min(current_ + 1, paths_.size() - 1));
}

void Pager::shift(long direction, const KeyPress &k) {
    const long step = k.haveCount ? static_cast<long>(std::min<std::size_t>(k.count, 100000))
                                  : std::max(COLS / 2, 1);
    const long to = std::clamp(static_cast<long>(shift_) + direction * step, 0L, 1000000L);
    shift_ = static_cast<int>(to);
}

void Pager::go_percent(std::size_t percent) {
    percent = std::min<std::size_t>(percent, 100);
    if (percent == 0) {
        top_ = Pos{};
        return;
    }
    const uint64_t size = file_->size();
    const uint64_t target = size * percent / 100;
    const std::string what = std::to_string(percent) + "%";
    if (!wait_for_index([target](const SparseIndex::Progress &p) { return p.position >= target; }, what)) return;
    // The last indexed point at or before the byte, then chunk by chunk to
    // the one the byte is in.
    const std::vector<uint64_t> chunks = index_->chunks();
    uint64_t chunk = 0;
    std::size_t lo = 0, hi = chunks.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        const auto e = index_->at_or_before(chunks[mid]);
        if (e && e->point.module.position <= target) {
            chunk = chunks[mid];
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Within the chunk the byte is in, from the line at the byte: a long
    // paragraph is converted up to there, not to its end.
    busy_ = true;
    std::optional<Pos> at;
    for (;;) {
        focus_ = chunk;
        auto got = conv_->lines_from_byte(chunk, target, kWindowLines);
        if (!got) break; // stopped, or past the end
        const bool found = !got->lines.empty(), last = got->last;
        const std::size_t first = got->first;
        keep(std::move(*got));
        evict();
        if (found) {
            at = Pos{chunk, first};
            break;
        }
        if (last) break;
        ++chunk;
    }
    busy_ = false;
    if (conv_->cancelled()) {
        message_ = what + ": stopped";
        return;
    }
    if (!at) {
        go_end();
        return;
    }
    top_ = *at;
    // Not past the last screen: the end is looked for only when it is near.
    Pos p = top_;
    for (int used = 0; used < rows();) {
        used += rows_of(p);
        const auto q = next(p);
        if (!q) {
            if (!conv_->cancelled()) go_end();
            break;
        }
        p = *q;
    }
}

bool Pager::reopen_grown() {
    // A file that grew is opened afresh: the converter's end moved.
    auto file = file_;
    const bool list = fromList_;
    open_document(std::move(file));
    fromList_ = list;
    return go_end();
}

void Pager::follow() {
    // A key that stops the search for the end stops following too.
    if (!go_end()) return;
    uint64_t seen = file_->size();
    message_ = "following the end (any key stops)";
    draw();
    timeout(250);
    for (;;) {
        wint_t ch;
        const int kind = get_wch(&ch);
        if (kind == KEY_CODE_YES && ch == KEY_RESIZE) {
            if (wrapWindow_) relayout();
            go_end();
            draw();
            continue;
        }
        if (kind != ERR) break;
        const uint64_t now = file_->size();
        if (now != seen) {
            seen = now;
            if (!reopen_grown()) break;
            message_ = "following the end (any key stops)";
            draw();
        }
    }
    message_.clear();
}

void Pager::show_position() {
    if (mode() == Mode::List) {
        const FolderList &l = *list().list;
        message_ = vw3::printable_name(l.path()) + ": " + std::to_string(l.size()) + " entries, " +
                   std::to_string(l.stated()) + " looked at, " + std::to_string(l.identified()) + " identified; " +
                   std::to_string((l.memory_bytes() + 1023) / 1024) + " KiB";
        return;
    }
    if (mode() != Mode::Document) return;
    const auto p = index_->progress();
    message_ = vw3::printable_name(file_->name()) + ": " + std::to_string(file_->size()) + " bytes, at byte " +
               std::to_string(top_position().value_or(0)) + "; index " +
               std::to_string(index_->size()) + " points, every " + std::to_string(index_->stride()) + " paragraphs, " +
               std::to_string((index_->memory_bytes() + 1023) / 1024) + " KiB" + (p.done ? "" : ", indexing");
}

int Pager::run() {
    start_terminal();
    wrapWindow_ = pagerOptions_.windowWidth;
    open_arg(0);
    draw();

    // What the status line showed: the first screen came before the pass.
    SparseIndex::Progress progressSeen;
    std::size_t listSeen = 0;
    while (!quit_) {
        timeout(250);
        wint_t ch;
        const int kind = get_wch(&ch);
        if (mode() == Mode::Document) check_background();
        if (kind == ERR) {
            if (mode() == Mode::Document) {
                const auto p = index_->progress();
                if (p.position != progressSeen.position || p.done != progressSeen.done) {
                    progressSeen = p;
                    draw_status();
                    refresh();
                }
            } else if (mode() == Mode::Notice) {
                check_spool();
            } else if (mode() == Mode::List) {
                // The list fills in as its entries are looked at.
                const FolderList &l = *list().list;
                const std::size_t now = l.stated() + l.identified();
                if (now != listSeen) {
                    listSeen = now;
                    draw();
                }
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


// The folder list.

// Whether an entry passes "documents and folders only"; one not yet
// identified does not, until it is.
static bool shown_in_documents(const FolderEntry &e) {
    const int stage = e.stage.load(std::memory_order_acquire);
    if (stage >= 1 && e.kind == EntryKind::Folder) return true;
    return stage >= 2 && e.kind == EntryKind::File && e.ident == Ident::Document;
}

void Pager::order_list(ListView &v) {
    const FolderList &l = *v.list;
    // The entry under the cursor stays under it.
    const uint32_t selected = v.sel < v.order.size() ? v.order[v.sel] : 0;
    v.order.clear();
    v.order.reserve(l.size());
    for (uint32_t i = 0; i < l.size(); ++i)
        if (i == 0 || !v.documentsOnly || shown_in_documents(l.entry(i))) v.order.push_back(i);
    const auto byName = [&](uint32_t a, uint32_t b) { return l.entry(a).name < l.entry(b).name; };
    // ".." stays first.
    if (v.byDate) {
        const auto date = [&](uint32_t i) {
            const FolderEntry &e = l.entry(i);
            return e.stage.load(std::memory_order_acquire) >= 1 ? e.mtime : INT64_MIN;
        };
        std::stable_sort(v.order.begin() + 1, v.order.end(), [&](uint32_t a, uint32_t b) {
            const int64_t da = date(a), db = date(b);
            return da != db ? da > db : byName(a, b);
        });
    } else {
        std::sort(v.order.begin() + 1, v.order.end(), byName);
    }
    v.sortedAt = l.stated();
    v.filteredAt = l.identified();
    v.sel = 0;
    for (std::size_t k = 0; k < v.order.size(); ++k)
        if (v.order[k] == selected) v.sel = k;
}

void Pager::list_move(long delta) {
    ListView &v = list();
    if (v.order.empty()) return;
    const long to = std::clamp(static_cast<long>(v.sel) + delta, 0L, static_cast<long>(v.order.size()) - 1);
    v.sel = static_cast<std::size_t>(to);
}

void Pager::list_toggle_date() {
    list().byDate = !list().byDate;
    order_list(list());
    message_ = list().byDate ? "sorted by date, the newest first" : "sorted by name";
}

void Pager::list_toggle_documents() {
    list().documentsOnly = !list().documentsOnly;
    order_list(list());
    message_ = list().documentsOnly ? "documents and folders only" : "every entry";
}

void Pager::list_search(bool forward, bool) {
    ListView &v = list();
    const FolderList &l = *v.list;
    for (std::size_t k = v.sel;;) {
        if (forward ? k + 1 >= v.order.size() : k == 0) break;
        k = forward ? k + 1 : k - 1;
        std::u32string name;
        const std::wstring w = widen(l.entry(v.order[k]).name);
        for (wchar_t c : w) name += patternFolds_ ? fold(static_cast<char32_t>(c)) : static_cast<char32_t>(c);
        if (name.find(pattern_) != std::u32string::npos) {
            v.sel = k;
            return;
        }
    }
    message_ = "pattern not found: " + utf8(pattern_);
}

void Pager::list_open() {
    ListView &v = list();
    if (v.order.empty()) return;
    const uint32_t i = v.order[v.sel];
    const FolderList &l = *v.list;
    if (i == 0 && lists_.size() > 1) { // ".." back where it came from
        lists_.pop_back();
        return;
    }
    const std::string path = i == 0 ? std::filesystem::path(l.path() + "/..").lexically_normal().string()
                                    : l.entry_path(i);
    open_path(path, true);
}

// "2024-05-01 09:30" in local time.
static std::string list_date(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

void Pager::draw_list() {
    erase();
    ListView &v = list();
    const FolderList &l = *v.list;
    // Re-sorted or filtered as what they depend on comes in.
    if ((v.byDate && v.sortedAt != l.stated()) || (v.documentsOnly && v.filteredAt != l.identified())) order_list(v);
    const std::size_t room = static_cast<std::size_t>(rows());
    if (v.sel < v.top) v.top = v.sel;
    if (v.sel >= v.top + room) v.top = v.sel - room + 1;
    if (v.top + room > v.order.size()) v.top = v.order.size() > room ? v.order.size() - room : 0;
    std::vector<uint32_t> wanted;
    for (std::size_t row = 0; row < room; ++row) {
        const std::size_t k = v.top + row;
        if (k >= v.order.size()) {
            mvaddstr(static_cast<int>(row), 0, "~");
            continue;
        }
        const uint32_t i = v.order[k];
        const FolderEntry &e = l.entry(i);
        const int stage = e.stage.load(std::memory_order_acquire);
        if (stage < 2) wanted.push_back(i);
        std::string what = "...", size, date, note;
        if (stage >= 1) {
            switch (e.kind) {
            case EntryKind::Folder: what = "folder"; break;
            case EntryKind::Special: what = "special"; note = l.type(e.type); break;
            case EntryKind::Error: what = "error"; note = l.type(e.type); break;
            case EntryKind::File:
                what = "file";
                if (stage >= 2) {
                    if (e.ident == Ident::Document) what = e.certain ? "certain" : "likely";
                    else if (e.ident == Ident::Other) { what = "other"; note = l.type(e.identType); }
                    else { what = "error"; note = l.type(e.identType); }
                }
                break;
            case EntryKind::Unknown: break;
            }
            if (e.kind != EntryKind::Error) {
                if (e.kind != EntryKind::Folder) size = std::to_string(e.size);
                date = list_date(e.mtime);
            }
        }
        char head[64];
        std::snprintf(head, sizeof head, "%-8s %12s  %-16s  ", what.c_str(), size.c_str(), date.c_str());
        std::string text = head + vw3::printable_name(e.name);
        if (stage >= 1 && e.kind == EntryKind::Folder) text += "/";
        if (e.link) text += " ->";
        if (!note.empty()) text += "  (" + vw3::printable_name(note) + ")";
        const bool selected = k == v.sel;
        std::wstring w = widen(text);
        if (selected) {
            w.resize(static_cast<std::size_t>(std::max(COLS, 0)), L' ');
            attrset(A_REVERSE);
        } else if (stage >= 2 && e.kind == EntryKind::File && e.ident == Ident::Document) {
            attrset(A_BOLD);
        }
        mvaddnwstr(static_cast<int>(row), 0, w.c_str(), COLS);
        attrset(A_NORMAL);
    }
    v.list->want(wanted);
    draw_status();
    refresh();
}

} // namespace vw3view
