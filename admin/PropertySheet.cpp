/*
 * Runs a row of pages as a wizard, showing one at a time and moving between them in the order they
 * were added. A move first asks the active page, through OnWizardNext or OnWizardBack and then
 * OnKillActive; after that ActivateFrom walks in the same direction until a page's OnSetActive
 * accepts. Pages must be added before Start or DoModal, which look for the first one to show. The
 * index m_active ties this together: it is -1 until a page has accepted and changes only when
 * another one does.
 */
#include "admin/PropertySheet.h"

#include "admin/AdminApp.h"
#include "admin/AdminHelpers.h"
#include "platform/MessageBox.h"
#include "platform/WinApp.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace {

// The wizard picture: 187 x 161 dialog units of the 8-point dialog font.
constexpr int kPictureWidth = 280;
constexpr int kPictureHeight = 262;
// The page's controls to the right of it.
constexpr int kBodyWidth = 340;

QPixmap WizardPicture()
{
    QSvgRenderer renderer(QString(":/admin/wizard.svg"));
    QPixmap pixmap(kPictureWidth, kPictureHeight);
    // Filling first gives defined contents, so a picture that fails to load leaves a plain white
    // panel of the same size.
    pixmap.fill(Qt::white);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    return pixmap;
}

} // namespace

CPropertyPage::CPropertyPage(const QString& caption) : m_caption(caption)
{
    auto* layout = new QHBoxLayout(this);
    auto* picture = new QLabel(this);
    picture->setObjectName("wizardBitmap");
    picture->setPixmap(WizardPicture());
    picture->setFixedSize(kPictureWidth, kPictureHeight);
    layout->addWidget(picture, 0, Qt::AlignTop);
    // Made here so that it exists when a derived page's constructor runs and lays out its controls
    // on Body().
    m_body = new QWidget(this);
    m_body->setFixedWidth(kBodyWidth);
    layout->addWidget(m_body, 0, Qt::AlignTop);
}

bool CPropertyPage::UpdateData(bool save)
{
    return DoDataExchange(save);
}

bool CPropertyPage::CheckMaxChars(const QString& text, int maxChars)
{
    // Counts QString's UTF-16 units, so a character outside the basic plane, such as an emoji,
    // counts as two.
    if (text.size() <= maxChars)
        return true;
    AfxMessageBox("Enter no more than " + std::to_string(maxChars) + " characters.", MB_ICONEXCLAMATION);
    return false;
}

CPropertySheet::CPropertySheet(QWidget* parent) : QDialog(parent)
{
    setObjectName("CPropertySheet");
    auto* layout = new QVBoxLayout(this);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_back = new QPushButton("< &Back", this);
    m_back->setObjectName("back");
    m_next = new QPushButton("&Next >", this);
    m_next->setObjectName("next");
    m_next->setDefault(true);
    m_cancel = new QPushButton("Cancel", this);
    m_cancel->setObjectName("cancel");
    buttons->addWidget(m_back);
    buttons->addWidget(m_next);
    buttons->addSpacing(12);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
    connect(m_back, &QPushButton::clicked, this, [this] { OnBack(); });
    connect(m_next, &QPushButton::clicked, this, [this] { OnNext(); });
    // Cancel goes straight to reject; no page is asked and no controls are retrieved.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CPropertySheet::AddPage(CPropertyPage* page)
{
    page->m_sheet = this;
    m_pages.push_back(page);
    // The stack becomes the page's parent and deletes it along with the sheet; m_pages only
    // borrows the pointers.
    m_stack->addWidget(page);
}

bool CPropertySheet::Start()
{
    m_active = -1;
    // Set before activation, because the page's OnSetActive may choose other buttons and must have
    // the last word.
    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return ActivateFrom(0, +1);
}

int CPropertySheet::DoModal()
{
    // If no page accepts, the window is never opened and the caller gets the same answer as for
    // Cancel.
    if (!Start())
        return QDialog::Rejected;
    return exec();
}

CPropertyPage* CPropertySheet::GetActivePage() const
{
    return m_active >= 0 ? m_pages[size_t(m_active)] : nullptr;
}

void CPropertySheet::SetWizardButtons(int flags)
{
    m_back->setEnabled((flags & PSWIZB_BACK) != 0);
    m_next->setEnabled((flags & PSWIZB_NEXT) != 0);
}

// Back and Next take the same path as a click, including the test for a disabled button; Cancel
// always works.
void CPropertySheet::PressButton(int button)
{
    switch (button) {
    case PSBTN_BACK: OnBack(); break;
    case PSBTN_NEXT: OnNext(); break;
    case PSBTN_CANCEL: reject(); break;
    default: break;
    }
}

// Suppose page 0 is active and page 1 refuses: Next calls this with (1, +1), page 1 is passed over
// and page 2 becomes active. Back from there calls (1, -1) and lands on page 0 again. An index
// outside the list skips the loop.
bool CPropertySheet::ActivateFrom(int index, int step)
{
    for (int i = index; i >= 0 && i < int(m_pages.size()); i += step) {
        CPropertyPage* page = m_pages[size_t(i)];
        // The page's controls must exist before it decides (it may load
        // them), and its title is the sheet's.
        m_stack->setCurrentWidget(page);
        if (page->OnSetActive()) {
            // Assigned only after acceptance, so during OnSetActive GetActivePage still answers
            // the page being left.
            m_active = i;
            setWindowTitle(page->Caption());
            return true;
        }
    }
    // The loop has already switched the stack to pages that refused, so the page that stays active
    // is shown again, without a new OnSetActive.
    if (m_active >= 0)
        m_stack->setCurrentWidget(m_pages[size_t(m_active)]);
    return false;
}

void CPropertySheet::OnNext()
{
    CPropertyPage* page = GetActivePage();
    // The order matters: the button's state is tested first because PressButton arrives here
    // without a click, and OnKillActive runs only once the page has agreed to go on.
    if (!page || !m_next->isEnabled() || page->OnWizardNext() != 0 || !page->OnKillActive())
        return;
    ActivateFrom(m_active + 1, +1);
}

void CPropertySheet::OnBack()
{
    CPropertyPage* page = GetActivePage();
    if (!page || !m_back->isEnabled() || page->OnWizardBack() != 0 || !page->OnKillActive())
        return;
    ActivateFrom(m_active - 1, -1);
}

void CPropertySheet::keyPressEvent(QKeyEvent* event)
{
    // F1 asks the application for help, as the help command does.
    if (event->key() == Qt::Key_F1) {
        // The cast gives null for an application of another class; F1 is then swallowed without
        // effect.
        if (auto* app = dynamic_cast<CAdminApp*>(AfxGetApp()))
            app->WinHelp(0, 0);
        return;
    }
    QDialog::keyPressEvent(event);
}
