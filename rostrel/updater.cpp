// rostrel/updater.cpp: construction of an Updater: platform detection, the
// default data directory, the api_base rule and the update public key.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"
#include "core/text.hpp"

namespace rostrel::edge {

// Both words are always fetched, the FLET_PLATFORM setting (empty when unset) and Python's own
// system name; the choice between them is left to platform_word.
nb::object detect_platform() {
    nb::object flet = nb::handle(imported.os_environ).attr("get")("FLET_PLATFORM", "");
    std::string word = rostrel::platform_word(
        str_utf8(flet), str_utf8(nb::handle(imported.platform_system).attr("system")()));
    return core::to_str(word);
}

// Reads the platform and the slug from the object, so both must be set before the call. For a slug
// "demo", Linux gives .local/share/demo under the home folder, and a phone without a storage
// setting gives .demo there.
nb::object default_data_dir(nb::handle self) {
    std::string platform = str_utf8(self.attr("platform"));
    nb::object slug = self.attr("app_slug");
    nb::handle env = imported.os_environ;
    if (platform == "android" || platform == "ios") {
        nb::object storage = env.attr("get")("FLET_APP_STORAGE_DATA", "");
        // The storage folder is used as it stands, without the slug.
        if (core::truthy(storage)) return core::as_path(storage);
        return nb::handle(imported.path_cls)
            .attr("home")()
            .attr("joinpath")(nb::str(".") + str_of(slug));
    }
    if (platform == "windows") {
        // APPDATA counts only when it names an absolute folder.
        nb::object appdata = env.attr("get")("APPDATA", "");
        // A relative value would depend on the current directory, so it is treated like a missing
        // one and the path under the home folder is used.
        if (core::truthy(appdata) && core::to_path(appdata).is_absolute())
            return core::as_path(appdata).attr("joinpath")(slug);
    }
    // The home directory is looked up only where it is needed.
    nb::object home = nb::handle(imported.path_cls).attr("home")();
    if (platform == "macos") return home.attr("joinpath")("Library", "Application Support", slug);
    if (platform == "windows") return home.attr("joinpath")("AppData", "Roaming", slug);
    return home.attr("joinpath")(".local", "share", slug);
}

namespace {

// Every refusal of a key ends in the same ValueError text; the chained cause tells which step
// refused it.
[[noreturn]] void raise_bad_key(nb::handle cause) {
    core::raise_from(PyExc_ValueError, kBadKey, cause);
}

nb::object decode_key(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise_bad_key(core::make_exception(PyExc_TypeError, "public key is not text"));
    try {
        // Called only for its exception, which becomes the cause; the encoded bytes are dropped.
        text.attr("encode")("ascii");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        raise_bad_key(core::exception_value(e));
    }
    std::optional<std::string> ascii = text_of(text);
    std::optional<nb::bytes> raw = core::b64decode_strict(*ascii);
    if (!raw)
        raise_bad_key(
            core::make_exception(imported.binascii_error, "public key is not strict Base64"));
    try {
        return nb::handle(imported.ed25519).attr("from_public_bytes")(*raw);
    } catch (nb::python_error& e) {
        // Any ordinary exception means a bad key, but interrupts and exits are not of this class
        // and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        raise_bad_key(core::exception_value(e));
    }
}

} // namespace

void init_updater(Updater* native, core::typed<"str"> app_slug, core::typed<"str"> bundled_version,
                  core::typed<"int"> runtime, core::typed<"str"> public_key_b64,
                  core::typed<"str"> platform, core::typed<"str"> api_base,
                  core::PathLike data_dir) {
    // The storage arrives allocated but not constructed, so the object is built in place before
    // anything else uses it.
    new (native) Updater();
    nb::handle self = nb::find(native);
    self.attr("app_slug") = app_slug;
    self.attr("bundled_version") = bundled_version;
    self.attr("runtime") = nb::handle(imported.builtins_int)(runtime);
    // An empty or None platform asks for detection. It is settled here because the default data
    // folder depends on it.
    self.attr("platform") = core::truthy(platform) ? platform : detect_platform();
    std::optional<std::string> base = text_of(api_base);
    if (!base) core::raise(PyExc_ValueError, kHttpsOnly);
    std::string stripped(core::strip_trailing_slashes(*base));
    self.attr("api_base") = core::to_str(stripped);
    // The scheme is tested on the stripped text, the same text that is stored.
    if (!core::has_https_scheme(stripped)) core::raise(PyExc_ValueError, kHttpsOnly);
    self.attr("_key") = decode_key(public_key_b64);
    // The path is converted before its length is taken, so path objects and plain text are judged
    // alike. An empty text counts as not given; otherwise it would stand for the current
    // directory.
    bool dir_given =
        !data_dir.is_none() && nb::len(nb::handle(imported.os).attr("fspath")(data_dir)) != 0;
    self.attr("data_dir") = dir_given ? core::as_path(data_dir) : default_data_dir(self);
    self.attr("updates_dir") = self.attr("data_dir").attr("joinpath")("updates");
    // Until something else sets it, the version in use is the one the application was shipped
    // with.
    self.attr("active_version") = bundled_version;
    self.attr("_last_info") = nb::handle(imported.update_info)();
    self.attr("last_error") = nb::none();
    self.attr("_ssl_context") = core::tls_client_context();
    // The bounds of the check and the download, kept on the object so that
    // the tests' servers need not trickle for half a minute.
    self.attr("_check_deadline") = kCheckDeadline;
    self.attr("_low_speed") = nb::make_tuple(kLowSpeedBytes, kLowSpeedSeconds);
}

} // namespace rostrel::edge
