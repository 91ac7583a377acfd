// fuzz/check.hpp: what the fuzz targets share: a property check that stops
// the run (libFuzzer then saves the input), and the input split into texts.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);       \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

/// The next text from the front of the input: up to the next line feed (not
/// included), or the rest of the input when there is none. Seeds are then
/// plain text files with one field per line; the provider's numbers and
/// flags come from the other end of the input.
inline std::string next_line(FuzzedDataProvider& in) {
    std::string out;
    while (in.remaining_bytes() > 0) {
        const auto c = in.ConsumeBytes<char>(1);
        if (c[0] == '\n') break;
        out.push_back(c[0]);
    }
    return out;
}

} // namespace fuzz
