// tembrel: the request signer and block gate of one page.
//
// An `Attest` keeps its state as ordinary attributes in the instance
// dictionary (`app_slug`, `version`, `platform`, `_key`, `_listeners`,
// `offset`, `blocked`), read anew at every call. Hashing, HMAC, the nonce,
// Base64 and JSON come from CPython's standard library.
#include "logic.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>

#include <string_view>

namespace nb = nanobind;
using namespace nb::literals;
using core::Coro;
using core::to_str;
using core::truthy;

namespace {

/// Standard-library functions and interned texts, fixed at import. They live
/// as long as the process (never released).
struct Runtime {
    nb::handle time_module; // `time.time` is looked up at each use
    nb::handle sha256;
    nb::handle hmac_digest;
    nb::handle urandom;    // os.urandom, the source of secrets.token_hex
    nb::handle b2a_base64; // binascii.b2a_base64, behind base64.b64encode
    nb::handle sys_modules;
    nb::handle headers[tembrel::kHeaders.size()];
    nb::handle block_codes; // the tuple BLOCK_CODES
    nb::handle method_type; // types.MethodType
    nb::handle unsubscribe, sign_async, watch_async, sign_plain, watch_plain; // hook functions
    nb::handle request_signature, response_signature;
};
Runtime g;

nb::handle keep(nb::object o) {
    return o.release();
}

bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

/// The UTF-8 text of a `str` (a `str` with lone surrogates raises
/// UnicodeEncodeError, as encoding it would).
std::string_view utf8_view(nb::handle s, const char* what) {
    if (!PyUnicode_Check(s.ptr()))
        core::raise(PyExc_TypeError, std::string(what) + " must be text");
    return core::utf8_view(s);
}

nb::object check(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

/// The current Unix time in whole seconds, the fraction dropped; a clock
/// that gives no finite number raises its conversion error.
nb::object clock_seconds() {
    nb::object now = g.time_module.attr("time")();
    return check(PyNumber_Long(now.ptr()));
}

// --- the canonical text and the headers -------------------------------------

nb::bytes payload(nb::handle method, nb::handle target, nb::handle ts, nb::handle nonce,
                  nb::handle body) {
    nb::object upper = method.attr("upper")();
    nb::object hasher = (body.is_none()) ? g.sha256() : g.sha256(body);
    nb::object digest = hasher.attr("hexdigest")();
    std::string text = tembrel::canonical_text(
        utf8_view(upper, "method"), utf8_view(target, "target"), utf8_view(ts, "ts"),
        utf8_view(nonce, "nonce"), utf8_view(digest, "digest"));
    return nb::bytes(text.data(), text.size());
}

/// True when `key` is a key that signs: not none and not empty.
bool signs_with(nb::handle key) {
    return !key.is_none() && truthy(key);
}

nb::dict make_headers(nb::handle self, nb::handle method, nb::handle target, nb::handle body) {
    nb::dict out;
    out[g.headers[0]] = self.attr("app_slug");
    out[g.headers[1]] = self.attr("version");
    out[g.headers[2]] = self.attr("platform");
    nb::object key = self.attr("_key");
    if (!signs_with(key)) return out;

    nb::object offset = self.attr("offset");
    nb::object ts = nb::str(clock_seconds() + offset);
    nb::object nonce = g.urandom(16).attr("hex")();
    nb::bytes message = payload(method, target, ts, nonce, body);
    nb::object sig = g.hmac_digest(key, message, "sha256");
    nb::object sig_text = g.b2a_base64(sig, "newline"_a = false).attr("decode")("ascii");
    out[g.headers[3]] = ts;
    out[g.headers[4]] = nonce;
    out[g.headers[5]] = sig_text;
    return out;
}

nb::str target_of(nb::handle url) {
    nb::object raw = url.attr("raw_path");
    if (PyBytes_Check(raw.ptr())) return nb::str(raw.attr("decode")("ascii"));
    return nb::str(raw);
}

nb::dict urllib_headers(nb::handle self, nb::handle method, nb::handle url, nb::handle body) {
    std::string target = tembrel::url_target(utf8_view(url, "url"));
    nb::object data =
        (body.is_none() || !truthy(body)) ? nb::object(nb::bytes("", 0)) : nb::borrow(body);
    return make_headers(self, method, to_str(target), data);
}

// --- the default key --------------------------------------------------------

/// A copy of a bytes-like key of exactly 32 bytes; no value for anything else.
nb::object copy_key(nb::handle value) {
    if (!PyObject_CheckBuffer(value.ptr())) return nb::none();
    core::BufferView view(value);
    if (view.size() != 32) return nb::none();
    return nb::bytes(view.bytes().data(), view.size());
}

nb::object seal(nb::handle version) {
    nb::object module;
    try {
        module = nb::module_::import_("drevik");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
    nb::object build_version = nb::none();
    try {
        build_version = module.attr("BUILD_VERSION");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    if (!build_version.equal(version)) return nb::none();
    try {
        return copy_key(module.attr("release_key")());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// --- the object ---------------------------------------------------------------

/// Native part of a signer: none; the state lives in the instance dict.
struct Signer {};

void init_signer(Signer* native, nb::object app_slug, nb::object version, nb::object platform,
                 nb::object key) {
    new (native) Signer();
    nb::object self = nb::find(native);
    nb::setattr(self, "app_slug", app_slug);
    nb::setattr(self, "version", version);
    nb::setattr(self, "platform", platform);
    nb::setattr(self, "_key", key.is_none() ? seal(version) : key);
    nb::setattr(self, "_listeners", nb::list());
    nb::setattr(self, "offset", nb::int_(0));
    nb::setattr(self, "blocked", nb::none());
}

nb::object from_updater(nb::handle cls, nb::handle updater) {
    nb::object slug = updater.attr("app_slug");
    nb::object version = updater.attr("active_version");
    nb::object platform = updater.attr("platform");
    return cls(slug, version, platform);
}

bool sealed(nb::handle self) {
    nb::object key = self.attr("_key");
    if (!PyBytes_Check(key.ptr()) && !PyByteArray_Check(key.ptr())) return false;
    return truthy(key);
}

// --- block answers ------------------------------------------------------------

nb::dict default_block() {
    nb::dict info;
    info["code"] = to_str(tembrel::kDefaultBlockCode);
    info["message"] = to_str("");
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
    int r = PySequence_Contains(g.block_codes.ptr(), code);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

/// A JSON integer: an exact int, not a bool and not a float.
bool is_json_integer(nb::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
           Py_IS_TYPE(value.ptr(), &PyLong_Type);
}

nb::object check_response(nb::handle self, nb::handle status, nb::handle body) {
    if (!status.equal(nb::int_(tembrel::kBlockStatus))) return nb::none();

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

    PyObject* server_time = PyDict_GetItemString(info.ptr(), "server_time"); // borrowed
    nb::object code = nb::borrow(PyDict_GetItemString(info.ptr(), "code"));
    if (server_time && is_json_integer(server_time) && code.equal(to_str(tembrel::kClockCode))) {
        nb::object offset = nb::borrow(server_time) - clock_seconds();
        nb::object drift = check(PyNumber_Absolute((offset - self.attr("offset")).ptr()));
        if (greater(drift, nb::int_(tembrel::kClockSlackSeconds))) {
            nb::setattr(self, "offset", offset);
            return nb::none();
        }
    }

    nb::setattr(self, "blocked", info);
    nb::object listeners = check(PySequence_List(self.attr("_listeners").ptr()));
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

void unsubscribe(nb::handle self, nb::handle listener) {
    nb::object listeners = self.attr("_listeners");
    Py_ssize_t n = PyObject_Length(listeners.ptr());
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = check(PySequence_GetItem(listeners.ptr(), i));
        if (item.equal(listener)) {
            if (PySequence_DelItem(listeners.ptr(), i) != 0) throw nb::python_error();
            return;
        }
    }
}

/// The handle holds the signer and the listener visibly to the garbage
/// collector (a partial), so cycles through a listener can be collected.
nb::object on_blocked(nb::handle self, nb::handle listener) {
    self.attr("_listeners").attr("append")(listener);
    return core::bind(g.unsubscribe, self, listener);
}

// --- hooks on HTTP clients ----------------------------------------------------

/// True when the request's headers already hold one of the identity headers.
bool carries_identity_header(nb::handle headers) {
    for (nb::handle item : headers.attr("raw")) {
        nb::handle key = PyTuple_GetItem(item.ptr(), 0); // borrowed; raw items are pairs
        if (!key.ptr()) throw nb::python_error();
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(key.ptr(), &data, &size) != 0) throw nb::python_error();
        if (tembrel::is_identity_header(std::string_view(data, static_cast<std::size_t>(size))))
            return true;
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
    return response.attr("status_code").equal(nb::int_(tembrel::kBlockStatus));
}

Coro sign_async(nb::object self, nb::object request) {
    nb::object body = co_await request.attr("aread")();
    sign_with_body(self, request, body);
    co_return nb::none();
}

Coro watch_async(nb::object self, nb::object response) {
    if (is_block_status(response)) {
        nb::object body = co_await response.attr("aread")();
        check_response(self, nb::int_(tembrel::kBlockStatus), body);
    }
    co_return nb::none();
}

/// Asynchronous hooks for any httpx.AsyncClient and for a class named
/// "AsyncClient"; plain hooks for every other client.
bool wants_async_hooks(nb::handle client) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(client.ptr()));
    nb::object name = type.attr("__name__");
    if (name.equal(nb::str("AsyncClient"))) return true;
    PyObject* httpx = PyDict_GetItemString(g.sys_modules.ptr(), "httpx"); // borrowed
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

/// The hooks are the hook functions bound to the signer as methods, so the
/// client's hook table holds the signer visibly to the garbage collector.
nb::object install(nb::handle self, nb::handle client) {
    nb::object hooks = client.attr("event_hooks");
    nb::object sign, watch;
    if (wants_async_hooks(client)) {
        sign = core::coroutine_function(g.method_type(g.sign_async, self), "sign",
                                        g.request_signature);
        watch = core::coroutine_function(g.method_type(g.watch_async, self), "watch",
                                         g.response_signature);
    } else {
        sign = core::plain_function(g.method_type(g.sign_plain, self), "sign", g.request_signature);
        watch =
            core::plain_function(g.method_type(g.watch_plain, self), "watch", g.response_signature);
    }
    hooks["request"] = extended(hooks, "request", sign);
    hooks["response"] = extended(hooks, "response", watch);
    nb::setattr(client, "event_hooks", hooks);
    return nb::borrow(client);
}

void sign_plain(nb::handle self, nb::handle request) {
    nb::object body = request.attr("read")();
    sign_with_body(self, request, body);
}

void watch_plain(nb::handle self, nb::handle response) {
    if (!is_block_status(response)) return;
    nb::object body = response.attr("read")();
    check_response(self, nb::int_(tembrel::kBlockStatus), body);
}

nb::handle one_parameter_signature(const char* name) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter_type = inspect.attr("Parameter");
    nb::object parameter = parameter_type(name, parameter_type.attr("POSITIONAL_OR_KEYWORD"));
    nb::list parameters;
    parameters.append(parameter);
    return keep(inspect.attr("Signature")(parameters));
}

nb::tuple text_tuple(auto const& items) {
    nb::list out;
    for (std::string_view s : items)
        out.append(to_str(s));
    return nb::tuple(out);
}

} // namespace

NB_MODULE(tembrel, m) {
    core::init_runtime(m);
    m.doc() = "Request signing: identity headers, HMAC signature and HTTP 426 block answers.";

    g.time_module = core::import_attr("time");
    g.sha256 = core::import_attr("hashlib", "sha256");
    g.hmac_digest = core::import_attr("hmac", "digest");
    g.urandom = core::import_attr("os", "urandom");
    g.b2a_base64 = core::import_attr("binascii", "b2a_base64");
    g.sys_modules = core::import_attr("sys", "modules");
    for (std::size_t i = 0; i < tembrel::kHeaders.size(); ++i) {
        nb::str name = to_str(tembrel::kHeaders[i]);
        PyObject* p = name.release().ptr();
        PyUnicode_InternInPlace(&p);
        g.headers[i] = p;
    }
    nb::tuple block_codes = text_tuple(tembrel::kBlockCodes);
    g.block_codes = nb::object(block_codes).release();

    g.method_type = core::import_attr("types", "MethodType");
    g.unsubscribe = keep(nb::cpp_function(&unsubscribe, nb::name("unsubscribe")));
    g.sign_async = keep(nb::cpp_function(&sign_async, nb::name("sign")));
    g.watch_async = keep(nb::cpp_function(&watch_async, nb::name("watch")));
    g.sign_plain = keep(nb::cpp_function(&sign_plain, nb::name("sign")));
    g.watch_plain = keep(nb::cpp_function(&watch_plain, nb::name("watch")));
    g.request_signature = one_parameter_signature("request");
    g.response_signature = one_parameter_signature("response");

    m.attr("HEADERS") = text_tuple(tembrel::kHeaders);
    m.attr("BLOCK_CODES") = block_codes;

    m.def("payload", &payload, nb::arg("method"), nb::arg("target"), nb::arg("ts"),
          nb::arg("nonce"), nb::arg("body").none(),
          "The canonical signed text of a request, as bytes.");
    m.def(
        "_target", [](nb::handle url) { return target_of(url); }, nb::arg("url"));
    m.def(
        "_seal", [](nb::handle version) { return seal(version); }, nb::arg("version"));

    nb::class_<Signer> cls(m, "Attest", nb::dynamic_attr());
    cls.def("__init__", &init_signer, nb::arg("app_slug"), nb::arg("version"), nb::arg("platform"),
            nb::arg("key").none() = nb::none());
    nb::object factory = nb::cpp_function(&from_updater, nb::arg("cls"), nb::arg("updater"),
                                          nb::name("from_updater"));
    nb::setattr(cls, "from_updater", nb::module_::import_("builtins").attr("classmethod")(factory));
    cls.def_prop_ro("sealed", [](nb::handle self) { return sealed(self); });
    cls.def(
        "headers",
        [](nb::handle self, nb::handle method, nb::handle target, nb::handle body) {
            return make_headers(self, method, target, body);
        },
        nb::arg("method"), nb::arg("target"), nb::arg("body") = nb::bytes("", 0));
    cls.def(
        "on_blocked",
        [](nb::handle self, nb::handle listener) { return on_blocked(self, listener); },
        nb::arg("listener").none());
    cls.def(
        "check_response",
        [](nb::handle self, nb::handle status, nb::handle body) {
            return check_response(self, status, body);
        },
        nb::arg("status"), nb::arg("body"));
    cls.def(
        "install", [](nb::handle self, nb::handle client) { return install(self, client); },
        nb::arg("client"));
    cls.def(
        "urllib_headers",
        [](nb::handle self, nb::handle method, nb::handle url, nb::handle body) {
            return urllib_headers(self, method, url, body);
        },
        nb::arg("method"), nb::arg("url"), nb::arg("body").none() = nb::none());
}
