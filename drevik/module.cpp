// drevik: the identity of one build: its version, its platform and its
// 32-byte signing key. The key is kept as two masked tables (generated per
// build, see gen_tables.py) and assembled on each call of release_key(). The
// version is the package's, which the build passes in (DREVIK_BUILD_VERSION).
#include "logic.hpp"

#include "drevik_tables.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

static_assert(sizeof(drevik::tables::first) == drevik::kKeySize);
static_assert(sizeof(drevik::tables::second) == drevik::kKeySize);

nb::bytes release_key() {
    unsigned char scratch[drevik::kKeySize];
    drevik::WipeOnExit<drevik::kKeySize> guard{scratch};
    drevik::assemble(drevik::tables::first, drevik::tables::second, drevik::kKeySize, scratch);
    return nb::bytes(reinterpret_cast<const char*>(scratch), drevik::kKeySize);
}

} // namespace

NB_MODULE(drevik, m) {
    m.doc() = "The identity of this build: version, platform and signing key.";
    m.attr("BUILD_VERSION") = DREVIK_BUILD_VERSION;
    m.attr("BUILD_PLATFORM") = drevik::kBuildPlatform;
    m.def("release_key", &release_key, "The build's 32-byte signing key, as a new bytes object.");
}
