/*
 * Checks the table that maps session names to running sessions: lookup, ordered iteration,
 * replacement, the limit on entries and the administrator query. The table and its limit are
 * shared by the whole process, so a test must take out what it added and restore the limit, or
 * later counts go wrong. The sessions here are plain stack objects, entered with AddSession and
 * removed by name or by ending them.
 */
#include "lan/SessionRegistry.h"
#include "lan/NetSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sessions that are never started: only their registry entries matter.
struct Idle : CNetSession {
    // The sessions are locals of the tests, so DoneSession must not delete them.
    Idle() : CNetSession(true, 0) { m_bDeleteOnDone = false; }
    void OnDone() override { ++dones; }
    int dones = 0;
};

// Keeps the keys in the order they were visited. With stopAt at -1 the iteration is never stopped,
// as the count of keys is at least 1 when compared.
struct Calls {
    std::vector<std::string> keys;
    int stopAt = -1;
};

int Record(const char* key, CNetSession*, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    calls->keys.push_back(key);
    return static_cast<int>(calls->keys.size()) == calls->stopAt ? 5 : 0;
}

} // namespace

TEST(SessionRegistry, FindsByNameInAnyCaseAndIteratesInOrder)
{
    // Relies on the table being empty at the start; a walk over no entries returns 0.
    Calls none;
    EXPECT_EQ(ForEachSession(Record, &none), 0);
    EXPECT_TRUE(none.keys.empty());

    Idle a, b, c;
    ASSERT_TRUE(AddSession("Bravo", &b));
    ASSERT_TRUE(AddSession("alpha", &a));
    ASSERT_TRUE(AddSession("CHARLIE", &c));
    EXPECT_EQ(FindSession("ALPHA"), &a);
    EXPECT_EQ(FindSession("bravo"), &b);
    EXPECT_EQ(FindSession("Charlie"), &c);
    EXPECT_EQ(FindSession("delta"), nullptr);
    EXPECT_EQ(CountSessions(), 3);

    Calls calls;
    calls.stopAt = 2;
    // A callback's non-zero result stops the walk and is passed back, so "charlie" is not visited.
    // The keys arrive in lower case and sorted, whatever their spelling or order when added.
    EXPECT_EQ(ForEachSession(Record, &calls), 5);
    EXPECT_EQ(calls.keys, (std::vector<std::string> {"alpha", "bravo"}));

    // Replaced under the same name: the old session's end leaves the new
    // entry alone.
    Idle newer;
    ASSERT_TRUE(AddSession("ALPHA", &newer));
    // Given a session, the removal works only if the entry still belongs to it; given a name
    // alone, as below, it takes out whatever is there.
    RemoveSession("alpha", &a);
    EXPECT_EQ(FindSession("alpha"), &newer);
    RemoveSession("alpha");
    RemoveSession("bravo");
    RemoveSession("charlie");
    EXPECT_EQ(CountSessions(), 0);
}

TEST(SessionRegistry, CallbacksMayEndSessions)
{
    Idle a, b, c;
    a.m_strName = "a";
    b.m_strName = "b";
    c.m_strName = "c";
    AddSession("a", &a);
    AddSession("b", &b);
    AddSession("c", &c);
    // The first call ends every session, the others are then skipped.
    struct Ender {
        int calls = 0;
        CNetSession* all[3];
    } ender {0, {&a, &b, &c}};
    // The callback empties the table while it is being walked, so the walk must not go on to
    // entries that are gone: one call, three sessions ended.
    EXPECT_EQ(ForEachSession(
                  [](const char*, CNetSession*, void* user) {
                      auto* e = static_cast<Ender*>(user);
                      ++e->calls;
                      for (CNetSession* s : e->all)
                          s->DoneSession(1);
                      return 0;
                  },
                  &ender),
              0);
    EXPECT_EQ(ender.calls, 1);
    EXPECT_EQ(CountSessions(), 0);
    EXPECT_EQ(a.dones + b.dones + c.dones, 3);
    CloseAllSessions(); // nothing left: nothing happens
    EXPECT_EQ(a.dones, 1);
}

TEST(SessionRegistry, RefusesNewSessionsPastTheLimit)
{
    // The limit outlives the test, so it is put back at the end.
    const int saved = GetSessionLimit();
    SetSessionLimit(2);
    Idle a, b, c;
    EXPECT_TRUE(AddSession("one", &a));
    EXPECT_TRUE(AddSession("two", &b));
    EXPECT_FALSE(AddSession("three", &c));
    EXPECT_TRUE(AddSession("TWO", &c)); // a known name is not a new session
    EXPECT_EQ(CountSessions(), 2);
    // A starter gets no thread and no entry.
    c.m_strName = "three";
    EXPECT_FALSE(c.StartSessionThread("three"));
    EXPECT_EQ(c.m_pThread, nullptr);
    RemoveSession("one");
    RemoveSession("two");
    SetSessionLimit(saved);
    EXPECT_EQ(GetSessionLimit(), DEFAULT_MAX_LAN_SESSIONS);
}

TEST(SessionRegistry, TellsWhetherTheAdministratorIsConnected)
{
    Idle dispatcher, admin;
    AddSession("DISPATCHER", &dispatcher);
    // The name counts in any case, alone or followed by a dot and more; a further letter, as in
    // the last row, makes it a different name.
    const std::pair<const char*, bool> cases[] = {
        {"&TW&CP&PO", true},
        {"&tw&cp&po.1", true},
        {"&tw&cp&pr.0\\PC-A", false},
        {"&tw&cp&pox", false},
    };
    for (const auto& [name, expected] : cases) {
        // The dispatcher's entry stays throughout, so a false result comes from the names and not
        // from an empty table.
        AddSession(name, &admin);
        EXPECT_EQ(IsAdministratorSessionRegistered(), expected) << name;
        RemoveSession(name);
    }
    EXPECT_FALSE(IsAdministratorSessionRegistered());
    RemoveSession("dispatcher");
}
