/*
 * Exercises the store's lock file from three sides: sorting error codes into refusals to write and
 * other failures, opening the lock file beside the secrets file, and counting the holders of one
 * lock within a process. The helpers take real locks in scratch folders, and a second opening of
 * the same path shows whether a lock is in force. Files are told apart by their identity, not by
 * the spelling of their path.
 */
#include "store_lock.hpp"

#include "logic.hpp"

#include "check.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using fennick::Access;

namespace {

fs::path scratch(const char* name) {
    return check::scratch_folder("fennick-lock-", name);
}

/// Whether another opener could take the lock file now.
bool free_for(const fs::path& lock, core::LockMode mode) {
    std::error_code ec;
    core::FileLock probe = core::FileLock::acquire(lock, mode, false, ec);
    return !ec && probe.held();
}

core::FileLock taken(const fs::path& lock) {
    std::error_code ec;
    core::FileLock l = core::FileLock::acquire(lock, core::LockMode::exclusive, false, ec);
    CHECK(!ec);
    return l;
}

core::FileId id_of(const core::FileLock& l) {
    core::FileId id;
    CHECK(!l.identity(id));
    return id;
}

} // namespace

TEST_CASE("a file system or file that refuses writing leaves the store readable") {
    using std::errc;
    // One error code and whether it counts as a refusal to write. The last row, an empty code,
    // stands for success and must not count as one.
    struct Case {
        std::error_code ec;
        bool refused;
    } cases[] = {
        {std::make_error_code(errc::read_only_file_system), true},
        {std::make_error_code(errc::permission_denied), true},
        {std::make_error_code(errc::operation_not_permitted), true},
        {std::make_error_code(errc::no_space_on_device), false},
        {std::make_error_code(errc::not_a_directory), false},
        {std::make_error_code(errc::no_such_file_or_directory), false},
        {std::make_error_code(errc::io_error), false},
        {{}, false},
    };
    // Comparing texts keeps the error's message in both values, where two bare booleans would not
    // tell which row failed.
    for (const auto& c : cases)
        CHECK_EQ(c.ec.message() + (fennick::write_refused(c.ec) ? " refused" : " other"),
                 c.ec.message() + (c.refused ? " refused" : " other"));
    CHECK(fennick::not_found(std::make_error_code(errc::no_such_file_or_directory)));
    CHECK(!fennick::not_found(std::make_error_code(errc::permission_denied)));
#ifdef _WIN32
    // Access denied and write protection, as GetLastError() gives them.
    CHECK(fennick::write_refused({5, std::system_category()}));
    CHECK(fennick::write_refused({19, std::system_category()}));
    CHECK(!fennick::write_refused({32, std::system_category()})); // a sharing violation
    // Both a missing file (2) and a missing folder on the path (3) count as not found.
    CHECK(fennick::not_found({2, std::system_category()}));
    CHECK(fennick::not_found({3, std::system_category()}));
#endif
}

TEST_CASE("the lock file is opened for writing, its folder made as a write makes it") {
    const fs::path secrets = scratch("open") / "data" / "secrets.bin";
    fennick::OpenedLock opened = fennick::open_store_lock(secrets, fennick::write_options());
    CHECK(!opened.error && opened.file.is_open());
    CHECK(opened.grant.access == Access::write && opened.grant.may_write());
    CHECK(!opened.grant.refusal);
    CHECK(fs::is_regular_file(secrets.parent_path() / "secrets.bin.lock"));
#ifndef _WIN32
    // The mask drops bits outside the ordinary permissions, so the folder must be exactly 0700.
    CHECK((fs::status(secrets.parent_path()).permissions() & fs::perms::all) ==
          fs::perms::owner_all);
#endif
    // Opening takes no lock yet.
    CHECK(free_for(fennick::lock_file(secrets), core::LockMode::exclusive));
}

TEST_CASE("a failure that is no refusal to write ends the operation") {
    const fs::path dir = scratch("failure");
    // The temporary stream closes at the end of this statement, so a regular file already stands
    // in the folder's place when the lock is opened.
    std::ofstream(dir / "data") << "a file where the folder should be";
    const fs::path secrets = dir / "data" / "secrets.bin";
    fennick::OpenedLock opened = fennick::open_store_lock(secrets, fennick::write_options());
    CHECK(opened.error && !fennick::write_refused(opened.error) && !opened.file.is_open());
    CHECK_EQ(opened.failed.string(), fennick::lock_file(secrets).string());
}

TEST_CASE("a lock file held by this process is counted, not locked again, until its last holder") {
    const fs::path dir = scratch("held");
    const fs::path a = dir / "a.lock", b = dir / "b.lock";
    fennick::HeldLocks held;
    core::FileLock first = taken(a);
    // The identity is read before the lock is moved into the table below.
    const core::FileId id = id_of(first);
    // Looking up an unknown file returns null and counts nobody: add makes one holder, the next
    // enter a second, and two leaves then free the lock.
    CHECK(held.enter(id) == nullptr);
    // Read access and a path set this grant apart from the default one added for b, so the check
    // on the inner holder proves which entry it got.
    fennick::Grant grant{Access::read, std::make_error_code(std::errc::read_only_file_system), a};
    held.add(id, std::move(first), grant);

    // The same file reached by another opening is the same entry.
    core::FileLock again;
    CHECK(!again.open(dir / "." / "a.lock"));
    const fennick::Grant* inner = held.enter(id_of(again));
    CHECK(inner && inner->access == Access::read && inner->refused == a);
    core::FileLock other = taken(b);
    const core::FileId other_id = id_of(other);
    held.add(other_id, std::move(other), fennick::Grant{});
    CHECK_EQ(held.size(), std::size_t(2));

    held.leave(id); // the inner holder
    // Even a shared probe fails, so the exclusive lock outlives the first leave.
    CHECK(!free_for(a, core::LockMode::shared));
    held.leave(id); // the outer one
    CHECK(free_for(a, core::LockMode::exclusive) && !free_for(b, core::LockMode::shared));
    CHECK(held.enter(id) == nullptr);
    held.leave(id); // no longer held: nothing happens
    held.leave(other_id);
    CHECK(free_for(b, core::LockMode::exclusive) && held.size() == 0);
}
