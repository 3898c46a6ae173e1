// Cryptographic helpers: random UUIDs and SHA-256, both from OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// A random version-4 UUID in its 36-character lower-case form. The bytes come from the
// operating system's cryptographic source; if that fails the process aborts, since an
// identifier that might repeat would silently merge conversations.
std::string NewUUID();

std::array<uint8_t, 32> SHA256(std::string_view data);
// Lower-case hexadecimal digest, 64 characters.
std::string SHA256Hex(std::string_view data);

}  // namespace orvex
