// app/tabs.cpp: the pages of the process: each page's token store over the
// one remembered sign-in, whether a page is shown, what it does after its
// session was refused, and the lock that keeps the pages' sessions from
// spending one refresh token twice.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"

#include <string>

namespace app::edge {
namespace {

// The event loop's thread is the only one that touches them.
Pages g_pages;
nb::handle g_lock;      // asyncio.Lock of g_lock_loop
nb::handle g_lock_loop; // the loop it was made on
nb::handle g_save;
nb::handle g_load;
nb::handle g_clear;
nb::handle g_on_close;

PageId page_of(nb::handle st) {
    return nb::cast<PageId>(nb::borrow<nb::dict>(st)["page_id"]);
}

/// The refresh token of a record of the store ("" when it holds none).
std::string token_in(nb::handle record) {
    if (!truthy(record)) return "";
    std::optional<std::string> token = core::text_of(record.attr("get")("refresh_token"));
    return token.value_or("");
}

void save(PageId page, nb::object store, nb::object mapping) {
    store.attr("save")(mapping);
    g_pages.saved(page, token_in(mapping));
}

nb::object load(PageId page, nb::object store) {
    nb::object record = store.attr("load")();
    const std::string token = token_in(record);
    if (!token.empty()) g_pages.took(page, token);
    return record;
}

void clear(PageId page, nb::object store) {
    std::string stored;
    try {
        stored = token_in(store.attr("load")());
    } catch (nb::python_error& e) {
        // Unreadable: what it holds is nobody's to keep; the clearing says
        // what went wrong.
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (g_pages.clearing(page, stored)) store.attr("clear")();
}

void on_close(nb::dict st, nb::object) {
    g_pages.close(page_of(st));
}

} // namespace

void open_page(nb::dict st, nb::object store) {
    const PageId page = g_pages.open();
    st["page_id"] = page;
    st["vault"] = store;
    nb::dict methods;
    methods["save"] = core::bind(g_save, page, store);
    methods["load"] = core::bind(g_load, page, store);
    methods["clear"] = core::bind(g_clear, page, store);
    st["store"] = imported.simple_namespace(**methods);
    st["page"].attr("on_close") = core::bind(g_on_close, st);
}

void page_away(nb::handle st) {
    g_pages.away(page_of(st));
}

void page_back(nb::handle st) {
    g_pages.back(page_of(st));
}

bool page_shown(nb::handle st) {
    return g_pages.shown(page_of(st));
}

void signing_in(nb::handle st) {
    g_pages.signing_in(page_of(st));
}

void signed_out(nb::handle st) {
    g_pages.signed_out(page_of(st));
}

namespace {

/// The token the shared store holds now ("" when none, or unreadable).
std::string stored_token(nb::handle st) {
    try {
        return token_in(nb::borrow<nb::dict>(st)["vault"].attr("load")());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return "";
}

} // namespace

bool behind(nb::handle st) {
    return g_pages.behind(page_of(st), stored_token(st));
}

AfterLoss after_loss(nb::handle st) {
    return g_pages.after_loss(page_of(st), stored_token(st));
}

nb::object session_lock() {
    nb::object loop = core::running_loop();
    if (!g_lock.is_valid() || !loop.is(g_lock_loop)) {
        if (g_lock.is_valid()) {
            g_lock.dec_ref();
            g_lock_loop.dec_ref();
        }
        g_lock = imported.asyncio_lock().release();
        g_lock_loop = loop.release();
    }
    return nb::borrow(g_lock);
}

void init_tabs() {
    auto any = [](const char* n) { return nb::arg(n).none(); };
    g_save = core::plain_function(
                 nb::cpp_function(&save, nb::arg("page"), any("store"), any("mapping")), "save")
                 .release();
    g_load = core::plain_function(nb::cpp_function(&load, nb::arg("page"), any("store")), "load")
                 .release();
    g_clear = core::plain_function(nb::cpp_function(&clear, nb::arg("page"), any("store")), "clear")
                  .release();
    g_on_close = core::plain_function(
                     nb::cpp_function(&on_close, nb::arg("st"), any("e") = nb::none()), "on_close")
                     .release();
}

} // namespace app::edge
