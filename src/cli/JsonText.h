// JsonText: text for sorbel-cli's JSON Lines and traceability log, which nlohmann-json builds
// and writes.
//
//  utf8Text(bytes): the bytes as well-formed UTF-8
//  jsonString(bytes): utf8Text(bytes) as a JSON string
//  jsonSeconds(seconds): seconds rounded to the millisecond
//  jsonLineText(object): the object on one line
//
// All pure; any thread.
#pragma once

#include "system/Utf8Text.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sorbel::cli {

using Json = nlohmann::ordered_json;

// (system/Utf8Text.h) The bytes as well-formed UTF-8, each byte that is not part of a
// well-formed sequence as U+0080-U+00FF, so any text from a target reaches the JSON library
// valid.
using sorbel::utf8Text;
// utf8Text(bytes) as a JSON string, quotes included.
std::string jsonString(std::string_view bytes);
// Seconds rounded to the millisecond, 0 for what is not finite.
double jsonSeconds(double seconds);
// The object on one line, without a newline.
std::string jsonLineText(const Json& object);

} // namespace sorbel::cli
