/*
 * Gathers a document's counts from two separate streams: FactsSink watches the output calls, and
 * IgnoredBytes scans the raw bytes of the file. FactsSink updates its counters and then passes
 * each call on unchanged. Markup characters collect in a short buffer that each other kind of call
 * closes through end_markup, and a flag remembers text until the paragraph ends. The counts are
 * complete only after end_of_text, which counts a last paragraph that has no break.
 */
#include "facts.h"

namespace vw3conv {
namespace {

constexpr int32_t kMarkupKind = 6;
constexpr int32_t kPageBreakSpecial = 4;

bool has_no_effect(unsigned char b) {
    switch (b) {
    case 0x01: case 0x02: case 0x08: case 0x09: case 0x0B: case 0x0C: case 0x0E: case 0x0F:
    case 0x10: case 0x11: case 0x13: case 0x15: case 0x17: case 0x1B: case 0x1E:
        return true;
    default: return false;
    }
}

} // namespace

// A dot line reaches the sink as a run of markup characters: "..HEAD1OC"
// is a header command. The run ends at the first call of another kind.
void FactsSink::end_markup() {
    // An empty buffer matches neither prefix, so calling this when no run is open changes nothing.
    if (markup_.starts_with("..HEAD")) ++facts_.headers;
    else if (markup_.starts_with("..FOOT")) ++facts_.footers;
    markup_.clear();
}

void FactsSink::character(int32_t ch) {
    end_markup();
    // Spaces alone do not make a paragraph count as one that holds text.
    if (ch != ' ') textInParagraph_ = true;
    if (next_ != nullptr) next_->character(ch);
}

void FactsSink::characters(std::string_view bytes) {
    end_markup();
    if (bytes.find_first_not_of(' ') != std::string_view::npos) textInParagraph_ = true;
    if (next_ != nullptr) next_->characters(bytes);
}

void FactsSink::line_join() {
    end_markup();
    if (next_ != nullptr) next_->line_join();
}

void FactsSink::markup(int32_t ch, int32_t kind) {
    // Six characters are all that end_markup compares, so the rest of the run is forwarded but not
    // stored. Folding to capitals makes "..head" count as well.
    if (kind == kMarkupKind && markup_.size() < 6) {
        char c = static_cast<char>(ch & 0xFF);
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        markup_.push_back(c);
    }
    if (next_ != nullptr) next_->markup(ch, kind);
}

void FactsSink::special(int32_t code) {
    end_markup();
    // A page break does not make a paragraph count; any other special does, even with no
    // characters around it.
    if (code == kPageBreakSpecial) ++facts_.pages;
    else textInParagraph_ = true;
    if (next_ != nullptr) next_->special(code);
}

void FactsSink::attribute(int32_t attr, bool on) {
    end_markup();
    if (next_ != nullptr) next_->attribute(attr, on);
}

void FactsSink::alignment(int32_t align) {
    end_markup();
    if (next_ != nullptr) next_->alignment(align);
}

void FactsSink::indents(int32_t left, int32_t right, int32_t firstLine) {
    end_markup();
    if (next_ != nullptr) next_->indents(left, right, firstLine);
}

void FactsSink::text_bounds(int32_t left, int32_t right) {
    end_markup();
    if (next_ != nullptr) next_->text_bounds(left, right);
}

void FactsSink::paragraph_break() {
    end_markup();
    if (textInParagraph_) ++facts_.paragraphs;
    textInParagraph_ = false;
    if (next_ != nullptr) next_->paragraph_break();
}

void FactsSink::end_of_text() {
    end_markup();
    if (textInParagraph_) ++facts_.paragraphs;
    textInParagraph_ = false;
    if (next_ != nullptr) next_->end_of_text();
}

void FactsSink::section(int32_t section) {
    end_markup();
    if (next_ != nullptr) next_->section(section);
}

void FactsSink::variant(int32_t variant) {
    end_markup();
    if (next_ != nullptr) next_->variant(variant);
}

DocumentFacts FactsSink::facts() const {
    DocumentFacts f = facts_;
    // This adds to a copy, so facts() can be called repeatedly without the page count growing.
    ++f.pages; // the page the text starts on
    return f;
}

void IgnoredBytes::feed(std::span<const unsigned char> bytes) {
    static constexpr unsigned char kEnd[] = {0x1A, 0x1A, 'L'};
    for (size_t i = 0; i < bytes.size(); ++i) {
        // This test must come before the lookup in kEnd: endMatched_ is 3 by now, one past the
        // last element.
        if (ended_) {
            count_ += bytes.size() - i;
            return;
        }
        const unsigned char b = bytes[i];
        if (has_no_effect(b)) ++count_;
        // The match count lives in the object, so a mark split between two pieces is still found.
        // The bytes 1A 41 1A 1A 4C take it through 1, 0, 1, 2, 3.
        if (b == kEnd[endMatched_]) {
            if (++endMatched_ == 3) ended_ = true;
        } else {
            // A third 0x1A still leaves the last two as the mark's start.
            endMatched_ = b == kEnd[0] ? (endMatched_ == 2 ? 2 : 1) : 0;
        }
    }
}

} // namespace vw3conv
