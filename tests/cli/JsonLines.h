// JsonLines: sorbel-cli's JSON Lines as the tests read them, over JsonReader.
//  - parsed(line): the line's value; a line that is not JSON fails the test and gives null.
//  - eventsOf(out, kind): the events of one kind ("result", "status", ...) in standard
//    output, in order.
#pragma once

#include "ChildProcess.h"
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorbel::cli::test {

inline JsonValue parsed(const std::string& line) {
    std::string error;
    auto value = JsonReader::parse(line, error);
    EXPECT_TRUE(value.has_value()) << error << ": " << line;
    return value.value_or(JsonValue{});
}

inline std::vector<JsonValue> eventsOf(const std::string& out, const std::string& kind) {
    std::vector<JsonValue> found;
    for (const auto& line : splitLines(out)) {
        JsonValue v = parsed(line);
        if (v["event"].text == kind)
            found.push_back(v);
    }
    return found;
}

} // namespace sorbel::cli::test
