// drevik/logic.hpp: the build identity and the assembly of the signing key.
#pragma once

#include <cstddef>

namespace drevik {

inline constexpr const char* kBuildPlatform = "windows";
inline constexpr std::size_t kKeySize = 32;

/// out[i] = first[i] ^ second[i] for i < n. The tables are read through
/// volatile pointers, so the compiler cannot fold the key at build time.
void assemble(const volatile unsigned char* first, const volatile unsigned char* second,
              std::size_t n, unsigned char* out) noexcept;

/// Overwrites `n` bytes at `p` with zeros; the stores cannot be elided.
void wipe(void* p, std::size_t n) noexcept;

/// Wipes a buffer of `N` bytes when the scope ends, on every exit.
template <std::size_t N> struct WipeOnExit {
    unsigned char (&buffer)[N];
    ~WipeOnExit() { wipe(buffer, N); }
};

} // namespace drevik
