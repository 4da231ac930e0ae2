// Drive the HTML and RTF generators over a document through the linked
// filter module and the render library's Reader, and check the structure
// of what they write.
#ifndef VW3_TESTS_RENDER_SUPPORT_H
#define VW3_TESTS_RENDER_SUPPORT_H

#include <memory>
#include <string>
#include <string_view>

#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3render_test {

using vw3::StringOutput;

// Code page 437, built the way the converter builds it.
const vw3::CodePage &cp437();

enum class Kind { Html, Rtf, Plain };

// Plain text: one paragraph a line, an empty line for an empty paragraph,
// a hard space as a space and a hard hyphen as '-'. Only what the reader
// of a document sees: the RTF read-back compares against it.
std::unique_ptr<vw3::Generator> make_plain_generator(vw3::Output &out, const vw3::RenderOptions &options);

// The whole document (raw bytes) rendered through a vw3::Reader (code page
// CP 437 unless options say otherwise). Each paragraph break ends a chunk
// unless `chunking` says Whole.
std::string render(Kind kind, const std::string &document, const vw3::RenderOptions &options = {},
                   vw3::Chunking chunking = vw3::Chunking::Paragraph);

// Empty when `html` is well formed as far as elements go: every element
// closed in order, void elements left open, no stray '<' or '&'. Else a
// description of the first fault.
std::string html_structure_error(std::string_view html);

// Empty when the RTF groups balance and the document is one group.
std::string rtf_structure_error(std::string_view rtf);

// The paragraphs (<p ...>...</p>) of an HTML document, in order.
std::vector<std::string> html_paragraphs(std::string_view html);

std::string read_file(const std::string &path);

} // namespace vw3render_test

#endif
