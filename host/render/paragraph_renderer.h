// Base of the renderers that write whole paragraphs (HTML, RTF). It turns
// the module's stream of calls into paragraphs with their layout:
//
// - The indents of a paragraph are those in force at its first text
//   character; indents that arrive later apply from the next paragraph.
//   The alignment is the one in force when the paragraph ends (the
//   paragraph-end byte resets centring only after its break).
// - A page-break command starts a new page with the paragraph in progress
//   if that has no text yet, else with the next one.
// - Layout ruler lines reach the host as text: a character 250 at the start
//   of a paragraph or after a space begins a ruler word, which runs to the
//   next space. If it holds a margin marker (\ / #) it is dropped with that
//   space, else it is ordinary text. With showMarkup nothing is dropped.
// - Kind-6 markup is dropped unless showMarkup.
// - A paragraph that received no call at all is an empty line of the
//   document. One whose content was all dropped is left out.
// - Spaces are held back until more text follows, so that a paragraph
//   never ends in the space the module sends for its last line end; a
//   paragraph that ended that way was followed by an empty line (gap).
#ifndef VW3CONV_RENDER_PARAGRAPH_RENDERER_H
#define VW3CONV_RENDER_PARAGRAPH_RENDERER_H

#include <array>
#include <cstdint>
#include <vector>

#include "renderer.h"

namespace vw3conv {

struct ParagraphLayout {
    // In twips, as the module sends them: left and right indent from the
    // page edges, first-line position from the left edge.
    std::int32_t left = 0;
    std::int32_t right = 2880;
    std::int32_t firstLine = 0;
    std::int32_t align = 1; // 1 left, 2 right, 3 centred
    bool pageBreakBefore = false;
    bool empty = false; // an empty line of the document
    bool gap = false;   // an empty line followed it in the document

    // Twips from the left indent to the first line. A centred or
    // right-aligned line sits between the margins, without it.
    std::int64_t first_line_indent() const {
        return align == 2 || align == 3 ? 0 : static_cast<std::int64_t>(firstLine) - left;
    }
};

class ParagraphRenderer : public Renderer {
public:
    explicit ParagraphRenderer(const RenderOptions &options) : options_(options) {}

    void character(std::int32_t ch) override {
        touched_ = true;
        if (ch < 32 || ch > 255) return;
        if (ruler_.active) {
            if (ch != 32) {
                ruler_.chars.push_back(ch);
                ruler_.marker = ruler_.marker || ch == '\\' || ch == '/' || ch == '#';
                return;
            }
            const bool dropped = ruler_.marker;
            end_ruler();
            trailingSpace_ = true;
            atWordStart_ = true;
            if (dropped) return; // the line join after the ruler goes with it
            ++pendingSpaces_;
            return;
        }
        if (ch == 32) {
            ++pendingSpaces_;
            trailingSpace_ = true;
            atWordStart_ = true;
            return;
        }
        trailingSpace_ = false;
        if (ch == 250 && atWordStart_ && !options_.showMarkup) {
            ruler_.active = true;
            ruler_.chars.assign(1, ch);
            ruler_.marker = false;
            atWordStart_ = false;
            return;
        }
        atWordStart_ = false;
        text(ch);
    }

    void markup(std::int32_t ch, std::int32_t kind) override {
        (void)kind;
        touched_ = true;
        trailingSpace_ = false;
        if (!options_.showMarkup) return;
        // Dot commands pass bytes as signed 8-bit values: 0xE9 comes as -23.
        // -1 is also the end of the data; it and control bytes show nothing.
        if (ch < 0) ch += 256;
        if (ch < 32 || ch > 254) return;
        flush_held();
        visible_ = true;
        put_markup(ch);
    }

    void special(std::int32_t code) override {
        touched_ = true;
        trailingSpace_ = false;
        atWordStart_ = false;
        if (code == kSpecialPageBreak) {
            flush_held();
            if (started_) nextPageBreak_ = true;
            else pageBreak_ = true;
            return;
        }
        if (code != kSpecialHardSpace && code != kSpecialHardHyphen) return;
        flush_held();
        started_ = visible_ = true;
        put_special(code);
    }

    void attribute(std::int32_t attr, bool on) override {
        const std::size_t i = static_cast<std::size_t>(style_of(attr));
        if (i == 0 || styles_[i] == on) return;
        // Held spaces and a ruler candidate belong to the text before the switch.
        flush_held();
        styles_[i] = on;
        ++styleEpoch_;
    }

    void variant(std::int32_t v) override {
        const std::int32_t shown = (v >= 2 && v <= 4) ? v : 1;
        if (shown == variant_) return;
        flush_held();
        variant_ = shown;
        ++styleEpoch_;
    }

    void alignment(std::int32_t align) override { align_ = align; }

    void indents(std::int32_t left, std::int32_t right, std::int32_t firstLine) override {
        next_ = {left, right, firstLine};
        if (!started_) current_ = next_;
    }

    void paragraph_break() override { end_paragraph(true); }

    // The last paragraph may end without a break; no empty line follows it.
    void end_of_text() override {
        if (touched_) end_paragraph(false);
    }

    void finish() override {
        if (touched_) end_paragraph(false);
        finish_document();
    }

protected:
    const RenderOptions &options() const { return options_; }
    bool style_on(Style s) const { return styles_[static_cast<std::size_t>(s)]; }
    std::int32_t current_variant() const { return variant_; } // 1 normal .. 4
    // Changes with every change of a style or the variant, so that a
    // renderer can tell whether what it last wrote still holds.
    std::uint64_t style_epoch() const { return styleEpoch_; }

    // A text character (32..255, a byte of the code page) in the current
    // styles; a kind-6 markup byte (32..254) to show; a hard space or hard
    // hyphen.
    virtual void put_text(std::int32_t byte) = 0;
    virtual void put_markup(std::int32_t byte) = 0;
    virtual void put_special(std::int32_t code) = 0;
    // The paragraph whose content the put_ calls since the last one gave.
    virtual void put_paragraph(const ParagraphLayout &layout) = 0;
    virtual void finish_document() = 0;

private:
    struct Indents {
        std::int32_t left = 0, right = 2880, firstLine = 0;
    };
    struct Ruler {
        bool active = false;
        bool marker = false;
        std::vector<std::int32_t> chars;
    };

    void text(std::int32_t ch) {
        // Lines lose their leading spaces in the module; spaces before the
        // first thing shown follow hidden markup, and are dropped with it.
        if (!visible_) pendingSpaces_ = 0;
        for (; pendingSpaces_ > 0; --pendingSpaces_) emit(32);
        emit(ch);
    }
    void emit(std::int32_t ch) {
        started_ = visible_ = true;
        put_text(ch);
    }

    // A ruler candidate ends: dropped if it is one, else written as text.
    void end_ruler() {
        ruler_.active = false;
        if (ruler_.marker) return;
        for (std::int32_t ch : ruler_.chars) text(ch);
    }
    void flush_held() {
        if (ruler_.active) {
            ruler_.marker = false; // cut off by other output: not a ruler line
            end_ruler();
        }
        if (!visible_) pendingSpaces_ = 0;
        for (; pendingSpaces_ > 0; --pendingSpaces_) emit(32);
    }

    void end_paragraph(bool atBreak) {
        if (ruler_.active) end_ruler();
        pendingSpaces_ = 0;
        if (!touched_ || visible_) {
            ParagraphLayout layout;
            layout.left = current_.left;
            layout.right = current_.right;
            layout.firstLine = current_.firstLine;
            layout.align = align_;
            layout.pageBreakBefore = pageBreak_;
            layout.empty = !touched_;
            layout.gap = atBreak && trailingSpace_;
            put_paragraph(layout);
            pageBreak_ = false;
        }
        pageBreak_ = pageBreak_ || nextPageBreak_;
        nextPageBreak_ = false;
        current_ = next_;
        touched_ = visible_ = started_ = false;
        trailingSpace_ = false;
        atWordStart_ = true;
    }

    RenderOptions options_; // a copy: the caller's may not outlive us
    std::array<bool, 7> styles_{}; // indexed by Style
    std::int32_t variant_ = 1;
    std::uint64_t styleEpoch_ = 0;
    std::int32_t align_ = 1;
    Indents current_, next_;
    bool pageBreak_ = false, nextPageBreak_ = false;
    bool touched_ = false;  // any character, markup or special call
    bool visible_ = false;  // anything written
    bool started_ = false;  // text written: the indents are fixed
    bool trailingSpace_ = false;
    bool atWordStart_ = true;
    int pendingSpaces_ = 0;
    Ruler ruler_;
};

} // namespace vw3conv

#endif
