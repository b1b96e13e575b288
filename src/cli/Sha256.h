// Sha256: the SHA-256 digest (FIPS 180-4) of bytes and of a file, for the traceability log
// and the machine-readable results, which name the file that went into each board by its
// digest.
//
// Contract:
//  - Sha256: update() any number of times, then hex() once: 64 lower-case hex digits.
//  - sha256File(path, hex, error): reads the whole file; false with the path and the
//    system's reason in error when it cannot be opened or read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sorbel::cli {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    std::string hex();

private:
    void block(const std::uint8_t* data);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0; // bytes
};

bool sha256File(const std::string& path, std::string& hex, std::string& error);

} // namespace sorbel::cli
