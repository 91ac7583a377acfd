// Version texts and both orders. Three texts, one per line.
//  - A parsed version is empty or a list of canonical decimal components.
//  - "newer" is the padded order: irreflexive, asymmetric, transitive, false
//    for an unparsable side, and the same as comparing the padded lists.
//  - The installed order is a strict order too, and agrees with "newer"
//    wherever the padded forms differ.
#include "check.hpp"

#include "rostrel/logic.hpp"

#include <algorithm>
#include <string>

namespace {

bool canonical(const rostrel::Component& c) {
    if (c.empty()) return false;
    if (!std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    return c == "0" || c[0] != '0';
}

// The padded comparison, from the components alone: -1, 0 or 1.
int padded(rostrel::Version a, rostrel::Version b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, "0");
    b.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i) {
        // Canonical decimals: the longer is larger, else text order.
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string text[3] = {fuzz::next_line(in), fuzz::next_line(in), fuzz::next_line(in)};
    rostrel::Version v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = rostrel::parse_version(text[i]);
        for (const auto& c : v[i])
            FUZZ_CHECK(canonical(c));
        FUZZ_CHECK(!rostrel::newer(text[i], text[i]));
        FUZZ_CHECK(!rostrel::installed_less(v[i], v[i]));
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const bool n = rostrel::newer(text[i], text[j]);
            FUZZ_CHECK(!(n && rostrel::newer(text[j], text[i])));
            if (v[i].empty() || v[j].empty()) {
                FUZZ_CHECK(!n);
                continue;
            }
            FUZZ_CHECK(n == (padded(v[i], v[j]) > 0));
            const bool less = rostrel::installed_less(v[i], v[j]);
            FUZZ_CHECK(!(less && rostrel::installed_less(v[j], v[i])));
            if (padded(v[i], v[j]) != 0) FUZZ_CHECK(less == (padded(v[i], v[j]) < 0));
            // Equal only when the lists are the same.
            if (!less && !rostrel::installed_less(v[j], v[i])) FUZZ_CHECK(v[i] == v[j]);
            for (int k = 0; k < 3; ++k) {
                if (v[k].empty()) continue;
                if (n && rostrel::newer(text[j], text[k]))
                    FUZZ_CHECK(rostrel::newer(text[i], text[k]));
                if (less && rostrel::installed_less(v[j], v[k]))
                    FUZZ_CHECK(rostrel::installed_less(v[i], v[k]));
            }
        }
    }
    return 0;
}
