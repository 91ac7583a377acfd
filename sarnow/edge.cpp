// sarnow/edge.cpp: the module's look-ups, small value helpers and the
// address rule with Unicode's normalisation.
#include "edge.hpp"

#include "core/ed25519.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string>

namespace sarnow::edge {

// Empty until init_imported() runs; save() and unicode_nfkc() call through it, so that must come
// first.
Imported imported;

void init_imported() {
    core::init_ed25519();
    Imported& l = imported;
    l.json_loads = core::import_attr("json", "loads");
    l.json_dumps = core::import_attr("json", "dumps");
    l.nfkc_normalize = core::import_attr("unicodedata", "normalize");
    l.request_cls = core::import_attr("urllib.request", "Request");
    l.http_error = core::import_attr("urllib.error", "HTTPError");
    l.http_exception = core::import_attr("http.client", "HTTPException");
}

// The result is a borrowed reference, invalid when the key is missing; it lasts only while the
// dict holds the value.
nb::handle member(nb::handle dict, const char* key) {
    return PyDict_GetItemString(dict.ptr(), key);
}

// Returns an owned reference, and a missing key looks the same as a JSON null.
nb::object member_or_none(nb::handle dict, const char* key) {
    nb::handle v = member(dict, key);
    return v.is_valid() ? nb::borrow(v) : nb::none();
}

namespace {

std::string unicode_nfkc(std::string_view text) {
    return core::utf8(imported.nfkc_normalize("NFKC", core::to_str(text)));
}

} // namespace

// The qualified name is needed because this function hides the two-argument rule of the outer
// namespace.
bool address_ok(std::string_view text) {
    return sarnow::address_ok(text, unicode_nfkc);
}

nb::object describe(const nb::python_error& e) {
    nb::object value = core::exception_value(e);
    nb::str text = nb::str(value);
    // An exception without text is described by its type name: TimeoutError() gives
    // "TimeoutError".
    if (PyUnicode_GetLength(text.ptr()) > 0) return text;
    return nb::borrow(value.type().attr("__name__"));
}

} // namespace sarnow::edge
