/*
 * Gives the store texts every back end shares: the state names, a new random identity, and the
 * faults for a location without a store and for a sequence that differs from the stored one.
 */
#include "store/NumberStore.h"

#include <random>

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
    // Reached only for a value outside the three enumerators.
    return "void";
}

std::string newStoreIdentity() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device random; // the kernel's random source
    std::string identity;
    for (int word = 0; word < 4; ++word) {
        // Each draw gives 32 bits, written as eight hex digits from the lowest nibble up; four
        // draws make 32 digits.
        std::uint32_t bits = random();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4)
            identity += hex[bits & 0x0F];
    }
    return identity;
}

std::string noStoreYet(const std::string& name) {
    return "no serial store here (a line never makes one): create it with sorbel-cli "
           "--serial-store-create " +
           name + " --serial-first N";
}

// Checks first before last and reports only the first difference; empty text means the request
// matches. last compares as an optional, so a request naming a last against a store without one
// differs and shows "(none)".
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
