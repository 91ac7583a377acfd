// fennick/legacy.cpp: older secrets files: reading them, merging their
// entries into the store and removing them once the store is written.
#include "edge.hpp"

#include "core/errors.hpp"
#include "core/pyutil.hpp"

#include <string>
#include <string_view>

namespace fennick::edge {
namespace {

constexpr std::string_view kLegacyNoKey = "Kunci Fernet lama tidak ditemukan; migrasi dibatalkan.";
constexpr std::string_view kLegacyNotObject =
    "Data rahasia lama harus berupa objek JSON atau token teks.";

/// A new mapping of the legacy entries, then those only `current` holds;
/// `current`'s values win.
nb::dict merge(nb::handle legacy, nb::handle current) {
    if (!PyDict_Check(legacy.ptr()) && !nb::hasattr(legacy, "keys")) {
        nb::str type_name = nb::borrow<nb::str>(nb::handle(legacy.type()).attr("__name__"));
        core::raise(PyExc_TypeError,
                    std::string("'") + type_name.c_str() + "' object is not a mapping");
    }
    nb::dict merged;
    if (PyDict_Update(merged.ptr(), legacy.ptr()) != 0) throw nb::python_error();
    for (auto item : merged)
        check_name(item.first);
    if (PyDict_Update(merged.ptr(), current.ptr()) != 0) throw nb::python_error();
    return merged;
}

} // namespace

LegacyContent read_legacy(core::PathLike path_arg) {
    nb::object path = as_path(path_arg);
    nb::object content = core::read_file(core::to_path(path));
    nb::list remove;
    remove.append(path);

    if (looks_like_fernet_token(core::BufferView(content).bytes())) {
        nb::object key_file;
        for (const auto& candidate : legacy_key_candidates(core::to_path(path))) {
            if (regular_file_at(candidate)) {
                key_file = as_path(candidate);
                break;
            }
        }
        if (!key_file.is_valid()) core::raise(PyExc_OSError, kLegacyNoKey);
        nb::object cipher =
            imported.fernet(core::read_file(core::to_path(key_file)).attr("strip")());
        content = cipher.attr("decrypt")(content);
        remove.append(key_file);
    }

    nb::object result;
    try {
        result = parse_json(content);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::dict single;
        single["token"] = decode_utf8(content).attr("strip")();
        result = single;
    }
    if (!PyDict_Check(result.ptr())) core::raise(PyExc_ValueError, kLegacyNotObject);
    return nb::make_tuple(result, remove);
}

nb::dict import_legacy(nb::handle self, nb::dict entries, const Grant& grant) {
    nb::list remove;
    nb::object reader = self.attr("legacy_reader");
    for (nb::handle path : nb::iter(self.attr("legacy_paths"))) {
        if (!exists_any(core::to_path(path))) continue;
        nb::object result = reader(path);
        nb::object legacy, paths;
        if (PyTuple_Check(result.ptr())) {
            const Py_ssize_t n = PyTuple_Size(result.ptr());
            if (n != 2) core::raise(PyExc_ValueError, unpack_error(static_cast<std::size_t>(n)));
            legacy = nb::borrow(PyTuple_GetItem(result.ptr(), 0));
            paths = nb::borrow(PyTuple_GetItem(result.ptr(), 1));
        } else {
            legacy = result;
            paths = nb::make_tuple(path);
        }
        entries = merge(legacy, entries);
        for (nb::handle item : nb::iter(paths))
            remove.append(item);
    }
    if (nb::len(remove) > 0) {
        // The write returns once the new file and its folder are on disk; only
        // then may the old copies go.
        write_entries(self, entries, grant);
        nb::dict missing_ok;
        missing_ok["missing_ok"] = true;
        for (nb::handle item : remove)
            as_path(item).attr("unlink")(**missing_ok);
    }
    return entries;
}

} // namespace fennick::edge
