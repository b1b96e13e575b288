// Utf8Text: any bytes as well-formed UTF-8, the one mapping every output and store that needs
// UTF-8 uses (sorbel-cli's JSON and log, a PostgreSQL store's text).
//
//  utf8Text(bytes): the bytes as well-formed UTF-8, each stray byte as U+0080-U+00FF
//  isUtf8(bytes): every byte is part of a well-formed sequence
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sorbel {

// Well-formed sequences are kept as they are; every byte that is not part of one (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF) becomes
// on its own the code point U+0080-U+00FF of its value.
std::string utf8Text(std::string_view bytes);
// Every byte is part of a well-formed sequence (utf8Text would keep them all).
bool isUtf8(std::string_view bytes);

} // namespace sorbel
