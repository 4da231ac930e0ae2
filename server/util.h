// Text helpers of the server: JSON and HTML escaping, percent-decoding,
// UTF-8 checks. The render library has no public form of these yet.
#ifndef VW3SERVE_UTIL_H
#define VW3SERVE_UTIL_H

#include <optional>
#include <string>
#include <string_view>

namespace vw3serve {

// A JSON string literal. Bytes of no UTF-8 sequence become U+FFFD, so the
// result is always valid JSON.
std::string json_string(std::string_view text);
// Text for HTML element content or a quoted attribute: made printable
// (vw3::printable_name) and escaped.
std::string html_escape(std::string_view text);
// Strict percent-decoding: nothing when a '%' is not followed by two hex
// digits. '+' stays '+' (paths); `plus_is_space` for query values.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);
std::string percent_encode_path(std::string_view path); // keeps '/'
bool valid_utf8(std::string_view text);

} // namespace vw3serve

#endif
