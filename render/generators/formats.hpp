// formats.hpp - the Markdown, ODT, DOCX and PDF generators and their
// registry entries, which the builtin registry appends to its own.
#ifndef VW3_GENERATORS_FORMATS_HPP
#define VW3_GENERATORS_FORMATS_HPP

#include <memory>
#include <span>
#include <string_view>

#include "vw3render.hpp"

namespace vw3::generators {

std::unique_ptr<Generator> make_markdown(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_odt(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_docx(Output &out, const RenderOptions &options);
std::unique_ptr<Generator> make_pdf(Output &out, const RenderOptions &options);

// markdown, odt, docx and pdf.
std::span<const FormatInfo> document_formats();

// Sets the options only these formats take ("font"; the Markdown values
// of "page-break"). False for an option it does not know.
bool set_document_option(RenderOptions &options, std::string_view name, std::string_view value);

} // namespace vw3::generators

#endif
