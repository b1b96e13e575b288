// Bytes made well-formed UTF-8 before they reach the JSON library.
#include "cli/JsonText.h"

#include <cmath>

namespace sorbel::cli {

std::string jsonString(std::string_view bytes) {
    return Json(utf8Text(bytes)).dump();
}

double jsonSeconds(double seconds) {
    return std::isfinite(seconds) ? std::round(seconds * 1000.0) / 1000.0 : 0.0;
}

std::string jsonLineText(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace sorbel::cli
