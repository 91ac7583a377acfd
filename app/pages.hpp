// app/pages.hpp: the pages (browser tabs) of one process and the one
// remembered sign-in they share: who put the stored refresh token there,
// whose loss may clear it, and what a page does when its session is refused.
//
// Every page has a session of its own, but the store holds one refresh token
// for all of them, and the service replaces a refresh token at every
// renewal. So a page that restores the remembered sign-in spends the token
// another page may still hold. The tokens are followed in lines: a sign-in
// with e-mail and password starts a line, and every token restored or saved
// after it belongs to the same line. A page whose renewal is refused while
// the store holds a newer token of its own line lost nothing: another page
// renewed the sign-in, and this page restores it from the store again. A
// page may clear the store only while the store holds the token the page put
// there or took from it, so no loss of one page erases the sign-in another
// page holds. Pages that are not shown (a reloaded or closed tab) clear
// nothing and take nothing over.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace app {

using PageId = std::uint64_t;

/// What a page does when the service refused its session (HTTP 401).
enum class AfterLoss {
    follow,     ///< another page renewed the same sign-in: restore it from the store
    signed_out, ///< another page signed that sign-in out: the login screen says so
    lost,       ///< the page's own session ended: "Sesi berakhir. Silakan masuk lagi."
    quiet,      ///< the page is not shown (or gone): nothing changes
};

class Pages {
  public:
    /// A new page; it is shown.
    PageId open();
    /// The page's tab went away (reload, closed, lost connection).
    void away(PageId page);
    /// The page's tab is back.
    void back(PageId page);
    /// The page is gone for good.
    void close(PageId page);
    bool shown(PageId page) const;

    /// The page starts a sign-in with e-mail and password: a new line.
    void signing_in(PageId page);
    /// The page took `token` from the store, to restore it.
    void took(PageId page, std::string_view token);
    /// The page put `token` into the store.
    void saved(PageId page, std::string_view token);
    /// The page is about to clear the store, which holds `stored` (empty:
    /// no token): whether it may. It may while the store holds nothing or the
    /// token the page took or saved last, and only while it is shown; when it
    /// may, the store counts as empty from then on.
    bool clearing(PageId page, std::string_view stored);
    /// The page signed out; when that emptied the store, its line has ended,
    /// and the other pages of that line are told so at their next loss.
    void signed_out(PageId page);

    /// Whether another page renewed the page's sign-in since the page took
    /// or saved its token (the store holds a newer token of its line): the
    /// page's own refresh token is spent, and sending it again would look
    /// like a stolen one to the service. The page restores from the store.
    bool behind(PageId page, std::string_view stored) const;
    /// What the page does now that its session was refused, the store
    /// holding `stored`.
    AfterLoss after_loss(PageId page, std::string_view stored) const;

  private:
    enum class Presence { shown, away };
    struct State {
        Presence presence = Presence::shown;
        std::string token;      ///< the refresh token the page last took or saved
        std::uint64_t line = 0; ///< its line (0: none yet)
        bool cleared = false;   ///< its last store operation was a clearing
    };

    const State* find(PageId page) const;
    State* find(PageId page);
    std::uint64_t line_of(std::string_view token) const;

    PageId m_next_page = 0;
    std::uint64_t m_next_line = 0;
    std::map<PageId, State> m_pages;
    /// What this process last put into the store or found there, and its line.
    std::string m_stored;
    std::uint64_t m_stored_line = 0;
    std::set<std::uint64_t> m_ended;
};

} // namespace app
