// tembrel/edge.cpp: the signer's standard-library functions and texts, and
// its value helpers.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string>

namespace tembrel::edge {

Imported imported;

void init_imported() {
    imported.time_module = core::import_attr("time");
    imported.sha256 = core::import_attr("hashlib", "sha256");
    imported.hmac_digest = core::import_attr("hmac", "digest");
    imported.urandom = core::import_attr("os", "urandom");
    imported.b2a_base64 = core::import_attr("binascii", "b2a_base64");
    imported.sys_modules = core::import_attr("sys", "modules");
    imported.method_type = core::import_attr("types", "MethodType");
    for (std::size_t i = 0; i < kHeaders.size(); ++i) {
        PyObject* name = core::to_str(kHeaders[i]).release().ptr();
        PyUnicode_InternInPlace(&name);
        imported.headers[i] = name;
    }
    imported.block_codes = held_forever(text_tuple(kBlockCodes));
}

nb::handle held_forever(nb::object o) {
    return o.release();
}

std::string_view utf8_view(nb::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr()))
        core::raise(PyExc_TypeError, std::string(what) + " must be text");
    return core::utf8_view(s);
}

nb::tuple text_tuple(std::span<const std::string_view> items) {
    nb::list out;
    for (std::string_view s : items)
        out.append(core::to_str(s));
    return nb::tuple(out);
}

} // namespace tembrel::edge
