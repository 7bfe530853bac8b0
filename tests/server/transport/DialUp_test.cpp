/*
 * Checks CDialUp through its return values, the handle it holds and the lines it logs. The first
 * test runs without a Remote Access library; the others load a fake one whose state the test reads
 * and changes through a pointer found with dlsym. A test lists connections or sets a dial result
 * first, then calls Connect, then looks at the counters. Where the hang-up matters, the CDialUp
 * sits in an inner scope so that its destructor has run before the checks.
 */
#include "server/transport/DialUp.h"
#include "tests/server/core/LogCapture.h"
#include "tests/server/transport/fake_ras/FakeRas.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

using Lines = std::vector<std::string>;

TEST(DialUp, WithoutTheLibraryEveryCallReportsError8)
{
    RasApi::Load(); // there is no Remote Access library on this platform
    ASSERT_EQ(RasApi::s_hModule, nullptr);
    LogCapture log;
    DWORD size = 0, count = 0;
    EXPECT_EQ(CallRasEnumConnections(nullptr, &size, &count), 8u);
    EXPECT_EQ(CallRasHangUp(nullptr), 8u);
    EXPECT_EQ(GetRasErrorText(8), "");
    {
        CDialUp dialUp;
        EXPECT_FALSE(dialUp.Connect("Office"));
        EXPECT_EQ(dialUp.m_hRasConn, nullptr);
        // The second call logs the same two lines again, so a failed attempt does not keep the
        // next one from trying.
        EXPECT_FALSE(dialUp.Connect("Office"));
    }
    EXPECT_EQ(log.Lines("DIAL"), (Lines{"DialUp connection 'Office'...", "DialUp failed: ''",
                                        "DialUp connection 'Office'...", "DialUp failed: ''"}));
}

class FakeDialUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        RasApi::Load(TW_FAKE_RAS_PATH);
        ASSERT_NE(RasApi::s_hModule, nullptr) << dlerror();
        auto state = reinterpret_cast<FakeRas* (*)()>(dlsym(RasApi::s_hModule, "FakeRasState"));
        ASSERT_NE(state, nullptr);
        ras = state();
        // Zeroing leaves no connections, no dial error and both counters at 0, so dials and
        // hangUps count this test's calls alone.
        std::memset(ras, 0, sizeof *ras);
    }
    // Loading without a path leaves no module on this platform, as the first test asserts, so the
    // fake does not reach later tests.
    void TearDown() override { RasApi::Load(); }

    void ListConnection(const char* entry, DWORD state)
    {
        std::strcpy(ras->connections[ras->count].entry, entry);
        ras->connections[ras->count++].state = state;
    }

    FakeRas* ras = nullptr;
    LogCapture log;
};

TEST_F(FakeDialUp, DialsOnceAndKeepsTheConnection)
{
    {
        CDialUp dialUp;
        EXPECT_TRUE(dialUp.Connect("Office"));
        // This call finds the held connection still up: it adds the StatusConnect line and no
        // second dial.
        EXPECT_TRUE(dialUp.Connect("Office"));
        EXPECT_EQ(ras->dials, 1);
        EXPECT_STREQ(ras->lastDialled, "Office");
    }
    EXPECT_EQ(ras->hangUps, 1);
    EXPECT_EQ(log.Lines("DIAL"),
              (Lines{"DialUp connection 'Office'...", "DialUp connection 'Office' as 'modem', 'Fake Modem 0'",
                     "DialUp connection 'Office' StatusConnect", "DialUp connection done"}));
}

TEST_F(FakeDialUp, TakesOverAConnectionAlreadyUp)
{
    ListConnection("Other", RASCS_Connected);
    ListConnection("Office", RASCS_Connected);
    {
        CDialUp dialUp;
        EXPECT_TRUE(dialUp.Connect("Office"));
        // Handle 2 belongs to the second connection listed, so the entry was found by name and not
        // by taking the first one that is up.
        EXPECT_EQ(dialUp.m_hRasConn, reinterpret_cast<HRASCONN>(2));
        EXPECT_TRUE(dialUp.Connect("Office"));
    }
    EXPECT_EQ(ras->dials, 0);
    EXPECT_EQ(ras->hangUps, 1); // hung up when the worker ends, though another program dialled it
    EXPECT_EQ(log.Lines("DIAL"),
              (Lines{"DialUp connection: 'Office' already connected", "DialUp connection 'Office' StatusConnect",
                     "DialUp connection done"}));
}

TEST_F(FakeDialUp, ListedButNotConnectedFailsWithoutDialling)
{
    ListConnection("Office", 0x1000);
    CDialUp dialUp;
    EXPECT_FALSE(dialUp.Connect("Office"));
    EXPECT_EQ(dialUp.m_hRasConn, nullptr);
    EXPECT_EQ(ras->dials, 0);
    EXPECT_EQ(log.Lines("DIAL"), (Lines{"DialUp connection 'Office' exists, but NOT connected"}));
}

TEST_F(FakeDialUp, RedialsAfterTheLineDrops)
{
    CDialUp dialUp;
    ASSERT_TRUE(dialUp.Connect("Office"));
    // Nothing was listed beforehand, so the dialled connection sits in slot 0.
    ras->connections[0].state = 0; // the line dropped
    EXPECT_TRUE(dialUp.Connect("Office"));
    EXPECT_EQ(ras->dials, 2);
    Lines lines = log.Lines("DIAL");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "DialUp connection done");
    EXPECT_EQ(lines[3], "DialUp connection 'Office'...");
}

TEST_F(FakeDialUp, EntryNamesAreCaseSensitive)
{
    // This connection is up, but its name differs in case, so it is not taken over and "Office" is
    // dialled.
    ListConnection("office", RASCS_Connected);
    CDialUp dialUp;
    EXPECT_TRUE(dialUp.Connect("Office"));
    EXPECT_EQ(ras->dials, 1);
    EXPECT_STREQ(ras->lastDialled, "Office");
}

TEST_F(FakeDialUp, AFailedDialIsReportedWithRasText)
{
    ras->dialResult = 676;
    CDialUp dialUp;
    EXPECT_FALSE(dialUp.Connect("Office"));
    EXPECT_EQ(dialUp.m_hRasConn, nullptr);
    EXPECT_EQ(log.Lines("DIAL"), (Lines{"DialUp connection 'Office'...", "DialUp failed: 'fake error 676'"}));
}
