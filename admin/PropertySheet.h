#pragma once
// A wizard-mode property sheet and its pages, as the wizard's pages expect
// them: each page says on entry whether it takes part (OnSetActive false
// skips it in the direction of travel), sets the sheet's buttons, checks its
// controls on leaving (OnKillActive) and answers Next and Back (0 goes on, -1
// stays). The sheet has Back, Next and Cancel; the last page's Next does not
// finish, so a wizard ends by Cancel (the user's, or one a page presses).
#include <QDialog>
#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class CPropertySheet;

constexpr int PSWIZB_BACK = 0x1;
constexpr int PSWIZB_NEXT = 0x2;
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_CANCEL = 5;

class CPropertyPage : public QWidget {
    Q_OBJECT
public:
    // caption: the page's title, shown as the sheet's window title.
    explicit CPropertyPage(const QString& caption);

    virtual bool OnSetActive() { return true; }
    // Retrieves the controls; false keeps the page.
    virtual bool OnKillActive() { return UpdateData(true); }
    virtual long OnWizardNext() { return 0; }
    virtual long OnWizardBack() { return 0; }

    // save true: controls to members (false when a check fails and the
    // class library's own message was shown); false: members to controls.
    bool UpdateData(bool save);
    CPropertySheet* GetParentSheet() const { return m_sheet; }
    const QString& Caption() const { return m_caption; }

protected:
    virtual bool DoDataExchange(bool save)
    {
        (void)save;
        return true;
    }
    // The wizard picture on the left, the page's own controls to the right.
    QWidget* Body() const { return m_body; }
    // The data exchange's length check with its message.
    static bool CheckMaxChars(const QString& text, int maxChars);

private:
    friend class CPropertySheet;
    CPropertySheet* m_sheet = nullptr;
    QString m_caption;
    QWidget* m_body = nullptr;
};

class CPropertySheet : public QDialog {
    Q_OBJECT
public:
    explicit CPropertySheet(QWidget* parent = nullptr);
    void AddPage(CPropertyPage* page);
    // Shows the first page that takes part and runs the sheet modally.
    int DoModal();
    void SetWizardButtons(int flags);
    void PressButton(int button);
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return m_active; }
    QPushButton* BackButton() const { return m_back; }
    QPushButton* NextButton() const { return m_next; }
    QPushButton* CancelButton() const { return m_cancel; }
    // Makes the first page that takes part the active one (DoModal does it).
    bool Start();

private:
    void OnNext();
    void OnBack();
    // Activates the first page from index on (step +1 or -1) whose
    // OnSetActive accepts; false when none does.
    bool ActivateFrom(int index, int step);
    void keyPressEvent(QKeyEvent* event) override;

    std::vector<CPropertyPage*> m_pages;
    QStackedWidget* m_stack = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_cancel = nullptr;
    int m_active = -1;
};
