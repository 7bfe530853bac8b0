#include "server/ui/ServerFrame.h"

#include "platform/WinApp.h"
#include "server/core/ProductIdentity.h"
#include "server/ui/ServerView.h"
#include "tests/server/ui/UiFixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace {

class FakeHost : public CFrameHost {
public:
    CIPostOffice* FramePostOffice() override { return po; }
    bool IsAdministratorConnected() override { return admin; }
    bool HasIpcClients() override { return ipc; }
    bool HasActiveConnections() override { return inet; }
    void StopServer() override { ++stops; }
    bool IsCommandEnabled(unsigned id) override { return !disabled.count(id); }
    void OnCommand(unsigned id) override { commands.push_back(id); }

    CIPostOffice* po = nullptr;
    bool admin = false, ipc = false, inet = false;
    int stops = 0;
    std::set<unsigned> disabled;
    std::vector<unsigned> commands;
};

class ServerFrameTest : public UiStoreTest {
protected:
    void SetUp() override
    {
        UiStoreTest::SetUp();
        SetProductType(PRODUCT_TYPE_SERVER);
        host.po = m_po;
        CServerFrame::s_pfnTrayAvailable = [] { return true; };
    }
    void TearDown() override
    {
        CServerFrame::s_pfnTrayAvailable = nullptr;
        UiStoreTest::TearDown();
    }
    CWinApp app{"KORVOSERVER-test"};
    FakeHost host;
};

const char* const kQuit = "Are you sure you want to shutdown\nQuorvane Tarnwick Server?";
const char* const kPanel = "Postoffice is editing via Control Panel !\n Are you sure you want to shutdown ?";
const char* const kIpc = "One or more IPC clients are active !\n Are you sure you want to shutdown ?";
const char* const kInet = "One or more Internet clients are active !\n Are you sure you want to shutdown ?";

TEST_F(ServerFrameTest, ShutDownAsksItsQuestionsInOrderAndNoAnywhereKeepsTheServer)
{
    struct Case {
        bool admin, ipc, inet;
        std::vector<std::string> asked;
    } cases[] = {
        {false, false, false, {kQuit}},
        {true, false, false, {kQuit, kPanel}},
        {false, true, true, {kQuit, kIpc, kInet}},
        {true, true, true, {kQuit, kPanel, kIpc, kInet}},
    };
    for (const Case& c : cases) {
        host.admin = c.admin;
        host.ipc = c.ipc;
        host.inet = c.inet;
        // No at each question in turn: nothing happens.
        for (size_t no = 0; no < c.asked.size(); ++no) {
            CServerFrame frame(&host);
            boxes.clear();
            answers.assign(no, IDYES);
            answers.push_back(IDNO);
            EXPECT_FALSE(frame.OnShutDown());
            EXPECT_EQ(boxes, std::vector<std::string>(c.asked.begin(), c.asked.begin() + long(no) + 1));
            EXPECT_EQ(host.stops, 0);
            EXPECT_FALSE(frame.IsShuttingDown());
        }
        CServerFrame frame(&host);
        boxes.clear();
        answers.assign(c.asked.size(), IDYES);
        frame.show();
        EXPECT_TRUE(frame.OnShutDown());
        EXPECT_EQ(boxes, c.asked);
        EXPECT_EQ(host.stops, 1);
        EXPECT_FALSE(frame.isVisible());
        host.stops = 0;
        // Clicks after the confirmation do nothing.
        frame.OnTrayNotify(WM_LBUTTONDBLCLK);
        EXPECT_FALSE(frame.isVisible());
    }
}

TEST_F(ServerFrameTest, TheWindowPositionIsSavedAtShutDownAndUsedAtTheNextStart)
{
    const std::string section = GetSettingsSectionName(false);
    {
        CServerFrame frame(&host);
        frame.setGeometry(40, 50, 500, 300);
        frame.showMinimized();
        answers = {IDYES};
        ASSERT_TRUE(frame.OnShutDown());
        const QRect r = frame.normalGeometry();
        EXPECT_EQ(app.GetProfileInt(section.c_str(), "WinPosLeft", 0), r.left());
        EXPECT_EQ(app.GetProfileInt(section.c_str(), "WinPosTop", 0), r.top());
        EXPECT_EQ(app.GetProfileInt(section.c_str(), "WinPosWidth", 0), 500);
        EXPECT_EQ(app.GetProfileInt(section.c_str(), "WinPosHeight", 0), 300);
    }
    // Start after start the window comes back where it was, not moved by
    // its frame.
    for (int start = 0; start < 3; ++start) {
        CServerFrame again(&host);
        again.OnTrayNotify(WM_LBUTTONDBLCLK);
        QCoreApplication::processEvents();
        EXPECT_EQ(again.geometry(), QRect(40, 50, 500, 300)) << "start " << start;
        answers = {IDYES};
        ASSERT_TRUE(again.OnShutDown());
    }
}

TEST_F(ServerFrameTest, DoubleClickShowsTheFrameTitledWithThePostOffice)
{
    CServerFrame frame(&host);
    host.po = nullptr; // not open yet: ignored
    frame.OnTrayNotify(WM_LBUTTONDBLCLK);
    EXPECT_FALSE(frame.isVisible());
    host.po = m_po;
    frame.OnTrayNotify(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_EQ(frame.windowTitle().toStdString(), "Quorvane Tarnwick Server - Test Office");
    // Minimised with a tray icon: hidden.
    frame.showMinimized();
    QCoreApplication::processEvents();
    EXPECT_FALSE(frame.isVisible());
    frame.OnTrayNotify(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.isMinimized());
}

TEST_F(ServerFrameTest, WithoutATrayIconMinimisingKeepsTheWindow)
{
    CServerFrame::s_pfnTrayAvailable = [] { return false; };
    CServerFrame frame(&host);
    EXPECT_FALSE(frame.IsTrayIconAdded());
    frame.showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame.isVisible());
    // Nothing to put the tip in.
    frame.SetTrayTip("line");
    EXPECT_EQ(frame.GetTrayTip(), "");
}

TEST_F(ServerFrameTest, TheTipFollowsTheLastLogLineCutTo63)
{
    CServerFrame frame(&host);
    ASSERT_TRUE(frame.IsTrayIconAdded());
    frame.GetView()->AddLine("first");
    EXPECT_EQ(frame.GetTrayTip(), "first");
    const std::string longLine(100, 'x');
    frame.GetView()->AddLine(longLine);
    EXPECT_EQ(frame.GetTrayTip(), longLine.substr(0, 63));
}

TEST_F(ServerFrameTest, TheAdministrationMenuAsksTheApplicationWhatIsEnabled)
{
    CServerFrame frame(&host);
    host.disabled = {ID_STOP_SERVER, ID_CONFIGURATION};
    std::unique_ptr<QMenu> menu(frame.MakeAdministrationMenu(nullptr));
    std::map<std::string, bool> enabled;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            enabled[a->text().toStdString()] = a->isEnabled();
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"&Configuration...", false},
                                                     {"&Status Display...", true},
                                                     {"Start Server...", true},
                                                     {"Stop Server...", false},
                                                     {"Shut &Down", true}}));
    for (QAction* a : menu->actions())
        if (a->text() == "&Status Display...")
            a->trigger();
    EXPECT_EQ(host.commands, std::vector<unsigned>{ID_STATUS_DISPLAY});
}

} // namespace
