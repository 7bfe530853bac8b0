/*
 * Shows a post office's counters, its mailboxes as a tree and the messages of the chosen one as a
 * list. Choosing a tree item refills m_rows and the list; list items carry an index into m_rows,
 * so sorting moves the items and leaves the rows in place. RefreshAll() rebuilds the tree and
 * restores the former choice by text and kind, which in turn refills the list. The flags
 * m_bRebuilding and m_bFilling silence the selection handlers while the code itself changes the
 * views.
 */
#include "server/ui/ServerStatus.h"

#include "platform/MessageBox.h"
#include "platform/StringTable.h"
#include "server/core/Log.h"
#include "server/core/ServerStrings.h"
#include "server/ui/ToolBarCtrlEx.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>
#include <strings.h>

// The sort state is global, so it outlives the dialog and is shared by its instances. The
// direction is 1 for ascending and -1 for descending.
int g_nSortColumn = 0;
int g_nSortDirection = 1;

namespace {

constexpr int kKindRole = Qt::UserRole + 1;
// Index of a list item's row in m_rows.m_rows. It stays the same when sorting gives the item
// another position in the list.
constexpr int kRowRole = Qt::UserRole;

// The delete button starts without TBSTATE_ENABLED: it is enabled only while a message is
// selected.
const ToolBarButtonDef kStatusButtons[] = {
    {0, 0, TBSTYLE_SEP, false},
    {ID_REFRESH_ALL, TBSTATE_ENABLED, TBSTYLE_BUTTON, false},
    {0, 0, TBSTYLE_SEP, false},
    {ID_DELETE_MESSAGE, 0, TBSTYLE_BUTTON, false},
};

QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ItemText(QTreeWidgetItem* item)
{
    return item ? item->text(0).toLocal8Bit().toStdString() : std::string();
}

// Gives -1, 0 or 1 without subtracting the values, which could overflow or wrap: for 3 and 5 it is
// 0 - 1 = -1.
template <class T>
int Order(const T& a, const T& b)
{
    return (a > b) - (a < b);
}

// Brings a string comparison's result of any size down to -1, 0 or 1, so that it can be multiplied
// by the sort direction without overflow.
int Sign(int n)
{
    return (n > 0) - (n < 0);
}

// A strict weak order for each column; equal rows compare 0 and keep their
// order (the sort is stable).
int CompareRows(const CMessageInfo& a, const CMessageInfo& b, int column)
{
    // Message ids compare with regard to case, host and domain names without. Columns 4 and 5 are
    // filled for outgoing mail only.
    switch (column) {
    case 0: return Sign(a.m_strMessageId.compare(b.m_strMessageId));
    case 1: return Order(a.m_nLength, b.m_nLength);
    case 2: return Order(a.m_time, b.m_time);
    case 3: return Sign(strcasecmp(a.m_strOriginHost.c_str(), b.m_strOriginHost.c_str()));
    case 4: return Order(a.m_nRcpts, b.m_nRcpts);
    case 5: return Sign(strcasecmp(a.m_strRcptDomain.c_str(), b.m_strRcptDomain.c_str()));
    default: return 0;
    }
}

QLineEdit* CounterEdit(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setAlignment(Qt::AlignRight);
    return edit;
}

QGroupBox* CounterGroup(QWidget* parent, const char* title, const char* first, QLineEdit* a, const char* second,
                        QLineEdit* b)
{
    auto* box = new QGroupBox(QString::fromLatin1(title), parent);
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(QString::fromLatin1(first), box), 0, 0);
    // The edits were created as children of the dialog; adding them to this layout makes the box
    // their parent.
    grid->addWidget(a, 0, 1);
    grid->addWidget(new QLabel(QString::fromLatin1(second), box), 1, 0);
    grid->addWidget(b, 1, 1);
    return box;
}

} // namespace

CServerStatus::CServerStatus(CIPostOffice* postOffice, QWidget* parent) : QDialog(parent), m_pPostOffice(postOffice)
{
    setObjectName(QStringLiteral("statusDisplay"));
    setWindowTitle(QStringLiteral("Quorvane Tarnwick Server - Status Display"));
    // Run without an owner and modal to nothing else: the tray icon's menu
    // stays usable meanwhile, with the commands that must wait greyed.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 4);

    m_toolBar = new CToolBarCtrlEx(this);
    QStyle* style = QApplication::style();
    // Four definitions but two icons: the separators take none, so the icons follow the order of
    // the real buttons.
    m_toolBar->AddButtons(4, {style->standardIcon(QStyle::SP_BrowserReload), style->standardIcon(QStyle::SP_TrashIcon)},
                          kStatusButtons);
    m_toolBar->m_onCommand = [this](unsigned id) {
        if (id == ID_REFRESH_ALL)
            RefreshAll();
        else if (id == ID_DELETE_MESSAGE)
            OnDeleteMessage();
    };
    layout->addWidget(m_toolBar);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    // The order counts: the index of a name here is the index used for the groups below and for
    // the texts in UpdateData().
    const char* names[6] = {"users", "smtp", "received", "transmitted", "startedOn", "totalTime"};
    for (int i = 0; i < 6; ++i) {
        m_edits[i] = CounterEdit(this, names[i]);
        m_edits[i]->setMinimumWidth(i < 4 ? 60 : 190);
    }
    auto* counters = new QHBoxLayout;
    counters->addWidget(CounterGroup(this, "Current Connections", "Users:", m_edits[0], "SMTP:", m_edits[1]));
    counters->addWidget(CounterGroup(this, "Total Messages", "Received:", m_edits[2], "Transmitted:", m_edits[3]));
    counters->addWidget(CounterGroup(this, "Running Time", "Started on:", m_edits[4], "Total time:", m_edits[5]), 1);
    layout->addLayout(counters);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("tree"));
    m_tree->setHeaderHidden(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // Mouse events of an item view arrive at its viewport, not at the view itself, so the filter
    // for right clicks has to sit there.
    m_pTreeViewport = m_tree->viewport();
    m_pTreeViewport->installEventFilter(this);
    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("list"));
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setColumnCount(0);
    m_list->header()->setSectionsClickable(true);
    m_list->header()->setStretchLastSection(false);
    // This filter catches the Delete key while the list has the focus.
    m_list->installEventFilter(this);
    m_tree->setMinimumWidth(170);
    auto* panes = new QHBoxLayout;
    panes->addWidget(m_tree, 1);
    panes->addWidget(m_list, 3);
    layout->addLayout(panes, 1);
    m_items = new QLabel(this);
    m_items->setObjectName(QStringLiteral("items"));
    m_items->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    layout->addWidget(m_items);
    resize(900, 460);
    // The tree is where the administrator starts.
    m_tree->setFocus();

    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnTreeSelChanged(current); });
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // The item hit is noted before the menu is made, because MakeContextMenu() reads it to
        // decide which commands are enabled.
        OnTreeRightClick(m_tree->itemAt(pos));
        QMenu* menu = MakeContextMenu(0);
        menu->exec(m_tree->viewport()->mapToGlobal(pos));
        delete menu;
    });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { OnListSelectionChanged(); });
    connect(m_list, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTreeWidgetItem* item = m_list->itemAt(pos);
        // -1 stands for a click below the last row, and greys Delete in the menu.
        OnListRightClick(item ? m_list->indexOfTopLevelItem(item) : -1);
        QMenu* menu = MakeContextMenu(1);
        menu->exec(m_list->viewport()->mapToGlobal(pos));
        delete menu;
    });
    connect(m_list->header(), &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });

    // Comes last, since it writes to all the widgets made above and relies on the connections to
    // fill the list.
    RefreshAll();
}

CServerStatus::~CServerStatus()
{
    // The views go first, so that nothing they signal on the way out reaches
    // rows and mailboxes that are already gone.
    m_pTreeViewport->removeEventFilter(this);
    // Cleared before the tree is deleted, so that eventFilter() no longer compares against a
    // viewport that is going away.
    m_pTreeViewport = nullptr;
    m_tree->blockSignals(true);
    m_list->blockSignals(true);
    // Deleting a child takes it off the dialog's list of children, so the base destructor does not
    // delete it a second time.
    delete m_tree;
    delete m_list;
    m_tree = nullptr;
    m_list = nullptr;
}

void CServerStatus::UpdateData()
{
    // Same order as the names in the constructor: texts[i] belongs to m_edits[i].
    const std::string* texts[6] = {&m_strUsers, &m_strSmtp, &m_strReceived,
                                   &m_strTransmitted, &m_strStartedOn, &m_strTotalTime};
    for (int i = 0; i < 6; ++i)
        m_edits[i]->setText(FromLocal(*texts[i]));
    m_items->setText(FromLocal(m_strItems));
}

int CServerStatus::ItemKind(QTreeWidgetItem* item) const
{
    return item ? item->data(0, kKindRole).toInt() : -1;
}

// Turns a position in the list into its row by way of the stored index: after a sort, item 0 may
// carry 7 and so lead to m_rows.m_rows[7]. The result is null for a position out of range or a
// slot already emptied. The row still belongs to m_rows and lasts only until its slot is reset or
// the rows are cleared.
const CMessageInfo* CServerStatus::RowOf(int item) const
{
    if (!m_list || item < 0 || item >= m_list->topLevelItemCount())
        return nullptr;
    const int data = m_list->topLevelItem(item)->data(0, kRowRole).toInt();
    if (data < 0 || static_cast<size_t>(data) >= m_rows.m_rows.size())
        return nullptr;
    return m_rows.m_rows[static_cast<size_t>(data)].get();
}

// The way back from a row index to the present list position; -1 when no item carries it, which
// SelectListItem() ignores.
int CServerStatus::FindItemByData(int data) const
{
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        if (m_list->topLevelItem(i)->data(0, kRowRole).toInt() == data)
            return i;
    return -1;
}

void CServerStatus::RefreshAll()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The tree items are about to be deleted, so the choice is kept as text and kind and the
    // selected message as its m_strElement. m_nSelectedRow goes to -1 so that only a message found
    // again is selected later.
    if (QTreeWidgetItem* current = m_tree->currentItem()) {
        m_strKeepItem = ItemText(current);
        m_nKeepKind = ItemKind(current);
        m_hCurrentItem = nullptr;
        if (const CMessageInfo* row = RowOf(m_nSelectedRow)) {
            m_strKeepElement = row->m_strElement;
            m_nSelectedRow = -1;
        }
    }
    m_strUsers = tw::Format("%d", GetUserCount());
    m_strSmtp = tw::Format("%d", GetSmtpCount());
    m_strReceived = tw::Format("%d", static_cast<int>(GetReceivedCount()));
    m_strTransmitted = tw::Format("%d", static_cast<int>(GetTransmittedCount()));
    m_strStartedOn = FormatLocalTime(tw::LoadString(IDS_STARTED_ON_FORMAT).c_str(), GetStartTime());
    m_strTotalTime = FormatTimeSpan(tw::LoadString(IDS_TOTAL_TIME_FORMAT).c_str(), GetRunningTime());
    BuildTree();
    if (m_hCurrentItem) {
        // This signals OnTreeSelChanged(), which fills the list before the call returns. AddRows()
        // sets m_nSelectedRow when it meets the kept element, and the line below then selects it.
        m_tree->setCurrentItem(m_hCurrentItem);
        if (m_nSelectedRow != -1)
            SelectListItem(m_nSelectedRow);
    }
    // Forgotten only now, because the refill above still needed them. Left set, they would make a
    // later fill pick out an old message.
    m_strKeepItem.clear();
    m_nKeepKind = -1;
    m_strKeepElement.clear();
    UpdateData();
    QApplication::restoreOverrideCursor();
}

// A non-zero textId takes the label from the string table, otherwise text is used. The image
// number is also stored as the item's kind, which later decides what a click on it shows. An item
// that matches the kept text and kind becomes m_hCurrentItem.
QTreeWidgetItem* CServerStatus::InsertItem(QTreeWidgetItem* parent, unsigned textId, const std::string& text, int image)
{
    const std::string label = textId ? tw::LoadString(textId) : text;
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    item->setText(0, FromLocal(label));
    item->setData(0, kKindRole, image);
    QStyle* style = QApplication::style();
    switch (image) {
    case m_nImageServer: item->setIcon(0, style->standardIcon(QStyle::SP_ComputerIcon)); break;
    case m_nImageMailBox: item->setIcon(0, style->standardIcon(QStyle::SP_DriveHDIcon)); break;
    case m_nImageOutgoing: item->setIcon(0, style->standardIcon(QStyle::SP_ArrowRight)); break;
    default: item->setIcon(0, style->standardIcon(QStyle::SP_DirIcon)); break;
    }
    // The kind counts as well as the text, so that a user mailbox called
    // like one of the fixed items never takes its place.
    if (!m_strKeepItem.empty() && label == m_strKeepItem && image == m_nKeepKind)
        m_hCurrentItem = item;
    return item;
}

void CServerStatus::BuildTree()
{
    m_tree->setUpdatesEnabled(false);
    // While this is set OnTreeSelChanged() returns at once, so clearing the tree neither touches
    // the list nor overwrites the m_hCurrentItem that InsertItem() may find.
    m_bRebuilding = true;
    m_tree->clear();
    QTreeWidgetItem* root = InsertItem(nullptr, IDS_TREE_ROOT, {}, m_nImageServer);
    InsertItem(root, IDS_OUTGOING_MAIL, {}, m_nImageOutgoing);
    QTreeWidgetItem* users = InsertItem(root, IDS_USER_MAILBOXES, {}, m_nImageFolder);
    m_mailBoxes.clear();
    EnumMailBoxNames(m_pPostOffice, m_mailBoxes);
    // Sorted as the tree control sorts its children: without regard to case
    // (mailboxes that differ only in case keep the post office's order).
    std::vector<const std::string*> names;
    // The pointers refer to strings inside m_mailBoxes, which must not change until the items have
    // been inserted.
    for (const auto& box : m_mailBoxes)
        names.push_back(&box->m_strName);
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string* a, const std::string* b) { return strcasecmp(a->c_str(), b->c_str()) < 0; });
    for (const std::string* name : names)
        InsertItem(users, 0, *name, m_nImageMailBox);
    users->setExpanded(true);
    root->setExpanded(true);
    // With no current item left, the setCurrentItem() in RefreshAll() is a real change. Qt sends
    // no signal for an item that is already current, and the list would not be refilled.
    if (m_tree->currentItem())
        m_tree->setCurrentItem(nullptr);
    m_tree->clearSelection();
    m_bRebuilding = false;
    m_tree->setUpdatesEnabled(true);
    m_tree->repaint();
}

void CServerStatus::OnTreeSelChanged(QTreeWidgetItem* item)
{
    if (m_bRebuilding)
        return;
    m_hCurrentItem = item;
    if (!item)
        return;
    switch (ItemKind(item)) {
    case m_nImageServer:
    case m_nImageFolder: ClearList(); break;
    // The temporary string lives until the call has returned, so the pointer is good for all of
    // FillList(). A null name asks for the outgoing mail instead.
    case m_nImageMailBox: FillList(ItemText(item).c_str()); break;
    case m_nImageOutgoing: FillList(nullptr); break;
    default: break;
    }
}

void CServerStatus::ClearList()
{
    // Keeps OnListSelectionChanged() quiet while the items vanish; the selected row and the delete
    // button are reset by hand below.
    m_bFilling = true;
    m_rows.Clear();
    m_list->clear();
    m_list->setColumnCount(0);
    m_list->setHeaderLabels({});
    m_nColumns = 0;
    m_nSelectedRow = -1;
    m_toolBar->EnableButton(ID_DELETE_MESSAGE, false);
    m_strItems.clear();
    m_bFilling = false;
    UpdateData();
}

void CServerStatus::FillList(const char* name)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_list->setUpdatesEnabled(false);
    // Empties rows and items together before the new rows are read, so that no item is left with
    // an index into another folder's rows.
    ClearList();
    const int n = EnumFolderMessages(m_pPostOffice, name, m_rows);
    AddRows(name);
    AutoSizeColumns();
    m_list->setUpdatesEnabled(true);
    m_strItems = tw::FormatRes(IDS_ITEMS, n);
    UpdateData();
    QApplication::restoreOverrideCursor();
}

// Splits a comma-separated string into headings: "A,B" gives "A" from 0 to 1 and then "B" from 2
// to the end. A comma at the very end adds no empty column, and an empty string gives no columns.
void CServerStatus::AddColumns(unsigned id)
{
    const std::string headings = tw::LoadString(id);
    QStringList labels;
    size_t start = 0;
    while (start < headings.size()) {
        size_t comma = headings.find(',', start);
        if (comma == std::string::npos)
            comma = headings.size();
        labels << FromLocal(headings.substr(start, comma - start));
        start = comma + 1;
    }
    m_list->setColumnCount(static_cast<int>(labels.size()));
    m_list->setHeaderLabels(labels);
    const QFontMetrics metrics(m_list->header()->font());
    for (int i = 0; i < labels.size(); ++i) {
        m_list->headerItem()->setTextAlignment(i, Qt::AlignLeft | Qt::AlignVCenter);
        // The width starts from the heading's text plus 15 pixels, and stays so for an empty list,
        // which AutoSizeColumns() skips.
        m_list->setColumnWidth(i, metrics.horizontalAdvance(labels[i]) + 15);
    }
    m_nColumns = static_cast<int>(labels.size());
}

void CServerStatus::AddRows(const char* name)
{
    AddColumns(name ? IDS_MAILBOX_COLUMNS : IDS_OUTGOING_COLUMNS);
    const std::string timeFormat = tw::LoadString(IDS_ROW_TIME_FORMAT);
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    m_bFilling = true;
    QList<QTreeWidgetItem*> items;
    for (size_t i = 0; i < m_rows.m_rows.size(); ++i) {
        const CMessageInfo& row = *m_rows.m_rows[i];
        auto* item = new QTreeWidgetItem;
        item->setText(0, FromLocal(row.m_strMessageId));
        item->setIcon(0, icon);
        // Later look-ups depend on this index, so the slots of m_rows.m_rows must keep their
        // places as long as the items exist.
        item->setData(0, kRowRole, static_cast<int>(i));
        item->setText(1, QString::number(row.m_nLength));
        item->setText(2, FromLocal(FormatLocalTime(timeFormat.c_str(), row.m_time)));
        item->setText(3, FromLocal(row.m_strOriginHost));
        if (!name) {
            item->setText(4, QString::number(row.m_nRcpts));
            item->setText(5, FromLocal(row.m_strRcptDomain));
        }
        // The kept element is set only during RefreshAll(). Items are added in row order, so the
        // row index is also the list position at this point.
        if (!m_strKeepElement.empty() && row.m_strElement == m_strKeepElement)
            m_nSelectedRow = static_cast<int>(i);
        items << item;
    }
    m_list->addTopLevelItems(items);
    m_bFilling = false;
}

void CServerStatus::AutoSizeColumns()
{
    if (m_list->topLevelItemCount() == 0)
        return;
    for (int i = 0; i < m_nColumns; ++i)
        m_list->resizeColumnToContents(i);
}

// Selects by list position, not by row index. A position out of range, such as the -1 of
// FindItemByData(), changes nothing. The row and the button are set here as well, because no
// signal comes when the item was already selected.
void CServerStatus::SelectListItem(int item)
{
    if (item < 0 || item >= m_list->topLevelItemCount())
        return;
    QTreeWidgetItem* it = m_list->topLevelItem(item);
    m_list->setCurrentItem(it);
    it->setSelected(true);
    m_nSelectedRow = item;
    m_toolBar->EnableButton(ID_DELETE_MESSAGE, true);
}

void CServerStatus::OnListSelectionChanged()
{
    if (m_bFilling)
        return;
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (!selected.isEmpty()) {
        // This is the position in the list as now sorted; RowOf() turns it into the row.
        m_nSelectedRow = m_list->indexOfTopLevelItem(selected.first());
        m_toolBar->EnableButton(ID_DELETE_MESSAGE, true);
    } else {
        m_nSelectedRow = -1;
        m_toolBar->EnableButton(ID_DELETE_MESSAGE, false);
    }
}

void CServerStatus::OnColumnClick(int column)
{
    // A list with no folder behind it (cleared, or a mailbox that is gone)
    // has nothing to sort.
    if (!m_rows.GetMailBox() || column < 0 || column >= m_nColumns)
        return;
    int keep = -1;
    if (const CMessageInfo* row = RowOf(m_nSelectedRow)) {
        (void)row;
        // The position is about to change, so the selected message is remembered by its row index
        // and looked up again after the sort.
        keep = m_list->topLevelItem(m_nSelectedRow)->data(0, kRowRole).toInt();
        m_nSelectedRow = -1;
    }
    // A second click on the same column turns the order round, another column starts ascending.
    // From the initial state (column 0, direction 1) a first click on column 0 gives -1,
    // descending.
    if (column == g_nSortColumn) {
        g_nSortDirection = -g_nSortDirection;
    } else {
        g_nSortDirection = 1;
        g_nSortColumn = column;
    }
    m_bFilling = true;
    QList<QTreeWidgetItem*> items;
    // Taking an item hands it over without deleting it, so the same items, with their indexes, go
    // back in the new order.
    while (m_list->topLevelItemCount() > 0)
        items << m_list->takeTopLevelItem(0);
    const int direction = g_nSortDirection;
    std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        // No slot read here is empty: a deleted message loses its list item together with its row.
        const auto& ra = m_rows.m_rows[static_cast<size_t>(a->data(0, kRowRole).toInt())];
        const auto& rb = m_rows.m_rows[static_cast<size_t>(b->data(0, kRowRole).toInt())];
        // For lengths 3 and 5 the comparison gives -1: times 1 it puts 3 first, times -1 it puts 5
        // first. Equal rows give 0 either way and keep their present order.
        return CompareRows(*ra, *rb, column) * direction < 0;
    });
    m_list->addTopLevelItems(items);
    m_bFilling = false;
    if (keep != -1)
        SelectListItem(FindItemByData(keep));
    else
        m_toolBar->EnableButton(ID_DELETE_MESSAGE, false);
}

void CServerStatus::OnTreeRightClick(QTreeWidgetItem* hit)
{
    m_hHitItem = hit;
}

void CServerStatus::OnListRightClick(int row)
{
    m_nHitRow = row;
}

// Builds the tree's menu for 0 and the list's for 1, greyed according to the item or row last
// noted as hit. The caller runs and deletes it.
QMenu* CServerStatus::MakeContextMenu(int popup)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(popup == 0 ? QStringLiteral("treeMenu") : QStringLiteral("listMenu"));
    auto add = [&](const char* text, unsigned id, bool enabled) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setData(id);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, [this, id] { OnContextCommand(id); });
    };
    // True where there are no messages to list: no item, the root or the mailbox folder.
    auto fixed = [this](QTreeWidgetItem* item) {
        const int kind = ItemKind(item);
        return !item || kind == m_nImageServer || kind == m_nImageFolder;
    };
    if (popup == 1) {
        // The row hit only decides whether Delete is enabled; the deletion itself works on
        // m_nSelectedRow.
        add("&Delete", ID_CTX_DELETE, m_nHitRow != -1);
        menu->addSeparator();
        add("&Refresh", ID_CTX_REFRESH, !fixed(m_hCurrentItem));
    } else {
        const bool none = fixed(m_hHitItem);
        add("&Explore", ID_CTX_EXPLORE, !none);
        menu->addSeparator();
        // Refresh reloads the current item, so it is offered only when the click was on that one.
        add("&Refresh", ID_CTX_REFRESH, !none && m_hHitItem == m_hCurrentItem);
    }
    add("Refresh &All", ID_CTX_REFRESH_ALL, true);
    return menu;
}

void CServerStatus::OnContextCommand(unsigned id)
{
    switch (id) {
    case ID_CTX_EXPLORE:
        // Making the item current is enough: the tree's signal then fills the list.
        if (m_hHitItem)
            m_tree->setCurrentItem(m_hHitItem);
        break;
    case ID_CTX_DELETE: DeleteSelectedMessage(); break;
    case ID_CTX_REFRESH: RefreshCurrentItem(); break;
    case ID_CTX_REFRESH_ALL: RefreshAll(); break;
    default: break;
    }
}

// Reloads the list by leaving the current item and choosing it again, as choosing it twice would
// send no signal. The flag covers the first step, so m_hCurrentItem is not lost. Unlike
// RefreshAll() this keeps no selected message.
void CServerStatus::RefreshCurrentItem()
{
    QTreeWidgetItem* current = m_hCurrentItem;
    m_bRebuilding = true;
    m_tree->setCurrentItem(nullptr);
    m_bRebuilding = false;
    if (current)
        m_tree->setCurrentItem(current);
}

void CServerStatus::OnDeleteMessage()
{
    DeleteSelectedMessage();
    // Clicking the button may have moved the focus; back in the list, the Delete key and the
    // arrows work on the next message.
    m_list->setFocus();
}

void CServerStatus::DeleteSelectedMessage()
{
    const CMessageInfo* row = RowOf(m_nSelectedRow);
    if (!row)
        return;
    // Two numbers for one message: the position finds the list item, the index finds the slot in
    // m_rows. After a sort they can differ, say position 2 with index 5.
    const int index = m_nSelectedRow;
    const int data = m_list->topLevelItem(index)->data(0, kRowRole).toInt();
    const int answer = AfxMessageBox(tw::FormatRes(IDS_CONFIRM_DELETE, row->m_strMessageId),
                                     MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND);
    if (answer == IDYES) {
        // Starting from Failed makes an exception count as a failed deletion: it is logged, and
        // the row stays.
        DeleteResult result = DeleteResult::Failed;
        std::string why;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            result = DeleteListedMessage(m_rows, *row, why);
        } catch (...) {
            LogCatch("CServerStatus::DeleteSelectedMessage");
        }
        QApplication::restoreOverrideCursor();
        if (result == DeleteResult::Busy) {
            AfxMessageBox(why, MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND);
        } else if (result == DeleteResult::Failed) {
            // The row stays: Refresh shows whether the message is still there.
            AfxMessageBox(IDS_CANNOT_DELETE, MB_ICONHAND | MB_TASKMODAL | MB_SETFOREGROUND);
        } else {
            // The slot is emptied, not erased: erasing would shift the rows behind it and falsify
            // the indexes in the other items. The pointer row is dead from here on.
            m_rows.m_rows[static_cast<size_t>(data)].reset();
            m_bFilling = true;
            delete m_list->takeTopLevelItem(index);
            m_bFilling = false;
            const int count = m_list->topLevelItemCount();
            // The selection moves to the row that took the place. Of five rows, deleting position
            // 2 leaves four and selects 2 again; deleting position 4 selects 3, the new last one.
            if (index < count) {
                SelectListItem(index);
            } else if (count == 0) {
                m_nSelectedRow = -1;
                m_toolBar->EnableButton(ID_DELETE_MESSAGE, false);
            } else {
                SelectListItem(count - 1);
            }
        }
    }
    // Counted from the list itself, so it is right after a deletion and unchanged after a No or a
    // failure.
    m_strItems = tw::FormatRes(IDS_ITEMS, m_list->topLevelItemCount());
    UpdateData();
}

bool CServerStatus::eventFilter(QObject* watched, QEvent* event)
{
    // A right click on the tree only marks the item under it for the context
    // menu: the selection, and with it the list, stays as it was.
    if (m_pTreeViewport && watched == m_pTreeViewport) {
        // Only press, double click and release are swallowed. The context menu arrives as an event
        // of its own and still gets through.
        const QEvent::Type type = event->type();
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
             type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
            return true;
    }
    if (watched == m_list && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        // The key is used up even when no message is selected; the deletion then does nothing.
        DeleteSelectedMessage();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
