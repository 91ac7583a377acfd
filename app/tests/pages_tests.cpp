#include "pages.hpp"

#include "check.hpp"

using namespace app;

namespace {

/// A page restores the remembered sign-in: takes `from`, saves `to`.
void restores(Pages& pages, PageId page, const char* from, const char* to) {
    pages.took(page, from);
    pages.saved(page, to);
}

} // namespace

TEST_CASE("a page whose token another page renewed takes the sign-in over from the store") {
    Pages pages;
    const PageId a = pages.open(), b = pages.open();
    restores(pages, a, "t1", "t2"); // the first tab restores the sign-in of an earlier run
    restores(pages, b, "t2", "t3"); // a second tab restores it too: a's t2 is spent
    // a's clearing after its refused renewal leaves b's token alone...
    CHECK(!pages.clearing(a, "t3"));
    // ...and a follows the sign-in instead of signing in again; it knows
    // before it renews, so its spent t2 is never sent.
    CHECK(pages.behind(a, "t3"));
    CHECK(!pages.behind(b, "t3"));
    CHECK(pages.after_loss(a, "t3") == AfterLoss::follow);
    restores(pages, a, "t3", "t4");
    // Now b is the one behind, and follows in its turn.
    CHECK(!pages.clearing(b, "t4"));
    CHECK(pages.after_loss(b, "t4") == AfterLoss::follow);
}

TEST_CASE("what a page does after its session was refused") {
    struct Row {
        const char* name;
        const char* stored; // what the store holds at the loss
        AfterLoss expected;
    };
    // a restored t1 into t2, then b restored t2 into t3; c signed in on its
    // own (a line of its own) and saved c1 over them.
    const Row rows[] = {
        {"the store holds a newer token of a's line", "t3", AfterLoss::follow},
        {"the store is empty: a's own session ended", "", AfterLoss::lost},
        {"the store still holds a's own token", "t2", AfterLoss::lost},
        {"the store holds another sign-in's token", "c1", AfterLoss::lost},
        {"the store holds a token this process never saw", "zz", AfterLoss::lost},
    };
    for (const Row& row : rows) {
        Pages pages;
        const PageId a = pages.open(), b = pages.open(), c = pages.open();
        restores(pages, a, "t1", "t2");
        restores(pages, b, "t2", "t3");
        if (std::string_view(row.stored) == "c1") {
            pages.signing_in(c);
            pages.saved(c, "c1");
        }
        CHECK_EQ(int(pages.after_loss(a, row.stored)), int(row.expected));
    }
}

TEST_CASE("a page clears only the token it holds, and only while it is shown") {
    Pages pages;
    const PageId a = pages.open(), b = pages.open();
    restores(pages, a, "t1", "t2");
    CHECK(pages.clearing(a, "")); // nothing stored: nothing to keep
    restores(pages, a, "t2", "t3");
    restores(pages, b, "t3", "t4");
    CHECK(!pages.clearing(a, "t4"));
    CHECK(!pages.clearing(b, "t3")); // b never held t3 in the store after t4
    pages.away(b);                   // b's tab was reloaded or closed
    CHECK(!pages.clearing(b, "t4"));
    CHECK(pages.after_loss(b, "t4") == AfterLoss::quiet);
    pages.back(b);
    CHECK(pages.clearing(b, "t4"));
    pages.close(a);
    CHECK(!pages.shown(a));
    CHECK(!pages.clearing(a, ""));
    CHECK(pages.after_loss(a, "") == AfterLoss::quiet);
}

TEST_CASE("a sign-out that empties the store ends the line for the other pages") {
    Pages pages;
    const PageId a = pages.open(), b = pages.open(), c = pages.open();
    restores(pages, a, "t1", "t2");
    restores(pages, b, "t2", "t3");
    pages.signing_in(c); // a sign-in of its own, never remembered
    CHECK(pages.clearing(b, "t3"));
    pages.signed_out(b);
    CHECK(pages.after_loss(a, "") == AfterLoss::signed_out);
    CHECK(pages.after_loss(c, "") == AfterLoss::lost);
    // A sign-out whose clearing was refused ends nothing.
    Pages other;
    const PageId x = other.open(), y = other.open();
    restores(other, x, "t1", "t2");
    restores(other, y, "t2", "t3");
    CHECK(!other.clearing(x, "t3"));
    other.signed_out(x);
    CHECK(other.after_loss(y, "") == AfterLoss::lost);
}

TEST_CASE("a new sign-in starts a new line; a page without one never follows") {
    Pages pages;
    const PageId a = pages.open(), b = pages.open();
    CHECK(pages.after_loss(a, "t1") == AfterLoss::lost); // nothing taken or saved yet
    pages.signing_in(a);
    pages.saved(a, "a1");
    pages.saved(a, "a2"); // a renewal: the same line
    restores(pages, b, "a2", "a3");
    CHECK(pages.after_loss(a, "a3") == AfterLoss::follow);
    pages.signing_in(a); // a signs in again: the old line is no longer a's
    pages.saved(a, "n1");
    restores(pages, b, "n1", "n2");
    CHECK(pages.after_loss(a, "n2") == AfterLoss::follow);
    CHECK(pages.after_loss(b, "a3") == AfterLoss::lost); // no longer what the store holds
}
