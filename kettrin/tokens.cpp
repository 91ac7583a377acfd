// kettrin/tokens.cpp: the session's tokens: taking a token answer (and
// remembering the sign-in), clearing them, and a lost session.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

namespace kettrin::edge {

nb::object answer_json(nb::handle response) {
    return core::parse_json_strictly([&] { return response.attr("json")(); });
}

/// The lookups of each step come before its assignments, so a missing key
/// leaves the earlier steps done and nothing saved.
void accept(nb::handle self, nb::handle payload) {
    nb::object access = payload["access_token"];
    nb::object refresh = payload["refresh_token"];
    nb::setattr(self, "access_token", access);
    nb::setattr(self, "refresh_token", refresh);

    nb::object now = self.attr("clock")();
    nb::object expires_in = payload["expires_in"];
    nb::setattr(self, "expires_at", now + expires_in);

    nb::object customer_id = payload["customer_id"];
    nb::object customer_name = payload["customer_name"];
    nb::dict customer;
    customer["customer_id"] = customer_id;
    customer["customer_name"] = customer_name;
    nb::setattr(self, "customer", customer);

    if (!core::truthy(self.attr("remember"))) return;
    nb::dict saved;
    saved["base_url"] = self.attr("base_url");
    saved["refresh_token"] = self.attr("refresh_token");
    nb::object store = self.attr("store");
    try {
        store.attr("save")(saved);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The sign-in stands; only remembering it failed.
        store.attr("clear")();
        nb::setattr(self, "remember", nb::bool_(false));
        nb::setattr(self, "persistence_failed", nb::bool_(true));
    }
}

void clear(nb::handle self) {
    nb::setattr(self, "access_token", core::to_str(""));
    nb::setattr(self, "refresh_token", core::to_str(""));
    nb::setattr(self, "expires_at", nb::int_(0));
    nb::setattr(self, "customer", nb::dict());
    nb::setattr(self, "remember", nb::bool_(false));
    self.attr("store").attr("clear")();
}

void lost(nb::handle self) {
    clear(self);
    nb::object on_lost = self.attr("on_lost");
    if (!on_lost.is_none()) on_lost();
    core::raise(imported.auth_lost, kAuthLostMessage);
}

} // namespace kettrin::edge
