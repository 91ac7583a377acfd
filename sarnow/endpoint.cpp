// sarnow/endpoint.cpp: the holder: construction, putting a configuration in
// force, and the answers read from the one in force.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

namespace sarnow::edge {
namespace {

using core::to_str;
using core::utf8;

/// The C++ part of an initialised Endpoint (a cast error otherwise).
Endpoint& native(nb::handle self) {
    return nb::cast<Endpoint&>(self);
}

/// Puts `v` in force: its record as `_config`, its reading in the C++ part
/// (`part`, which is `self`'s).
void publish(Endpoint& part, nb::handle self, Verified v) {
    // Readers copy the shared pointer, so one that took the old Config before this swap goes on
    // reading a consistent value; the pointed-to Config is never edited in place.
    part.config = std::make_shared<const Config>(std::move(v.config));
    self.attr("_config") = std::move(v.record);
}

} // namespace

void init_endpoint(nb::pointer_and_handle<Endpoint> v, nb::str app_slug, nb::str public_key_b64,
                   nb::str default_api_base, core::PathLike data_dir, nb::str central,
                   core::typed<"float"> timeout) {
    // Stripped once here because `api_base` hands the stored default back as it stands, and
    // `config_request_url` appends "/api/apps/" to the central address, which would otherwise
    // double the slash.
    const std::string default8(core::strip_trailing_slashes(utf8(default_api_base)));
    const std::string central8(core::strip_trailing_slashes(utf8(central)));
    std::optional<nb::object> key = core::ed25519_public_key(utf8(public_key_b64));
    if (!key)
        core::raise(PyExc_ValueError,
                    "public_key_b64 is not the strict Base64 text of a 32-byte key");
    nb::object path = core::as_path(data_dir).attr("joinpath")("endpoint.json");
    nb::object context = core::tls_client_context(); // made once at construction
    // The key, path and TLS context are obtained before this construction, so a bad key raises
    // while there is still no native part.
    new (v.p) Endpoint();
    nb::handle self = v.h;
    self.attr("app_slug") = app_slug;
    self.attr("default_api_base") = to_str(default8);
    self.attr("central") = to_str(central8);
    self.attr("timeout") = timeout;
    self.attr("_key") = *key;
    self.attr("path") = path;
    self.attr("last_error") = nb::none();
    self.attr("_ssl_context") = context;
    self.attr("_config") = nb::none();
    // `load` receives nothing but `self`, so the attributes must be set before this call. Nothing
    // is in force yet, hence no comparison of `issued_at`, and nothing is written back.
    if (auto cached = load(self)) publish(*v.p, self, std::move(*cached));
}

bool apply(Self self, core::typed<"typing.Any"> body) {
    if (!PyDict_Check(body.ptr())) {
        self.attr("last_error") = to_str(kInvalidConfig);
        return false;
    }
    nb::object payload = member_or_none(body, "payload");
    nb::object signature = member_or_none(body, "signature");
    std::optional<Verified> fresh = verify(self, payload, signature);
    if (!fresh) {
        self.attr("last_error") = to_str(kInvalidConfig);
        return false;
    }
    // Holding a copy keeps this Config alive while the attribute lookup below runs Python code.
    const std::shared_ptr<const Config> current = native(self).config;
    // A document with the same or an older `issued_at` is ignored without touching `last_error`:
    // with 5 in force, another 5 returns false.
    if (!is_newer(current.get(), fresh->config)) return false;
    // Must be worked out before `publish`, which moves `fresh->config` away.
    const bool changed =
        changes_service(current.get(), fresh->config, utf8(self.attr("default_api_base")));
    // Saving comes before publishing, so when an active configuration cannot be written the
    // exception leaves the previous one in force.
    try {
        save(self, payload, signature);
    } catch (nb::python_error& e) {
        // Just one combination goes on: an operating-system error while saving a retirement. It
        // takes effect in memory and the failure is kept in `last_error`.
        if (!e.matches(PyExc_OSError) || !in_force_uncached(fresh->config)) throw;
        publish(native(self), self, std::move(*fresh));
        self.attr("last_error") = describe(e);
        return changed;
    }
    publish(native(self), self, std::move(*fresh));
    return changed;
}

nb::object record_or_none(const std::optional<Verified>& v) {
    return v ? v->record : nb::none();
}

nb::str api_base(Self self) {
    const std::shared_ptr<const Config> config = native(self).config;
    if (!config || config->retired) return core::str_of(self.attr("default_api_base"));
    // The empty default is never used, since a configuration that reaches this line is active.
    return to_str(effective_api_base(config.get(), {}));
}

bool retired(Self self) {
    return is_retired(native(self).config.get());
}

nb::str message(Self self) {
    const std::shared_ptr<const Config> config = native(self).config;
    switch (message_source(config.get())) {
    case MessageSource::Own:
        // The C++ part holds just the flag `has_message`; the text itself is read from the Python
        // record.
        return core::str_of(member_or_none(self.attr("_config"), "message"));
    case MessageSource::Retired:
        return to_str(kRetiredMessage);
    case MessageSource::Empty:
        break;
    }
    return nb::str("");
}

nb::str url(Self self, nb::str name, nb::str fallback) {
    const std::shared_ptr<const Config> config = native(self).config;
    if (auto u = named_url(config.get(), utf8(name))) return to_str(*u);
    // The fallback loses its trailing slashes just as a configured address does in `named_url`, so
    // callers can append a path the same way to either.
    return to_str(core::strip_trailing_slashes(utf8(fallback)));
}

} // namespace sarnow::edge
