#pragma once
// CToolBarCtrlEx: a toolbar filled from a static button table in one call.
// It keeps its own copy of the buttons (what a customisation asks for) and
// gives each button the tooltip whose string-table id is its command id.
#include <QToolBar>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;

constexpr uint8_t TBSTATE_ENABLED = 0x04;
constexpr uint8_t TBSTYLE_BUTTON = 0x00;
constexpr uint8_t TBSTYLE_SEP = 0x01;

// A tooltip holds at most this many characters.
constexpr size_t kToolTipMax = 79;

// One row of a caller's button table; nID 0 makes a separator.
struct ToolBarButtonDef {
    unsigned nID;
    uint8_t fsState;
    uint8_t fsStyle;
    bool bHasText;
};

// One button as the toolbar keeps it.
struct TBBUTTON {
    int iBitmap = 0;
    unsigned idCommand = 0;
    uint8_t fsState = 0;
    uint8_t fsStyle = 0;
    uintptr_t dwData = 0;
    intptr_t iString = 0;
};

class CToolBarCtrlEx : public QToolBar {
public:
    explicit CToolBarCtrlEx(QWidget* parent = nullptr);

    // Adds the images (in order, one per button that is not a separator) and
    // the buttons. Called once.
    bool AddButtons(int count, const std::vector<QIcon>& images, const ToolBarButtonDef* table);
    // The tooltip of a button of this toolbar: false for any other id.
    bool GetButtonTip(unsigned id, std::string& text) const;
    // The button at index (what a customisation asks for); false past the
    // last one.
    bool GetButtonInfo(int index, TBBUTTON& button) const;
    // Help in a customisation: there is none.
    void OnCustHelp();

    // Button states by command id.
    bool IsButtonEnabled(unsigned id) const;
    void EnableButton(unsigned id, bool enable);
    QAction* ButtonAction(unsigned id) const;

    // A click on a button gives its command id.
    std::function<void(unsigned)> m_onCommand;

    int m_nButtons = 0;
    std::vector<TBBUTTON> m_pButtons;

private:
    std::vector<QAction*> m_actions; // one per row; nullptr for a separator
};
