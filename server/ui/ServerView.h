#pragma once
// CServerView: the log view of the main frame, a list of the running status
// lines. Any thread may add a line; lines wait in a short queue under their
// own lock, which the user-interface thread empties whole whenever it wakes.
// The first line of a burst wakes it with a queued call; while lines keep
// coming, the lines behind that one ride on a short merge timer, and a queue
// that fills up to half wakes the thread at once, so lines are dropped only
// while the thread is busy elsewhere. A line added on that thread is shown at
// once. The list takes what was emptied at most every kLogViewShowMs (while
// every batch starts it again, every kLogViewFloodShowMs), so that it is laid
// out and drawn once per batch rather than once per line; nothing emptied is
// dropped, but lines that the list would clear again within their own batch
// are never put in. The widest line sets the list's horizontal range. The
// list is cleared after 500 lines and starts again with a notice.
#include <QElapsedTimer>
#include <QFont>
#include <QWidget>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QListWidget;
class QThread;
class QTimer;

// Lines the list holds before it starts again, and lines that may wait for
// the user-interface thread before new ones are dropped (one more than this).
constexpr int kLogViewMaxLines = 500;
constexpr size_t kLogViewQueueLimit = 100;
// While lines keep coming the list takes them at most this often (ms).
constexpr int kLogViewShowMs = 50;
// While they come faster than the list keeps them (the last batch started it
// again) it takes them at most this often: every batch would clear the list
// and fill it anew, and only the lines that follow its last restart stay.
constexpr int kLogViewFloodShowMs = 250;
// While lines keep coming the queue is emptied at least this often (ms),
// less than a frame of the screen: waking the thread for every line cost a
// session a fifth of its speed when it writes a line per message.
constexpr int kLogViewMergeMs = 10;
// A queue this long wakes the thread at once, before it can overflow.
constexpr size_t kLogViewWakeLines = kLogViewQueueLimit / 2;

class CServerView : public QWidget {
public:
    explicit CServerView(QWidget* parent = nullptr);
    ~CServerView() override;

    // Any thread. A line that finds the queue full is dropped without notice.
    void AddLine(const std::string& text);
    // Empties the queue; its lines are shown at once, or with the next batch
    // when one was shown less than kLogViewShowMs ago. User-interface thread
    // only.
    void FlushLines();
    // Shows every line emptied from the queue and not yet shown.
    void ShowHeldLines();
    // Puts one line into the list.
    void AddString(const std::string& text);
    // Puts lines into the list as that many AddString calls would, with one
    // insertion and one move of the selection.
    void AddStrings(const std::deque<std::string>& lines);

    // The two commands the view answers (no menu carries them).
    void OnClear();
    void OnSeparator();

    // Gets the last line of every batch shown (the frame puts it into the
    // tray icon's tip).
    void SetTipSink(std::function<void(const std::string&)> sink) { m_tipSink = std::move(sink); }

    QListWidget* ListBox() const { return m_listBox; }
    // The width of the widest line in the list, in pixels (0 when empty).
    int MaxExtent() const { return m_nMaxExtent; }
    size_t PendingCount();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Raises m_nMaxExtent to the widest of these lines.
    void MeasureLines(const QStringList& lines);
    // Leaves out of the held lines whole runs that the list, once they are
    // shown, would clear again within the same batch: what it shows
    // afterwards is the same, and the held lines stay few however fast
    // they come.
    void DropLinesClearedUnseen();

    QListWidget* m_listBox = nullptr;
    int m_nMaxExtent = 0;
    // The advances of the printable ASCII characters in the list's font.
    QFont m_measuredFont;
    std::vector<qreal> m_advances;
    // Emptied from the queue, not yet in the list (user-interface thread).
    std::deque<std::string> m_heldLines;
    QElapsedTimer m_lastShown;
    // The last batch put into the list started it again.
    bool m_bRestarted = false;
    QTimer* m_pShowTimer = nullptr;
    // Empties the queue again while lines keep coming (user-interface thread).
    QTimer* m_pMergeTimer = nullptr;
    std::recursive_mutex m_csPending; // re-entrant, as a critical section is
    std::deque<std::string> m_pendingLines;
    // Under m_csPending: a queued call or the merge timer will take the whole
    // queue, so a new line need not post a wake-up; and a queue that reached
    // kLogViewWakeLines has posted its own.
    bool m_bWakePosted = false;
    bool m_bFullPosted = false;
    QThread* m_pOwnerThread = nullptr;
    std::function<void(const std::string&)> m_tipSink;
    static int s_nSeparators;
};
