// The facts a report gives about a converted document: paragraphs, pages,
// headers and footers from the module's output calls, and the bytes that
// the format ignores from the file's bytes.
#ifndef VW3CONV_FACTS_H
#define VW3CONV_FACTS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vw3filter.hpp"

namespace vw3conv {

struct DocumentFacts {
    std::uint64_t paragraphs = 0;   // paragraphs that hold text
    std::uint64_t pages = 0;        // page-break commands + 1
    std::uint64_t headers = 0;      // header commands
    std::uint64_t footers = 0;      // footer commands
    std::uint64_t ignoredBytes = 0; // control bytes without effect, bytes after the end mark
};

// Counts the output calls of one document and hands each on to `next`
// (when there is one), so that it can sit in front of a renderer.
class FactsSink final : public vw3::Sink {
public:
    explicit FactsSink(vw3::Sink *next = nullptr) : next_(next) { forward_line_joins(next); }

    void character(int32_t ch) override;
    void characters(std::string_view bytes) override;
    void line_join() override;
    void markup(int32_t ch, int32_t kind) override;
    void special(int32_t code) override;
    void attribute(int32_t attr, bool on) override;
    void alignment(int32_t align) override;
    void indents(int32_t left, int32_t right, int32_t firstLine) override;
    void text_bounds(int32_t left, int32_t right) override;
    void paragraph_break() override;
    void end_of_text() override;
    void section(int32_t section) override;
    void variant(int32_t variant) override;

    // Paragraphs, pages, headers and footers; ignoredBytes stays 0.
    DocumentFacts facts() const;

private:
    void end_markup();
    vw3::Sink *next_;
    DocumentFacts facts_;
    bool textInParagraph_ = false;
    std::string markup_; // the markup run being received, capitals
};

// Bytes of a document that the format ignores, fed in pieces: control
// bytes that have no effect, and everything after the end mark (0x1A 0x1A
// "L").
class IgnoredBytes {
public:
    void feed(std::span<const unsigned char> bytes);
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    int endMatched_ = 0; // bytes of the end mark seen in a row
    bool ended_ = false;
};

} // namespace vw3conv

#endif
