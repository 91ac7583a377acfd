// core/src/https.cpp: HTTPS-only urllib openers.
#include "core/https.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "core/typed.hpp"
#include "init.hpp"

namespace core {
namespace {

struct Urllib {
    nb::handle opener_cls, proxy_handler, unknown_handler, https_handler, default_error_handler,
        redirect_cls, redirect_base, error_processor, http_error, urlsplit, redirect_hook,
        create_default_context, https_connection, create_connection;
};

/// The redirect step of an opener: only to https, else the redirect's own
/// status is the answer.
nb::object https_redirect(const Urllib& u, nb::object req, nb::object fp, nb::object code,
                          nb::object msg, nb::object headers, nb::object newurl) {
    // For a redirect from https to http with status 302, the scheme compares unequal and an
    // HTTPError with code 302 and the original response body is raised.
    nb::object scheme = u.urlsplit(newurl).attr("scheme").attr("lower")();
    if (!scheme.equal(nb::str("https")))
        raise_object(u.http_error(req.attr("full_url"), code, msg, headers, fp));
    // Calls the class's own method with `redirect_base` as `self`. Going through the opener's
    // handler instead would find the hook again and recurse.
    return u.redirect_cls.attr("redirect_request")(u.redirect_base, req, fp, code, msg, headers,
                                                   newurl);
}

Urllib g_urllib; // filled by init_runtime

/// The process's shared TLS client contexts: the module `_luma_tls` (see
/// core/https.hpp). Every extension module links a copy of core of its own,
/// so the table lives in a Python module, made by the first one to load.
nb::handle g_tls_registry;

constexpr const char* kRegistryName = "_luma_tls";
constexpr const char* kAlpn = "http/1.1";

// One field can vouch for the whole struct because `init_https` assigns all of it in a single
// step.
const Urllib& urllib() {
    detail::initialised(g_urllib.opener_cls);
    return g_urllib;
}

// Takes no `self`: it is stored on an instance, and Python does not bind functions found there.
nb::object redirect_hook(nb::object req, nb::object fp, nb::object code, nb::object msg,
                         nb::object headers, nb::object newurl) {
    return https_redirect(urllib(), req, fp, code, msg, headers, newurl);
}

/// The `set_alpn_protocols` of a shared context. httpcore sets the protocols
/// before each connection, on the event loop's thread, while a worker thread
/// may be handshaking with the same context: setting them replaces OpenSSL's
/// copy under that handshake. The shared context offers "http/1.1" from the
/// start, so that call is accepted without touching it, and any other is
/// refused.
void keep_alpn(nb::handle protocols) {
    nb::list wanted;
    wanted.append(kAlpn);
    if (!nb::list(protocols).equal(wanted))
        raise(PyExc_ValueError, "the process's shared TLS client context offers only http/1.1; "
                                "make a context of your own for other protocols");
}

nb::object client_context_for(nb::handle cafile) {
    nb::dict contexts = nb::borrow<nb::dict>(detail::initialised(g_tls_registry).attr("contexts"));
    if (contexts.contains(cafile)) return contexts[cafile];
    // Loading the bundle releases the GIL: two threads may both build one,
    // and the first stored is the one every caller gets.
    nb::handle create = urllib().create_default_context;
    nb::object ctx = cafile.is_none() ? create() : create(nb::arg("cafile") = cafile);
    nb::list alpn;
    alpn.append(kAlpn);
    ctx.attr("set_alpn_protocols")(alpn);
    ctx.attr("set_alpn_protocols") = nb::cpp_function(&keep_alpn, nb::arg("protocols"));
    return contexts.attr("setdefault")(cafile, ctx);
}

/// The registry, made now unless another module made it first.
nb::handle tls_registry() {
    nb::dict modules = nb::borrow<nb::dict>(import_attr("sys", "modules"));
    if (modules.contains(kRegistryName)) return nb::object(modules[kRegistryName]).release();
    nb::object registry = import_attr("types", "ModuleType")(
        kRegistryName, "The TLS client contexts this process shares, one per CA bundle.");
    registry.attr("contexts") = nb::dict();
    registry.attr("client_context") = nb::cpp_function(
        []() -> typed<"ssl.SSLContext"> { return tls_client_context(); },
        nb::name("client_context"),
        "The process's TLS client context for certifi's CA bundle (the system's store without "
        "certifi), shared by every module; it offers http/1.1 by ALPN and refuses to change "
        "that.");
    modules[kRegistryName] = registry;
    return registry.release();
}

} // namespace

void detail::init_https() {
    Urllib v;
    v.opener_cls = import_attr("urllib.request", "OpenerDirector");
    v.proxy_handler = import_attr("urllib.request", "ProxyHandler");
    v.unknown_handler = import_attr("urllib.request", "UnknownHandler");
    v.https_handler = import_attr("urllib.request", "HTTPSHandler");
    v.default_error_handler = import_attr("urllib.request", "HTTPDefaultErrorHandler");
    v.redirect_cls = import_attr("urllib.request", "HTTPRedirectHandler");
    v.redirect_base = nb::object(v.redirect_cls()).release();
    v.error_processor = import_attr("urllib.request", "HTTPErrorProcessor");
    v.http_error = import_attr("urllib.error", "HTTPError");
    v.urlsplit = import_attr("urllib.parse", "urlsplit");
    v.redirect_hook = nb::cpp_function(&redirect_hook, nb::arg("req").none(), nb::arg("fp").none(),
                                       nb::arg("code").none(), nb::arg("msg").none(),
                                       nb::arg("headers").none(), nb::arg("newurl").none())
                          .release();
    v.create_default_context = import_attr("ssl", "create_default_context");
    v.https_connection = import_attr("http.client", "HTTPSConnection");
    v.create_connection = import_attr("socket", "create_connection");
    g_urllib = v;
    g_tls_registry = tls_registry();
}

nb::object tls_client_context() {
    nb::object certifi;
    try {
        certifi = nb::module_::import_("certifi");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return client_context_for(nb::none());
    }
    return client_context_for(certifi.attr("where")());
}

namespace {

/// An opener whose HTTPS steps are `https` (an HTTPSHandler).
nb::object opener_with(const Urllib& u, nb::object https) {
    nb::object redirect = u.redirect_cls();
    redirect.attr("redirect_request") = u.redirect_hook;
    nb::object opener = u.opener_cls();
    for (nb::object handler : {u.proxy_handler(), u.unknown_handler(), std::move(https),
                               u.default_error_handler(), redirect, u.error_processor()})
        opener.attr("add_handler")(handler);
    return opener;
}

} // namespace

nb::object https_opener(nb::handle context) {
    const Urllib& u = urllib();
    return opener_with(u, u.https_handler(nb::arg("context") = context));
}

WatchedExchange::WatchedExchange(const ExchangeLimits& limits)
    : limits_(limits), dog_(std::make_shared<Watchdog>(limits)) {}

WatchedExchange::~WatchedExchange() {
    dog_->stop();
}

nb::object WatchedExchange::opener(nb::handle context) const {
    const Urllib& u = urllib();
    std::shared_ptr<Watchdog> dog = dog_;
    // http.client makes each connection's socket through the connection's
    // `_create_connection`: the watchdog gets a duplicate of it at once, so
    // it can end a TLS handshake too. The duplicate is the watchdog's own:
    // it never shuts down a descriptor that the system gave to another file.
    nb::object create = nb::cpp_function([dog](nb::args args, nb::kwargs kwargs) {
        nb::object sock = urllib().create_connection(*args, **kwargs);
        nb::object twin = sock.attr("dup")();
        dog->watch(nb::cast<std::intptr_t>(twin.attr("detach")()));
        return sock;
    });
    nb::object connection = nb::cpp_function([create](nb::args args, nb::kwargs kwargs) {
        nb::object conn = urllib().https_connection(*args, **kwargs);
        conn.attr("_create_connection") = create;
        return conn;
    });
    // The opener's handler opens through a second one, so that neither holds
    // itself through its own attribute.
    nb::object ctx = nb::borrow(context);
    nb::object base = u.https_handler(nb::arg("context") = ctx);
    nb::object https = u.https_handler(nb::arg("context") = ctx);
    https.attr("https_open") = nb::cpp_function([base, connection, ctx](nb::handle req) {
        return base.attr("do_open")(connection, req, nb::arg("context") = ctx);
    });
    return opener_with(u, https);
}

void WatchedExchange::raise_if_fired(nb::handle cause) const {
    const ExchangeBreach breach = dog_->fired();
    if (breach == ExchangeBreach::none) return;
    // An interrupt or an exit that came meanwhile is not the time-out's.
    if (!cause.is_none() && !PyObject_IsInstance(cause.ptr(), PyExc_Exception)) return;
    raise_from(PyExc_TimeoutError, breach_text(breach, limits_), cause);
}

} // namespace core
