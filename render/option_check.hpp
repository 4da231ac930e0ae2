// option_check.hpp - option values checked against what every format can
// carry, before any generator writes them.
#ifndef VW3_RENDER_OPTION_CHECK_HPP
#define VW3_RENDER_OPTION_CHECK_HPP

#include <string_view>

namespace vw3 {

struct RenderOptions;

// Throws UnknownOption when the text `value` of option `name` cannot go
// into a file: a font name that is not UTF-8 or holds a control character
// (C0, DEL, C1) or U+FFFE/U+FFFF. The message gives the offset, not the
// value.
void check_option_value(std::string_view name, std::string_view value);
// The same for options set in the struct directly.
void check_options(const RenderOptions &options);

} // namespace vw3

#endif
