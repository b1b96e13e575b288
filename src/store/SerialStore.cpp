#include "store/SerialStore.h"


namespace sorbel::store {

const char* serialStateText(SerialState state) {
    switch (state) {
    case SerialState::reserved:
        return "reserved";
    case SerialState::used:
        return "used";
    case SerialState::voided:
        return "void";
    }
    return "void";
}

bool isPostgresLocation(const std::string& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string printableLocation(const std::string& location) {
    if (!isPostgresLocation(location))
        return location;
    std::string text = location;
    // user:password@ in the authority part.
    const auto scheme = text.find("://") + 3;
    const auto slash = text.find_first_of("/?", scheme);
    const auto authorityEnd = slash == std::string::npos ? text.size() : slash;
    const auto at = text.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= scheme) {
        const auto colon = text.find(':', scheme);
        if (colon != std::string::npos && colon < at)
            text.replace(colon + 1, at - colon - 1, "***");
    }
    // password=... among the parameters.
    for (std::size_t from = 0;;) {
        const auto key = text.find("password=", from);
        if (key == std::string::npos)
            break;
        const bool atParameter = key > 0 && (text[key - 1] == '?' || text[key - 1] == '&');
        const auto value = key + 9;
        if (!atParameter) {
            from = value;
            continue;
        }
        const auto end = text.find('&', value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
        from = value + 3;
    }
    return text;
}

std::string sequenceMismatch(const Sequence& stored, const SequenceRequest& request) {
    if (request.first && *request.first != stored.first)
        return "the first number " + std::to_string(*request.first) + " differs from the store's " +
               std::to_string(stored.first) + " (one sequence per store)";
    if (request.last && request.last != stored.last)
        return "the last number " + std::to_string(*request.last) + " differs from the store's " +
               (stored.last ? std::to_string(*stored.last) : std::string("(none)")) +
               " (one sequence per store)";
    return {};
}

} // namespace sorbel::store
