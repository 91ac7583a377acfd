// rostrel/module.cpp: the update engine's Python edge.
//
// `Updater` keeps its state as ordinary instance attributes (the update
// controller and the shell read and write them); the C++ part of the object
// holds only the lock that serialises installs. Every byte from the network
// and every file of the data directory is hostile until verified: the
// signature record, the archive digest, the tree comparison and the manifest
// all have to agree before a version folder is started.
#include "logic.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef ROSTREL_DEFAULT_API_BASE
#define ROSTREL_DEFAULT_API_BASE "https://updates.lumaroo.id"
#endif

namespace nb = nanobind;
namespace fs = std::filesystem;
using namespace nb::literals;

namespace {

// Sent in the User-Agent and published as the module's __version__.
constexpr const char* kEngineVersion = "1.2.0";
// Seconds, passed as the timeout when the check and the download open their connections.
constexpr double kTimeout = 10.0;

// User texts of the install path.
constexpr const char* kNotReady = "Pembaruan belum tersedia. Coba lagi nanti.";
constexpr const char* kUnsafeUrl = "Alamat pembaruan tidak aman.";
constexpr const char* kBadSize = "Ukuran pembaruan tidak valid.";
constexpr const char* kTooBig = "Berkas pembaruan terlalu besar.";
constexpr const char* kMismatch = "Berkas pembaruan tidak cocok.";
constexpr const char* kBadSignature = "Tanda tangan pembaruan tidak valid.";
constexpr const char* kDamaged = "Berkas pembaruan rusak.";
constexpr const char* kUnsafeFile = "Berkas pembaruan tidak aman.";
constexpr const char* kBadContent = "Isi pembaruan tidak valid.";
constexpr const char* kNotOurs = "Pembaruan bukan untuk aplikasi ini.";
constexpr const char* kNetwork = "Pembaruan tidak dapat diunduh. Periksa koneksi internet.";
constexpr const char* kHttpsOnly = "api_base harus memakai HTTPS.";
constexpr const char* kBadKey = "Kunci publik pembaruan tidak valid.";

// Python objects the engine uses, looked up once at import.
struct Py {
    // These are plain handles that do not count references. keep() hands each one a reference that
    // is not given back, so they stay valid while the process runs and nothing is released after
    // the interpreter has shut down.
    nb::handle builtins_int, json_loads, json_dumps, sha256, file_digest, zipfile, zipfile_cls,
        bad_zip, bytes_io, io_open, os, os_environ, shutil, tempfile, sys, path_cls, request_cls,
        http_error, url_error, ed25519, binascii_error, platform_system, subprocess, zlib_error,
        struct_error, incomplete_read;
    nb::handle update_info, update_error;
};
Py py;

// Gives up ownership without lowering the reference count, so the returned handle stays valid
// after `o` is gone.
nb::handle keep(nb::object o) {
    return o.release();
}

// ---- small helpers ------------------------------------------------------------

/// The UTF-8 form of a text; no value when `h` is not text or holds lone
/// surrogates.
std::optional<std::string> text_of(nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) {
        // A lone surrogate is the one failure that reads as "no text"; others, such as lack of
        // memory, go on to the caller. The pending error must be cleared before returning
        // normally.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(n));
}

/// `str(h)` as UTF-8, lone surrogates passed through.
nb::object py_str(nb::handle h) {
    PyObject* s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// Takes values that need not be text, so a number 2 becomes "2". "surrogatepass" encodes a lone
// surrogate instead of raising, unlike text_of, which reports no value for it.
std::string str_utf8(nb::handle h) {
    nb::object s = py_str(h);
    nb::bytes b = nb::borrow<nb::bytes>(s.attr("encode")("utf-8", "surrogatepass"));
    return std::string(b.c_str(), b.size());
}

nb::str to_str(std::string_view s) {
    return nb::str(s.data(), s.size());
}

/// A value of the service's JSON counts as set when it is present and truthy.
bool is_set(nb::handle v) {
    if (!v.is_valid() || v.is_none()) return false;
    // Truth testing may run Python code and fail, which is reported as -1.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_bool(nb::handle v) {
    return PyBool_Check(v.ptr());
}
bool is_number(nb::handle v) {
    // In Python a bool is also an int, so it has to be excluded by name.
    return !is_bool(v) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

/// Equality of two JSON values: a text never equals a number, a flag never
/// equals a number, numbers compare by value.
bool json_equal(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    if (is_bool(a) || is_bool(b)) return is_bool(a) && is_bool(b) && a.is(b);
    if (is_number(a) || is_number(b)) return is_number(a) && is_number(b) && a.equal(b);
    if (PyUnicode_Check(a.ptr()) || PyUnicode_Check(b.ptr()))
        return PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr()) && a.equal(b);
    return a.type().is(b.type()) && a.equal(b);
}

/// dict.get(key) for a dict, None otherwise.
nb::object get(nb::handle mapping, const char* key) {
    // The callers test for a dict first, because an object without a `get` method would raise
    // AttributeError here.
    return mapping.attr("get")(key);
}

// The generic form writes "/" between components on each platform, so the result can be compared
// with normal_form().
std::string u8(const fs::path& p) {
    std::u8string s = p.generic_u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

/// The UTF-8 form of a name read from the disk; no value when it has none (a
/// Windows name with an unpaired surrogate), so such a name is never taken
/// for a bundle file or a version.
std::optional<std::string> try_u8(const fs::path& p) {
    try {
        return u8(p);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

fs::path from_u8(const std::string& s) {
    // The char8_t form tells the path that the bytes are UTF-8; a plain std::string would be read
    // in the native narrow encoding on Windows.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

[[noreturn]] void raise_update(std::string_view msg) {
    core::raise(py.update_error, msg);
}
[[noreturn]] void raise_update_from(std::string_view msg, const nb::python_error& cause) {
    core::raise_from(py.update_error, msg, core::exception_value(cause));
}

bool matches_any(const nb::python_error& e, std::initializer_list<nb::handle> kinds) {
    for (nb::handle k : kinds)
        if (e.matches(k)) return true;
    return false;
}

// File-system steps in plain C++, without the GIL; failures raise OSError.
void make_dirs(const fs::path& p) {
    std::error_code ec;
    {
        // The inner scope takes the GIL back before the error is raised below, since raising a
        // Python exception needs it. A folder that exists already is no error.
        nb::gil_scoped_release unlocked;
        fs::create_directories(p, ec);
    }
    if (ec) core::raise_os_error(ec, core::path_str(p));
}

// Looks at the entry itself and does not follow a link, so a dangling link counts as present. An
// absent entry gives false even if the library also sets `ec` for it.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found) core::raise_os_error(ec, core::path_str(p));
    return fs::exists(st);
}

void remove_if_present(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        core::raise_os_error(ec, core::path_str(p));
}

// Meant for clean-up, where a leftover must not hide the result or the error being reported; hence
// failures are dropped.
void remove_tree_quietly(const fs::path& p) {
    nb::gil_scoped_release unlocked;
    std::error_code ec;
    fs::remove_all(p, ec);
}

/// The real folders directly in `dir`, in listing order (symbolic links are
/// not followed).
std::vector<fs::path> list_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    {
        nb::gil_scoped_release unlocked;
        fs::directory_iterator it(dir, ec), end;
        // A failure while advancing ends the loop with `ec` set and is raised after the GIL is
        // back. An entry whose own type cannot be read does not count as a folder and is passed
        // over.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->symlink_status(sec).type() == fs::file_type::directory)
                out.push_back(it->path());
        }
    }
    if (ec) core::raise_os_error(ec, core::path_str(dir));
    return out;
}

nb::bytes read_bytes(const fs::path& p) {
    nb::object f = nb::handle(py.io_open)(core::path_str(p), "rb");
    return nb::borrow<nb::bytes>(core::closing(f, [&] { return nb::object(f.attr("read")()); }));
}

void write_bytes(const fs::path& p, nb::handle data) {
    nb::object f = nb::handle(py.io_open)(core::path_str(p), "wb");
    core::closing(f, [&] { f.attr("write")(data); });
}

/// A marker in text mode: the platform's line end follows the text.
void write_marker(const fs::path& p, const char* text) {
    nb::object f = nb::handle(py.io_open)(core::path_str(p), "w", "encoding"_a = "utf-8");
    core::closing(f, [&] { f.attr("write")(text); });
}

// Both invalid UTF-8 and invalid JSON raise subclasses of ValueError, so callers that catch
// OSError and ValueError cover an unreadable file and a malformed one.
nb::object json_from_file(const fs::path& p) {
    nb::object text = read_bytes(p).attr("decode")("utf-8");
    return nb::handle(py.json_loads)(text);
}

fs::path attr_path(nb::handle self, const char* name) {
    return core::to_path(self.attr(name));
}

// ---- versions --------------------------------------------------------------

nb::tuple version_tuple(nb::handle value) {
    std::optional<std::string> text = text_of(value);
    if (!text) return nb::tuple();
    rostrel::Version v = rostrel::parse_version(*text);
    nb::list out;
    for (const rostrel::Component& c : v)
        out.append(nb::steal(PyLong_FromString(c.c_str(), nullptr, 10)));
    return nb::tuple(out);
}

bool newer_py(nb::handle left, nb::handle right) {
    std::optional<std::string> l = text_of(left), r = text_of(right);
    if (!l || !r) return false;
    return rostrel::newer(*l, *r);
}

// ---- HTTPS -----------------------------------------------------------------

/// The engine's opener: HTTPS only, with its TLS configuration; a redirect
/// that would leave HTTPS is the final answer and fails with its status.
nb::object https_opener(nb::handle self) {
    return core::https_opener(self.attr("_ssl_context"));
}

// Reads slug, active version and platform from the instance at each call, so after activate() the
// header names the version that was started, for example "demo/2.0.0 rostrel/1.2.0 (linux)".
nb::object make_request(nb::handle self, nb::handle url, nb::handle accept) {
    std::string ua =
        rostrel::user_agent(str_utf8(self.attr("app_slug")), str_utf8(self.attr("active_version")),
                            kEngineVersion, str_utf8(self.attr("platform")));
    nb::dict headers;
    headers["User-Agent"] = to_str(ua);
    if (is_set(accept)) headers["Accept"] = accept;
    return nb::handle(py.request_cls)(url, "headers"_a = headers);
}

/// A failure of the network or the file system: an OSError, or a connection
/// that ended before the announced length of the answer (http.client reports
/// that dropped connection as IncompleteRead, not as an OSError). Other
/// protocol errors of a malformed answer are not network failures.
bool is_network_or_os_error(const nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(py.incomplete_read);
}

nb::str error_text(nb::handle exc) {
    // HTTPError is a subclass of URLError, so it must be tested first; otherwise a 404 would be
    // described by its reason instead of as "HTTP 404".
    if (nb::isinstance(exc, py.http_error)) return to_str("HTTP " + str_utf8(exc.attr("code")));
    if (nb::isinstance(exc, py.url_error)) {
        nb::object reason = exc.attr("reason");
        // A URLError can carry an HTTPError as its reason; it is then reported by its status like
        // a direct one.
        if (nb::isinstance(reason, py.http_error))
            return to_str("HTTP " + str_utf8(reason.attr("code")));
        return to_str("URLError: " + str_utf8(reason));
    }
    return to_str(str_utf8(exc.type().attr("__name__")) + ": " + str_utf8(exc));
}

// ---- the record of a check ---------------------------------------------------

nb::object info_from(nb::handle self, nb::handle body) {
    if (!nb::isinstance<nb::dict>(body))
        core::raise(PyExc_TypeError, "update answer is not a JSON object");
    nb::object latest = get(body, "latest");
    // An absent, null or empty release becomes an empty dict, so that the lookups below give None
    // instead of failing.
    if (!is_set(latest))
        latest = nb::dict();
    else if (!nb::isinstance<nb::dict>(latest))
        core::raise(PyExc_TypeError, "latest release is not a JSON object");
    nb::object min_version = get(body, "min_version");
    // The active version must be below the minimum: minimum 2.0 against active 1.9 forces, 2.0
    // against 2.0.0 does not. A minimum that does not parse forces nothing, because newer() is
    // then false.
    bool force = is_set(min_version) &&
                 rostrel::newer(str_utf8(min_version), str_utf8(self.attr("active_version")));
    nb::object notes = get(latest, "notes");
    // The arguments are positional and must keep the field order of make_update_info.
    return nb::handle(py.update_info)(
        is_set(get(body, "update_available")), is_set(get(body, "hot_update")), force,
        get(latest, "version"), is_set(notes) ? notes : nb::str(""), get(body, "installer_url"),
        get(latest, "size"), get(latest, "bundle_url"), get(latest, "sha256"),
        get(latest, "signature"), min_version);
}

nb::object cache_path(nb::handle self) {
    return self.attr("data_dir").attr("joinpath")("update_state.json");
}

// Gives an answer without the network, from the last one stored by check(). The cached body goes
// through info_from again, so `force` is worked out against the version that is active now.
nb::object check_fallback(nb::handle self) {
    nb::object info;
    try {
        nb::object cached = json_from_file(core::to_path(cache_path(self)));
        nb::object mapped = info_from(self, cached);
        // update_available is set to false whatever the cache says, while the other fields, such
        // as `force` and the bundle data, are kept.
        info = nb::handle(py.update_info)(false, mapped.attr("hot_update"), mapped.attr("force"),
                                          mapped.attr("latest_version"), mapped.attr("notes"),
                                          mapped.attr("installer_url"), mapped.attr("size"),
                                          mapped.attr("bundle_url"), mapped.attr("sha256"),
                                          mapped.attr("signature"), mapped.attr("min_version"));
    } catch (nb::python_error& e) {
        // A missing, malformed or wrongly shaped cache leads to an UpdateInfo of defaults;
        // anything else goes on to the caller.
        if (!matches_any(e, {PyExc_OSError, PyExc_ValueError, PyExc_TypeError})) throw;
        info = nb::handle(py.update_info)();
    }
    self.attr("_last_info") = info;
    return info;
}

// On success it stores the answer on disk and in _last_info and clears last_error. On a network,
// file or format failure it sets last_error and returns what check_fallback makes of the cache.
// Errors met while building the request lie outside the try block and reach the caller.
nb::object check(nb::handle self) {
    std::optional<std::string> base = text_of(self.attr("api_base"));
    if (!base) core::raise(PyExc_TypeError, "api_base is not text");
    std::string url =
        rostrel::check_url(*base, str_utf8(self.attr("app_slug")), str_utf8(self.attr("platform")),
                           str_utf8(self.attr("active_version")), str_utf8(self.attr("runtime")));
    nb::object req = make_request(self, to_str(url), nb::str("application/json"));
    try {
        nb::object resp = https_opener(self).attr("open")(req, "timeout"_a = kTimeout);
        nb::object raw = core::closing(resp, [&] { return nb::object(resp.attr("read")()); });
        nb::object body = nb::handle(py.json_loads)(raw.attr("decode")("utf-8"));
        // An answer of another shape cannot be read, like one that does not parse.
        if (!nb::isinstance<nb::dict>(body))
            core::raise(PyExc_ValueError, "update answer is not a JSON object");
        nb::object latest = get(body, "latest");
        if (is_set(latest) && !nb::isinstance<nb::dict>(latest))
            core::raise(PyExc_ValueError, "latest release is not a JSON object");
        // Mapping comes before writing, so an answer that cannot be mapped does not replace a
        // usable cache.
        nb::object info = info_from(self, body);
        make_dirs(attr_path(self, "data_dir"));
        // The body is stored as the service sent it, not the mapped record, so check_fallback can
        // use the same mapping. If writing fails, the OSError is handled below and the cached path
        // is taken instead.
        write_bytes(core::to_path(cache_path(self)),
                    nb::handle(py.json_dumps)(body).attr("encode")("utf-8"));
        self.attr("_last_info") = info;
        self.attr("last_error") = nb::none();
        return info;
    } catch (nb::python_error& e) {
        if (is_network_or_os_error(e)) {
            self.attr("last_error") = error_text(core::exception_value(e));
        } else if (e.matches(PyExc_ValueError)) {
            self.attr("last_error") = py_str(core::exception_value(e));
        } else {
            // Interrupts and errors of other kinds leave last_error and _last_info as they were.
            throw;
        }
    }
    // Reached after a handled failure; check_fallback sets _last_info but leaves last_error alone,
    // so the caller can see why the answer is an old one.
    return check_fallback(self);
}

// ---- verification ------------------------------------------------------------

struct Walk {
    bool symlink = false;
    std::vector<std::string> files;
    std::error_code error;
    fs::path error_path;
};

/// The regular files of a version folder, relative and in normal form,
/// leaving out what lies below a top-level marker and inside __pycache__.
Walk walk_folder(const fs::path& folder) {
    Walk w;
    fs::recursive_directory_iterator it(folder, w.error), end;
    for (; !w.error && it != end; it.increment(w.error)) {
        const fs::directory_entry& entry = *it;
        fs::path rel = entry.path().lexically_relative(folder);
        bool skip = false, first = true, unnamed = false;
        for (const fs::path& part : rel) {
            std::optional<std::string> name = try_u8(part);
            if (!name)
                unnamed = true;
            else if ((first && rostrel::is_marker(*name)) || *name == "__pycache__") {
                skip = true;
                break;
            }
            first = false;
        }
        std::error_code ec;
        fs::file_status st = entry.symlink_status(ec);
        if (ec) {
            w.error = ec;
            w.error_path = entry.path();
            return w;
        }
        if (skip) {
            // Keeps the iterator from descending into a skipped folder, so its contents are not
            // visited.
            if (st.type() == fs::file_type::directory) it.disable_recursion_pending();
            continue;
        }
        if (st.type() == fs::file_type::symlink) {
            w.symlink = true;
            return w;
        }
        // Folders are not listed themselves, though the iterator goes on into them; an empty
        // folder therefore makes no difference to the comparison.
        if (st.type() != fs::file_type::regular) continue;
        if (unnamed) { // a file that no bundle member can name: an extra file
            w.error = std::make_error_code(std::errc::illegal_byte_sequence);
            w.error_path = entry.path();
            return w;
        }
        w.files.push_back(u8(rel));
    }
    // The iterator gives no path for its own failures, so the error is reported against the whole
    // folder.
    if (w.error) w.error_path = folder;
    return w;
}

std::string hex_digest(nb::handle data) {
    return nb::cast<std::string>(nb::handle(py.sha256)(data).attr("hexdigest")());
}

// Compares the folder with the archive in three steps: the digest of each file member, then the
// set of names in both directions, then the content of each file. A missing, extra or changed file
// gives false.
bool intact(nb::handle folder_obj, nb::handle archive) {
    fs::path folder = core::to_path(folder_obj);
    // The archive is read from the bytes in memory, so verified() compares the tree with the very
    // bytes whose digest it has checked, not with a second read from disk.
    nb::object zf = nb::handle(py.zipfile_cls)(nb::handle(py.bytes_io)(archive));
    std::vector<std::pair<std::string, std::string>> expected;
    core::closing(zf, [&] {
        for (nb::handle info : zf.attr("infolist")()) {
            // Folder entries are left out because walk_folder lists regular files alone.
            if (nb::cast<bool>(info.attr("is_dir")())) continue;
            std::string name = rostrel::normal_form(str_utf8(info.attr("filename")));
            // Members that share a normal form are all kept here. The file on disk must then match
            // each digest, so two entries "a" and "./a" with different content can never both
            // match and the result is false.
            expected.emplace_back(std::move(name), hex_digest(zf.attr("read")(info)));
        }
    });

    Walk w;
    {
        // The walk can be long, so other Python threads may run meanwhile. The GIL is back at the
        // end of this scope, before errors are raised.
        nb::gil_scoped_release unlocked;
        w = walk_folder(folder);
    }
    if (w.error) core::raise_os_error(w.error, core::path_str(w.error_path));
    if (w.symlink) return false;
    std::set<std::string> present(w.files.begin(), w.files.end());
    std::set<std::string> wanted;
    for (const auto& e : expected)
        wanted.insert(e.first);
    // Comparing the whole sets catches extra files as well as missing ones, and it does so before
    // file contents are read.
    if (present != wanted) return false;
    for (const auto& [name, digest] : expected) {
        nb::object f = nb::handle(py.io_open)(core::path_str(folder / from_u8(name)), "rb");
        // The digest is computed from the open file, so the installed file is not loaded whole
        // into memory first.
        nb::object d =
            core::closing(f, [&] { return nb::object(nb::handle(py.file_digest)(f, "sha256")); });
        if (nb::cast<std::string>(d.attr("hexdigest")()) != digest) return false;
    }
    return true;
}

// A chain in which each step rests on the one before: the key verifies the recorded digest, the
// digest fixes the stored archive, the archive fixes the files, and the manifest among those files
// must name this app, runtime and folder.
bool verified(nb::handle self, nb::handle folder_obj) {
    try {
        fs::path folder = core::to_path(folder_obj);
        // A path with a trailing slash has an empty filename. Without this step the comparison of
        // the manifest version with the folder name would fail for such a path.
        if (!folder.has_filename()) folder = folder.parent_path(); // "…/2.0.0/"
        nb::object record = json_from_file(folder / ".verified");
        if (!nb::isinstance<nb::dict>(record)) return false;
        nb::dict rec = nb::borrow<nb::dict>(record);
        if (!rec.contains("sha256") || !rec.contains("signature")) return false;
        nb::object sha_obj = rec["sha256"], sig_obj = rec["signature"];
        std::optional<std::string> sha = text_of(sha_obj);
        // A SHA-256 digest in hexadecimal has 64 characters.
        if (!sha || nb::len(sha_obj) != 64) return false;
        std::optional<std::string> sig = text_of(sig_obj);
        // An Ed25519 signature is 64 bytes, or 88 characters in Base64, so a genuine one stays
        // well below this bound; a longer text is refused before it is decoded.
        if (!sig || nb::len(sig_obj) > 200) return false;
        std::optional<nb::bytes> raw = core::b64decode_strict(*sig);
        if (!raw) return false;
        // The signed message is the digest as hexadecimal text, not its 32 raw bytes;
        // install_steps verifies the same form. A mismatch raises, and the handler at the end
        // turns that into false.
        self.attr("_key").attr("verify")(*raw, nb::bytes(sha->data(), sha->size()));
        nb::bytes archive = read_bytes(folder / ".bundle.zip");
        // hexdigest() gives lower case, and the comparison is exact, so the record must hold lower
        // case too; install_steps writes it that way.
        if (hex_digest(archive) != *sha) return false;
        if (!intact(folder_obj, archive)) return false;
        nb::object manifest = json_from_file(folder / "bundle.json");
        if (!nb::isinstance<nb::dict>(manifest)) return false;
        nb::object app = get(manifest, "app"), runtime = get(manifest, "runtime"),
                   version = get(manifest, "version");
        if (!PyUnicode_Check(app.ptr()) || !app.equal(self.attr("app_slug"))) return false;
        if (!is_number(runtime) || !runtime.equal(self.attr("runtime"))) return false;
        // Ties the folder name to the signed content: a bundle for 2.0.0 that lies in a folder
        // named 3.0.0 is refused, so a rename cannot raise its rank in activate().
        if (!PyUnicode_Check(version.ptr()) || !version.equal(core::path_str(folder.filename())))
            return false;
        return true;
    } catch (nb::python_error& e) {
        // Every failure of a check reads as "not verified"; only interrupts
        // and exits (BaseException) pass.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// ---- extraction ----------------------------------------------------------------

void safe_extract(nb::handle archive, nb::handle target_obj) {
    fs::path target = core::to_path(target_obj);
    // The comparison below works on path text alone, so both sides are normalised first.
    fs::path base = target.lexically_normal();
    for (nb::handle info : archive.attr("infolist")()) {
        bool is_dir = nb::cast<bool>(info.attr("is_dir")());
        std::uint32_t attr = nb::cast<std::uint32_t>(info.attr("external_attr"));
        rostrel::MemberVerdict v =
            rostrel::check_member(str_utf8(info.attr("filename")), is_dir, attr, rostrel::kWindows);
        if (!v.safe) raise_update(kUnsafeFile);
        fs::path dest = target;
        for (const std::string& part : v.parts)
            dest /= from_u8(part);
        // Defence in depth: the destination must be the target or lie below it.
        fs::path rel = dest.lexically_normal().lexically_relative(base);
        if (rel.empty() || (!rel.empty() && *rel.begin() == "..") || rel.has_root_name() ||
            rel.has_root_directory())
            raise_update(kUnsafeFile);
        if (is_dir) {
            make_dirs(dest);
            continue;
        }
        // An archive need not list the folders of its files, so the parent is created for each
        // file.
        make_dirs(dest.parent_path());
        nb::object src = archive.attr("open")(info);
        core::closing(src, [&] {
            nb::object dst = nb::handle(py.io_open)(core::path_str(dest), "wb");
            // Copies in blocks of 1 MiB, so a large member is not held in memory whole.
            core::closing(dst,
                          [&] { nb::handle(py.shutil).attr("copyfileobj")(src, dst, 1 << 20); });
        });
    }
}

// ---- activation, health and trimming --------------------------------------------

/// Every __pycache__ entry below `folder`, nested ones first; no value when
/// the folder cannot be walked completely.
std::optional<std::vector<fs::path>> find_pycache(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "__pycache__") found.push_back(it->path());
    if (ec) return std::nullopt;
    // Descending order puts a longer path before the path it begins with, so a __pycache__ nested
    // inside another is removed before the outer one.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return b < a; });
    return found;
}

/// Removes the module caches below `folder`, ignoring failures; true when
/// none is left. The tree comparison does not look inside them, so a cache
/// that stays behind could hold code that was never verified.
bool remove_pycache(const fs::path& folder) {
    nb::gil_scoped_release unlocked;
    if (auto found = find_pycache(folder))
        for (const fs::path& p : *found) {
            std::error_code rec;
            fs::remove_all(p, rec);
        }
    // A second walk decides the result, since the errors of remove_all are dropped. A walk that
    // could not finish counts as failure, because a cache may lie in the part not seen.
    auto left = find_pycache(folder);
    return left && left->empty();
}

// Picks the highest verified folder above the bundled version and prepares the process to import
// from it; without one it falls back to the bundled version. The .booting marker it leaves stays
// until mark_healthy(), so the application must call that once it has started, or the next
// activation marks the folder as bad.
nb::object activate(nb::handle self) {
    fs::path store = attr_path(self, "updates_dir");
    make_dirs(store);
    std::string bundled = str_utf8(self.attr("bundled_version"));
    std::vector<fs::path> candidates;
    std::vector<rostrel::Version> versions;
    for (const fs::path& folder : list_folders(store)) {
        std::optional<std::string> name = try_u8(folder.filename());
        // newer() pads with zeros, so with bundled 1.4 a folder 1.4.0 is not a candidate. Names
        // that do not parse are passed over too.
        if (!name || !rostrel::newer(*name, bundled)) continue;
        // Verification comes before the marker logic, so markers are written only into folders
        // that passed it.
        if (!verified(self, core::path_str(folder))) continue;
        switch (
            rostrel::boot_step(entry_exists(folder / ".booting"), entry_exists(folder / ".bad"))) {
        case rostrel::BootStep::MarkBad:
            // The order matters if the process ends between these two lines: both markers are then
            // present, and the next activation takes the same branch again. The other way round,
            // neither might remain and the failed version would be tried once more.
            write_marker(folder / ".bad", "startup failed\n");
            remove_if_present(folder / ".booting");
            continue;
        case rostrel::BootStep::Skip:
            continue;
        case rostrel::BootStep::Candidate:
            candidates.push_back(folder);
            // The two lists grow together, so the index from choose_highest fits both.
            versions.push_back(rostrel::parse_version(*name));
            break;
        }
    }
    std::optional<std::size_t> best = rostrel::choose_highest(versions);
    if (!best) {
        self.attr("active_version") = self.attr("bundled_version");
        return self.attr("bundled_version");
    }
    const fs::path& chosen = candidates[*best];
    // Written before the new code can be imported, so that a crash during start-up leaves the
    // marker behind.
    write_marker(chosen / ".booting", "booting\n");
    // intact() leaves __pycache__ out of its comparison, so the caches must go before the folder
    // reaches sys.path.
    if (!remove_pycache(chosen)) {
        // Unverifiable code would run: start the shipped version this time.
        remove_if_present(chosen / ".booting");
        self.attr("active_version") = self.attr("bundled_version");
        return self.attr("bundled_version");
    }
    std::error_code ec;
    // A relative entry in sys.path would change its meaning with the working directory. If no
    // absolute form can be found, the path is used as it is.
    fs::path absolute = fs::absolute(chosen, ec);
    if (ec) absolute = chosen;
    // Position 0 puts the folder ahead of the shipped modules, so its modules are found first on
    // import.
    nb::handle(py.sys).attr("path").attr("insert")(0, core::path_str(absolute));
    nb::str name = core::path_str(chosen.filename());
    self.attr("active_version") = name;
    return name;
}

// Confirms the start by removing .booting from the folders in the store, not just from the active
// one. Calling it again does no harm, since an absent marker is ignored.
void mark_healthy(nb::handle self) {
    fs::path store = attr_path(self, "updates_dir");
    std::error_code ec;
    fs::file_status st = fs::status(store, ec);
    // Without a store there is nothing to confirm; an error other than "not found" is still
    // raised.
    if (!fs::exists(st)) {
        if (ec && st.type() != fs::file_type::not_found)
            core::raise_os_error(ec, core::path_str(store));
        return;
    }
    for (const fs::path& folder : list_folders(store))
        remove_if_present(folder / ".booting");
}

// Removes what trim_choice names and ignores failed deletions, so a folder that could not go is
// considered again at the next call. Names without a UTF-8 form are not considered.
void trim_versions(nb::handle self) {
    fs::path store = attr_path(self, "updates_dir");
    std::vector<std::string> names;
    for (const fs::path& folder : list_folders(store))
        if (std::optional<std::string> name = try_u8(folder.filename()))
            names.push_back(std::move(*name));
    // The active version is passed along so that the folder of the running process is kept even
    // when two higher versions exist.
    std::optional<std::string> active = text_of(self.attr("active_version"));
    for (const std::string& name : rostrel::trim_choice(names, active.value_or("")))
        remove_tree_quietly(store / from_u8(name));
}

// ---- download and install ---------------------------------------------------

/// The C++ part of an Updater: the lock that lets one install run at a time.
struct Updater {
    std::mutex install;
};

/// The announced size as an integer, or no value when it is not acceptable.
std::optional<std::int64_t> announced_size(nb::handle size) {
    // No announced size is allowed and is written as 0; download_cap then applies the general
    // limit.
    if (size.is_none()) return 0;
    if (is_bool(size)) return std::nullopt;
    nb::object n;
    try {
        if (!is_number(size) && !PyUnicode_Check(size.ptr())) return std::nullopt;
        // Python's int() does the conversion: "2048" gives 2048 and 10.7 gives 10. Text that is no
        // number and NaN raise ValueError, infinity raises OverflowError, and these become "no
        // value" below.
        n = nb::handle(py.builtins_int)(size);
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_ValueError, PyExc_OverflowError})) throw;
        return std::nullopt;
    }
    // The range is tested on the Python integer, which has no size limit, so the cast that follows
    // cannot overflow.
    if (n < nb::int_(0) || n > nb::int_(rostrel::kSizeLimit)) return std::nullopt;
    std::int64_t value = nb::cast<std::int64_t>(n);
    if (!rostrel::size_valid(value)) return std::nullopt;
    return value;
}

// Builds the complete version folder inside temp_root and moves it into the store as the last big
// step, so a failure in download, verification or extraction leaves the store as it was. The
// caller validates the fields of `info`, holds the lock and removes temp_root.
nb::object install_steps(nb::handle self, nb::handle info, nb::handle progress_cb,
                         const fs::path& temp_root, std::int64_t expected, std::int64_t cap) {
    nb::object bundle_url = info.attr("bundle_url"), sha256 = info.attr("sha256"),
               signature = info.attr("signature"), latest = info.attr("latest_version");
    fs::path zip_path = temp_root / "bundle.zip";

    // Download, bounded by the cap; the digest is taken of exactly the bytes stored.
    nb::object hasher = nb::handle(py.sha256)();
    {
        nb::object resp = https_opener(self).attr("open")(
            make_request(self, bundle_url, nb::none()), "timeout"_a = kTimeout);
        core::closing(resp, [&] {
            nb::object out = nb::handle(py.io_open)(core::path_str(zip_path), "wb");
            core::closing(out, [&] {
                std::int64_t total = 0;
                // The callback receives None as the total when no size was announced, since
                // `expected` is 0 then.
                nb::object total_arg = expected ? nb::object(nb::int_(expected)) : nb::none();
                while (true) {
                    nb::object chunk = resp.attr("read")(rostrel::kChunk);
                    std::size_t n = nb::len(chunk);
                    // An empty read marks the end of the body.
                    if (n == 0) break;
                    total += static_cast<std::int64_t>(n);
                    // Tested before the write, so the file on disk does not grow past the cap even
                    // when the server sends more than it announced.
                    if (total > cap) raise_update(kTooBig);
                    out.attr("write")(chunk);
                    hasher.attr("update")(chunk);
                    if (!progress_cb.is_none()) progress_cb(total, total_arg);
                }
            });
        });
    }

    std::string digest = nb::cast<std::string>(hasher.attr("hexdigest")());
    if (!PyUnicode_Check(sha256.ptr())) core::raise(PyExc_TypeError, "sha256 is not text");
    // The announced digest may be in upper case, as it is lowered for this comparison. Later steps
    // use the computed `digest`.
    if (str_utf8(sha256.attr("lower")()) != digest) raise_update(kMismatch);

    if (!PyUnicode_Check(signature.ptr())) core::raise(PyExc_TypeError, "signature is not text");
    {
        std::optional<std::string> sig_text = text_of(signature);
        std::optional<nb::bytes> raw = sig_text ? core::b64decode_strict(*sig_text) : std::nullopt;
        if (!raw) {
            // Raised and caught at once, so that the update error carries a cause here just as it
            // does when verification fails.
            try {
                core::raise(py.binascii_error, "signature is not strict Base64");
            } catch (nb::python_error& e) {
                raise_update_from(kBadSignature, e);
            }
        }
        try {
            // Verifies the hexadecimal text of the digest computed above, which binds the
            // signature to the bytes that were stored. Extraction starts after this has succeeded.
            self.attr("_key").attr("verify")(*raw, nb::bytes(digest.data(), digest.size()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_update_from(kBadSignature, e);
        }
    }

    fs::path unpacked = temp_root / "unpacked";
    {
        std::error_code ec;
        fs::create_directory(unpacked, ec);
        if (ec) core::raise_os_error(ec, core::path_str(unpacked));
    }
    try {
        nb::object zf = nb::handle(py.zipfile_cls)(core::path_str(zip_path));
        core::closing(zf, [&] { safe_extract(zf, core::path_str(unpacked)); });
    } catch (nb::python_error& e) {
        // UpdateError derives from RuntimeError, which is in the list below. Without this line a
        // refused member would be reported as a damaged file instead of an unsafe one.
        if (e.matches(py.update_error)) throw;
        // These are the errors that a broken or unsupported archive, or the disk, can cause while
        // unpacking; others go on unchanged.
        if (!matches_any(e, {PyExc_OSError, py.bad_zip, py.zlib_error, PyExc_EOFError,
                             PyExc_NotImplementedError, PyExc_RuntimeError, PyExc_ValueError,
                             py.struct_error}))
            throw;
        raise_update_from(kDamaged, e);
    }

    nb::object manifest;
    try {
        manifest = json_from_file(unpacked / "bundle.json");
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_OSError, PyExc_ValueError})) throw;
        raise_update_from(kBadContent, e);
    }
    if (!nb::isinstance<nb::dict>(manifest))
        core::raise(PyExc_TypeError, "bundle.json is not a JSON object");
    // The manifest is covered by the signature, while `latest` comes from the service's answer.
    // Requiring them to agree keeps a genuine bundle of another app, runtime or version from being
    // installed under this name.
    if (!json_equal(get(manifest, "app"), self.attr("app_slug")) ||
        !json_equal(get(manifest, "version"), latest) ||
        !json_equal(get(manifest, "runtime"), self.attr("runtime")))
        raise_update(kNotOurs);

    nb::dict record;
    record["sha256"] = to_str(digest);
    // The signature is kept as received; verified() reads it back at each activation.
    record["signature"] = signature;
    // The record and the archive copy are added before the move, so the folder appears in the
    // store with everything verified() needs. Extraction refuses members with these names, so
    // neither file can come from the bundle.
    write_bytes(unpacked / ".verified", nb::handle(py.json_dumps)(record).attr("encode")("utf-8"));
    nb::handle(py.shutil).attr("copyfile")(core::path_str(zip_path),
                                           core::path_str(unpacked / ".bundle.zip"));

    fs::path store = attr_path(self, "updates_dir");
    make_dirs(store);
    // `latest` has passed plain_component in download_and_install, so this path is a direct child
    // of the store.
    fs::path final_dir = store / core::to_path(latest);
    if (entry_exists(final_dir)) {
        // A version that is installed and still verifies is kept as it is; the freshly unpacked
        // copy goes with temp_root. A folder that fails is replaced below.
        if (verified(self, core::path_str(final_dir))) return latest;
        // Swap without a window: move the old folder aside, the new one in,
        // and only then remove the old one.
        fs::path aside = temp_root / "previous";
        std::error_code ec;
        fs::rename(final_dir, aside, ec);
        if (ec) core::raise_os_error(ec, core::path_str(final_dir));
        fs::rename(unpacked, final_dir, ec);
        if (ec) {
            // The attempt to put the old folder back has its own error code, so the exception
            // still reports why the new one could not be moved in.
            std::error_code back;
            fs::rename(aside, final_dir, back);
            core::raise_os_error(ec, core::path_str(final_dir));
        }
        remove_tree_quietly(aside);
    } else {
        std::error_code ec;
        fs::rename(unpacked, final_dir, ec);
        if (ec) core::raise_os_error(ec, core::path_str(final_dir));
    }
    // Runs after the new folder is in place, so it takes part in the ranking.
    trim_versions(self);
    self.attr("last_error") = nb::none();
    return latest;
}

// Validates the announced data before the download starts, then runs install_steps in a temporary
// folder and removes that folder on each way out. UpdateError passes unchanged; network and file
// errors are recorded in last_error and raised as an UpdateError.
nb::object download_and_install(nb::handle self, nb::handle progress_cb) {
    Updater& native = nb::cast<Updater&>(self);
    {
        // The wait for the lock must not hold the GIL: the thread that owns the lock needs the GIL
        // to finish, and both would wait for ever.
        nb::gil_scoped_release unlocked;
        native.install.lock();
    }
    // Takes over the mutex that is already locked and unlocks it on return or exception. The mutex
    // is not recursive, so a progress callback must not call this method again on the same object.
    std::unique_lock<std::mutex> held(native.install, std::adopt_lock);

    nb::object info = self.attr("_last_info");
    // With no bundle known yet, a check is made first. It is called through the Python attribute,
    // so a subclass or a replaced method takes effect.
    if (!is_set(info.attr("bundle_url"))) info = self.attr("check")();
    for (const char* field : {"bundle_url", "sha256", "signature", "latest_version"})
        if (!is_set(info.attr(field))) raise_update(kNotReady);
    // The version becomes a folder name in the store: one plain component only.
    std::optional<std::string> latest = text_of(info.attr("latest_version"));
    // An announced version such as "../x" would otherwise lead out of the store.
    if (!latest || !rostrel::plain_component(*latest, rostrel::kWindows)) raise_update(kUnsafeFile);
    std::optional<std::string> url = text_of(info.attr("bundle_url"));
    if (!url || !rostrel::is_https(*url)) raise_update(kUnsafeUrl);
    std::optional<std::int64_t> expected = announced_size(info.attr("size"));
    if (!expected) raise_update(kBadSize);
    std::int64_t cap = rostrel::download_cap(*expected);

    make_dirs(attr_path(self, "data_dir"));
    // Created below data_dir, next to the default place of the store, because the final rename
    // works within one file system.
    nb::object temp = nb::handle(py.tempfile)
                          .attr("mkdtemp")("prefix"_a = "flet-update-",
                                           "dir"_a = core::path_str(attr_path(self, "data_dir")));
    fs::path temp_root = core::to_path(temp);
    try {
        nb::object result = install_steps(self, info, progress_cb, temp_root, *expected, cap);
        remove_tree_quietly(temp_root);
        return result;
    } catch (nb::python_error& e) {
        remove_tree_quietly(temp_root);
        // OSError covers the disk as well as the connection, so a full disk is also reported with
        // the network text; last_error holds the exact cause.
        if (e.matches(py.update_error) || !is_network_or_os_error(e)) throw;
        self.attr("last_error") = error_text(core::exception_value(e));
        raise_update_from(kNetwork, e);
    } catch (...) {
        remove_tree_quietly(temp_root);
        throw;
    }
}

// ---- relaunch ------------------------------------------------------------------

nb::dict relaunch_kwargs(nb::handle exe) {
    nb::dict env;
    for (nb::handle item : nb::handle(py.os_environ).attr("items")()) {
        nb::handle key = item[0];
        // Leaves out names such as FLET_PLATFORM and PYTHONPATH, which describe the current
        // process and would steer the new one.
        if (!rostrel::withheld_variable(str_utf8(key))) env[key] = item[1];
    }
    nb::object devnull = nb::handle(py.subprocess).attr("DEVNULL");
    nb::dict kw;
    kw["cwd"] = py_str(nb::handle(py.path_cls)(exe).attr("parent"));
    kw["env"] = env;
    kw["close_fds"] = true;
    kw["stdin"] = devnull;
    kw["stdout"] = devnull;
    kw["stderr"] = devnull;
    nb::handle getattr_ = nb::module_::import_("builtins").attr("getattr");
    // The two constants exist in subprocess on Windows alone. Elsewhere the default 0 is used,
    // which Popen accepts there, while it refuses other creation flags.
    nb::object flags = getattr_(py.subprocess, "DETACHED_PROCESS", 0);
    flags = flags | getattr_(py.subprocess, "CREATE_NEW_PROCESS_GROUP", 0);
    kw["creationflags"] = flags;
    return kw;
}

// Chooses one of four ways: false on mobile systems, `open` for a macOS bundle, a replaced process
// image when running under an interpreter, and a new detached process for a packaged executable.
nb::object restart(nb::handle self) {
    std::string platform = str_utf8(self.attr("platform"));
    if (platform == "android" || platform == "ios") return nb::bool_(false);
    nb::handle os = py.os;
    nb::object executable = nb::handle(py.sys).attr("executable");
    // Links are resolved first, so that the bundle search and the name test see where the
    // executable really lies.
    nb::object resolved = os.attr("path").attr("realpath")(executable);
    if (platform == "macos") {
        std::optional<std::string> bundle = rostrel::find_app_bundle(str_utf8(resolved));
        if (bundle) {
            nb::list argv;
            argv.append("/usr/bin/open");
            // "-n" asks for a new instance; without it `open` would bring the instance that is
            // still running to the front.
            argv.append("-n");
            argv.append(to_str(*bundle));
            nb::handle(py.subprocess).attr("Popen")(argv);
            // SystemExit lets Python shut down normally, with its exit handlers, unlike the _exit
            // used further down.
            core::raise_object(nb::handle(PyExc_SystemExit)(0));
        }
    }
    std::string file_name = str_utf8(os.attr("path").attr("basename")(resolved));
    if (rostrel::is_interpreter_name(file_name)) {
        nb::list argv;
        // Uses the path as it was started, not the resolved one: in a virtual environment Python
        // finds its packages from the place of the link.
        argv.append(executable);
        for (nb::handle a : nb::handle(py.sys).attr("argv"))
            argv.append(a);
        os.attr("execv")(executable, argv);
        return nb::bool_(false); // not reached: the process image is replaced
    }
    nb::dict kw = relaunch_kwargs(resolved);
#ifndef _WIN32
    kw["start_new_session"] = true; // detach from the parent's session
#endif
    nb::list argv;
    argv.append(resolved);
    nb::handle(py.subprocess).attr("Popen")(argv, **kw);
    // Ends at once, without exit handlers or `finally` blocks. Popen has returned by then, so the
    // new process exists; if it raises, this line is not reached and the application goes on.
    os.attr("_exit")(0);
    return nb::bool_(false);
}

// ---- construction ----------------------------------------------------------------

nb::object detect_platform() {
    nb::object flet = nb::handle(py.os_environ).attr("get")("FLET_PLATFORM", "");
    std::string word = rostrel::platform_word(
        str_utf8(flet), str_utf8(nb::handle(py.platform_system).attr("system")()));
    return to_str(word);
}

// Reads platform and app_slug from the instance, so init_updater must set both before calling it.
// For the slug "demo" on Linux the result is ~/.local/share/demo.
nb::object default_data_dir(nb::handle self) {
    std::string platform = str_utf8(self.attr("platform"));
    nb::object slug = self.attr("app_slug");
    nb::handle env = py.os_environ;
    if (platform == "android" || platform == "ios") {
        nb::object storage = env.attr("get")("FLET_APP_STORAGE_DATA", "");
        if (is_set(storage)) return nb::handle(py.path_cls)(storage);
        // Without a storage folder from the environment, a hidden folder such as ".demo" in the
        // home directory is used.
        return nb::handle(py.path_cls).attr("home")().attr("joinpath")(nb::str(".") + py_str(slug));
    }
    if (platform == "windows") {
        // APPDATA counts only when it names an absolute folder.
        nb::object appdata = env.attr("get")("APPDATA", "");
        // A relative APPDATA would make the folder depend on the working directory; it is ignored,
        // and the path below the home directory is used further down.
        if (is_set(appdata) && core::to_path(appdata).is_absolute())
            return nb::handle(py.path_cls)(appdata).attr("joinpath")(slug);
    }
    // The home directory is looked up only where it is needed.
    nb::object home = nb::handle(py.path_cls).attr("home")();
    if (platform == "macos") return home.attr("joinpath")("Library", "Application Support", slug);
    if (platform == "windows") return home.attr("joinpath")("AppData", "Roaming", slug);
    return home.attr("joinpath")(".local", "share", slug);
}

nb::object make_ssl_context() {
    return core::tls_client_context();
}

[[noreturn]] void raise_bad_key(nb::handle cause) {
    core::raise_from(PyExc_ValueError, kBadKey, cause);
}

// Turns the Base64 text into an Ed25519 public key. The failures handled here end as one
// ValueError with the same text, with the specific reason attached as its cause.
nb::object decode_key(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise_bad_key(core::make_exception(PyExc_TypeError, "public key is not text"));
    try {
        // Encoded for the test alone; the result is dropped. After it the text holds no
        // surrogates, so text_of below has a value to dereference.
        text.attr("encode")("ascii");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        raise_bad_key(core::exception_value(e));
    }
    std::optional<std::string> ascii = text_of(text);
    std::optional<nb::bytes> raw = core::b64decode_strict(*ascii);
    if (!raw)
        raise_bad_key(core::make_exception(py.binascii_error, "public key is not strict Base64"));
    try {
        // The library raises when the decoded bytes are not a key of the right length, which the
        // handler reports like the other failures.
        return nb::handle(py.ed25519).attr("from_public_bytes")(*raw);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_bad_key(core::exception_value(e));
    }
}

void init_updater(Updater* native, nb::object app_slug, nb::object bundled_version,
                  nb::object runtime, nb::object public_key_b64, nb::object platform,
                  nb::object api_base, nb::object data_dir) {
    // With a custom __init__, nanobind passes memory that is allocated but not constructed, so the
    // object has to be built in place before anything else.
    new (native) Updater();
    // Finds the Python object around the C++ one; the state below is stored as attributes on it.
    nb::handle self = nb::find(native);
    self.attr("app_slug") = app_slug;
    self.attr("bundled_version") = bundled_version;
    // Stored as an int, so "3" becomes 3. verified() and install_steps compare it by value with
    // the number in the manifest.
    self.attr("runtime") = nb::handle(py.builtins_int)(runtime);
    self.attr("platform") = is_set(platform) ? platform : detect_platform();
    std::optional<std::string> base = text_of(api_base);
    if (!base) core::raise(PyExc_ValueError, kHttpsOnly);
    // check_url adds its own "/", so trailing ones are removed here.
    std::string stripped = rostrel::strip_trailing_slashes(*base);
    self.attr("api_base") = to_str(stripped);
    if (!rostrel::is_https(stripped)) core::raise(PyExc_ValueError, kHttpsOnly);
    self.attr("_key") = decode_key(public_key_b64);
    // An empty path counts as not given, because Path("") would mean the current directory.
    bool dir_given =
        !data_dir.is_none() && nb::len(nb::handle(py.os).attr("fspath")(data_dir)) != 0;
    // platform and app_slug are set by now, as default_data_dir requires.
    self.attr("data_dir") = dir_given ? nb::handle(py.path_cls)(data_dir) : default_data_dir(self);
    self.attr("updates_dir") = self.attr("data_dir").attr("joinpath")("updates");
    // Holds until activate() chooses a downloaded version.
    self.attr("active_version") = bundled_version;
    // An empty record has no bundle_url, which makes download_and_install run a check first.
    self.attr("_last_info") = nb::handle(py.update_info)();
    self.attr("last_error") = nb::none();
    self.attr("_ssl_context") = make_ssl_context();
}

// Creates the frozen dataclass UpdateInfo. The order of the table is the order of its positional
// arguments, on which info_from and check_fallback depend; a new field must be added in these
// places together.
nb::object make_update_info() {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::handle field = dataclasses.attr("field");
    nb::handle builtins = nb::module_::import_("builtins");
    nb::object any = nb::module_::import_("typing").attr("Any");
    struct F {
        const char* name;
        nb::object type;
        nb::object def;
    };
    const F fields[] = {
        {"update_available", builtins.attr("bool"), nb::bool_(false)},
        {"hot_update", builtins.attr("bool"), nb::bool_(false)},
        {"force", builtins.attr("bool"), nb::bool_(false)},
        {"latest_version", any, nb::none()},
        {"notes", builtins.attr("str"), nb::str("")},
        {"installer_url", any, nb::none()},
        {"size", any, nb::none()},
        {"bundle_url", any, nb::none()},
        {"sha256", any, nb::none()},
        {"signature", any, nb::none()},
        {"min_version", any, nb::none()},
    };
    nb::list field_list;
    for (const F& f : fields)
        field_list.append(nb::make_tuple(f.name, f.type, field("default"_a = f.def)));
    return dataclasses.attr("make_dataclass")("UpdateInfo", field_list, "frozen"_a = true,
                                              "module"_a = "rostrel");
}

} // namespace

// Fills `py` before it defines the classes and functions. The methods use these handles without
// testing them, so a new entry in Py has to be set here.
NB_MODULE(rostrel, m) {
    core::init_runtime(m);
    nb::module_ urllib_request = nb::module_::import_("urllib.request");
    nb::module_ urllib_error = nb::module_::import_("urllib.error");
    nb::module_ json = nb::module_::import_("json");
    nb::module_ hashlib = nb::module_::import_("hashlib");
    nb::module_ zipfile = nb::module_::import_("zipfile");
    nb::module_ io = nb::module_::import_("io");
    py.builtins_int = keep(nb::module_::import_("builtins").attr("int"));
    py.json_loads = keep(json.attr("loads"));
    py.json_dumps = keep(json.attr("dumps"));
    py.sha256 = keep(hashlib.attr("sha256"));
    py.file_digest = keep(hashlib.attr("file_digest"));
    py.zipfile = keep(zipfile);
    py.zipfile_cls = keep(zipfile.attr("ZipFile"));
    py.bad_zip = keep(zipfile.attr("BadZipFile"));
    py.incomplete_read = keep(nb::module_::import_("http.client").attr("IncompleteRead"));
    py.bytes_io = keep(io.attr("BytesIO"));
    py.io_open = keep(io.attr("open"));
    py.os = keep(nb::module_::import_("os"));
    py.os_environ = keep(nb::handle(py.os).attr("environ"));
    py.shutil = keep(nb::module_::import_("shutil"));
    py.tempfile = keep(nb::module_::import_("tempfile"));
    py.sys = keep(nb::module_::import_("sys"));
    py.path_cls = keep(nb::module_::import_("pathlib").attr("Path"));
    py.request_cls = keep(urllib_request.attr("Request"));
    py.http_error = keep(urllib_error.attr("HTTPError"));
    py.url_error = keep(urllib_error.attr("URLError"));
    py.ed25519 = keep(nb::module_::import_("cryptography.hazmat.primitives.asymmetric.ed25519")
                          .attr("Ed25519PublicKey"));
    py.binascii_error = keep(nb::module_::import_("binascii").attr("Error"));
    // This holds the module `platform`, not its function; detect_platform calls `system` on it.
    py.platform_system = keep(nb::module_::import_("platform"));
    py.subprocess = keep(nb::module_::import_("subprocess"));
    py.zlib_error = keep(nb::module_::import_("zlib").attr("error"));
    py.struct_error = keep(nb::module_::import_("struct").attr("error"));

    m.attr("__version__") = kEngineVersion;
    nb::set markers;
    for (std::string_view name : rostrel::kMarkers)
        markers.add(to_str(name));
    m.attr("_MARKERS") = nb::frozenset(markers);
    // Repeats the prefixes tested in withheld_variable(); the two have to be changed together.
    m.attr("_RUNTIME_ENV_PREFIXES") = nb::make_tuple("FLET_", "PYTHON");

    // As a subclass of RuntimeError it is caught by handlers for that type, which is why
    // install_steps tests for it first.
    nb::object update_error =
        nb::steal(PyErr_NewException("rostrel.UpdateError", PyExc_RuntimeError, nullptr));
    m.attr("UpdateError") = update_error;
    py.update_error = update_error.release();

    nb::object update_info = make_update_info();
    m.attr("UpdateInfo") = update_info;
    py.update_info = update_info.release();

    // none() lets a caller pass None, which gives an empty tuple here and False in _newer.
    m.def("_version", &version_tuple, "value"_a.none());
    m.def("_newer", &newer_py, "left"_a.none(), "right"_a.none());
    m.def("_relaunch_kwargs", &relaunch_kwargs, "exe"_a);

    // dynamic_attr gives instances a __dict__; without it init_updater could not store its
    // attributes.
    nb::class_<Updater>(m, "Updater", nb::dynamic_attr())
        .def("__init__", &init_updater, "app_slug"_a, "bundled_version"_a, "runtime"_a,
             "public_key_b64"_a, "platform"_a = nb::none(), "api_base"_a = ROSTREL_DEFAULT_API_BASE,
             "data_dir"_a = nb::none())
        .def("_platform", [](nb::handle) { return detect_platform(); })
        .def("_default_data_dir", [](nb::handle self) { return default_data_dir(self); })
        .def(
            "_verified", [](nb::handle self, nb::handle folder) { return verified(self, folder); },
            "folder"_a)
        .def_static(
            "_intact",
            [](nb::handle folder, nb::handle archive) { return intact(folder, archive); },
            "folder"_a, "archive"_a)
        .def_static(
            "_safe_extract",
            [](nb::handle archive, nb::handle target) { safe_extract(archive, target); },
            "archive"_a, "target"_a)
        .def("activate", [](nb::handle self) { return activate(self); })
        .def("mark_healthy", [](nb::handle self) { mark_healthy(self); })
        .def("_trim_versions", [](nb::handle self) { trim_versions(self); })
        .def("check", [](nb::handle self) { return check(self); })
        .def(
            "_info", [](nb::handle self, nb::handle body) { return info_from(self, body); },
            "body"_a)
        .def(
            "_request",
            [](nb::handle self, nb::handle url, nb::handle accept) {
                return make_request(self, url, accept);
            },
            "url"_a, "accept"_a = nb::none())
        .def(
            "_error_text", [](nb::handle, nb::handle exc) { return error_text(exc); }, "exc"_a)
        .def("_cache_path", [](nb::handle self) { return cache_path(self); })
        .def(
            "download_and_install",
            [](nb::handle self, nb::handle cb) { return download_and_install(self, cb); },
            "progress_cb"_a = nb::none())
        .def("restart", [](nb::handle self) { return restart(self); });
}
