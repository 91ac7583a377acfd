// rostrel/check.cpp: the update check, its request and failure texts, and the
// offline fallback to the cached answer.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/https.hpp"
#include "core/pyutil.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace rostrel::edge {

using namespace nb::literals;

nb::object make_request(nb::handle self, nb::handle url, nb::handle accept) {
    std::string ua =
        rostrel::user_agent(str_utf8(self.attr("app_slug")), str_utf8(self.attr("active_version")),
                            kEngineVersion, str_utf8(self.attr("platform")));
    nb::dict headers;
    headers["User-Agent"] = core::to_str(ua);
    if (core::truthy(accept)) headers["Accept"] = accept;
    return nb::handle(imported.request_cls)(url, "headers"_a = headers);
}

/// An OSError, or a connection that ended before the announced length of the
/// answer (http.client reports that dropped connection as IncompleteRead, not
/// as an OSError). Other protocol errors of a malformed answer are not
/// network failures.
bool is_network_or_os_error(const nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(imported.incomplete_read);
}

nb::str error_text(nb::handle exc) {
    if (nb::isinstance(exc, imported.http_error))
        return core::to_str("HTTP " + str_utf8(exc.attr("code")));
    if (nb::isinstance(exc, imported.url_error)) {
        nb::object reason = exc.attr("reason");
        if (nb::isinstance(reason, imported.http_error))
            return core::to_str("HTTP " + str_utf8(reason.attr("code")));
        return core::to_str("URLError: " + str_utf8(reason));
    }
    return core::to_str(str_utf8(exc.type().attr("__name__")) + ": " + str_utf8(exc));
}

nb::object cache_path(nb::handle self) {
    return self.attr("data_dir").attr("joinpath")("update_state.json");
}

namespace {

/// The record of the cached answer with `update_available` false, or an
/// all-defaults record when there is no readable cache.
nb::object check_fallback(nb::handle self) {
    nb::object info;
    try {
        nb::object cached = json_from_file(core::to_path(cache_path(self)));
        nb::object mapped = info_from(self, cached);
        info = nb::handle(imported.update_info)(
            false, mapped.attr("hot_update"), mapped.attr("force"), mapped.attr("latest_version"),
            mapped.attr("notes"), mapped.attr("installer_url"), mapped.attr("size"),
            mapped.attr("bundle_url"), mapped.attr("sha256"), mapped.attr("signature"),
            mapped.attr("min_version"));
    } catch (nb::python_error& e) {
        if (!matches_any(e, {PyExc_OSError, PyExc_ValueError, PyExc_TypeError})) throw;
        info = nb::handle(imported.update_info)();
    }
    self.attr("_last_info") = info;
    return info;
}

/// The largest check answer read: the answer is small by nature and unsigned,
/// so a longer one is a failed check, not a memory and disk load.
constexpr std::size_t kAnswerLimit = 1 << 20;

[[noreturn]] void raise_too_large() {
    core::raise(PyExc_ValueError,
                "update answer is larger than " + std::to_string(kAnswerLimit) + " bytes");
}

/// The whole answer of at most kAnswerLimit bytes. An announced length is
/// read as announced (a connection that ends early is an IncompleteRead);
/// an answer without one is read up to one byte past the limit.
nb::object read_answer(nb::handle resp) {
    nb::object announced = nb::getattr(resp, "length", nb::none());
    if (!announced.is_none()) {
        if (nb::cast<std::uint64_t>(announced) > kAnswerLimit) raise_too_large();
        return resp.attr("read")();
    }
    nb::list chunks;
    std::size_t total = 0;
    while (true) {
        nb::object chunk = resp.attr("read")(kAnswerLimit + 1 - total);
        std::size_t n = nb::len(chunk);
        if (n == 0) break;
        total += n;
        if (total > kAnswerLimit) raise_too_large();
        chunks.append(chunk);
    }
    return nb::bytes("").attr("join")(chunks);
}

/// Sends the check and reads the answer, all of it within the check's
/// deadline (`_check_deadline` seconds): past it, the exchange is cut off and
/// ends as a time-out, whatever it was waiting for.
nb::object fetch_answer(nb::handle self, nb::handle req) {
    core::ExchangeLimits limits;
    limits.total = core::seconds(nb::cast<double>(self.attr("_check_deadline")));
    core::WatchedExchange exchange(limits);
    nb::object raw;
    try {
        nb::object resp =
            exchange.opener(self.attr("_ssl_context")).attr("open")(req, "timeout"_a = kTimeout);
        raw = core::closing(resp, [&] { return read_answer(resp); });
    } catch (nb::python_error& e) {
        exchange.raise_if_fired(e.value());
        throw;
    }
    // An answer cut off at the deadline may still read as a whole one.
    exchange.raise_if_fired();
    return raw;
}

/// The answer as a JSON object whose `latest`, when set, is an object too.
nb::object parse_answer(nb::handle raw) {
    nb::object body = parse_json_text(raw.attr("decode")("utf-8"));
    // An answer of another shape cannot be read, like one that does not parse.
    if (!nb::isinstance<nb::dict>(body))
        core::raise(PyExc_ValueError, "update answer is not a JSON object");
    nb::object latest = get(body, "latest");
    if (core::truthy(latest) && !nb::isinstance<nb::dict>(latest))
        core::raise(PyExc_ValueError, "latest release is not a JSON object");
    return body;
}

} // namespace

core::UpdateInfo check(nb::handle self) {
    std::optional<std::string> base = text_of(self.attr("api_base"));
    if (!base) core::raise(PyExc_TypeError, "api_base is not text");
    std::string url =
        rostrel::check_url(*base, str_utf8(self.attr("app_slug")), str_utf8(self.attr("platform")),
                           str_utf8(self.attr("active_version")), str_utf8(self.attr("runtime")));
    nb::object req = make_request(self, core::to_str(url), nb::str("application/json"));
    try {
        nb::object body = parse_answer(fetch_answer(self, req));
        nb::object info = info_from(self, body);
        make_dirs(attr_path(self, "data_dir"));
        // Written whole or not at all: a disk that fills up keeps the
        // previous answer for the offline fallback.
        replace_file(core::to_path(cache_path(self)),
                     core::utf8(nb::handle(imported.json_dumps)(body)));
        self.attr("_last_info") = info;
        self.attr("last_error") = nb::none();
        return info;
    } catch (nb::python_error& e) {
        if (is_network_or_os_error(e)) {
            self.attr("last_error") = error_text(core::exception_value(e));
        } else if (e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError)) {
            // RecursionError: an answer that parsed but nests too deep to be
            // written out again is no answer either.
            self.attr("last_error") = str_of(core::exception_value(e));
        } else {
            throw;
        }
    }
    return check_fallback(self);
}

} // namespace rostrel::edge
