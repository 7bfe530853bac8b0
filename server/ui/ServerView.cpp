#include "server/ui/ServerView.h"

#include "platform/StringTable.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QListWidget>
#include <QMetaObject>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <iterator>

int CServerView::s_nSeparators = 0;

namespace {

QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// Every row is as wide as the widest line, so that the horizontal range
// reaches the end of that line and no line is cut short. The rows are all
// of one size, so the list lays them out from one instead of measuring each
// line again at every insertion.
class CLogLineDelegate : public QStyledItemDelegate {
public:
    CLogLineDelegate(const int& maxExtent, QObject* parent) : QStyledItemDelegate(parent), m_maxExtent(maxExtent) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // One line of text: its height depends on the font alone, so it is
        // asked of the style once per font, not at every layout.
        if (m_nRowHeight == 0 || option.font != m_font) {
            QStyleOptionViewItem sample(option);
            initStyleOption(&sample, index);
            sample.text = QStringLiteral("Xg");
            const QWidget* widget = option.widget;
            const QStyle* style = widget ? widget->style() : QApplication::style();
            m_nRowHeight = style->sizeFromContents(QStyle::CT_ItemViewItem, &sample, QSize(), widget).height();
            // The style draws an item's text inside this margin on either side.
            m_nMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
            m_font = option.font;
        }
        return QSize(m_maxExtent + 2 * m_nMargin + 1, m_nRowHeight);
    }

private:
    const int& m_maxExtent;
    mutable QFont m_font;
    mutable int m_nRowHeight = 0;
    mutable int m_nMargin = 0;
};

} // namespace

CServerView::CServerView(QWidget* parent) : QWidget(parent), m_pOwnerThread(QThread::currentThread())
{
    m_listBox = new QListWidget(this);
    m_listBox->setObjectName(QStringLiteral("logList"));
    m_listBox->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_listBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_listBox->setUniformItemSizes(true);
    m_listBox->setItemDelegate(new CLogLineDelegate(m_nMaxExtent, m_listBox));
    m_listBox->setGeometry(rect());
    m_pShowTimer = new QTimer(this);
    m_pShowTimer->setSingleShot(true);
    QObject::connect(m_pShowTimer, &QTimer::timeout, this, [this] { ShowHeldLines(); });
    m_pMergeTimer = new QTimer(this);
    m_pMergeTimer->setSingleShot(true);
    m_pMergeTimer->setInterval(kLogViewMergeMs);
    QObject::connect(m_pMergeTimer, &QTimer::timeout, this, [this] { FlushLines(); });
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
        if (!m_bWakePosted) {
            m_bWakePosted = true;
            wake = true;
        } else if (m_pendingLines.size() >= kLogViewWakeLines && !m_bFullPosted) {
            // The merge timer would come too late for a queue this long.
            m_bFullPosted = true;
            wake = true;
        }
    }
    if (QThread::currentThread() == m_pOwnerThread) {
        FlushLines();
        ShowHeldLines();
    } else if (wake) {
        QMetaObject::invokeMethod(this, [this] { FlushLines(); }, Qt::QueuedConnection);
    }
}

void CServerView::FlushLines()
{
    // The queue is taken whole, so lines are dropped only while this thread
    // is busy elsewhere. While it held lines the merge timer takes the next
    // ones, so that a session writing a line per message does not wake this
    // thread for each; a queue found empty ends the burst, and the next line
    // posts a wake-up again. The lines go into the list outside the queue's
    // lock: the sessions that write status lines never wait for the list.
    std::deque<std::string> lines;
    {
        std::lock_guard<std::recursive_mutex> lock(m_csPending);
        lines.swap(m_pendingLines);
        m_bFullPosted = false;
        if (!lines.empty())
            m_pMergeTimer->start();
        else if (!m_pMergeTimer->isActive())
            m_bWakePosted = false;
    }
    if (m_heldLines.empty())
        m_heldLines.swap(lines);
    else
        std::move(lines.begin(), lines.end(), std::back_inserter(m_heldLines));
    if (m_heldLines.empty())
        return;
    DropLinesClearedUnseen();
    // Laying the list out, moving its selection and drawing it cost far more
    // than taking a line; at thousands of lines a second, done for each
    // wake-up they would keep this thread busy showing what nobody can read
    // (and slow the sessions that write them: a POP3 session writes a line
    // per message). So a batch shown less than kLogViewShowMs ago makes the
    // next one wait for the rest of that time, unless so many lines are held
    // that the list would start again with them anyway; and while every
    // batch starts the list again, kLogViewFloodShowMs.
    const qint64 wait = m_bRestarted ? kLogViewFloodShowMs : kLogViewShowMs;
    const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : wait;
    if (since >= wait || (!m_bRestarted && m_heldLines.size() > static_cast<size_t>(kLogViewMaxLines)))
        ShowHeldLines();
    else if (!m_pShowTimer->isActive())
        m_pShowTimer->start(static_cast<int>(wait - since));
}

void CServerView::DropLinesClearedUnseen()
{
    // The list starts again at the line that finds it over kLogViewMaxLines,
    // and then every kLogViewMaxLines lines. Taking out the run between the
    // first restart and the next leaves every later restart where it was.
    const int count = m_listBox->count();
    const size_t first = count > kLogViewMaxLines ? 0 : static_cast<size_t>(kLogViewMaxLines + 1 - count);
    const size_t run = kLogViewMaxLines;
    while (m_heldLines.size() > first + run + run) {
        const auto from = m_heldLines.begin() + static_cast<std::ptrdiff_t>(first);
        m_heldLines.erase(from, from + static_cast<std::ptrdiff_t>(run));
    }
}

void CServerView::ShowHeldLines()
{
    m_pShowTimer->stop();
    if (m_heldLines.empty())
        return;
    std::deque<std::string> lines;
    lines.swap(m_heldLines);
    m_lastShown.start();
    AddStrings(lines);
    if (m_tipSink)
        m_tipSink(lines.back());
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
    // Line 501 is kept; the one after it clears the list, which starts again
    // with the notice. Lines cleared away within the batch are never put in
    // (nor converted).
    bool reset = false;
    size_t first = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (count > kLogViewMaxLines) {
            reset = true;
            first = i;
            count = 1;
        }
        ++count;
    }
    m_bRestarted = reset;
    QStringList batch;
    if (reset)
        batch << FromLocal(tw::Format(">>> Reset Log - over %d lines", kLogViewMaxLines));
    for (size_t i = first; i < lines.size(); ++i)
        batch << FromLocal(lines[i]);
    if (reset) {
        m_listBox->clear();
        m_nMaxExtent = 0;
    }
    // The list lays its rows out again after the insertion, with the new
    // widest line (the delegate reads it).
    MeasureLines(batch);
    m_listBox->addItems(batch);
    if (follow || reset)
        m_listBox->setCurrentRow(m_listBox->count() - 1);
}

void CServerView::MeasureLines(const QStringList& lines)
{
    const QFont font = m_listBox->font();
    const QFontMetrics metrics(font);
    if (m_advances.empty() || font != m_measuredFont) {
        const QFontMetricsF exact(font);
        m_measuredFont = font;
        m_advances.assign(0x7F, 0);
        for (char16_t c = 0x20; c < 0x7F; ++c)
            m_advances[c] = exact.horizontalAdvance(QChar(c));
    }
    for (const QString& line : lines) {
        // Shaping a line to measure it costs more than the rest of adding
        // it. The sum of its characters' advances is within a pixel or so
        // of its shaped width (only kerning differs), so a line that falls
        // clearly short of the widest by that sum is not measured.
        qreal estimate = 0;
        bool printable = true;
        for (QChar c : line) {
            if (c.unicode() < 0x20 || c.unicode() >= 0x7F) {
                printable = false;
                break;
            }
            estimate += m_advances[c.unicode()];
        }
        if (printable && estimate + 2 + line.size() / 4.0 < m_nMaxExtent)
            continue;
        m_nMaxExtent = std::max(m_nMaxExtent, metrics.horizontalAdvance(line));
    }
}

void CServerView::OnClear()
{
    // What came before the command goes with the rest.
    ShowHeldLines();
    m_listBox->clear();
    m_nMaxExtent = 0;
}

void CServerView::OnSeparator()
{
    ShowHeldLines();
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
