// JsonText: text for sorbel-cli's JSON Lines and traceability log, which nlohmann-json builds
// and writes.
//
// Contract:
//  - utf8Text(bytes): the bytes as well-formed UTF-8. Well-formed sequences are kept as they
//    are; every byte that is not part of one (a stray continuation byte, a cut sequence, an
//    overlong form, a surrogate, beyond U+10FFFF) becomes on its own the code point
//    U+0080-U+00FF of its value, so any text from a target reaches the JSON library valid.
//  - jsonString(bytes): utf8Text(bytes) as a JSON string, quotes included.
//  - jsonSeconds(seconds): seconds rounded to the millisecond, 0 for what is not finite.
//  - jsonLineText(object): the object on one line, without a newline.
//  All pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sorbel::cli {

using Json = nlohmann::ordered_json;

std::string utf8Text(std::string_view bytes);
std::string jsonString(std::string_view bytes);
double jsonSeconds(double seconds);
std::string jsonLineText(const Json& object);

} // namespace sorbel::cli
