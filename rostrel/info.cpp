// rostrel/info.cpp: version tuples, the error kind and the record of a check.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include "core/errors.hpp"

namespace rostrel::edge {

using namespace nb::literals;

namespace {

/// The integer of a run of decimal digits. CPython refuses to convert texts
/// of more than `sys.get_int_max_str_digits()` digits, so a long run is split
/// in halves and joined by arithmetic, which has no such limit.
nb::object int_of_digits(std::string_view digits) {
    constexpr std::size_t kDirect = 600; // below the lowest limit CPython allows (640)
    if (digits.size() <= kDirect) {
        std::string text(digits);
        return core::steal_or_raise(PyLong_FromString(text.c_str(), nullptr, 10));
    }
    // The low half may start with zeros, which base 10 parsing accepts, and its length is the
    // exponent: 1000 digits give low_len 500 and the result high * 10^500 + low. Each half goes
    // through the same length test, so the recursion ends at runs short enough to convert
    // directly.
    std::size_t low_len = digits.size() / 2;
    nb::object high = int_of_digits(digits.substr(0, digits.size() - low_len));
    nb::object low = int_of_digits(digits.substr(digits.size() - low_len));
    nb::object ten = core::steal_or_raise(PyLong_FromLong(10));
    nb::object exponent = core::steal_or_raise(PyLong_FromSize_t(low_len));
    nb::object scale = core::steal_or_raise(PyNumber_Power(ten.ptr(), exponent.ptr(), Py_None));
    nb::object shifted = core::steal_or_raise(PyNumber_Multiply(high.ptr(), scale.ptr()));
    return core::steal_or_raise(PyNumber_Add(shifted.ptr(), low.ptr()));
}

} // namespace

// Gives an empty tuple both for a value without text and for a text that parse_version refuses.
// The numbers are Python integers of any length: "v1.02.3-rc1" becomes (1, 2, 3).
nb::tuple version_tuple(nb::handle value) {
    std::optional<std::string> text = text_of(value);
    if (!text) return nb::tuple();
    rostrel::Version v = rostrel::parse_version(*text);
    nb::list out;
    for (const rostrel::Component& c : v)
        out.append(int_of_digits(c));
    return nb::tuple(out);
}

// A side without text answers false, as newer itself does for a version it cannot parse.
bool newer_py(nb::handle left, nb::handle right) {
    std::optional<std::string> l = text_of(left), r = text_of(right);
    if (!l || !r) return false;
    return rostrel::newer(*l, *r);
}

nb::object info_from(nb::handle self, nb::handle body) {
    if (!nb::isinstance<nb::dict>(body))
        core::raise(PyExc_TypeError, "update answer is not a JSON object");
    nb::object latest = get(body, "latest");
    // A falsy "latest" (null, an empty object) becomes an empty dict, so the lookups below have a
    // dict to work on; a truthy value of another type is an error.
    if (!core::truthy(latest))
        latest = nb::dict();
    else if (!nb::isinstance<nb::dict>(latest))
        core::raise(PyExc_TypeError, "latest release is not a JSON object");
    nb::object min_version = get(body, "min_version");
    // The truth test comes first, so a falsy minimum is never turned into text. A minimum that
    // does not parse forces nothing, because newer is then false; "2.0" against an active "1.9"
    // does force.
    bool force = core::truthy(min_version) &&
                 rostrel::newer(str_utf8(min_version), str_utf8(self.attr("active_version")));
    nb::object notes = get(latest, "notes");
    // The arguments are positional: their order must match the fields table in make_update_info,
    // or values land in the wrong attributes without an error, since dataclasses do not check
    // types.
    return nb::handle(imported.update_info)(
        core::truthy(get(body, "update_available")), core::truthy(get(body, "hot_update")), force,
        get(latest, "version"), core::truthy(notes) ? notes : nb::str(""),
        get(body, "installer_url"), get(latest, "size"), get(latest, "bundle_url"),
        get(latest, "sha256"), get(latest, "signature"), min_version);
}

namespace {

nb::object make_update_info() {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object boolean = builtins.attr("bool"), text = builtins.attr("str");
    // `X | None`: the fields the service may leave out.
    nb::object either = nb::module_::import_("operator").attr("or_");
    auto optional = [&either](nb::object type) { return either(type, nb::none()); };
    nb::object maybe_text = optional(text), maybe_int = optional(builtins.attr("int"));
    struct F {
        const char* name;
        nb::object type;
        nb::object def;
    };
    const F fields[] = {
        {"update_available", boolean, nb::bool_(false)},
        {"hot_update", boolean, nb::bool_(false)},
        {"force", boolean, nb::bool_(false)},
        {"latest_version", maybe_text, nb::none()},
        {"notes", text, nb::str("")},
        {"installer_url", maybe_text, nb::none()},
        {"size", maybe_int, nb::none()},
        {"bundle_url", maybe_text, nb::none()},
        {"sha256", maybe_text, nb::none()},
        {"signature", maybe_text, nb::none()},
        {"min_version", maybe_text, nb::none()},
    };
    nb::list field_list;
    for (const F& f : fields)
        field_list.append(nb::make_tuple(f.name, f.type, field("default"_a = f.def)));
    return dataclasses.attr("make_dataclass")("UpdateInfo", field_list, "frozen"_a = true,
                                              "module"_a = "rostrel");
}

} // namespace

// Has to run before info_from or any code that raises or matches the update error. release() gives
// up ownership without dropping the reference, so both types outlive the temporary objects made
// here.
void init_types() {
    imported.update_error =
        nb::steal(PyErr_NewException("rostrel.UpdateError", PyExc_RuntimeError, nullptr)).release();
    imported.update_info = make_update_info().release();
}

} // namespace rostrel::edge
