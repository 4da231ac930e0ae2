// What each output format requires of a file, checked by the libraries
// its readers use: the zip packages through libzip and their XML parts
// through libxml2, the PDF through qpdf, the Markdown through cmark; the
// text formats by their syntax. Shared by the hardening tests and the
// fuzz target.
#ifndef VW3_TESTS_HARDENING_FORMAT_CHECK_H
#define VW3_TESTS_HARDENING_FORMAT_CHECK_H

#include <string>
#include <string_view>

namespace vw3check {

// Empty when `bytes` is a valid file of `format` (a registry name), else
// what is wrong with it.
std::string check_output(std::string_view format, std::string_view bytes);

} // namespace vw3check

#endif
