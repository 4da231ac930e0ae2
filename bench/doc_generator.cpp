/*
 * Builds synthetic documents from a seeded random number generator. make_document keeps calling
 * append_block, where a running block number, not chance, decides between the opening block, a
 * ruler, a page line, a layout change and an ordinary paragraph. Paragraphs come from append_line,
 * which packs the words of append_word into a set range of widths. The draws all come from the one
 * state_, so adding, removing or reordering a draw changes the text after it.
 */
#include "doc_generator.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace vw3bench {
namespace {

constexpr std::array<std::string_view, 96> kWords{
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
    "by", "on", "not", "this", "are", "at", "from", "or", "have", "an", "which", "one", "you",
    "were", "all", "we", "when", "there", "can", "been", "has", "more", "if", "will", "would",
    "about", "their", "other", "into", "some", "could", "them", "these", "two", "may", "first",
    "then", "only", "new", "office", "letter", "printer", "ribbon", "report", "quarter", "pool",
    "department", "secretary", "machine", "typewriter", "document", "margin", "paragraph",
    "page", "order", "delivery", "invoice", "account", "meeting", "committee", "schedule",
    "shipment", "warehouse", "customer", "supplier", "contract", "maintenance", "training",
    "software", "diskette", "terminal", "keyboard", "carbon", "stationery", "envelope",
    "telephone", "Monday", "Thursday", "October", "Geneva", "Lausanne", "Zurich",
};
// With fewer than 96 initializers the array would end in empty views and append_word could pick a
// blank word; checking the last entry catches that.
static_assert(kWords.back() == "Zurich");

// Code page 437 letters that stand in for plain ones.
constexpr std::array<unsigned char, 16> kHighLetters{
    0x82, 0x8A, 0x87, 0x81, 0x88, 0x85, 0x93, 0x94,
    0x89, 0x90, 0x84, 0x8E, 0x99, 0x9A, 0xA4, 0xE1,
};

// Written both before and after a word by append_word and left out of the width count in
// append_line, as kUnderline is.
constexpr char kBold = 0x12;
constexpr char kUnderline = 0x1F;
constexpr unsigned char kLayoutMarker = 0xFA;
constexpr std::string_view kCrLf = "\r\n";

} // namespace

// The product wraps modulo 2^64, and the added 1 makes seed 0 start from state 1.
DocumentGenerator::DocumentGenerator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

// splitmix64: fixed output for a seed on every platform.
std::uint64_t DocumentGenerator::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void DocumentGenerator::append_word(std::string &line) {
    const std::string_view word = kWords[below(kWords.size())];
    // 0 and 1 give bold, 2 and 3 underline, 4 to 99 plain, so each attribute falls on about 2
    // words in 100.
    const std::uint32_t style = below(100);
    const char attr = style < 2 ? kBold : style < 4 ? kUnderline : '\0';
    if (attr != '\0') line += attr;
    for (char c : word) {
        // Replaces about 2.7% of the letters; spaces, attribute bytes and line ends thin that to
        // roughly 2% of the document.
        if (std::isalpha(static_cast<unsigned char>(c)) != 0 && below(1000) < 27)
            line += static_cast<char>(kHighLetters[below(kHighLetters.size())]);
        else
            line += c;
    }
    if (attr != '\0') line += attr;
}

// One line of 60-70 characters (control bytes not counted), CR LF.
void DocumentGenerator::append_line(std::string &out) {
    std::string line;
    std::size_t shown = 0;
    while (shown < 60) {
        std::string word;
        append_word(word);
        std::size_t wordShown = 0;
        for (char c : word)
            if (c != kBold && c != kUnderline) ++wordShown;
        const std::size_t gap = shown == 0 ? 0 : 1;
        // With 59 characters shown, "maintenance" would reach 59 + 1 + 11 = 71 and is drawn again,
        // while "typewriter" gives exactly 70 and ends the line.
        if (shown + gap + wordShown > 70) {
            if (70 - shown - gap >= 3) continue;  // a shorter word will come
            word.assign("a");
            wordShown = 1;
        }
        if (gap != 0) line += ' ';
        line += word;
        shown += gap + wordShown;
    }
    out += line;
    out += kCrLf;
}

// Needs left and indent between 0 and right, as they index a string of right + 1 columns: 0, 5, 65
// gives 66 columns with marks at those three. On a shared column the mark written later stays.
void DocumentGenerator::append_ruler(std::string &out, int left, int indent, int right) {
    std::string cols(static_cast<std::size_t>(right + 1), '-');
    cols[static_cast<std::size_t>(left)] = '\\';
    cols[static_cast<std::size_t>(indent)] = '#';
    cols[static_cast<std::size_t>(right)] = '/';
    out += static_cast<char>(kLayoutMarker);
    out += cols;
    out += kCrLf;
}

void DocumentGenerator::append_block(std::string &out) {
    const std::uint64_t n = blocks_++;
    // Has to be tested first, because 0 is also a multiple of 997, 211 and 89.
    if (n == 0) {
        out += "..HEAD1OC Quarterly report of the word processing pool\r\n";
        out += "..FOOT1OR Page #\r\n";
        append_ruler(out, 0, 5, 65);
        append_ruler(out, 8, 0, 57);
        append_ruler(out, 4, 0, 75);
        out += kCrLf;
        return;
    }
    // Left falls in 0 to 5, indent in 6 to 9 and right in 60 to 69, so no two marks share a
    // column.
    if (n % 997 == 0) {
        // Rulers past the table's 199 entries are read and dropped.
        append_ruler(out, static_cast<int>(below(6)), static_cast<int>(6 + below(4)),
                     static_cast<int>(60 + below(10)));
        out += kCrLf;
        return;
    }
    if (n % 211 == 0) {
        out += "..PAGE\r\n";
        return;
    }
    // The rarer kinds are tested earlier and win when a number fits two: block 18779, which is 211
    // times 89, has already become a page line.
    if (n % 89 == 0) {
        out += "..LAYOUT002\r\n";
        append_line(out);
        append_line(out);
        out += "..LAYOUT001\r\n";
        out += kCrLf;
        return;
    }
    // A paragraph of about eight lines and the empty line after it.
    const std::uint32_t lines = 6 + below(5);
    // below(5) gives 0 to 4, so a paragraph has 6 to 10 lines.
    for (std::uint32_t i = 0; i < lines; ++i) append_line(out);
    out += kCrLf;
}

std::string make_document(std::size_t size, std::uint64_t seed) {
    DocumentGenerator gen(seed);
    std::string doc;
    // The last block usually runs past size; the extra 4096 bytes hold it without a reallocation.
    doc.reserve(size + 4096);
    while (doc.size() < size) gen.append_block(doc);
    // The cut can fall anywhere, even between a CR and its LF.
    doc.resize(size);
    return doc;
}

// For "64M" the number stops at the M, which scales 64 by 2^20 to 67108864; "64MB" gives 0 because
// the whole suffix must match. "0" gives 0 as well, so a caller that accepts an empty document has
// to check the text itself, as gen_document.cpp does.
std::size_t parse_size(const std::string &text) {
    if (text.empty()) return 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return 0;
    std::size_t scale = 1;
    const std::string_view suffix(end);
    if (suffix == "K" || suffix == "k") scale = std::size_t{1} << 10;
    else if (suffix == "M" || suffix == "m") scale = std::size_t{1} << 20;
    else if (suffix == "G" || suffix == "g") scale = std::size_t{1} << 30;
    else if (!suffix.empty()) return 0;
    return static_cast<std::size_t>(value) * scale;
}

} // namespace vw3bench
