/*
 * Builds a toolbar from a table and keeps the Qt action, the toolbar's own button record and the
 * command id in step. AddButtons fills two arrays with one slot per table row, so the same index
 * reaches both; lookups by id search the records and then use the action in that slot. A click
 * travels from the action to m_onCommand with the id, and does nothing while no handler is set.
 */
#include "server/ui/ToolBarCtrlEx.h"

#include "platform/MessageBox.h"
#include "platform/StringTable.h"

#include <QAction>

CToolBarCtrlEx::CToolBarCtrlEx(QWidget* parent) : QToolBar(parent)
{
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(16, 15));
}

bool CToolBarCtrlEx::AddButtons(int count, const std::vector<QIcon>& images, const ToolBarButtonDef* table)
{
    m_nButtons = count;
    m_pButtons.assign(static_cast<size_t>(count), TBBUTTON{});
    m_actions.assign(static_cast<size_t>(count), nullptr);
    int separators = 0;
    for (int i = 0; i < count; ++i) {
        const ToolBarButtonDef& row = table[i];
        TBBUTTON& button = m_pButtons[static_cast<size_t>(i)];
        button.fsState = row.fsState;
        button.fsStyle = row.fsStyle;
        button.idCommand = row.nID;
        if (row.nID == 0) {
            button.iBitmap = 0;
            ++separators;
            addSeparator();
            continue;
        }
        // The images are used in order by the buttons alone.
        button.iBitmap = i - separators;
        QIcon icon;
        // For the rows button, separator, button, the last has i = 2 with one separator before it
        // and takes image 1. A button past the end of the images gets an empty icon.
        if (button.iBitmap >= 0 && static_cast<size_t>(button.iBitmap) < images.size())
            icon = images[static_cast<size_t>(button.iBitmap)];
        QAction* action = addAction(icon, row.bHasText ? QString::fromLocal8Bit(tw::LoadString(row.nID).c_str())
                                                       : QString());
        if (row.bHasText)
            button.iString = i;
        std::string tip;
        // Works this early because idCommand was stored above: GetButtonTip accepts only ids found
        // in the records.
        if (GetButtonTip(row.nID, tip))
            action->setToolTip(QString::fromLocal8Bit(tip.c_str()));
        action->setEnabled((row.fsState & TBSTATE_ENABLED) != 0);
        const unsigned id = row.nID;
        connect(action, &QAction::triggered, this, [this, id] {
            if (m_onCommand)
                m_onCommand(id);
        });
        m_actions[static_cast<size_t>(i)] = action;
    }
    return true;
}

bool CToolBarCtrlEx::GetButtonTip(unsigned id, std::string& text) const
{
    bool found = false;
    for (const TBBUTTON& b : m_pButtons)
        if (b.idCommand == id && b.idCommand != 0)
            found = true;
    if (!found)
        return false;
    text = tw::LoadString(id);
    if (text.size() > kToolTipMax)
        text.resize(kToolTipMax);
    return true;
}

bool CToolBarCtrlEx::GetButtonInfo(int index, TBBUTTON& button) const
{
    if (index < 0 || index >= m_nButtons)
        return false;
    button = m_pButtons[static_cast<size_t>(index)];
    return true;
}

void CToolBarCtrlEx::OnCustHelp()
{
    AfxMessageBox("Help not implemented!", MB_OK);
}

QAction* CToolBarCtrlEx::ButtonAction(unsigned id) const
{
    // A separator's slot holds a null action, so id 0 finds nothing.
    for (size_t i = 0; i < m_pButtons.size(); ++i)
        if (m_pButtons[i].idCommand == id && m_actions[i])
            return m_actions[i];
    return nullptr;
}

bool CToolBarCtrlEx::IsButtonEnabled(unsigned id) const
{
    QAction* action = ButtonAction(id);
    return action && action->isEnabled();
}

void CToolBarCtrlEx::EnableButton(unsigned id, bool enable)
{
    // Every row with this id is changed, not just the first, and the record's state bit follows
    // the action so that GetButtonInfo reports the present state.
    for (size_t i = 0; i < m_pButtons.size(); ++i) {
        if (m_pButtons[i].idCommand != id || !m_actions[i])
            continue;
        if (enable)
            m_pButtons[i].fsState |= TBSTATE_ENABLED;
        else
            m_pButtons[i].fsState &= static_cast<uint8_t>(~TBSTATE_ENABLED);
        m_actions[i]->setEnabled(enable);
    }
}
