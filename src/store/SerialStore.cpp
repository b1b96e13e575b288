/*
 * Gives each serial state the text stored for it in the numbers table. It also builds two error
 * texts the stores share: one telling how to create a missing store, and one naming how a
 * request's first or last number differs from the stored sequence.
 */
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
    // Reached only for a value outside the three named states; it reads as void, like voided.
    return "void";
}

std::string noStoreYet(const std::string& name) {
    return "no serial store here (a line never makes one): create it with sorbel-cli "
           "--serial-store-create " +
           name + " --serial-first N";
}

std::string sequenceMismatch(const Sequence& stored, const SequenceRequest& request) {
    if (request.first && *request.first != stored.first)
        return "the first number " + std::to_string(*request.first) + " differs from the store's " +
               std::to_string(stored.first) + " (one sequence per store)";
    // Compares the optionals whole, so a request naming a last number against a store with none
    // mismatches and reports (none).
    if (request.last && request.last != stored.last)
        return "the last number " + std::to_string(*request.last) + " differs from the store's " +
               (stored.last ? std::to_string(*stored.last) : std::string("(none)")) +
               " (one sequence per store)";
    return {};
}

} // namespace sorbel::store
