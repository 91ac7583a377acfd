/*
 * Combines two byte tables into a buffer the caller owns, and clears such buffers.
 */
#include "logic.hpp"

#include <atomic>

namespace drevik {

void assemble(const volatile unsigned char* first, const volatile unsigned char* second,
              std::size_t n, unsigned char* out) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(first[i] ^ second[i]);
}

void wipe(void* p, std::size_t n) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = 0;
    // Limits only the compiler's reordering around the stores above; it does not synchronise with
    // other threads.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace drevik
