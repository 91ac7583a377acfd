// core/src/https.cpp: HTTPS-only urllib openers.
#include "core/https.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"
#include "init.hpp"

namespace core {
namespace {

// Borrowed handles to the Python objects that the openers are built from. The references behind
// them are released by `init_https` and not dropped again. Most are classes or functions;
// `redirect_base` is an instance, used only as `self` for the stock redirect method.
struct Urllib {
    nb::handle opener_cls, proxy_handler, unknown_handler, https_handler, default_error_handler,
        redirect_cls, redirect_base, error_processor, http_error, urlsplit, redirect_hook,
        create_default_context;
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

} // namespace

void detail::init_https() {
    // Filled locally and published last, so a failing import leaves `g_urllib` empty and
    // `urllib()` keeps raising RuntimeError.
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
    g_urllib = v;
}

// Uses certifi's CA file when that package can be imported, else Python's default CA certificates.
// Only an ImportError selects the fallback; other failures while importing go to the caller.
nb::object tls_client_context() {
    nb::handle create = urllib().create_default_context;
    nb::object certifi;
    try {
        certifi = nb::module_::import_("certifi");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return create();
    }
    return create(nb::arg("cafile") = certifi.attr("where")());
}

nb::object https_opener(nb::handle context) {
    const Urllib& u = urllib();
    // A new instance for each opener, so the replaced method affects neither the urllib class nor
    // other openers.
    nb::object redirect = u.redirect_cls();
    redirect.attr("redirect_request") = u.redirect_hook;
    nb::object opener = u.opener_cls();
    // No handler for plain HTTP, FTP or local files is added; a scheme nobody opens ends in
    // UnknownHandler, which raises URLError. HTTPErrorProcessor passes responses outside 2xx to
    // the error handlers, where redirects are followed and the rest become HTTPError.
    for (nb::object handler :
         {u.proxy_handler(), u.unknown_handler(), u.https_handler(nb::arg("context") = context),
          u.default_error_handler(), redirect, u.error_processor()})
        opener.attr("add_handler")(handler);
    return opener;
}

} // namespace core
