// JsonLine: one JSON object on one line, for sorbel-cli's machine-readable results and its
// traceability log.
//
// Contract:
//  - jsonString(bytes): the bytes as a JSON string, quotes included. Well-formed UTF-8 is
//    kept as it is; '"', '\' and control characters are escaped (\n, \r, \t, \b, \f, else
//    \u00XX, DEL too); every byte that is not part of a well-formed UTF-8 sequence (a stray
//    continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF) is
//    escaped on its own as \u00XX, so any text from a target makes valid JSON.
//  - JsonLine: fields in the order they are added; text() is "{...}" without a newline.
//    Keys are written with jsonString too. Seconds are written with three decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel::cli {

std::string jsonString(std::string_view bytes);

class JsonLine {
public:
    JsonLine& add(std::string_view key, std::string_view text);
    JsonLine& add(std::string_view key, const char* text) {
        return add(key, std::string_view(text));
    }
    JsonLine& add(std::string_view key, std::int64_t number);
    JsonLine& add(std::string_view key, std::uint64_t number);
    JsonLine& add(std::string_view key, int number) { return add(key, std::int64_t{number}); }
    JsonLine& add(std::string_view key, bool value);
    JsonLine& addSeconds(std::string_view key, double seconds);
    // A value that is JSON already (an object built by another JsonLine).
    JsonLine& addJson(std::string_view key, std::string_view json);

    std::string text() const { return body_ + "}"; }

private:
    JsonLine& raw(std::string_view key, std::string_view json);

    std::string body_ = "{";
};

} // namespace sorbel::cli
