// app/pages.cpp: the pages of one process and their remembered sign-in.
#include "pages.hpp"

namespace app {

PageId Pages::open() {
    // Ids count up from 1 and are not reused, so the id of a closed page finds no record.
    const PageId page = ++m_next_page;
    m_pages[page] = State{};
    return page;
}

void Pages::away(PageId page) {
    if (State* s = find(page)) s->presence = Presence::away;
}

void Pages::back(PageId page) {
    if (State* s = find(page)) s->presence = Presence::shown;
}

void Pages::close(PageId page) {
    m_pages.erase(page);
}

bool Pages::shown(PageId page) const {
    const State* s = find(page);
    return s && s->presence == Presence::shown;
}

void Pages::signing_in(PageId page) {
    if (State* s = find(page)) {
        // The new line is given before any token exists, and saved() then keeps it. The emptied
        // token makes clearing() refuse while the store still holds a token.
        s->line = ++m_next_line;
        s->token.clear();
        s->cleared = false;
    }
}

void Pages::took(PageId page, std::string_view token) {
    // A token this process did not put there (one of an earlier run, or of
    // another process) starts a line of its own.
    std::uint64_t line = line_of(token);
    if (line == 0) line = ++m_next_line;
    m_stored = token;
    m_stored_line = line;
    if (State* s = find(page)) {
        s->token = token;
        s->line = line;
        s->cleared = false;
    }
}

void Pages::saved(PageId page, std::string_view token) {
    State* s = find(page);
    std::uint64_t line = s ? s->line : 0;
    if (line == 0) line = ++m_next_line;
    m_stored = token;
    m_stored_line = line;
    if (s) {
        s->token = token;
        s->line = line;
        s->cleared = false;
    }
}

bool Pages::clearing(PageId page, std::string_view stored) {
    State* s = find(page);
    if (!s || s->presence != Presence::shown) return false;
    if (!stored.empty() && stored != s->token) return false;
    m_stored.clear();
    m_stored_line = 0;
    s->cleared = true;
    return true;
}

void Pages::signed_out(PageId page) {
    State* s = find(page);
    // The cleared flag falls back to false at the next took(), saved() or signing_in(), so a
    // sign-out ends the line only while an accepted clearing is the page's last store operation.
    if (s && s->cleared && s->line != 0) m_ended.insert(s->line);
}

bool Pages::behind(PageId page, std::string_view stored) const {
    const State* s = find(page);
    return s && s->presence == Presence::shown && s->line != 0 && !stored.empty() &&
           stored != s->token && line_of(stored) == s->line;
}

AfterLoss Pages::after_loss(PageId page, std::string_view stored) const {
    const State* s = find(page);
    if (!s || s->presence != Presence::shown) return AfterLoss::quiet;
    // Checked before behind(), so an ended line is reported as signed out whatever the store
    // holds.
    if (s->line != 0 && m_ended.count(s->line)) return AfterLoss::signed_out;
    return behind(page, stored) ? AfterLoss::follow : AfterLoss::lost;
}

const Pages::State* Pages::find(PageId page) const {
    auto it = m_pages.find(page);
    return it == m_pages.end() ? nullptr : &it->second;
}

Pages::State* Pages::find(PageId page) {
    auto it = m_pages.find(page);
    return it == m_pages.end() ? nullptr : &it->second;
}

std::uint64_t Pages::line_of(std::string_view token) const {
    return !token.empty() && token == m_stored ? m_stored_line : 0;
}

} // namespace app
