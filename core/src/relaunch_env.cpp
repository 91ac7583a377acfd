// core/src/relaunch_env.cpp: the relaunch environment filter.
#include "core/relaunch_env.hpp"

namespace core {

// Compares the start of the name, folded to ASCII upper case one byte at a time, with each prefix
// in turn; the prefixes are not folded, so they must be upper case to match.
bool withheld_from_relaunch(std::string_view name) noexcept {
    for (std::string_view prefix : kRelaunchWithheldPrefixes) {
        if (name.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == prefix[i];
        }
        if (same) return true;
    }
    return false;
}

} // namespace core
