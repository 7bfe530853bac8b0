#pragma once
// CServerView: the log view of the main frame, a list of the running status
// lines. Any thread may add a line; lines wait in a short queue under their
// own lock and are moved into the list on the user-interface thread, at once
// when the caller is that thread, else through a queued call. The list is
// cleared after 500 lines and starts again with a notice.
#include <QWidget>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

class QListWidget;
class QThread;

// Lines the list holds before it starts again, and lines that may wait for
// the user-interface thread before new ones are dropped (one more than this).
constexpr int kLogViewMaxLines = 500;
constexpr size_t kLogViewQueueLimit = 100;

class CServerView : public QWidget {
public:
    explicit CServerView(QWidget* parent = nullptr);
    ~CServerView() override;

    // Any thread. A line that finds the queue full is dropped without notice.
    void AddLine(const std::string& text);
    // Shows every queued line; user-interface thread only.
    void FlushLines();
    // Puts one line into the list; false when the list refused it.
    bool AddString(const std::string& text);

    // The two commands the view answers (no menu carries them).
    void OnClear();
    void OnSeparator();

    // Gets every line shown (the frame puts it into the tray icon's tip).
    void SetTipSink(std::function<void(const std::string&)> sink) { m_tipSink = std::move(sink); }

    QListWidget* ListBox() const { return m_listBox; }
    int MaxExtent() const { return m_nMaxExtent; }
    size_t PendingCount();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QListWidget* m_listBox = nullptr;
    int m_nMaxExtent = 0;
    std::recursive_mutex m_csPending; // re-entrant, as a critical section is
    std::deque<std::string> m_pendingLines;
    QThread* m_pOwnerThread = nullptr;
    std::function<void(const std::string&)> m_tipSink;
    static int s_nSeparators;
};
