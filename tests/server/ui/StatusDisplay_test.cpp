/*
 * Runs the server's status window against a real store and checks what its tree, list, counters,
 * toolbar and menus show. The fixture fills the store first, then a test builds the window and
 * drives it: the current tree item decides the list's columns and rows, and the selected row is
 * what a deletion works on. Tests then compare the list with the folder itself, opened separately.
 * Message boxes are answered from a queue that must be filled before the call that raises them.
 * The sort order lives in globals outside the window, so it is reset for each test.
 */
#include "server/ui/ServerStatus.h"

#include "platform/StringTable.h"
#include "postoffice/FaultInjection.h"
#include "server/core/OutgoingQueueLock.h"
#include "server/core/ServerContext.h"
#include "server/core/UserHolder.h"
#include "server/ui/ToolBarCtrlEx.h"
#include "tests/server/ui/UiFixture.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Seeds the store in SetUp, before the test body builds its window, because the window reads the
// mailboxes while it is constructed.
class StatusDisplayTest : public UiStoreTest {
protected:
    void SetUp() override
    {
        UiStoreTest::SetUp();
        // Both globals outlive a window, so without this reset a test that clicks headers would
        // hand its order to the next one. Direction 1 is ascending.
        g_nSortColumn = 0;
        g_nSortDirection = 1;
        // The list shows local time; with TZ fixed, the expected texts hold on any machine. tzset
        // makes the C library read the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        AddUser("zoe");
        AddUser("bob");
        CMailBoxPtr out(OutgoingFolder());
        // The values are picked so that sorts differ: by length the order is b (100), c (200), a
        // (300), while a and c tie on time 1000.
        outElements = {Put(out.Get(), {"<a@x>", 300, 1000, "beta.example", 2, "one.example"}),
                       Put(out.Get(), {"<b@x>", 100, 3000, "Alpha.example", 1, "two.example"}),
                       Put(out.Get(), {"<c@x>", 200, 1000, "gamma.example", 3, "three.example"})};
        CMailBoxPtr bob(CMailBox::Open("bob"));
        bobElement = Put(bob.Get(), {"<bob1@x>", 50, 2000, "lan-pc"});
    }

    // The helpers below rest on this layout: a single root, with the queue as child 0 and the
    // parent of the users' mailboxes as child 1. Each call walks the tree again, so no item
    // pointer is carried over a refresh.
    QTreeWidgetItem* Root(CServerStatus& s) { return s.Tree()->topLevelItem(0); }
    QTreeWidgetItem* Outgoing(CServerStatus& s) { return Root(s)->child(0); }
    QTreeWidgetItem* Users(CServerStatus& s) { return Root(s)->child(1); }
    // Looks only below the users' parent, so the queue is not found even under the same text. The
    // match is case-sensitive, and an unlisted name gives null.
    QTreeWidgetItem* User(CServerStatus& s, const char* name)
    {
        QTreeWidgetItem* users = Users(s);
        for (int i = 0; i < users->childCount(); ++i)
            if (users->child(i)->text(0) == QLatin1String(name))
                return users->child(i);
        return nullptr;
    }
    // Message ids in the order shown, so one comparison covers the row count, the content and the
    // sort.
    static std::vector<std::string> Ids(CServerStatus& s)
    {
        std::vector<std::string> ids;
        for (int i = 0; i < s.List()->topLevelItemCount(); ++i)
            ids.push_back(s.List()->topLevelItem(i)->text(0).toStdString());
        return ids;
    }
    // The name is the widget's Qt object name and must belong to an existing QLineEdit, since
    // findChild gives null otherwise.
    static std::string Edit(CServerStatus& s, const char* name)
    {
        return s.findChild<QLineEdit*>(name)->text().toStdString();
    }

    std::vector<std::string> outElements;
    // Element name of bob's one message, with which a test removes it directly from the folder.
    std::string bobElement;
};

TEST_F(StatusDisplayTest, OpensWithCountersTreeAndAnEmptyListWithoutColumns)
{
    CServerStatus s(m_po);
    EXPECT_EQ(Edit(s, "users"), "0");
    EXPECT_EQ(Edit(s, "smtp"), "0");
    EXPECT_EQ(Edit(s, "received"), "0");
    // The start time differs on each run, so only the separator is looked for; the rfind below,
    // limited to position 0, is a prefix test that leaves the minutes open.
    EXPECT_NE(Edit(s, "startedOn").find(", "), std::string::npos);
    EXPECT_EQ(Edit(s, "totalTime").rfind("days: 0, hours: 00, mins: ", 0), 0u) << Edit(s, "totalTime");
    ASSERT_EQ(s.Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Root(s)->text(0), "Tarnwick Server");
    ASSERT_EQ(Root(s)->childCount(), 2);
    EXPECT_EQ(Outgoing(s)->text(0), "Outgoing Mail");
    EXPECT_EQ(Users(s)->text(0), "User Mailboxes");
    std::vector<std::string> users;
    for (int i = 0; i < Users(s)->childCount(); ++i)
        users.push_back(Users(s)->child(i)->text(0).toStdString());
    // The fixture adds zoe before bob, so this order comes from sorting. The admin mailbox is
    // there without being added here.
    EXPECT_EQ(users, (std::vector<std::string>{"admin", "bob", "zoe"}));
    EXPECT_EQ(s.Tree()->currentItem(), nullptr);
    EXPECT_EQ(s.List()->columnCount(), 0);
    EXPECT_EQ(s.List()->topLevelItemCount(), 0);
    EXPECT_FALSE(s.ToolBar()->IsButtonEnabled(ID_DELETE_MESSAGE));
}

// The users counter adds the application's post-office LAN sessions to the
// protocol sessions; the windows learn of LAN sessions only through the
// context.
TEST_F(StatusDisplayTest, TheUsersCounterCountsTheContextsLanSessions)
{
    // The context is never passed to the window: it is enough that it exists when the window is
    // built. Being declared first, it also outlives the window.
    struct LanContext : CServerContext {
        int CountPostOfficeSessions() override { return 2; }
    } context;
    CServerStatus s(m_po);
    EXPECT_EQ(Edit(s, "users"), "2");
}

TEST_F(StatusDisplayTest, TheSelectedItemDecidesTheColumnsAndRows)
{
    CServerStatus s(m_po);
    // Changing the current item is enough to fill the list; no separate refresh call is needed.
    s.Tree()->setCurrentItem(Outgoing(s));
    EXPECT_EQ(s.Columns(), 6);
    EXPECT_EQ(s.List()->headerItem()->text(0), "Mesage Identifier");
    EXPECT_EQ(s.List()->headerItem()->text(5), "Host");
    EXPECT_EQ(Ids(s), (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
    QTreeWidgetItem* a = s.List()->topLevelItem(0);
    EXPECT_EQ(a->text(1), "300");
    // 1000 seconds after the epoch is 16 minutes and 40 seconds past midnight.
    EXPECT_EQ(a->text(2), "01 Jan 1970 00:16:40");
    EXPECT_EQ(a->text(3), "beta.example");
    // Column 4 is the number of recipients and column 5 the domain they share, not the origin
    // host, which stands in column 3.
    EXPECT_EQ(a->text(4), "2");
    EXPECT_EQ(a->text(5), "one.example");
    EXPECT_EQ(s.findChild<QLabel*>("items")->text(), " Items: 3");

    s.Tree()->setCurrentItem(User(s, "bob"));
    EXPECT_EQ(s.Columns(), 4);
    EXPECT_EQ(Ids(s), std::vector<std::string>{"<bob1@x>"});
    // An empty mailbox still has its four columns, unlike the two fixed items below, which have no
    // folder and so no columns either.
    s.Tree()->setCurrentItem(User(s, "zoe"));
    EXPECT_EQ(s.Columns(), 4);
    EXPECT_TRUE(Ids(s).empty());
    EXPECT_EQ(s.findChild<QLabel*>("items")->text(), " Items: 0");

    for (QTreeWidgetItem* fixed : {Root(s), Users(s)}) {
        s.Tree()->setCurrentItem(fixed);
        EXPECT_EQ(s.Columns(), 0);
        EXPECT_EQ(s.List()->columnCount(), 0);
        EXPECT_EQ(s.List()->topLevelItemCount(), 0);
    }
}

TEST_F(StatusDisplayTest, ColumnClicksFlipTheSortAndTiesKeepTheirOrder)
{
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(Outgoing(s));
    // The selection must follow the message and not the row number: b starts in row 1, moves to
    // row 0 on the first click and to row 2 on the second.
    s.List()->setCurrentItem(s.List()->topLevelItem(1)); // <b@x>
    // The steps build on each other. A click on the current sort column flips the direction, and a
    // click on another one starts ascending. In the second click on column 2, b comes first but a
    // stays ahead of c, so descending is not simply the ascending list reversed.
    struct Step {
        int column;
        std::vector<std::string> ids;
    } steps[] = {
        {1, {"<b@x>", "<c@x>", "<a@x>"}},  // Length ascending
        {1, {"<a@x>", "<c@x>", "<b@x>"}},  // then descending
        {3, {"<b@x>", "<a@x>", "<c@x>"}},  // Sender ascending, case ignored
        {2, {"<a@x>", "<c@x>", "<b@x>"}},  // a and c share a time: they keep their order
        {2, {"<b@x>", "<a@x>", "<c@x>"}},
        {0, {"<a@x>", "<b@x>", "<c@x>"}},
        {9, {"<a@x>", "<b@x>", "<c@x>"}},  // no such column: nothing changes
    };
    for (const Step& step : steps) {
        s.OnColumnClick(step.column);
        EXPECT_EQ(Ids(s), step.ids) << "column " << step.column;
        ASSERT_NE(s.RowOf(s.SelectedRow()), nullptr);
        EXPECT_EQ(s.RowOf(s.SelectedRow())->m_strMessageId, "<b@x>");
    }
    // A list with no folder behind it has nothing to sort.
    s.Tree()->setCurrentItem(Root(s));
    const int column = g_nSortColumn, direction = g_nSortDirection;
    s.OnColumnClick(1);
    EXPECT_EQ(g_nSortColumn, column);
    EXPECT_EQ(g_nSortDirection, direction);
}

TEST_F(StatusDisplayTest, DeletingMovesTheSelectionAndRemovesTheElement)
{
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(Outgoing(s));
    // The last row is chosen because no row can move up into its place; the selection has to go
    // back to row 1.
    s.List()->setCurrentItem(s.List()->topLevelItem(2));
    answers = {IDYES};
    QTest::keyClick(s.List(), Qt::Key_Delete);
    EXPECT_EQ(boxes, std::vector<std::string>{"Are you sure you want to delete message '<c@x>' ?"});
    EXPECT_EQ(Ids(s), (std::vector<std::string>{"<a@x>", "<b@x>"}));
    EXPECT_EQ(s.SelectedRow(), 1);
    EXPECT_EQ(s.findChild<QLabel*>("items")->text(), " Items: 2");
    // Counts in the store through a folder of its own, so that a row gone from the list alone
    // would not pass.
    CMailBoxPtr out(OutgoingFolder());
    EXPECT_EQ(out->GetMessageCount(), 2);

    // No keeps the row.
    answers = {IDNO};
    s.OnDeleteMessage();
    EXPECT_EQ(Ids(s).size(), 2u);
    answers = {IDYES, IDYES};
    // The second call works without a new selection because the first leaves the remaining row
    // selected. After it nothing is selected, which gives -1 and a disabled button.
    s.OnDeleteMessage();
    s.OnDeleteMessage();
    EXPECT_TRUE(Ids(s).empty());
    EXPECT_EQ(s.SelectedRow(), -1);
    EXPECT_FALSE(s.ToolBar()->IsButtonEnabled(ID_DELETE_MESSAGE));
    EXPECT_EQ(out->GetMessageCount(), 0);
}

TEST_F(StatusDisplayTest, AFailedOrRefusedDeletionKeepsItsRow)
{
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(User(s, "bob"));
    s.List()->setCurrentItem(s.List()->topLevelItem(0));

    // A session holds bob: the deletion waits for no one and says why.
    CIMailBox* bob = nullptr;
    ASSERT_EQ(m_po->OpenUser("bob", bob), PO_OK);
    {
        // An active session claims bob's mailbox, which is what the deletion runs into.
        CUserHolder session;
        session.Attach(bob);
        ASSERT_TRUE(session.TryActivate());
        // Two boxes are expected, the question and then the refusal, so two answers are queued.
        answers = {IDYES, IDOK};
        s.DeleteSelectedMessage();
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_NE(boxes[1].find("in use"), std::string::npos) << boxes[1];
        EXPECT_EQ(Ids(s).size(), 1u);
        // Gives up the claim, so that the next deletion gets as far as the store instead of being
        // refused as in use.
        session.Deactivate();
    }

    // The store cannot remove it (a full disk): "Cannot delete message",
    // row and message kept.
    boxes.clear();
    answers = {IDYES, IDOK};
    FailStoreWritesForTests(1, true);
    s.DeleteSelectedMessage();
    // Switched off straight after the deletion, before the folder is opened and counted below.
    FailStoreWritesForTests(0, false);
    EXPECT_EQ(boxes.back(), "Cannot delete message");
    EXPECT_EQ(Ids(s).size(), 1u);
    CMailBoxPtr folder(CMailBox::Open("bob"));
    EXPECT_EQ(folder->GetMessageCount(), 1);

    // Removed behind the list's back: "Cannot delete message", row kept.
    ASSERT_EQ(folder->RemoveMessage(bobElement.c_str(), s.RowOf(0)->m_strBody.c_str()), CMailBox::Removal::Removed);
    boxes.clear();
    answers = {IDYES, IDOK};
    s.DeleteSelectedMessage();
    EXPECT_EQ(boxes.back(), "Cannot delete message");
    EXPECT_EQ(Ids(s).size(), 1u);
    // The row is still listed and selected, so the command stays available even though its message
    // is gone.
    EXPECT_TRUE(s.ToolBar()->IsButtonEnabled(ID_DELETE_MESSAGE));
}

// This thread takes the queue's lock and leaves a second one to release it after 300 ms, while the
// deletion is asked for here. The drop from three rows to two shows that it was carried out, where
// a user's mailbox held by a session gets a refusal.
TEST_F(StatusDisplayTest, AnOutgoingDeletionWaitsForTheOutputWorkersTurn)
{
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(Outgoing(s));
    s.List()->setCurrentItem(s.List()->topLevelItem(0));
    std::atomic<bool> released{false};
    OutgoingQueueLock().lock();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        OutgoingQueueLock().unlock();
    });
    answers = {IDYES};
    s.DeleteSelectedMessage();
    // The thread uses locals by reference, and destroying a std::thread that was not joined ends
    // the program.
    worker.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(Ids(s).size(), 2u);
}

TEST_F(StatusDisplayTest, RefreshAllKeepsTheSelectedMailboxAndMessage)
{
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(Outgoing(s));
    s.List()->setCurrentItem(s.List()->topLevelItem(1));
    CMailBoxPtr out(OutgoingFolder());
    // Stored without the window's knowledge, so the fourth row can appear only by reading the
    // folder again.
    Put(out.Get(), {"<d@x>", 1, 1, "h"});
    // Triggering the button's action also covers the way from the toolbar to the window's command.
    s.ToolBar()->ButtonAction(ID_REFRESH_ALL)->trigger();
    EXPECT_EQ(s.Tree()->currentItem(), Outgoing(s));
    EXPECT_EQ(Ids(s).size(), 4u);
    ASSERT_NE(s.RowOf(s.SelectedRow()), nullptr);
    EXPECT_EQ(s.RowOf(s.SelectedRow())->m_strMessageId, "<b@x>");
    EXPECT_TRUE(s.List()->topLevelItem(s.SelectedRow())->isSelected());

    s.Tree()->setCurrentItem(User(s, "bob"));
    s.RefreshAll();
    EXPECT_EQ(s.Tree()->currentItem(), User(s, "bob"));
    EXPECT_EQ(Ids(s), std::vector<std::string>{"<bob1@x>"});
    // The new mailbox was opened without choosing a message, and a refresh must not select one by
    // itself.
    EXPECT_EQ(s.SelectedRow(), -1);
}

TEST_F(StatusDisplayTest, AMailboxNamedLikeTheQueueIsToldApartByItsKind)
{
    // The store takes no blank in a name, so the queue's item takes the
    // user's name for this test instead.
    static const StringTableEntry kSameName[] = {{IDS_OUTGOING_MAIL, "bob"}};
    // The queue's usual text, registered again at the end for later tests in this process.
    static const StringTableEntry kQueueName[] = {{IDS_OUTGOING_MAIL, "Outgoing Mail"}};
    // Has to come before the window is built, since the tree item takes its text from the table
    // then.
    tw::RegisterStringTable(kSameName, 1);
    {
        CServerStatus s(m_po);
        ASSERT_EQ(Outgoing(s)->text(0), "bob");
        s.Tree()->setCurrentItem(User(s, "bob"));
        // With equal texts, the column count tells which folder was opened: four for the user, six
        // for the queue.
        EXPECT_EQ(s.Columns(), 4);
        EXPECT_EQ(Ids(s), std::vector<std::string>{"<bob1@x>"});
        s.RefreshAll();
        EXPECT_EQ(s.Tree()->currentItem(), User(s, "bob"));
        s.Tree()->setCurrentItem(Outgoing(s));
        EXPECT_EQ(s.Columns(), 6);
        s.RefreshAll();
        EXPECT_EQ(s.Tree()->currentItem(), Outgoing(s));
        EXPECT_EQ(Ids(s).size(), 3u);
    }
    tw::RegisterStringTable(kQueueName, 1);
}

TEST_F(StatusDisplayTest, ContextMenusGreyWhatTheClickCannotReach)
{
    CServerStatus s(m_po);
    // Builds the menu anew on each call, so it reflects the last click and the current selection.
    // Popup 0 belongs to the tree and 1 to the list; separators are left out.
    auto states = [&](int popup) {
        std::unique_ptr<QMenu> menu(s.MakeContextMenu(popup));
        std::vector<std::pair<std::string, bool>> out;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                out.push_back({a->text().toStdString(), a->isEnabled()});
        return out;
    };
    using S = std::vector<std::pair<std::string, bool>>;
    s.OnTreeRightClick(nullptr);
    EXPECT_EQ(states(0), (S{{"&Explore", false}, {"&Refresh", false}, {"Refresh &All", true}}));
    s.OnTreeRightClick(Users(s));
    EXPECT_EQ(states(0), (S{{"&Explore", false}, {"&Refresh", false}, {"Refresh &All", true}}));
    // The queue can be explored but not refreshed, because Refresh acts on the current item and
    // the click did not make it current. Explore does, and the next menu offers both.
    s.OnTreeRightClick(Outgoing(s));
    EXPECT_EQ(states(0), (S{{"&Explore", true}, {"&Refresh", false}, {"Refresh &All", true}}));
    s.OnContextCommand(ID_CTX_EXPLORE);
    EXPECT_EQ(s.Tree()->currentItem(), Outgoing(s));
    EXPECT_EQ(states(0), (S{{"&Explore", true}, {"&Refresh", true}, {"Refresh &All", true}}));

    s.OnListRightClick(-1);
    EXPECT_EQ(states(1), (S{{"&Delete", false}, {"&Refresh", true}, {"Refresh &All", true}}));
    s.OnListRightClick(0);
    EXPECT_EQ(states(1), (S{{"&Delete", true}, {"&Refresh", true}, {"Refresh &All", true}}));
    // Refresh refills the list from the folder.
    CMailBoxPtr out(OutgoingFolder());
    Put(out.Get(), {"<d@x>", 1, 1, "h"});
    s.OnContextCommand(ID_CTX_REFRESH);
    EXPECT_EQ(Ids(s).size(), 4u);
    // The root has no folder to read again, so Refresh is greyed in the list's menu too.
    s.Tree()->setCurrentItem(Root(s));
    EXPECT_EQ(states(1), (S{{"&Delete", true}, {"&Refresh", false}, {"Refresh &All", true}}));
}

TEST_F(StatusDisplayTest, MailboxesSortWithoutRegardToCase)
{
    AddUser("Carl");
    AddUser("anna");
    CServerStatus s(m_po);
    std::vector<std::string> users;
    for (int i = 0; i < Users(s)->childCount(); ++i)
        users.push_back(Users(s)->child(i)->text(0).toStdString());
    // A plain byte comparison would put Carl before all the others, as capitals precede small
    // letters in ASCII.
    EXPECT_EQ(users, (std::vector<std::string>{"admin", "anna", "bob", "Carl", "zoe"}));
}

// What a right click on the tree opens, read while the menu is up; the
// press is the one the window system delivers before the menu.
std::vector<std::pair<std::string, bool>> RightClickTree(CServerStatus& s, QTreeWidgetItem* item)
{
    QWidget* viewport = s.Tree()->viewport();
    const QPoint at = s.Tree()->visualItemRect(item).center();
    QTest::mousePress(viewport, Qt::RightButton, {}, at);
    std::vector<std::pair<std::string, bool>> seen;
    // The menu runs its own event loop inside sendEvent, which returns only once the menu is
    // closed. The timer is therefore set beforehand; it fires within that loop, reads the entries
    // and closes the menu.
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                if (!a->isSeparator())
                    seen.push_back({a->text().toStdString(), a->isEnabled()});
            menu->close();
        }
    });
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &menuEvent);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, at);
    return seen;
}

TEST_F(StatusDisplayTest, ARightClickOnTheTreeOnlyMarksTheItemForTheMenu)
{
    CServerStatus s(m_po);
    s.show();
    // The click position comes from the item's rectangle on screen, which needs a shown and laid
    // out window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    s.Tree()->setCurrentItem(Outgoing(s));
    ASSERT_EQ(Ids(s).size(), 3u);
    using S = std::vector<std::pair<std::string, bool>>;
    // Another item: the selection and the list stay; Refresh is greyed.
    EXPECT_EQ(RightClickTree(s, User(s, "bob")), (S{{"&Explore", true}, {"&Refresh", false}, {"Refresh &All", true}}));
    EXPECT_EQ(s.Tree()->currentItem(), Outgoing(s));
    EXPECT_EQ(Ids(s).size(), 3u);
    // Explore selects the item hit.
    s.OnContextCommand(ID_CTX_EXPLORE);
    EXPECT_EQ(s.Tree()->currentItem(), User(s, "bob"));
    EXPECT_EQ(Ids(s), std::vector<std::string>{"<bob1@x>"});
    // The current item: Refresh is offered.
    EXPECT_EQ(RightClickTree(s, User(s, "bob")), (S{{"&Explore", true}, {"&Refresh", true}, {"Refresh &All", true}}));
}

TEST_F(StatusDisplayTest, ViewingPassesOverADamagedElementWithoutRemovingIt)
{
    CMailBoxPtr bob(CMailBox::Open("bob"));
    const std::string damaged = PutElement(bob->GetStorage(), "not an archive");
    CServerStatus s(m_po);
    s.Tree()->setCurrentItem(User(s, "bob"));
    EXPECT_EQ(Ids(s), std::vector<std::string>{"<bob1@x>"});
    // Opening the element by its name proves that it is still stored after the list skipped it.
    COleStream stream;
    EXPECT_EQ(bob->GetStorage().OpenStream(stream, damaged.c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_OK);
}

TEST(StatusFormats, TimesAndSpansAgainstFixedValues)
{
    // This test does without the fixture and its SetUp, so it sets the time zone itself.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatLocalTime("%a, %d %b %Y %H:%M:%S", CTime(840013500)), "Wed, 14 Aug 1996 09:05:00");
    EXPECT_EQ(FormatLocalTime("%d %b %Y %H:%M:%S", CTime(0)), "01 Jan 1970 00:00:00");
    EXPECT_EQ(FormatTimeSpan("days: %D, hours: %H, mins: %M", 0), "days: 0, hours: 00, mins: 00");
    // The odd 59 seconds are dropped, not rounded up to an eighth minute.
    EXPECT_EQ(FormatTimeSpan("days: %D, hours: %H, mins: %M", 3 * 86400 + 5 * 3600 + 7 * 60 + 59),
              "days: 3, hours: 05, mins: 07");
    // Days are neither padded nor carried into a larger unit, and a doubled percent sign gives a
    // single one.
    EXPECT_EQ(FormatTimeSpan("%D%%", 400 * 86400), "400%");
}

} // namespace
