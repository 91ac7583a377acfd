// sarnow: the signed remote configuration (API base, named service addresses,
// retirement) fetched from the central configuration host, verified with
// Ed25519, cached in endpoint.json and kept in force by `Endpoint`.
#include "logic.hpp"

#include "core/coro.hpp"
#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

#include <nanobind/stl/string.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#ifndef SARNOW_DEFAULT_CENTRAL
#define SARNOW_DEFAULT_CENTRAL "https://api.lumaroo.id"
#endif

namespace nb = nanobind;

namespace {

constexpr std::string_view kRetiredMessage = "Layanan aplikasi ini sudah dihentikan.";
constexpr std::string_view kInvalidConfig = "Konfigurasi pusat tidak sah.";
// The production API origin, used when no configuration host is given (a
// setting of the build).
constexpr std::string_view kDefaultCentral = SARNOW_DEFAULT_CENTRAL;
// Byte limit given to `read`: a longer answer is cut here, and the cut text goes on to the JSON
// parser, which normally reports it as an error.
constexpr long kMaxBody = 65536;

// Objects of other modules, looked up when the module loads (see
// core/pyutil.hpp).
nb::handle g_json_loads; // a refresh reports the parser's own error
nb::handle g_json_dumps;
nb::handle g_nfkc_normalize;
nb::handle g_request_cls;
nb::handle g_http_error;
nb::handle g_http_exception;
nb::handle g_pathlib_path;

using core::to_str;
using core::utf8;

bool is_ascii(std::string_view s) {
    // `char` may be signed, and then a byte such as 0xC3 would compare as negative, so the cast
    // comes before the test.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

/// The address rule, plus one check that needs Unicode data: a non-ASCII
/// authority must not turn into URL delimiters under NFKC normalisation
/// (fullwidth "/" or "@" and the like).
bool address_ok(std::string_view text) {
    if (!sarnow::valid_api_base(text)) return false;
    // NFKC leaves ASCII unchanged, so such an address needs no call into Python.
    if (is_ascii(text)) return true;
    const auto parts = sarnow::split_url(text);
    if (!parts || is_ascii(parts->authority)) return true;
    // Delimiters already written in the authority, such as the colon before a port, are taken out
    // first; otherwise they would look like products of the normalisation. "bücher.example:8443"
    // is compared as "bücher.example8443".
    std::string plain;
    for (char c : parts->authority)
        if (c != '@' && c != ':' && c != '#' && c != '?') plain.push_back(c);
    const std::string normal = utf8(g_nfkc_normalize("NFKC", to_str(plain)));
    if (normal == plain) return true;
    // A changed text is still accepted while no delimiter appeared: a fullwidth "Ａ" turns into a
    // plain "A" and passes, a fullwidth "/" turns into "/" and is refused.
    return normal.find_first_of("/?#@:") == std::string::npos;
}

bool is_text(nb::handle o) {
    // An absent member arrives as an invalid handle, and the type check would dereference its null
    // pointer, so validity is tested first.
    return o.is_valid() && PyUnicode_Check(o.ptr());
}

/// `mapping[key]` or an invalid handle (borrowed) when absent.
nb::handle member(nb::handle dict, const char* key) {
    // A missing key leaves no Python exception set, so callers need only test the handle. The
    // reference stays good only while the dict holds the entry.
    return PyDict_GetItemString(dict.ptr(), key);
}
// Owning variant of `member`. An absent key and a JSON null both come out as None, which
// `verify_envelope` then refuses as not being text.
nb::object member_or_none(nb::handle dict, const char* key) {
    nb::handle v = member(dict, key);
    return v.is_valid() ? nb::borrow(v) : nb::none();
}

/// What the rules read of a parsed document.
sarnow::Document read_document(nb::handle doc) {
    // `doc` must be a dict, which `verify_envelope` checks beforehand. A member of the wrong type
    // is left unset instead of raising, so that `check_document` alone decides whether to refuse.
    sarnow::Document d;
    if (nb::handle v = member(doc, "app"); is_text(v)) d.app = utf8(v);
    if (nb::handle v = member(doc, "status"); is_text(v)) d.status = utf8(v);
    // The exact check keeps out `true` and `false`, because Python's bool is a subclass of int.
    if (nb::handle v = member(doc, "issued_at"); v.is_valid() && PyLong_CheckExact(v.ptr())) {
        // Bounded to 64 bits: a larger integer is refused.
        int overflow = 0;
        // An overflow also returns -1, but with `overflow` set and no exception. So
        // 9223372036854775808 gives n = -1 and a false `issued_is_integer`, while a genuine -1 has
        // `overflow` 0 and is kept.
        const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        d.issued_is_integer = overflow == 0;
        d.issued_at = n;
    }
    if (nb::handle v = member(doc, "api_base"); is_text(v)) d.api_base = utf8(v);
    // A JSON null is a valid handle that is not a dict, so it counts as `Other` and not as
    // `Absent`.
    if (nb::handle v = member(doc, "urls"); !v.is_valid()) {
        d.urls_kind = sarnow::Document::Urls::Absent;
    } else if (!PyDict_Check(v.ptr())) {
        d.urls_kind = sarnow::Document::Urls::Other;
    } else {
        d.urls_kind = sarnow::Document::Urls::Object;
        // `PyDict_Next` needs `pos` to start at 0 and lends out key and value as borrowed
        // references; the dict must not be changed during the walk.
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                d.urls_kind = sarnow::Document::Urls::Other;
                break;
            }
            // A value that is not text still becomes an entry, with no value, so that
            // `check_document` sees it and can refuse the document instead of missing it.
            std::optional<std::string> text;
            if (PyUnicode_Check(value)) text = utf8(value);
            d.urls.emplace_back(utf8(key), std::move(text));
        }
    }
    // `isspace` is false for an empty string, so the length is tested as well; without it "" would
    // count as a message.
    if (nb::handle v = member(doc, "message"); is_text(v))
        d.has_message = PyUnicode_GetLength(v.ptr()) > 0 && !nb::cast<bool>(v.attr("isspace")());
    return d;
}

/// A verified configuration: the record as parsed and what the holder reads
/// of it. Never changed once made.
struct Held {
    nb::object record;
    nb::object message; // the record's own message when it is shown
    // Holds its own C++ values. The answers on address and retirement come from here and do not
    // read `record` again.
    sarnow::Config config;
};
using HeldPtr = std::shared_ptr<const Held>;

/// Checks a `SignedConfig`'s two members; the configuration when the
/// signature holds and the document passes every rule.
HeldPtr verify_envelope(nb::handle key, std::string_view app_slug, nb::handle payload,
                        nb::handle signature) {
    if (!is_text(payload) || !is_text(signature)) return nullptr;
    auto data = core::strict_utf8_view(payload);
    auto sig_text = core::strict_utf8_view(signature);
    if (!data || !sig_text) return nullptr;
    // The signature covers the hex SHA-256 of the payload's UTF-8 bytes, not the parsed members.
    // Even a changed space or key order inside the payload breaks it, so the text has to be stored
    // and passed on unaltered.
    const std::string digest = core::sha256_hex(nb::bytes(data->data(), data->size()));
    if (!core::verify_signed_digest(key, digest, *sig_text)) return nullptr;
    // Only signed text reaches the parser.
    std::optional<nb::object> parsed = core::parse_json(payload);
    if (!parsed) return nullptr;
    nb::object doc = std::move(*parsed);
    // JSON may also hold a list or a number at the top level, while `read_document` needs a dict.
    if (!PyDict_Check(doc.ptr())) return nullptr;
    // A correct signature is not enough: a document signed for another application fails the slug
    // rule here. Passing `address_ok` adds the NFKC check to the addresses.
    auto config = sarnow::check_document(read_document(doc), app_slug, address_ok);
    if (!config) return nullptr;
    auto held = std::make_shared<Held>();
    held->record = doc;
    held->message = config->has_message ? member_or_none(doc, "message") : nb::none();
    held->config = std::move(*config);
    return held;
}

/// The text of a failure as it is shown in `last_error`.
nb::object describe(const nb::python_error& e) {
    nb::object value = core::exception_value(e);
    nb::str text = nb::str(value);
    // Some exceptions carry no text; a bare `TimeoutError()` is then shown as "TimeoutError"
    // instead of an empty string.
    if (PyUnicode_GetLength(text.ptr()) > 0) return text;
    return nb::borrow(value.type().attr("__name__"));
}

/// Closes a response whose outcome is already decided; an operating-system
/// error while closing changes nothing.
void close_quietly(nb::handle response) {
    try {
        response.attr("close")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// State behind the Python class. `held` is the configuration in force, null when there is none; it
// is replaced as a whole pointer, so a reader with its own copy keeps a consistent one. `slug8`,
// `default8` and `central8` are UTF-8 twins of Python strings, set together in the constructor,
// and must stay equal to them.
struct Endpoint {
    nb::str app_slug;
    std::string slug8;
    nb::str default_api_base;
    std::string default8;
    nb::str central;
    std::string central8;
    nb::object timeout;
    nb::object key;
    nb::object path;
    std::filesystem::path fs_path;
    // `refresh` clears this before calling `apply`. A direct `apply` that succeeds leaves an older
    // text standing.
    nb::object last_error = nb::none();
    nb::object ssl_context;
    HeldPtr held;

    // The pointer is borrowed from `h` and valid only while some `HeldPtr` keeps that object
    // alive.
    const sarnow::Config* config(const HeldPtr& h) const { return h ? &h->config : nullptr; }

    HeldPtr verify(nb::handle payload, nb::handle signature) const {
        return verify_envelope(key, slug8, payload, signature);
    }

    // Reads the cache file and puts it through the same signature and document checks as a fetched
    // answer. A file that is unreadable, malformed or fails them gives null; the result is only
    // returned, and the constructor is what puts it in force.
    HeldPtr load() const {
        nb::object data;
        try {
            data = path.attr("read_bytes")();
        } catch (nb::python_error& e) {
            // A missing file, as on a first start, is an `OSError` and simply means that nothing
            // is cached.
            if (!e.matches(PyExc_OSError)) throw;
            return nullptr;
        }
        std::optional<nb::object> parsed = core::parse_json_utf8(data);
        if (!parsed || !PyDict_Check(parsed->ptr())) return nullptr;
        nb::object obj = std::move(*parsed);
        return verify(member_or_none(obj, "payload"), member_or_none(obj, "signature"));
    }

    void save(nb::handle payload, nb::handle signature) const {
        // The two texts exactly as received, one ASCII line (non-ASCII as \u escapes).
        nb::dict envelope;
        envelope["payload"] = payload;
        envelope["signature"] = signature;
        const std::string text = utf8(g_json_dumps(envelope));
        core::AtomicWriteOptions opts;
        opts.private_file = true;
        opts.create_dirs = true;
        opts.temp_prefix = ".endpoint-";
        opts.temp_suffix = "";
        core::write_atomic(fs_path, text, opts);
    }

    // Verifies, compares, saves and then puts in force, in that order. The result is true only
    // when the service changed, so an accepted configuration that differs just in its message
    // returns false.
    bool apply(nb::handle body) {
        if (!PyDict_Check(body.ptr())) {
            last_error = to_str(kInvalidConfig);
            return false;
        }
        nb::object payload = member_or_none(body, "payload");
        nb::object signature = member_or_none(body, "signature");
        HeldPtr fresh = verify(payload, signature);
        if (!fresh) {
            last_error = to_str(kInvalidConfig);
            return false;
        }
        HeldPtr current = held;
        // An equal or older `issued_at` is ignored without touching `last_error`, so an earlier
        // signed configuration cannot roll back a later one: with 5 in force, another 5 is dropped
        // and 6 goes on.
        if (!sarnow::is_newer(config(current), fresh->config)) return false;
        // Has to be worked out before `held` is replaced, while the old configuration is still at
        // hand.
        const bool changed = sarnow::changes_service(config(current), fresh->config, default8);
        // Saving comes first so that memory does not run ahead of the file: when an active
        // configuration cannot be written, the exception leaves `held` as it was.
        try {
            save(payload, signature);
        } catch (nb::python_error& e) {
            // A retirement is put in force even when it cannot be cached: a
            // full disk must not keep a retired service running.
            if (!e.matches(PyExc_OSError) || !fresh->config.retired) throw;
            held = std::move(fresh);
            last_error = describe(e);
            return changed;
        }
        held = std::move(fresh);
        return changed;
    }

    nb::object opener() const { return core::https_opener(ssl_context); }

    // Fetches, parses and hands the body to `apply`, whose result it returns. Expected failures of
    // network, HTTP or parsing go into `last_error` and give false, leaving `held` in force; other
    // exceptions propagate.
    bool refresh() {
        // The address is built from the slug's strict UTF-8; a failure propagates.
        const std::string url = sarnow::config_request_url(central8, core::utf8_view(app_slug));

        nb::object body;
        try {
            nb::dict headers;
            headers["Accept"] = "application/json";
            headers["User-Agent"] = nb::str("{} sarnow/1").format(app_slug);
            nb::dict req_kwargs;
            req_kwargs["headers"] = headers;
            nb::object request = g_request_cls(to_str(url), **req_kwargs);
            nb::dict open_kwargs;
            open_kwargs["timeout"] = timeout;
            nb::object response = opener().attr("open")(request, **open_kwargs);
            nb::object data;
            try {
                data = response.attr("read")(kMaxBody);
            } catch (...) {
                // Closing quietly lets the read error survive instead of being replaced by an
                // `OSError` from the close.
                close_quietly(response);
                throw;
            }
            // Not quiet here: an `OSError` from this close reaches the handler below and counts as
            // a failed refresh.
            response.attr("close")();
            body = g_json_loads(data);
        } catch (nb::python_error& e) {
            // `HTTPError` is itself a subclass of `OSError`, so it must be tested first or the
            // status code would be lost in the general branch.
            if (e.matches(g_http_error)) {
                nb::object err = core::exception_value(e);
                nb::object code = err.attr("code");
                // The exception doubles as the response and may hold an open connection.
                close_quietly(err);
                // A 404 is not reported as a failure: `last_error` becomes None and the
                // configuration in force stays.
                if (code.equal(nb::int_(404)))
                    last_error = nb::none();
                else
                    last_error = nb::str("HTTP {}").format(code);
                return false;
            }
            // JSON syntax and decoding errors are both `ValueError`; very deep nesting raises
            // `RecursionError`.
            if (e.matches(PyExc_OSError) || e.matches(g_http_exception) ||
                e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) {
                last_error = describe(e);
                return false;
            }
            throw;
        }
        // Cleared before `apply`, which may set it again. `apply` runs outside the try block, so
        // an `OSError` from saving an active configuration propagates and is not taken for a
        // network failure.
        last_error = nb::none();
        return apply(body);
    }
};

// Must run before an address is checked or an `Endpoint` is used, since the handles are empty
// until then.
void init_imports() {
    core::init_ed25519();
    g_json_loads = core::import_attr("json", "loads");
    g_json_dumps = core::import_attr("json", "dumps");
    g_nfkc_normalize = core::import_attr("unicodedata", "normalize");
    g_request_cls = core::import_attr("urllib.request", "Request");
    g_http_error = core::import_attr("urllib.error", "HTTPError");
    g_http_exception = core::import_attr("http.client", "HTTPException");
    g_pathlib_path = core::import_attr("pathlib", "Path");
}

nb::object record_or_none(const HeldPtr& h) {
    return h ? h->record : nb::none();
}

} // namespace

NB_MODULE(sarnow, m) {
    core::init_runtime(m);
    init_imports();

    m.attr("RETIRED_MESSAGE") = to_str(kRetiredMessage);
    m.attr("STATUSES") =
        nb::make_tuple(to_str(sarnow::kStatusActive), to_str(sarnow::kStatusRetired));
    m.attr("DEFAULT_CENTRAL") = to_str(kDefaultCentral);

    m.def(
        "valid_api_base",
        [](nb::handle value) { return is_text(value) && address_ok(utf8(value)); },
        nb::arg("value").none(), "True when `value` is an https address usable as an API base.");

    nb::class_<Endpoint>(m, "Endpoint",
                         "The signed remote configuration in force for one application.")
        .def(
            "__init__",
            [](Endpoint* self, nb::str app_slug, nb::str public_key_b64, nb::str default_api_base,
               nb::object data_dir, nb::str central, nb::object timeout) {
                std::string default8(core::strip_trailing_slashes(utf8(default_api_base)));
                std::string central8(core::strip_trailing_slashes(utf8(central)));
                std::optional<nb::object> key = core::ed25519_public_key(utf8(public_key_b64));
                if (!key)
                    core::raise(PyExc_ValueError,
                                "public_key_b64 is not the strict Base64 text of a 32-byte key");
                nb::object path = g_pathlib_path(data_dir).attr("joinpath")("endpoint.json");
                std::filesystem::path fs_path = core::to_path(path);
                nb::object ctx = core::tls_client_context();
                // Filled as a local and moved into `self` last, so an exception on the way leaves
                // no half-built object there.
                Endpoint ep;
                ep.app_slug = app_slug;
                ep.slug8 = utf8(app_slug);
                ep.default_api_base = to_str(default8);
                ep.default8 = std::move(default8);
                ep.central = to_str(central8);
                ep.central8 = std::move(central8);
                ep.timeout = timeout;
                ep.key = std::move(*key);
                ep.path = path;
                ep.fs_path = std::move(fs_path);
                ep.ssl_context = ctx;
                // `load` verifies with `key` and `slug8` and reads `path`, so it comes after those
                // are set.
                ep.held = ep.load();
                // `__init__` receives raw storage, so the object is constructed in place and not
                // assigned.
                new (self) Endpoint(std::move(ep));
            },
            nb::arg("app_slug"), nb::arg("public_key_b64"), nb::arg("default_api_base"),
            nb::arg("data_dir"), nb::arg("central") = to_str(kDefaultCentral),
            nb::arg("timeout") = 5)
        .def_ro("app_slug", &Endpoint::app_slug)
        .def_ro("default_api_base", &Endpoint::default_api_base)
        .def_ro("central", &Endpoint::central)
        .def_rw("timeout", &Endpoint::timeout)
        .def_ro("_key", &Endpoint::key)
        .def_ro("path", &Endpoint::path)
        .def_rw("last_error", &Endpoint::last_error)
        .def_ro("_ssl_context", &Endpoint::ssl_context)
        .def_prop_ro("_config", [](const Endpoint& ep) { return record_or_none(ep.held); })
        .def_prop_ro("api_base",
                     [](const Endpoint& ep) {
                         // The copy keeps this configuration alive for the whole call, even if
                         // `held` is replaced meanwhile.
                         HeldPtr h = ep.held;
                         if (!h || h->config.retired) return nb::str(ep.default_api_base);
                         return to_str(sarnow::effective_api_base(&h->config, ep.default8));
                     })
        .def_prop_ro("retired",
                     [](const Endpoint& ep) { return sarnow::is_retired(ep.config(ep.held)); })
        .def_prop_ro("message",
                     [](const Endpoint& ep) -> nb::object {
                         HeldPtr h = ep.held;
                         switch (sarnow::message_source(ep.config(h))) {
                         case sarnow::MessageSource::Own:
                             // `h` is not null here, because without a configuration the source is
                             // `Empty`.
                             return h->message;
                         case sarnow::MessageSource::Retired:
                             return to_str(kRetiredMessage);
                         case sarnow::MessageSource::Empty:
                             break;
                         }
                         return nb::str("");
                     })
        .def(
            "url",
            [](const Endpoint& ep, nb::str name, nb::str default_) {
                HeldPtr h = ep.held;
                // No configuration, a retired one or an unknown name all lead to the caller's
                // default, stripped of trailing slashes like a configured address.
                if (auto u = sarnow::named_url(ep.config(h), utf8(name))) return to_str(*u);
                return to_str(core::strip_trailing_slashes(utf8(default_)));
            },
            nb::arg("name"), nb::arg("default"))
        .def(
            "verify",
            [](const Endpoint& ep, nb::handle payload, nb::handle signature) {
                // Only reports the verdict, as the record or None; nothing is stored or put in
                // force.
                return record_or_none(ep.verify(payload, signature));
            },
            nb::arg("payload").none() = nb::none(), nb::arg("signature").none() = nb::none())
        .def("apply", &Endpoint::apply, nb::arg("body").none())
        .def("refresh", &Endpoint::refresh)
        .def("_load", [](const Endpoint& ep) { return record_or_none(ep.load()); })
        .def(
            "_save",
            [](const Endpoint& ep, nb::str payload, nb::str signature) {
                // Writes the texts without verifying them; the check happens when `load` reads the
                // file.
                ep.save(payload, signature);
            },
            nb::arg("payload"), nb::arg("signature"));
}
