// tembrel/signing.cpp: the canonical signed text and the identity headers of
// a request, with the time stamp, the nonce and the signature.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string>

namespace tembrel::edge {

using namespace nb::literals;

nb::object clock_seconds() {
    nb::object now = imported.time_module.attr("time")();
    return core::steal_or_raise(PyNumber_Long(now.ptr()));
}

nb::bytes payload(nb::handle method, nb::handle target, nb::handle ts, nb::handle nonce,
                  nb::handle body) {
    nb::object upper = method.attr("upper")();
    nb::object hasher = (body.is_none()) ? imported.sha256() : imported.sha256(body);
    nb::object digest = hasher.attr("hexdigest")();
    std::string text =
        canonical_text(utf8_view(upper, "method"), utf8_view(target, "target"), utf8_view(ts, "ts"),
                       utf8_view(nonce, "nonce"), utf8_view(digest, "digest"));
    return nb::bytes(text.data(), text.size());
}

namespace {

/// True when `key` is a key that signs: not none and not empty.
bool signs_with(nb::handle key) {
    return !key.is_none() && core::truthy(key);
}

} // namespace

nb::dict make_headers(nb::handle self, nb::handle method, nb::handle target, nb::handle body) {
    nb::dict out;
    out[imported.headers[0]] = self.attr("app_slug");
    out[imported.headers[1]] = self.attr("version");
    out[imported.headers[2]] = self.attr("platform");
    nb::object key = self.attr("_key");
    if (!signs_with(key)) return out;

    nb::object offset = self.attr("offset");
    nb::object ts = nb::str(clock_seconds() + offset);
    nb::object nonce = imported.urandom(16).attr("hex")();
    nb::bytes message = payload(method, target, ts, nonce, body);
    nb::object sig = imported.hmac_digest(key, message, "sha256");
    nb::object sig_text = imported.b2a_base64(sig, "newline"_a = false).attr("decode")("ascii");
    out[imported.headers[3]] = ts;
    out[imported.headers[4]] = nonce;
    out[imported.headers[5]] = sig_text;
    return out;
}

nb::str target_of(nb::handle url) {
    nb::object raw = url.attr("raw_path");
    if (PyBytes_Check(raw.ptr())) return nb::str(raw.attr("decode")("ascii"));
    return nb::str(raw);
}

nb::dict urllib_headers(nb::handle self, nb::handle method, nb::handle url, nb::handle body) {
    std::string target = url_target(utf8_view(url, "url"));
    nb::object data =
        (body.is_none() || !core::truthy(body)) ? nb::object(nb::bytes("", 0)) : nb::borrow(body);
    return make_headers(self, method, core::to_str(target), data);
}

} // namespace tembrel::edge
