// tembrel/hooks.cpp: the signer's hooks on an httpx client: `sign` adds the
// headers to every request, `watch` hands every HTTP 426 answer to the block
// gate; coroutine hooks for asynchronous clients, plain ones for the others.
#include "edge.hpp"

#include "core/coro.hpp"

#include <string_view>

namespace tembrel::edge {

namespace {

/// The hook functions and their signatures, made once at import
/// (`init_hooks`); `install` binds them to a signer as methods.
struct HookFunctions {
    nb::handle sign_async, watch_async, sign_plain, watch_plain;
    nb::handle request_signature, response_signature;
};
HookFunctions hook_functions;

/// True when the request's headers already hold one of the identity headers.
bool carries_identity_header(nb::handle headers) {
    for (nb::handle item : headers.attr("raw")) {
        nb::handle key = PyTuple_GetItem(item.ptr(), 0); // borrowed; raw items are pairs
        if (!key.ptr()) throw nb::python_error();
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(key.ptr(), &data, &size) != 0) throw nb::python_error();
        if (is_identity_header(std::string_view(data, static_cast<std::size_t>(size)))) return true;
    }
    return false;
}

// Nearly every request carries none of the identity headers: then setting
// each by name appends it at the end, exactly as `update` would, for about
// two thirds of httpx's cost. Otherwise `update` replaces them.
void sign_with_body(nb::handle self, nb::handle request, nb::handle body) {
    nb::dict headers =
        make_headers(self, request.attr("method"), target_of(request.attr("url")), body);
    nb::object target = request.attr("headers");
    if (carries_identity_header(target)) {
        target.attr("update")(headers);
        return;
    }
    for (auto [name, value] : headers)
        if (PyObject_SetItem(target.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

bool is_block_status(nb::handle response) {
    return response.attr("status_code").equal(nb::int_(kBlockStatus));
}

core::Coro sign_async(nb::object self, nb::object request) {
    nb::object body = co_await request.attr("aread")();
    sign_with_body(self, request, body);
    co_return nb::none();
}

core::Coro watch_async(nb::object self, nb::object response) {
    if (is_block_status(response)) {
        nb::object body = co_await response.attr("aread")();
        check_response(self, nb::int_(kBlockStatus), body);
    }
    co_return nb::none();
}

void sign_plain(nb::handle self, nb::handle request) {
    nb::object body = request.attr("read")();
    sign_with_body(self, request, body);
}

void watch_plain(nb::handle self, nb::handle response) {
    if (!is_block_status(response)) return;
    nb::object body = response.attr("read")();
    check_response(self, nb::int_(kBlockStatus), body);
}

/// Asynchronous hooks for any httpx.AsyncClient and for a class named
/// "AsyncClient"; plain hooks for every other client.
bool wants_async_hooks(nb::handle client) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(client.ptr()));
    nb::object name = type.attr("__name__");
    if (name.equal(nb::str(kAsyncClientName.data(), kAsyncClientName.size()))) return true;
    PyObject* httpx = PyDict_GetItemString(imported.sys_modules.ptr(), "httpx"); // borrowed
    if (!httpx || httpx == Py_None) return false;
    nb::object async_client;
    try {
        async_client = nb::borrow(httpx).attr("AsyncClient");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
    int r = PyObject_IsInstance(client.ptr(), async_client.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

/// A new list: the hooks of `hooks[name]` (none when absent), then `hook`.
nb::list extended(nb::handle hooks, const char* name, nb::handle hook) {
    nb::list out;
    nb::str key(name);
    int present = PySequence_Contains(hooks.ptr(), key.ptr());
    if (present < 0) throw nb::python_error();
    if (present) {
        for (nb::handle h : hooks[key])
            out.append(h);
    }
    out.append(hook);
    return out;
}

nb::handle one_parameter_signature(const char* name) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter_type = inspect.attr("Parameter");
    nb::object parameter = parameter_type(name, parameter_type.attr("POSITIONAL_OR_KEYWORD"));
    nb::list parameters;
    parameters.append(parameter);
    return held_forever(inspect.attr("Signature")(parameters));
}

} // namespace

void init_hooks() {
    hook_functions.sign_async = held_forever(nb::cpp_function(&sign_async, nb::name("sign")));
    hook_functions.watch_async = held_forever(nb::cpp_function(&watch_async, nb::name("watch")));
    hook_functions.sign_plain = held_forever(nb::cpp_function(&sign_plain, nb::name("sign")));
    hook_functions.watch_plain = held_forever(nb::cpp_function(&watch_plain, nb::name("watch")));
    hook_functions.request_signature = one_parameter_signature("request");
    hook_functions.response_signature = one_parameter_signature("response");
}

/// The hooks are the hook functions bound to the signer as methods, so the
/// client's hook table holds the signer visibly to the garbage collector.
nb::object install(nb::handle self, nb::handle client) {
    nb::object hooks = client.attr("event_hooks");
    const HookFunctions& f = hook_functions;
    nb::object sign, watch;
    if (wants_async_hooks(client)) {
        sign = core::coroutine_function(imported.method_type(f.sign_async, self), "sign",
                                        f.request_signature);
        watch = core::coroutine_function(imported.method_type(f.watch_async, self), "watch",
                                         f.response_signature);
    } else {
        sign = core::plain_function(imported.method_type(f.sign_plain, self), "sign",
                                    f.request_signature);
        watch = core::plain_function(imported.method_type(f.watch_plain, self), "watch",
                                     f.response_signature);
    }
    hooks["request"] = extended(hooks, "request", sign);
    hooks["response"] = extended(hooks, "response", watch);
    nb::setattr(client, "event_hooks", hooks);
    return nb::borrow(client);
}

} // namespace tembrel::edge
