// rostrel/module.cpp: the update engine's bindings.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include "core/coro.hpp"
#include "core/ed25519.hpp"
#include "core/relaunch.hpp"

#include <nanobind/stl/string.h>

#include <string_view>

#ifndef ROSTREL_DEFAULT_API_BASE
// Used only when the build defines no address of its own; it becomes the api_base of an Updater
// created without that argument.
#define ROSTREL_DEFAULT_API_BASE "https://updates.lumaroo.id"
#endif

namespace nb = nanobind;
namespace edge = rostrel::edge;
using namespace nb::literals;

NB_MODULE(rostrel, m) {
    // The set-up calls stand ahead of the attributes because UpdateError and UpdateInfo are read
    // out of edge::imported further down, which has to be filled by then.
    core::init_runtime(m);
    core::init_ed25519();
    edge::init_imported();
    edge::init_types();
    // Creates the handler objects that attach binds later, g_ready first of all. It does not
    // import flet, so the module still loads where flet is absent.
    edge::init_simple_ui();

    m.attr("__version__") = edge::kEngineVersion;
    nb::set markers;
    for (std::string_view name : rostrel::kMarkers)
        markers.add(core::to_str(name));
    // A frozen copy for Python callers: rebinding the attribute leaves kMarkers, which the C++
    // rules use, unchanged.
    m.attr("_MARKERS") = nb::frozenset(markers);
    nb::list prefixes;
    for (std::string_view prefix : core::kRelaunchWithheldPrefixes)
        prefixes.append(core::to_str(prefix));
    // A tuple keeps the order of the prefixes and can be passed straight to str.startswith, which
    // refuses a list.
    m.attr("_RUNTIME_ENV_PREFIXES") = nb::tuple(prefixes);
    m.attr("UpdateError") = edge::imported.update_error;
    m.attr("UpdateInfo") = edge::imported.update_info;

    // Without .none() nanobind would reject None with a TypeError before version_tuple or newer_py
    // could deal with it.
    m.def("_version", &edge::version_tuple, "value"_a.none());
    m.def("_newer", &edge::newer_py, "left"_a.none(), "right"_a.none());
    m.def("_relaunch_kwargs", &core::relaunch_kwargs, "exe"_a);

    // dynamic_attr gives each instance a __dict__. The engine keeps its state there as Python
    // attributes and reads it back by name, as restart does with "platform", so the methods below
    // take self as a plain handle.
    nb::class_<edge::Updater> updater(m, "Updater", nb::dynamic_attr());
    updater
        .def("__init__", &edge::init_updater, "app_slug"_a, "bundled_version"_a, "runtime"_a,
             "public_key_b64"_a, "platform"_a = nb::none(),
             // The default is a setting of the build; one stub serves every build.
             "api_base"_a.sig("...") = ROSTREL_DEFAULT_API_BASE, "data_dir"_a = nb::none())
        .def("_platform", [](nb::handle) { return edge::detect_platform(); })
        .def("_default_data_dir", [](nb::handle self) { return edge::default_data_dir(self); })
        .def(
            "_verified",
            [](nb::handle self, nb::handle folder) { return edge::verified(self, folder); },
            "folder"_a)
        .def_static(
            "_intact",
            [](nb::handle folder, nb::handle archive) { return edge::intact(folder, archive); },
            "folder"_a, "archive"_a)
        .def_static(
            "_safe_extract",
            [](nb::handle archive, nb::handle target) { edge::safe_extract(archive, target); },
            "archive"_a, "target"_a)
        .def("activate", [](nb::handle self) { return edge::activate(self); })
        .def("mark_healthy", [](nb::handle self) { edge::mark_healthy(self); })
        .def("_trim_versions", [](nb::handle self) { edge::trim_versions(self); })
        .def("check", [](nb::handle self) { return edge::check(self); })
        .def(
            "_info", [](nb::handle self, nb::handle body) { return edge::info_from(self, body); },
            "body"_a)
        .def(
            "_request",
            [](nb::handle self, nb::handle url, nb::handle accept) {
                return edge::make_request(self, url, accept);
            },
            "url"_a, "accept"_a = nb::none())
        .def(
            "_error_text", [](nb::handle, nb::handle exc) { return edge::error_text(exc); },
            "exc"_a)
        .def("_cache_path", [](nb::handle self) { return edge::cache_path(self); })
        .def(
            "download_and_install",
            [](nb::handle self, edge::ProgressCallback cb) {
                // Blocks the calling thread until the install ends or raises, which is why the
                // install coroutine of the update screen runs it through core::to_thread.
                return edge::download_and_install(self, cb);
            },
            "progress_cb"_a = nb::none())
        .def("restart", [](nb::handle self) { return edge::restart(self); });
    // nanobind cannot see attributes set at run time, so their names and types are spelled out by
    // hand; a new or retyped one needs its entry changed here too.
    core::declare_attributes(updater, {{"app_slug", "str"},
                                       {"bundled_version", "str"},
                                       {"runtime", "int"},
                                       {"platform", "str"},
                                       {"api_base", "str"},
                                       {"data_dir", "pathlib.Path"},
                                       {"updates_dir", "pathlib.Path"},
                                       {"active_version", "str"},
                                       {"last_error", "str | None"}});
    // attach returns once ready is scheduled with page.run_task. For an update with force set,
    // on_ready is not called at all.
    m.def("attach", &edge::attach, "page"_a, "updater"_a, "on_ready"_a,
          "Checks once for an update when the page starts: installs a forced bundle, shows the "
          "installer screen, or calls on_ready and offers an available update.");
}
