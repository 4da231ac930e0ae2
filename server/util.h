// Text helpers of the server over the library's (vw3text.hpp): HTML
// escaping and percent-decoding.
#ifndef VW3SERVE_UTIL_H
#define VW3SERVE_UTIL_H

#include <optional>
#include <string>
#include <string_view>

#include "vw3text.hpp"

namespace vw3serve {

using vw3::json_string;
// Text for HTML element content or a quoted attribute: made printable
// (vw3::printable_name) and escaped.
std::string html_escape(std::string_view text);
// Strict percent-decoding: nothing when a '%' is not followed by two hex
// digits. '+' stays '+' (paths); `plus_is_space` for query values.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);
std::string percent_encode_path(std::string_view path); // keeps '/'
inline bool valid_utf8(std::string_view text) { return vw3::is_utf8(text); }

} // namespace vw3serve

#endif
