#include "server/ui/ServerView.h"

#include "platform/StringTable.h"

#include <QFontMetrics>
#include <QListWidget>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>

int CServerView::s_nSeparators = 0;

namespace {

QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

CServerView::CServerView(QWidget* parent) : QWidget(parent), m_pOwnerThread(QThread::currentThread())
{
    m_listBox = new QListWidget(this);
    m_listBox->setObjectName(QStringLiteral("logList"));
    m_listBox->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_listBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_listBox->setUniformItemSizes(true);
    m_listBox->setGeometry(rect());
    m_pFlushTimer = new QTimer(this);
    m_pFlushTimer->setSingleShot(true);
    m_pFlushTimer->setInterval(kLogViewFlushMs);
    QObject::connect(m_pFlushTimer, &QTimer::timeout, this, [this] { FlushLines(); });
}

CServerView::~CServerView() = default;

void CServerView::AddLine(const std::string& text)
{
    bool wake = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_csPending);
        if (m_pendingLines.size() > kLogViewQueueLimit)
            return;
        m_pendingLines.push_back(text);
        wake = !m_bFlushScheduled;
        m_bFlushScheduled = true;
    }
    if (QThread::currentThread() == m_pOwnerThread)
        FlushLines();
    else if (wake)
        // Only the first line of a burst wakes the user-interface thread;
        // the lines behind it wait for the flush it starts or for the timer.
        QMetaObject::invokeMethod(this, [this] { FlushLines(); }, Qt::QueuedConnection);
}

void CServerView::FlushLines()
{
    // The queue is taken whole and painted outside its lock: the sessions
    // that write status lines never wait for the list widget.
    std::deque<std::string> lines;
    {
        std::lock_guard<std::recursive_mutex> lock(m_csPending);
        lines.swap(m_pendingLines);
        if (lines.empty()) {
            // The burst is over: the next line wakes this thread again.
            m_bFlushScheduled = false;
            return;
        }
    }
    AddStrings(lines);
    if (m_tipSink)
        m_tipSink(lines.back());
    // Lines that come meanwhile gather until the timer takes them: one
    // wake-up, insertion and repaint per batch instead of one per line.
    m_pFlushTimer->start();
}

size_t CServerView::PendingCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_csPending);
    return m_pendingLines.size();
}

void CServerView::AddString(const std::string& text)
{
    AddStrings({text});
}

void CServerView::AddStrings(const std::deque<std::string>& lines)
{
    if (lines.empty())
        return;
    // The selection follows the end only while it sits on the last line (an
    // empty list has it there); a reset puts it back on the end.
    int count = m_listBox->count();
    const bool follow = count - m_listBox->currentRow() == 1;
    bool reset = false;
    QStringList batch;
    for (const std::string& line : lines) {
        // Line 501 is kept; the one after it clears the list, which starts
        // again with the notice. Lines cleared away within the batch are
        // never put in.
        if (count > kLogViewMaxLines) {
            reset = true;
            batch.clear();
            batch << FromLocal(tw::Format(">>> Reset Log - over %d lines", kLogViewMaxLines));
            count = 1;
        }
        batch << FromLocal(line);
        ++count;
    }
    if (reset)
        m_listBox->clear();
    m_listBox->addItems(batch);
    if (follow || reset)
        m_listBox->setCurrentRow(m_listBox->count() - 1);
}

int CServerView::MaxExtent() const
{
    // Measured here rather than for every line added: shaping each line's
    // text cost the user-interface thread more than the rest of adding it.
    const QFontMetrics metrics(m_listBox->font());
    int widest = 0;
    for (int i = 0; i < m_listBox->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(m_listBox->item(i)->text()));
    return widest;
}

void CServerView::OnClear()
{
    m_listBox->clear();
}

void CServerView::OnSeparator()
{
    ++s_nSeparators;
    char clock[16] = {};
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    AddString(tw::Format(">>>--------------- %d --- %s "
                         "---------------------------------------------------------------------",
                         s_nSeparators, clock));
}

void CServerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_listBox)
        m_listBox->setGeometry(0, 0, width(), height());
}
