#pragma once
// CServerStatus: the status display. Counters of the running server, a tree
// of the outgoing queue and the user mailboxes, and the messages of the
// selected one, from which one message at a time can be deleted. Nothing
// refreshes by itself: the data are read on opening, Refresh and Refresh All.
#include "server/ui/StatusData.h"

#include <QDialog>

#include <string>

class CIPostOffice;
class CToolBarCtrlEx;
class QLabel;
class QLineEdit;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

// Context menu commands.
constexpr unsigned ID_CTX_EXPLORE = 32801;
constexpr unsigned ID_CTX_DELETE = 32802;
constexpr unsigned ID_CTX_REFRESH = 32803;
constexpr unsigned ID_CTX_REFRESH_ALL = 32805;

// The sort of the message list, kept for the whole run.
extern int g_nSortColumn;
extern int g_nSortDirection;

class CServerStatus : public QDialog {
public:
    explicit CServerStatus(CIPostOffice* postOffice, QWidget* parent = nullptr);
    ~CServerStatus() override;

    void RefreshAll();
    void RefreshCurrentItem();
    void BuildTree();
    void ClearList();
    void FillList(const char* name);
    void OnColumnClick(int column);
    void DeleteSelectedMessage();
    void OnDeleteMessage();
    // The two context menus (0 tree, 1 list), greyed as the click found.
    QMenu* MakeContextMenu(int popup);
    void OnContextCommand(unsigned id);
    void OnTreeRightClick(QTreeWidgetItem* hit);
    void OnListRightClick(int row);

    // Enter does not close the dialog.
    void accept() override {}

    QTreeWidget* Tree() const { return m_tree; }
    QTreeWidget* List() const { return m_list; }
    CToolBarCtrlEx* ToolBar() const { return m_toolBar; }
    int SelectedRow() const { return m_nSelectedRow; }
    int Columns() const { return m_nColumns; }
    // The row data of a list item.
    const CMessageInfo* RowOf(int item) const;

    std::string m_strReceived, m_strSmtp, m_strStartedOn, m_strTotalTime, m_strTransmitted, m_strUsers, m_strItems;

    // Image indices; the kind of a tree item is told by its image alone.
    enum { m_nImageServer, m_nImageMailBox, m_nImageMailBoxSel, m_nImageFolder, m_nImageFolderSel,
           m_nImageOutgoing, m_nImageOutgoingSel };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTreeWidgetItem* InsertItem(QTreeWidgetItem* parent, unsigned textId, const std::string& text, int image);
    void AddRows(const char* name);
    void AddColumns(unsigned id);
    void AutoSizeColumns();
    void OnTreeSelChanged(QTreeWidgetItem* item);
    void OnListSelectionChanged();
    void SelectListItem(int item);
    void UpdateData();
    int ItemKind(QTreeWidgetItem* item) const;
    int FindItemByData(int data) const;

    CIPostOffice* m_pPostOffice;
    QTreeWidget* m_tree = nullptr;
    QTreeWidget* m_list = nullptr;
    QWidget* m_pTreeViewport = nullptr;
    CToolBarCtrlEx* m_toolBar = nullptr;
    QLineEdit* m_edits[6] = {};
    QLabel* m_items = nullptr;
    CMailBoxInfoArray m_mailBoxes;
    CMessageInfoArray m_rows;
    QTreeWidgetItem* m_hCurrentItem = nullptr;
    QTreeWidgetItem* m_hHitItem = nullptr;
    int m_nSelectedRow = -1;
    int m_nHitRow = -1;
    int m_nColumns = 0;
    bool m_bRebuilding = false;
    bool m_bFilling = false;
    std::string m_strKeepItem;
    int m_nKeepKind = -1;
    std::string m_strKeepElement;
};
