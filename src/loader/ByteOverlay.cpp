/*
 * Returns the fault text for the first overlay byte above overlayAddressLast, or an empty string
 * when every byte fits.
 */
#include "loader/ByteOverlay.h"

#include <cstdio>

namespace sorbel {

std::string overlayFault(const ByteOverlay& overlay) {
    // The map runs in ascending address order, so the fault names the lowest out-of-range address.
    for (const auto& [address, byte] : overlay.bytes) {
        (void)byte;
        if (address > overlayAddressLast) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "byte at 0x%lx is outside the flash the loader writes (0x0 - 0x%lx)",
                          static_cast<unsigned long>(address),
                          static_cast<unsigned long>(overlayAddressLast));
            return text;
        }
    }
    return {};
}

} // namespace sorbel
