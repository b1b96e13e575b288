// JsonText: text for sorbel-cli's JSON Lines and traceability log, which nlohmann-json builds
// and writes.
//
// Contract:
//  - utf8Text(bytes) (system/Utf8Text.h): the bytes as well-formed UTF-8, each byte that is
//    not part of a well-formed sequence as U+0080-U+00FF, so any text from a target reaches
//    the JSON library valid.
//  - jsonString(bytes): utf8Text(bytes) as a JSON string, quotes included.
//  - jsonSeconds(seconds): seconds rounded to the millisecond, 0 for what is not finite.
//  - jsonLineText(object): the object on one line, without a newline.
//  All pure; any thread.
#pragma once

#include "system/Utf8Text.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sorbel::cli {

using Json = nlohmann::ordered_json;

using sorbel::utf8Text;
std::string jsonString(std::string_view bytes);
double jsonSeconds(double seconds);
std::string jsonLineText(const Json& object);

} // namespace sorbel::cli
