// sarnow/cache.cpp: the cache file endpoint.json: the envelope exactly as it
// was received, read back and verified again at construction.
#include "edge.hpp"

#include "core/atomic_file.hpp"
#include "core/pyutil.hpp"

#include <optional>
#include <string>

namespace sarnow::edge {

std::optional<Verified> load(nb::handle self) {
    nb::object data;
    try {
        data = core::read_file(core::to_path(self.attr("path")));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return std::nullopt;
    }
    std::optional<nb::object> parsed = core::parse_json_utf8(data);
    if (!parsed || !PyDict_Check(parsed->ptr())) return std::nullopt;
    return verify(self, member_or_none(*parsed, "payload"), member_or_none(*parsed, "signature"));
}

void save(nb::handle self, nb::handle payload, nb::handle signature) {
    // The two texts exactly as received, one ASCII line (non-ASCII as \u escapes).
    nb::dict envelope;
    envelope["payload"] = payload;
    envelope["signature"] = signature;
    const std::string text = core::utf8(imported.json_dumps(envelope));
    core::AtomicWriteOptions opts;
    opts.private_file = true;
    opts.create_dirs = true;
    opts.temp_prefix = ".endpoint-";
    opts.temp_suffix = "";
    core::write_atomic(core::to_path(self.attr("path")), text, opts);
}

} // namespace sarnow::edge
