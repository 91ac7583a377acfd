// fennick/module.cpp: the secret store's bindings.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;
namespace edge = fennick::edge;
using namespace nb::literals;

NB_MODULE(fennick, m) {
    core::init_runtime(m);
    edge::init_imported(m);

    m.attr("KEY_ACCOUNT") = core::to_str(fennick::key_account);
    m.attr("_LOCK") = edge::imported.lock;

    m.def("os_vault", &edge::os_vault,
          "The OS credential store (a keyring backend); OSError when none is usable.");
    m.def("atomic_write", &edge::atomic_write, "path"_a, "content"_a,
          "Replaces the file at `path` by `content` (bytes) atomically, owner-only.");
    m.def("read_legacy", &edge::read_legacy, "path"_a,
          "Reads an older secrets file: (mapping, paths to delete after the import).");

    // The internal steps take no lock of their own; they may write.
    nb::class_<edge::SecretStore>(m, "SecretStore", nb::dynamic_attr(),
                                  "Named secrets in one Fernet-encrypted file; the key lives in "
                                  "the OS credential store.")
        .def("__init__", &edge::store_init, "service"_a, "path"_a, "legacy_paths"_a = nb::tuple(),
             "legacy_reader"_a.none() = nb::none(), nb::kw_only(), "allow_file_key"_a = false)
        // Kept: a name that is no text, None included, is refused by the store
        // with its own TypeError, and a parameter that takes None is always
        // rendered `| None`.
        .def("get", &edge::store_get, "name"_a.none(),
             nb::sig("def get(self, name: str) -> typing.Any"),
             "The value stored under `name`, or None.")
        .def("set", &edge::store_set, "name"_a.none(), "value"_a.none(),
             nb::sig("def set(self, name: str, value: typing.Any) -> None"),
             "Stores `value` under `name`.")
        .def("delete", &edge::store_delete, "name"_a.none(),
             nb::sig("def delete(self, name: str) -> None"),
             "Removes `name` (an absent name is no error).")
        .def("clear", &edge::store_clear,
             "Removes every name; the file stays, holding an empty mapping.")
        .def("_fernet", [](edge::Self self) { return edge::fernet_of(self, fennick::Grant{}); })
        .def("_entries", [](edge::Self self) { return edge::read_entries(self, fennick::Grant{}); })
        .def(
            "_write",
            [](edge::Self self, nb::handle entries) {
                edge::write_entries(self, entries, fennick::Grant{});
            },
            "entries"_a.none());
    core::declare_attributes(m.attr("SecretStore"), {{"service", "str"},
                                                     {"path", "pathlib.Path"},
                                                     {"legacy_paths", "tuple[pathlib.Path, ...]"}});
}
