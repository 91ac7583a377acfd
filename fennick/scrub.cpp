// fennick/scrub.cpp: keeping plaintext out of errors.
//
// The JSON decoder's and the UTF-8 decoder's errors keep the whole text they
// failed on (`doc`, `object`), and their tracebacks keep frames whose locals
// hold it. What leaves this module is a fresh error of the same kind with the
// same position and reason but no text; any other error loses its traceback.
#include "edge.hpp"

#include "core/errors.hpp"

namespace fennick::edge {
namespace {

nb::object scrubbed(const nb::python_error& e) {
    nb::object v = nb::borrow(e.value());
    if (e.matches(imported.json_decode_error)) {
        nb::object clean = imported.json_decode_error(v.attr("msg"), nb::str(""), 0);
        clean.attr("args") = v.attr("args");
        clean.attr("pos") = v.attr("pos");
        clean.attr("lineno") = v.attr("lineno");
        clean.attr("colno") = v.attr("colno");
        return clean;
    }
    if (e.matches(PyExc_UnicodeDecodeError)) {
        return nb::borrow(PyExc_UnicodeDecodeError)(
            v.attr("encoding"), nb::bytes("", 0), v.attr("start"), v.attr("end"), v.attr("reason"));
    }
    PyException_SetTraceback(v.ptr(), Py_None);
    PyException_SetContext(v.ptr(), nullptr);
    return v;
}

/// `work()`, its `Exception`s scrubbed.
template <typename F> nb::object scrubbing(F&& work) {
    try {
        return work();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        core::raise_object(scrubbed(e));
    }
}

} // namespace

nb::object parse_json(nb::handle plaintext) {
    return scrubbing([&] { return imported.json_loads(plaintext); });
}

nb::object decode_utf8(nb::handle plaintext) {
    return scrubbing([&] { return plaintext.attr("decode")("utf-8"); });
}

nb::object dump_json(nb::handle entries) {
    return scrubbing([&] { return imported.json_dumps(entries); });
}

} // namespace fennick::edge
