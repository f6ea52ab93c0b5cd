#pragma once

// Byte-level codecs of the wire format: percent-decoding of path segments and the
// standard base64 alphabet of file names and credentials; and the random ids that
// name processes and upload temporaries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srvd {

/// Decodes %XX escapes; '+' stays '+' (paths are not form-encoded). A '%' that is
/// not followed by two hex digits is kept as it is.
std::string percentDecode(std::string_view text);

/// Decodes only %22, %0D and %0A (either case): the escapes a client uses for '"',
/// CR and LF inside a multipart part name, whose other bytes arrive as they are.
std::string decodePartName(std::string_view text);

/// Standard base64 ("+", "/", "=" padding). Padding may be missing; anything outside
/// the alphabet yields no value.
std::optional<std::string> base64Decode(std::string_view text);

/// Splits on ASCII whitespace, dropping empty pieces.
std::vector<std::string> splitWhitespace(std::string_view text);

/// ASCII lower case.
std::string toLowerAscii(std::string_view text);

/// 16 random lowercase hex digits.
std::string randomId();

} // namespace srvd
