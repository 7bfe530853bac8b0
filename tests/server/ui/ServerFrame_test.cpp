/*
 * Drives the server's main frame against a fake host: its shutdown questions, saved window
 * position, tray icon and tip, and administration menu. The frame's queries are answered from the
 * host's plain fields, and what it asks of the host is recorded there. The fixture plays the user:
 * message boxes take their replies from answers and leave their texts in boxes. Tests set these up
 * first, call the frame, then compare the records. A static hook decides whether a tray is
 * available, so the result does not depend on the desktop.
 */
#include "server/ui/ServerFrame.h"

#include "platform/WinApp.h"
#include "server/core/ProductIdentity.h"
#include "server/ui/IdentificationDlg.h"
#include "server/ui/ServerStatus.h"
#include "server/ui/ServerView.h"
#include "tests/server/ui/UiFixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace {

// Stands for the application behind the frame. Queries read the fields at the moment of the call,
// so a test can change them after the frame is made. StopServer and OnCommand only record, so a
// confirmed shutdown stops nothing real and the test can go on with another frame.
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
        // A quit request and the static tray hook both outlive the frame, so they are cleared here
        // to keep one test from affecting the next.
        ForgetQuitRequest();
        CServerFrame::s_pfnTrayAvailable = nullptr;
        UiStoreTest::TearDown();
    }
    CWinApp app{"KORVOSERVER-test"};
    FakeHost host;
};

// The exact texts, in the order OnShutDown asks them. The first comes in every case below; the
// other three depend on the host's admin, ipc and inet flags.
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
            // A new frame for each refusal, so that nothing left from the previous one can
            // influence the questions.
            CServerFrame frame(&host);
            boxes.clear();
            // With four questions and no = 2 the answers are yes, yes, no, and boxes must hold
            // just the first three questions: a No ends the asking.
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
        // Back to 0 for the next case, whose refusals expect that no stop was made.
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
        // Minimised before the shutdown, so the saved values must be those of the normal window,
        // not of its minimised state.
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
        // Each round saves the position again and the next one loads it, so a shift by the
        // border's size, even a small one, would add up from start to start.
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
    // The same frame now reacts: it asks the host for the post office at the click, not just once
    // when it is made.
    host.po = m_po;
    frame.OnTrayNotify(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_EQ(frame.windowTitle().toStdString(), "Quorvane Tarnwick Server - Test Office");
    // Minimised with a tray icon: hidden.
    frame.showMinimized();
    // The hiding may follow the minimising only when events are handled, so they run before the
    // check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(frame.isVisible());
    frame.OnTrayNotify(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(frame.isVisible());
    EXPECT_FALSE(frame.isMinimized());
}

TEST_F(ServerFrameTest, WithoutATrayIconMinimisingKeepsTheWindow)
{
    // Replaces the fixture's hook before the frame is made, since the very next check expects a
    // frame without an icon.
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
    // Added on the view's own thread, the line reaches the tip at once and no events need to run
    // before the check.
    frame.GetView()->AddLine("first");
    EXPECT_EQ(frame.GetTrayTip(), "first");
    const std::string longLine(100, 'x');
    frame.GetView()->AddLine(longLine);
    EXPECT_EQ(frame.GetTrayTip(), longLine.substr(0, 63));
}

// A window of its own, as the tray icon's is on a desktop: counts the
// presses that reach it.
class TrayStandIn : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST_F(ServerFrameTest, TheTrayAnswersWhileTheServersDialogsAreOpen)
{
    CServerFrame frame(&host);
    TrayStandIn tray;
    tray.resize(24, 24);
    tray.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray));
    // With nothing open a click reaches it.
    QTest::mouseClick(tray.windowHandle(), Qt::LeftButton, {}, QPoint(12, 12));
    // Proves that the simulated click works at all, so a press missing later can be put down to
    // the open dialog.
    ASSERT_EQ(tray.presses, 1);
    // What the commands open: a dialog over the frame (the settings), the
    // identification with and without an owner, and the status display.
    QDialog settings(&frame);
    // The failure messages below print this name to tell which dialog failed.
    settings.setObjectName(QStringLiteral("settings"));
    CIdentificationDlg owned(m_po, &frame), alone(m_po, nullptr);
    CServerStatus status(m_po, nullptr);
    QDialog* dialogs[] = {&settings, &owned, &alone, &status};
    // The host now refuses these commands, shutting down among them, and the frame's close is
    // expected to respect that.
    host.disabled = {ID_CONFIGURATION, ID_STATUS_DISPLAY, ID_SHUT_DOWN};
    for (QDialog* dialog : dialogs) {
        const int before = tray.presses;
        bool closeRefused = false, dialogInFront = false;
        // Queued before exec, so it runs inside the dialog's own event loop. The findings go into
        // locals that are checked after exec returns, and the reject at the end is what lets it
        // return.
        QTimer::singleShot(0, dialog, [&] {
            QTest::mouseClick(tray.windowHandle(), Qt::LeftButton, {}, QPoint(12, 12));
            // A double click shows the frame, with the dialog still in
            // front of it and the keyboard's.
            frame.OnTrayNotify(WM_LBUTTONDBLCLK);
            QCoreApplication::processEvents();
            dialogInFront = QGuiApplication::focusWindow() == dialog->windowHandle();
            // Meanwhile the frame's own close does not shut down.
            frame.close();
            QCoreApplication::processEvents();
            // An empty boxes means that the close did not even ask the first shutdown question.
            closeRefused = boxes.empty() && !frame.IsShuttingDown();
            dialog->reject();
        });
        dialog->exec();
        EXPECT_EQ(tray.presses, before + 1) << dialog->objectName().toStdString();
        EXPECT_TRUE(dialogInFront) << dialog->objectName().toStdString();
        EXPECT_TRUE(closeRefused) << dialog->objectName().toStdString();
    }
}

TEST_F(ServerFrameTest, TheAdministrationMenuAsksTheApplicationWhatIsEnabled)
{
    CServerFrame frame(&host);
    host.disabled = {ID_STOP_SERVER, ID_CONFIGURATION};
    // Made without a parent, so no other object would delete the menu; the test owns it.
    std::unique_ptr<QMenu> menu(frame.MakeAdministrationMenu(nullptr));
    std::map<std::string, bool> enabled;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            enabled[a->text().toStdString()] = a->isEnabled();
    // The map compares texts and states but not the order of the entries. Just the two ids in
    // disabled come out as false; the other three stay enabled.
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"&Configuration...", false},
                                                     {"&Status Display...", true},
                                                     {"Start Server...", true},
                                                     {"Stop Server...", false},
                                                     {"Shut &Down", true}}));
    for (QAction* a : menu->actions())
        if (a->text() == "&Status Display...")
            a->trigger();
    // One trigger must reach the host as one command, carrying the id of that entry.
    EXPECT_EQ(host.commands, std::vector<unsigned>{ID_STATUS_DISPLAY});
}

} // namespace
