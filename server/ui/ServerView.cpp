#include "server/ui/ServerView.h"

#include "platform/StringTable.h"

#include <QFontMetrics>
#include <QListWidget>
#include <QMetaObject>
#include <QThread>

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
}

CServerView::~CServerView() = default;

void CServerView::AddLine(const std::string& text)
{
    bool first = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_csPending);
        if (m_pendingLines.size() > kLogViewQueueLimit)
            return;
        first = m_pendingLines.empty();
        m_pendingLines.push_back(text);
    }
    if (QThread::currentThread() == m_pOwnerThread)
        FlushLines();
    else if (first)
        // One queued flush per burst: the lines behind the first wait for it.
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
    }
    for (const std::string& line : lines) {
        AddString(line);
        if (m_tipSink)
            m_tipSink(line);
    }
}

size_t CServerView::PendingCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_csPending);
    return m_pendingLines.size();
}

bool CServerView::AddString(const std::string& text)
{
    const QString line = FromLocal(text);
    const int width = QFontMetrics(m_listBox->font()).horizontalAdvance(line);
    if (width > m_nMaxExtent)
        m_nMaxExtent = width;
    const int before = m_listBox->count();
    m_listBox->addItem(line);
    const int index = m_listBox->count() - 1;
    if (index != before)
        return false;
    // The selection follows the end only while it sits on the last line.
    if (index - m_listBox->currentRow() == 1)
        m_listBox->setCurrentRow(index);
    if (index <= kLogViewMaxLines)
        return true;
    m_listBox->clear();
    m_nMaxExtent = 0;
    const bool notice = AddString(tw::Format(">>> Reset Log - over %d lines", kLogViewMaxLines));
    const bool again = AddString(text);
    return notice && again;
}

void CServerView::OnClear()
{
    m_listBox->clear();
    m_nMaxExtent = 0;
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
