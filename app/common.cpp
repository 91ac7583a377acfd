// app/common.cpp: small conversions and the state record's helpers.
#include "edge.hpp"

namespace app::edge {

// Looks up sys.stderr on each call, so a stream that was replaced later still receives the line.
// The flush pushes it out even when the stream is buffered.
void say(std::string_view line) {
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(core::to_str(std::string("app: ").append(line) + "\n"));
    err.attr("flush")();
}

std::string one_line(nb::handle exc) {
    std::string text = core::utf8(core::str_of(exc));
    // Without a newline, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\n'));
    std::string kind = core::utf8(nb::handle(Py_TYPE(exc.ptr())).attr("__name__"));
    // ValueError("bad\nmore") gives "ValueError: bad"; an exception with empty text gives just its
    // kind, without a dangling colon.
    return text.empty() ? kind : kind + ": " + text;
}

bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    // -1 means the check itself raised; python_error picks up that pending Python error.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object lookup(nb::handle mapping, nb::handle key) {
    return mapping.attr("get")(key);
}

bool is_blocked(nb::handle st) {
    return nb::borrow<nb::dict>(st)["screen"].equal(nb::str(kBlockedScreen));
}

nb::dict shared(nb::handle st) {
    return nb::borrow<nb::dict>(nb::borrow<nb::dict>(st)["state"]);
}

void next_generation(nb::handle st) {
    nb::dict state = shared(st);
    state["generation"] = nb::object(state["generation"]) + nb::int_(1);
}

} // namespace app::edge
