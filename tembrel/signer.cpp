// tembrel/signer.cpp: construction of an Attest, its default key (the
// build's key from `drevik`) and whether it signs.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include <new>

namespace tembrel::edge {

namespace {

/// A copy of a bytes-like key of exactly kKeySize bytes; no value for
/// anything else.
nb::object copy_key(nb::handle value) {
    if (!PyObject_CheckBuffer(value.ptr())) return nb::none();
    core::BufferView view(value);
    if (view.size() != kKeySize) return nb::none();
    return nb::bytes(view.bytes().data(), view.size());
}

} // namespace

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

void init_signer(Signer* native, core::typed<"str"> app_slug, core::typed<"str"> version,
                 core::typed<"str"> platform, core::typed<"bytes"> key) {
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
    return core::truthy(key);
}

} // namespace tembrel::edge
