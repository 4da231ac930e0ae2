// The printed pages of text and Markdown count lines with a fill that keeps
// no characters: it must break every paragraph where LineLayout breaks it,
// whatever pieces its text arrives in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../render/generators/furniture_text.hpp"
#include "vw3render.hpp"

namespace {

// What the two fills can be compared on: where a line starts, how many cells it has and whether
// the paragraph goes on after it. The characters are left out because the counting fill has none
// to offer.
struct Broken {
    int32_t column;
    std::size_t cells;
    bool continues;
    bool operator==(const Broken &) const = default;
};

// Lets GoogleTest print both lists in readable form when they differ.
std::ostream &operator<<(std::ostream &os, const Broken &b) {
    return os << "{column " << b.column << ", " << b.cells << " cells" << (b.continues ? ", continues" : "") << "}";
}

// Copies the three values during the call, so nothing refers to the layout's line afterwards.
struct Recorder : vw3::LineSink {
    void line(const vw3::Line &line) override {
        lines.push_back({line.column, line.width(), line.continues});
    }
    std::vector<Broken> lines;
};

struct Paragraph {
    const char *name;
    std::string text;      // '~' a hard space
    vw3::Indents indents;  // in columns, made twips below
    vw3::Align align;
    vw3::LayoutOptions options;
};

// Takes right as a column position but stores it as a distance from the right bound. For
// columns(8, 57, 3) that is 8 columns, the bound less 57 columns, and 3 columns, each in twips.
vw3::Indents columns(int32_t left, int32_t right, int32_t first) {
    return {left * VW3_TWIPS_PER_COLUMN, VW3_TEXT_BOUND_RIGHT - right * VW3_TWIPS_PER_COLUMN,
            first * VW3_TWIPS_PER_COLUMN};
}

// Gives the same text on every run, yet mixes word lengths from 1 to 10 so that lines break at
// uneven places. The indexes start 0, 7, 6, 6, 5: "the in typewriter typewriter pool".
std::string words(std::size_t n) {
    static const char *const kWords[] = {"the", "quarterly", "report", "of", "a", "pool", "typewriter", "in"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? " " : "") + kWords[(i * 7 + i / 3) % 8];
    return s;
}

// Several rows go past the width on purpose: words of 150 and 70 letters and 70 leading spaces
// against 65 columns, and 30 hard spaces against 20.
const Paragraph kParagraphs[] = {
    {"prose", words(60), columns(0, 65, 0), vw3::Align::Left, {}},
    {"indented, first line out", words(60), columns(8, 57, 3), vw3::Align::Left, {}},
    {"narrow", words(40), columns(0, 6, 0), vw3::Align::Left, {}},
    {"at a width", words(50), columns(4, 65, 9), vw3::Align::Left, {20, true}},
    {"centred", words(45), columns(2, 50, 0), vw3::Align::Center, {}},
    {"right", words(45), columns(2, 50, 0), vw3::Align::Right, {}},
    {"long words", "a " + std::string(150, 'x') + " b " + std::string(70, 'y') + " c", columns(0, 65, 0),
     vw3::Align::Left, {}},
    {"runs of spaces", "col    umns   line     up " + words(20) + "      ", columns(0, 30, 0), vw3::Align::Left, {}},
    {"leading spaces", std::string(70, ' ') + "word " + words(10), columns(0, 65, 0), vw3::Align::Left, {}},
    {"hard spaces", "one~two~three " + std::string(30, '~') + " four~five " + words(20), columns(0, 20, 0),
     vw3::Align::Left, {}},
    {"unwrapped", words(2000), columns(0, 65, 0), vw3::Align::Left, {0, false}},
};

TEST(LineCount, BreaksWhereTheLayoutBreaks) {
    const vw3::CodePage page;
    const vw3::CharStyle style;
    for (const Paragraph &p : kParagraphs) {
        vw3::ParagraphStyle ps;
        ps.indents = p.indents;
        ps.align = p.align;
        // Both fills are built anew for each piece size. One byte at a time puts a boundary inside
        // every word and run of spaces; the last size hands over the whole text at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, p.text.size()}) {
            SCOPED_TRACE(std::string(p.name) + ", in pieces of " + std::to_string(piece));
            Recorder expected;
            vw3::LineLayout layout(expected, p.options);
            std::vector<Broken> got;
            // Called for each finished line. The count is read from the store inside the call,
            // while it still belongs to that line.
            vw3::generators::CellCount store([&](const vw3::detail::LinePlace &place) {
                got.push_back({place.placed ? place.column : 0, store.count(), place.continues});
            });
            vw3::generators::CellCount::Fill fill(store, p.options);
            store.set_code_page(page);

            layout.start(ps);
            fill.start(ps);
            for (std::size_t at = 0; at < p.text.size(); at += piece) {
                const std::string part = p.text.substr(at, piece);
                std::size_t from = 0;
                // Runs one step past the end so that the text after the last '~' is handed over
                // too. The piece "~three " gives an empty run, a hard space and then "three ".
                for (std::size_t k = 0; k <= part.size(); ++k) {
                    if (k < part.size() && part[k] != '~') continue;
                    const std::string run = part.substr(from, k - from);
                    std::u32string text;
                    page.decode(run, text);
                    layout.add(text, style);
                    // The layout gets decoded characters and the fill the raw bytes of the same
                    // run, so the two must agree on cells as well as on breaks.
                    vw3::detail::fill_bytes(fill, store, run);
                    if (k < part.size()) {
                        layout.add_hard_space(style);
                        fill.cell(vw3::generators::CellCount::Cell{});
                    }
                    from = k + 1;
                }
            }
            layout.end();
            fill.end();
            EXPECT_EQ(got, expected.lines);
            // Two empty lists would compare equal, so each paragraph must really break, the
            // unwrapped one included.
            EXPECT_GT(expected.lines.size(), 1u);
        }
    }
}

} // namespace
