#include "server/ui/ServerView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QListWidget>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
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

TEST(LogView, LinesFromOtherThreadsWaitInABoundedQueueAndTheLastOfABatchBecomesTheTip)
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
    EXPECT_EQ(Row(view, 0), "t0");
    EXPECT_EQ(Row(view, 100), "t100");
    EXPECT_EQ(view.ListBox()->currentRow(), 100);
    EXPECT_EQ(tips, std::vector<std::string>{"t100"});
    // Accepted again after the flush; on this thread it shows at once.
    view.AddLine("again");
    EXPECT_EQ(Row(view, 101), "again");
    EXPECT_EQ(tips.back(), "again");
}

// Counts the queued calls that wake the view's thread.
class WakeCounter : public QObject {
public:
    int wakes = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++wakes;
        return QObject::eventFilter(watched, event);
    }
};

void FromAnotherThread(CServerView& view, const std::vector<std::string>& lines)
{
    std::thread([&] {
        for (const std::string& line : lines)
            view.AddLine(line);
    }).join();
}

std::vector<std::string> Lines(const std::string& prefix, int first, int count)
{
    std::vector<std::string> lines;
    for (int i = first; i < first + count; ++i)
        lines.push_back(prefix + std::to_string(i));
    return lines;
}

bool WaitForRows(CServerView& view, int rows)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (view.ListBox()->count() < rows && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return view.ListBox()->count() == rows;
}

TEST(LogView, LinesShareWakeUpsUntilTheQueueFillsUpToHalf)
{
    CServerView view;
    WakeCounter counter;
    view.installEventFilter(&counter);
    FromAnotherThread(view, {"a", "b", "c"});
    QCoreApplication::processEvents();
    ASSERT_EQ(view.ListBox()->count(), 3);
    EXPECT_EQ(counter.wakes, 1);
    // Lines that follow a flush ride on its merge timer, without a wake-up
    // of their own...
    FromAnotherThread(view, {"d", "e"});
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.wakes, 1);
    // ...until the queue fills up to half: then the thread is woken at once
    // and takes everything, long before the queue could overflow.
    FromAnotherThread(view, Lines("f", 0, 60));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.wakes, 2);
    EXPECT_EQ(view.PendingCount(), 0u);
    ASSERT_TRUE(WaitForRows(view, 65));
    EXPECT_EQ(Row(view, 3), "d");
    EXPECT_EQ(Row(view, 64), "f59");
    // Once a merge finds the queue empty the burst is over, and the next
    // line wakes the thread again.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * kLogViewMergeMs);
    while (std::chrono::steady_clock::now() < quiet)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const int wakes = counter.wakes;
    FromAnotherThread(view, {"g"});
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.wakes, wakes + 1);
    ASSERT_TRUE(WaitForRows(view, 66));
}

TEST(LogView, AThreadThatTakesItsEventsLosesNoLineAndTheTipIsTheNewest)
{
    // Bursts of 90 lines, each less than the queue holds, with the
    // user-interface thread handling its events in between: the queue is
    // emptied every time and every line is shown, however soon the bursts
    // follow one another.
    CServerView view;
    std::vector<std::string> tips;
    view.SetTipSink([&](const std::string& line) { tips.push_back(line); });
    for (int burst = 0; burst < 5; ++burst) {
        FromAnotherThread(view, Lines("n", burst * 90, 90));
        QCoreApplication::processEvents();
        EXPECT_EQ(view.PendingCount(), 0u) << "burst " << burst;
    }
    ASSERT_TRUE(WaitForRows(view, 450)) << view.ListBox()->count();
    EXPECT_EQ(Row(view, 449), "n449");
    ASSERT_FALSE(tips.empty());
    EXPECT_EQ(tips.back(), "n449");
}

// Lines from another thread faster than the list keeps them: the list is
// filled a few times a second and skips what it would clear again unseen,
// yet no line is lost and it ends as line after line would leave it (the
// notice, then what follows its last restart).
TEST(LogView, AFloodEndsAsIfShownLineByLine)
{
    CServerView view;
    const std::vector<std::string> lines = Lines("f", 0, 3210);
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        if (expected.size() > static_cast<size_t>(kLogViewMaxLines))
            expected = {">>> Reset Log - over 500 lines"};
        expected.push_back(line);
    }
    // Each burst is taken before the next (none is dropped for a full
    // queue); the list is filled only when its time comes.
    for (size_t i = 0; i < lines.size(); i += 90) {
        FromAnotherThread(view, {lines.begin() + i, lines.begin() + std::min(i + 90, lines.size())});
        view.FlushLines();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((view.ListBox()->count() == 0 || Row(view, view.ListBox()->count() - 1) != lines.back()) &&
           std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    std::vector<std::string> rows;
    for (int i = 0; i < view.ListBox()->count(); ++i)
        rows.push_back(Row(view, i));
    EXPECT_EQ(rows, expected);
}

TEST(LogView, ABatchPastTheLimitShowsTheNoticeAndOnlyWhatFollowsTheReset)
{
    CServerView view;
    view.AddString("first");
    view.AddString("second");
    view.ListBox()->setCurrentRow(0);
    // The selection sits away from the end: a batch without a reset leaves it.
    view.AddStrings({"x", "y"});
    EXPECT_EQ(view.ListBox()->currentRow(), 0);
    // 497 more make 501 lines; the 502nd of the batch resets the list.
    std::deque<std::string> lines;
    for (int i = 0; i < 500; ++i)
        lines.push_back("n" + std::to_string(i));
    view.AddStrings(lines);
    ASSERT_EQ(view.ListBox()->count(), 4);
    EXPECT_EQ(Row(view, 0), ">>> Reset Log - over 500 lines");
    EXPECT_EQ(Row(view, 1), "n497");
    EXPECT_EQ(Row(view, 3), "n499");
    EXPECT_EQ(view.ListBox()->currentRow(), 3);
}

TEST(LogView, SeparatorCountsOnAcrossClearingWhichForgetsTheWidestLine)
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
    EXPECT_EQ(view.MaxExtent(), 0);
}

TEST(LogView, TheWidestLineIsFoundWhateverTheOrderAndTheLetters)
{
    // Narrow and wide letters, longer and shorter lines, in both orders.
    const std::vector<std::string> lines = {"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", "WWWWWWWWWWWWWWWWWWWW",
                                            "a mixed line: 127.0.0.1 (SMTP) ...", "mmmmmmmmmmmmmmmmmmmmmmm",
                                            "caf\xc3\xa9 \xc3\xa0 la r\xc3\xa9" "ception"};
    for (bool reversed : {false, true}) {
        CServerView view;
        std::vector<std::string> order = lines;
        if (reversed)
            std::reverse(order.begin(), order.end());
        int widest = 0;
        const QFontMetrics metrics(view.ListBox()->font());
        for (const std::string& line : order) {
            view.AddLine(line);
            widest = std::max(widest, metrics.horizontalAdvance(QString::fromLocal8Bit(line.c_str())));
        }
        EXPECT_EQ(view.MaxExtent(), widest) << (reversed ? "reversed" : "in order");
    }
}

TEST(LogView, TheWidestLineSetsTheHorizontalRangeUntilTheNextReset)
{
    CServerView view;
    view.resize(300, 200);
    view.show();
    QListWidget* list = view.ListBox();
    QScrollBar* bar = list->horizontalScrollBar();
    view.AddLine("short");
    const std::string wide = "wide" + std::string(150, 'w') + " the end";
    view.AddLine(wide);
    view.AddLine("short again");
    QCoreApplication::processEvents();
    const int wideText = QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(wide));
    ASSERT_GT(wideText, list->viewport()->width());
    // Scrolled to the end, the wide line ends inside the view, on a row wide
    // enough for all of it (nothing cut short with "...").
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    const QRect row = list->visualItemRect(list->item(1));
    EXPECT_GT(row.width(), wideText);
    EXPECT_LT(row.left() + wideText, list->viewport()->width());
    EXPECT_GE(row.left() + wideText, list->viewport()->width() - 20);

    // The reset forgets it: the range comes from the lines added since.
    for (int i = 0; i < kLogViewMaxLines - 1; ++i)
        view.AddLine("s" + std::to_string(i));
    ASSERT_EQ(list->count(), 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->maximum(), 0);
}

} // namespace
