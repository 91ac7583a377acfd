// core/src/https.cpp: HTTPS-only urllib openers.
#include "core/https.hpp"

#include "core/errors.hpp"

namespace core {
namespace {

struct Urllib {
    nb::handle opener_cls, proxy_handler, unknown_handler, https_handler, default_error_handler,
        redirect_cls, redirect_base, error_processor, http_error, urlsplit, redirect_hook;
};

/// The redirect step of an opener: only to https, else the redirect's own
/// status is the answer.
nb::object https_redirect(const Urllib& u, nb::object req, nb::object fp, nb::object code,
                          nb::object msg, nb::object headers, nb::object newurl) {
    nb::object scheme = u.urlsplit(newurl).attr("scheme").attr("lower")();
    if (!scheme.equal(nb::str("https")))
        raise_object(u.http_error(req.attr("full_url"), code, msg, headers, fp));
    return u.redirect_cls.attr("redirect_request")(u.redirect_base, req, fp, code, msg, headers, newurl);
}

const Urllib& urllib();

const Urllib& urllib() {
    // Made once with the GIL held and kept for the life of the process.
    static const Urllib u = [] {
        nb::module_ request = nb::module_::import_("urllib.request");
        Urllib v;
        auto keep = [](nb::object o) { return o.release(); };
        v.opener_cls = keep(request.attr("OpenerDirector"));
        v.proxy_handler = keep(request.attr("ProxyHandler"));
        v.unknown_handler = keep(request.attr("UnknownHandler"));
        v.https_handler = keep(request.attr("HTTPSHandler"));
        v.default_error_handler = keep(request.attr("HTTPDefaultErrorHandler"));
        v.redirect_cls = keep(request.attr("HTTPRedirectHandler"));
        v.redirect_base = keep(request.attr("HTTPRedirectHandler")());
        v.error_processor = keep(request.attr("HTTPErrorProcessor"));
        v.http_error = keep(nb::module_::import_("urllib.error").attr("HTTPError"));
        v.urlsplit = keep(nb::module_::import_("urllib.parse").attr("urlsplit"));
        v.redirect_hook = keep(nb::cpp_function(
            [](nb::object req, nb::object fp, nb::object code, nb::object msg, nb::object headers,
               nb::object newurl) { return https_redirect(urllib(), req, fp, code, msg, headers, newurl); },
            nb::arg("req").none(), nb::arg("fp").none(), nb::arg("code").none(), nb::arg("msg").none(),
            nb::arg("headers").none(), nb::arg("newurl").none()));
        return v;
    }();
    return u;
}

} // namespace

nb::object tls_client_context() {
    nb::object create = nb::module_::import_("ssl").attr("create_default_context");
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
    nb::object redirect = u.redirect_cls();
    redirect.attr("redirect_request") = u.redirect_hook;
    nb::object opener = u.opener_cls();
    for (nb::object handler : {u.proxy_handler(), u.unknown_handler(),
                               u.https_handler(nb::arg("context") = context), u.default_error_handler(),
                               redirect, u.error_processor()})
        opener.attr("add_handler")(handler);
    return opener;
}

} // namespace core
