// tembrel/blocks.cpp: the block gate: HTTP 426 answers become the block
// information handed to the listeners, or a correction of the clock offset.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <optional>
#include <utility>

namespace tembrel::edge {

namespace {

/// The function behind the handles of `on_blocked` (made by `init_blocks`).
nb::handle unsubscribe_function;

nb::dict default_block() {
    nb::dict info;
    info["code"] = core::to_str(kDefaultBlockCode);
    info["message"] = core::to_str("");
    return info;
}

/// The parsed body; an empty object when it is no JSON text, is not validly
/// encoded or is nested deeper than the JSON reader goes.
nb::object parse_body(nb::handle body) {
    if (PyObject_Length(body.ptr()) == 0) return nb::dict();
    if (PyErr_Occurred()) throw nb::python_error();
    return core::parse_json(body).value_or(nb::dict());
}

bool has_known_code(nb::handle info) {
    PyObject* code = PyDict_GetItemString(info.ptr(), "code"); // borrowed
    if (!code || !PyUnicode_Check(code)) return false;
    int r = PySequence_Contains(imported.block_codes.ptr(), code);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

/// A JSON integer: an exact int, not a bool and not a float.
bool is_json_integer(nb::handle value) {
    return PyLong_CheckExact(value.ptr());
}

/// A Python number with the arithmetic the clock re-sync needs, so the rule
/// of logic.hpp runs on integers of any size (and on whatever number a
/// caller put into `offset`, as Python's own operators would).
struct Number {
    nb::object value;

    explicit Number(nb::object v) : value(std::move(v)) {}
    explicit Number(long long v) : value(nb::int_(v)) {}

    friend Number operator-(const Number& a, const Number& b) {
        return Number(core::steal_or_raise(PyNumber_Subtract(a.value.ptr(), b.value.ptr())));
    }
    friend bool operator>(const Number& a, const Number& b) { return compare(a, b, Py_GT); }
    friend bool operator<(const Number& a, const Number& b) { return compare(a, b, Py_LT); }

  private:
    static bool compare(const Number& a, const Number& b, int op) {
        int r = PyObject_RichCompareBool(a.value.ptr(), b.value.ptr(), op);
        if (r < 0) throw nb::python_error();
        return r != 0;
    }
};

/// The new offset when `info` is a "client_invalid" answer whose server time
/// re-syncs the clock; no value when the answer is a block.
std::optional<Number> resynced(nb::handle self, nb::handle info) {
    PyObject* server_time = PyDict_GetItemString(info.ptr(), "server_time"); // borrowed
    nb::object code = nb::borrow(PyDict_GetItemString(info.ptr(), "code"));
    if (!server_time || !is_json_integer(server_time) || !code.equal(core::to_str(kClockCode)))
        return std::nullopt;
    const Number server(nb::borrow(server_time));
    const Number now(clock_seconds());
    const Number current(self.attr("offset"));
    return resynced_offset(server, now, current);
}

void unsubscribe(nb::handle self, nb::handle listener) {
    nb::object listeners = self.attr("_listeners");
    Py_ssize_t n = PyObject_Length(listeners.ptr());
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = core::steal_or_raise(PySequence_GetItem(listeners.ptr(), i));
        if (item.equal(listener)) {
            if (PySequence_DelItem(listeners.ptr(), i) != 0) throw nb::python_error();
            return;
        }
    }
}

} // namespace

void init_blocks() {
    unsubscribe_function = held_forever(nb::cpp_function(&unsubscribe, nb::name("unsubscribe")));
}

nb::object check_response(nb::handle self, nb::handle status, nb::handle body) {
    if (!status.equal(nb::int_(kBlockStatus))) return nb::none();

    nb::object parsed = parse_body(body);
    nb::object taken;
    if (PyDict_Check(parsed.ptr())) {
        PyObject* detail = PyDict_GetItemString(parsed.ptr(), "detail"); // borrowed
        taken = detail ? nb::borrow(detail) : parsed;
    } else {
        taken = nb::dict();
    }
    nb::object info =
        (PyDict_Check(taken.ptr()) && has_known_code(taken)) ? taken : nb::object(default_block());

    if (std::optional<Number> offset = resynced(self, info)) {
        nb::setattr(self, "offset", offset->value);
        return nb::none();
    }

    nb::setattr(self, "blocked", info);
    nb::object listeners = core::steal_or_raise(PySequence_List(self.attr("_listeners").ptr()));
    for (nb::handle listener : nb::borrow<nb::list>(listeners)) {
        try {
            listener(info);
        } catch (nb::python_error& e) {
            // Errors of a listener are dropped; cancellation, exit and
            // interrupt end the notification.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return info;
}

/// The handle holds the signer and the listener visibly to the garbage
/// collector (a partial), so cycles through a listener can be collected.
nb::object on_blocked(nb::handle self, nb::handle listener) {
    self.attr("_listeners").attr("append")(listener);
    return core::bind(unsubscribe_function, self, listener);
}

} // namespace tembrel::edge
