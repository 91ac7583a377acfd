// core/src/pyfile.cpp: Python-side helpers (Base64, paths, atomic writes).
#include "core/pyutil.hpp"

#include "core/base64.hpp"
#include "core/errors.hpp"

#ifdef _WIN32
#include <nanobind/stl/wstring.h>
#endif

namespace core {

std::optional<nb::bytes> b64decode_strict(std::string_view text) {
    if (!is_strict_base64(text)) return std::nullopt;
    static nb::handle a2b = nb::object(nb::module_::import_("binascii").attr("a2b_base64")).release();
    nb::dict kwargs;
    kwargs["strict_mode"] = true;
    try {
        return nb::borrow<nb::bytes>(a2b(nb::bytes(text.data(), text.size()), **kwargs));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

std::filesystem::path to_path(nb::handle path_like) {
    static nb::handle fspath = nb::object(nb::module_::import_("os").attr("fspath")).release();
    nb::object p = fspath(path_like);
#ifdef _WIN32
    if (!nb::isinstance<nb::str>(p)) p = nb::module_::import_("os").attr("fsdecode")(p);
    return std::filesystem::path(nb::cast<std::wstring>(p));
#else
    // Through os.fsencode, so undecodable names survive the round trip.
    static nb::handle fsencode = nb::object(nb::module_::import_("os").attr("fsencode")).release();
    nb::bytes raw = nb::borrow<nb::bytes>(fsencode(p));
    return std::filesystem::path(std::string(raw.c_str(), raw.size()));
#endif
}

nb::str path_str(const std::filesystem::path& path) {
#ifdef _WIN32
    return nb::cast<nb::str>(nb::cast(path.native()));
#else
    static nb::handle fsdecode = nb::object(nb::module_::import_("os").attr("fsdecode")).release();
    const std::string& s = path.native();
    return nb::borrow<nb::str>(fsdecode(nb::bytes(s.data(), s.size())));
#endif
}

void write_atomic(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options) {
    AtomicWriteResult r;
    {
        // Other Python threads run during the disk work, so the memory behind `data` must stay
        // alive and unchanged until the call returns.
        nb::gil_scoped_release unlocked;
        r = atomic_write(target, data, options);
    }
    // Outside the block because building the exception needs the GIL again. It names the path
    // stored in the result, not `target`.
    if (!r) raise_os_error(r.error, path_str(r.path));
}

} // namespace core
