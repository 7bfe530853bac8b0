#include "server/ui/ServerView.h"

#include <QCoreApplication>
#include <QListWidget>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Row(CServerView& view, int i)
{
    return view.ListBox()->item(i)->text().toStdString();
}

TEST(LogView, Line501KeepsAllAndLine502StartsAgainWithTheNotice)
{
    CServerView view;
    for (int i = 0; i < 501; ++i)
        view.AddLine("line " + std::to_string(i));
    ASSERT_EQ(view.ListBox()->count(), 501);
    view.AddLine("line 501");
    ASSERT_EQ(view.ListBox()->count(), 2);
    EXPECT_EQ(Row(view, 0), ">>> Reset Log - over 500 lines");
    EXPECT_EQ(Row(view, 1), "line 501");
    EXPECT_EQ(view.ListBox()->currentRow(), 1);
}

TEST(LogView, SelectionFollowsTheEndOnlyWhileOnTheLastLine)
{
    CServerView view;
    for (int i = 0; i < 3; ++i)
        view.AddLine("a" + std::to_string(i));
    EXPECT_EQ(view.ListBox()->currentRow(), 2);
    view.ListBox()->setCurrentRow(0);
    view.AddLine("b");
    EXPECT_EQ(view.ListBox()->currentRow(), 0);
    view.ListBox()->setCurrentRow(3);
    view.AddLine("c");
    EXPECT_EQ(view.ListBox()->currentRow(), 4);
}

TEST(LogView, LinesFromOtherThreadsWaitInABoundedQueueAndEveryShownLineBecomesTheTip)
{
    CServerView view;
    std::vector<std::string> tips;
    view.SetTipSink([&](const std::string& line) { tips.push_back(line); });
    // The user-interface thread is busy (it handles no events meanwhile).
    std::thread producer([&] {
        for (int i = 0; i < 105; ++i)
            view.AddLine("t" + std::to_string(i));
    });
    producer.join();
    EXPECT_EQ(view.PendingCount(), 101u);
    EXPECT_EQ(view.ListBox()->count(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(view.ListBox()->count(), 101);
    EXPECT_EQ(Row(view, 100), "t100");
    EXPECT_EQ(tips.size(), 101u);
    EXPECT_EQ(tips.back(), "t100");
    // Accepted again after the flush; on this thread it shows at once.
    view.AddLine("again");
    EXPECT_EQ(Row(view, 101), "again");
    EXPECT_EQ(tips.back(), "again");
}

TEST(LogView, SeparatorCountsOnAcrossClearingAndWideLinesGrowTheExtent)
{
    CServerView view;
    view.OnSeparator();
    const std::regex form(R"(>>>--------------- (\d+) --- \d\d:\d\d:\d\d -{69})");
    std::smatch m;
    std::string first = Row(view, 0);
    ASSERT_TRUE(std::regex_match(first, m, form)) << first;
    const int n = std::stoi(m[1]);
    view.OnClear();
    EXPECT_EQ(view.ListBox()->count(), 0);
    EXPECT_EQ(view.MaxExtent(), 0);
    view.OnSeparator();
    std::string second = Row(view, 0);
    ASSERT_TRUE(std::regex_match(second, m, form));
    EXPECT_EQ(std::stoi(m[1]), n + 1);

    view.OnClear();
    view.AddLine("short");
    const int narrow = view.MaxExtent();
    view.AddLine(std::string(200, 'w'));
    EXPECT_GT(view.MaxExtent(), narrow);
}

} // namespace
