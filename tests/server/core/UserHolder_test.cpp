/*
 * Checks how CUserHolder pairs taking and giving back a user's lock, and when it drops its
 * reference to the user. The holder works on fake users that share one Lock, which records the
 * current owner and a journal of calls. Tests compare the journal to see which calls the holder
 * made, in which order, and which it answered by itself without reaching the user.
 */
#include "server/core/UserHolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One user of a post office whose lock, like the store's, goes to one taker
// at a time. Every call that matters is written to a shared journal.
struct Lock {
    // Null while the lock is free; otherwise the address of the fake that took it.
    const void* owner = nullptr;
    std::vector<std::string> journal;
};

// Several fakes can share one Lock, which makes them compete as separate openings of the same
// user. Taking fails while there is an owner, even if that is the caller itself, and giving back
// fails for anyone but the owner. The remaining methods are stubs that these tests do not depend
// on.
class FakeUser : public CIMailBox {
public:
    FakeUser(Lock& lock, const char* name) : m_lock(lock), m_name(name) {}

    uint32_t AddRef() override { return ++m_nRefs; }
    uint32_t Release() override
    {
        // Nothing is deleted at zero: the fakes live on the test's stack, so the count can still
        // be read afterwards.
        m_lock.journal.push_back(m_name + " Release");
        return --m_nRefs;
    }
    PORESULT Activate(int take) override
    {
        m_lock.journal.push_back(m_name + " Activate " + std::to_string(take));
        if (take) {
            if (m_lock.owner)
                return PO_E_ACCESS;
            m_lock.owner = this;
            return PO_OK;
        }
        if (m_lock.owner != this)
            return PO_E_ACCESS;
        m_lock.owner = nullptr;
        return PO_OK;
    }
    PORESULT AddAlias(const char*) override { return PO_E_FAILED; }
    PORESULT RemoveAlias(const char*) override { return PO_E_FAILED; }
    PORESULT GetAliases(std::string&) override { return PO_E_FAILED; }
    PORESULT Commit(int) override { return PO_OK; }
    PORESULT GetStorage(CStorage&) override { return PO_E_FAILED; }
    PORESULT GetName(char*, unsigned) override { return PO_E_FAILED; }
    PORESULT GetDisplayName(std::string&) override { return PO_E_FAILED; }
    PORESULT SetDistinguishedName(const std::string&) override { return PO_E_FAILED; }
    PORESULT GetDistinguishedName(std::string&) override { return PO_E_FAILED; }
    PORESULT CheckPassword(const char*) override { return PO_E_ACCESS; }
    PORESULT ChangeName(const char*, const char*) override { return PO_E_FAILED; }
    PORESULT SetPassword(const char*) override { return PO_E_FAILED; }
    PORESULT Serialize(CArchive&) override { return PO_E_FAILED; }

    // Starts at one, the reference that Attach hands over to the holder.
    uint32_t m_nRefs = 1;

private:
    Lock& m_lock;
    std::string m_name;
};

using Journal = std::vector<std::string>;

TEST(UserHolder, TakesTheLockOnceAndGivesItBackOnlyWhenItTookIt)
{
    Lock lock;
    FakeUser user(lock, "a");
    CUserHolder holder;
    EXPECT_FALSE(holder.Deactivate()); // nothing held
    holder.Attach(&user);
    EXPECT_FALSE(holder.Deactivate()); // held, not activated: no call
    EXPECT_TRUE(holder.TryActivate());
    EXPECT_FALSE(holder.TryActivate()); // already has it: no call
    EXPECT_TRUE(holder.Deactivate());
    EXPECT_FALSE(holder.Deactivate());
    // Six calls on the holder led to two on the user; the other four were answered from the
    // holder's own state.
    EXPECT_EQ(lock.journal, (Journal{"a Activate 1", "a Activate 0"}));
    holder.Release();
    // Attach took over the existing reference without adding one, so a single Release brings the
    // count from 1 to 0.
    EXPECT_EQ(user.m_nRefs, 0u);
}

TEST(UserHolder, TwoHoldersOfOneUserExcludeEachOtherUntilTheFirstGivesBack)
{
    Lock lock;
    FakeUser first(lock, "a"), second(lock, "b");
    // Declared after the lock and the fakes, so the holders are destroyed first. The second one
    // still has the lock at the end of the test and needs both for its cleanup.
    CUserHolder one, two;
    one.Attach(&first);
    two.Attach(&second);
    EXPECT_TRUE(one.TryActivate());
    EXPECT_FALSE(two.TryActivate());
    EXPECT_FALSE(two.IsActivated());
    EXPECT_FALSE(two.Deactivate()); // the loser must not free the winner's lock
    EXPECT_EQ(lock.owner, &first);
    EXPECT_TRUE(one.Deactivate());
    EXPECT_TRUE(two.TryActivate());
}

TEST(UserHolder, DestroyingALockedHolderDeactivatesOnceThenReleases)
{
    Lock lock;
    FakeUser user(lock, "a");
    {
        CUserHolder holder;
        holder.Attach(&user);
        ASSERT_TRUE(holder.TryActivate());
        // Leaves just the calls of the destructor in the journal. The lock has to go back before
        // the reference, since the user may not be used after its Release.
        lock.journal.clear();
    }
    EXPECT_EQ(lock.journal, (Journal{"a Activate 0", "a Release"}));
    EXPECT_EQ(lock.owner, nullptr);
}

TEST(UserHolder, AttachAndReleaseDropTheUserWithoutDeactivating)
{
    Lock lock;
    FakeUser a(lock, "a"), b(lock, "b");
    CUserHolder holder;
    holder.Attach(&a);
    holder.Attach(&b); // a is released
    EXPECT_EQ(a.m_nRefs, 0u);
    EXPECT_EQ(holder.Get(), &b);
    ASSERT_TRUE(holder.TryActivate());
    lock.journal.clear();
    holder.Release();
    // There is no "b Activate 0": Release forgets the activation without giving the lock back, and
    // lock.owner still points to b. Code that wants the lock free calls Deactivate first.
    EXPECT_EQ(lock.journal, (Journal{"b Release"}));
    EXPECT_EQ(holder.Get(), nullptr);
    EXPECT_FALSE(holder.IsActivated());
    EXPECT_FALSE(holder.TryActivate()); // no user
}

} // namespace
