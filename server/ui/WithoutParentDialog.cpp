#include "server/ui/WithoutParentDialog.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include <mutex>

namespace {

// OK and Cancel do nothing, so neither Enter nor Escape closes the notice.
class CNoticeDialog : public QDialog {
public:
    using QDialog::QDialog;
    void accept() override {}
    void reject() override {}
};

QDialog* MakeNotice(unsigned id)
{
    auto* dialog = new CNoticeDialog(nullptr);
    auto* layout = new QVBoxLayout(dialog);
    if (id == IDD_STARTUP) {
        // A borderless picture in the middle of the screen.
        dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        auto* label = new QLabel(QStringLiteral("Quorvane Tarnwick Server"), dialog);
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        font.setPointSize(font.pointSize() * 2);
        label->setFont(font);
        layout->addWidget(label);
        dialog->resize(570, 280);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            dialog->move(area.center() - dialog->rect().center());
        }
    } else {
        dialog->setWindowTitle(QStringLiteral("Quorvane Tarnwick Server"));
        layout->addWidget(new QLabel(QStringLiteral("Shutting down Tarnwick Server..."), dialog));
        dialog->resize(325, 60);
        dialog->move(0, 0);
    }
    return dialog;
}

} // namespace

struct CWithoutParentDialog::State {
    std::mutex mutex;
    QPointer<QDialog> dialog;
    bool bDestroyed = false;
    std::string strTitle;
    bool bHasTitle = false;
};

CWithoutParentDialog::~CWithoutParentDialog()
{
    DestroyWindow();
}

bool CWithoutParentDialog::Create(unsigned nIDTemplate)
{
    if (m_pState || (nIDTemplate != IDD_STARTUP && nIDTemplate != IDD_SHUTDOWN))
        return false;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return false; // no user-interface thread, no window
    auto state = std::make_shared<State>();
    m_pState = state;
    QMetaObject::invokeMethod(
        app,
        [state, nIDTemplate] {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->bDestroyed)
                return;
            QDialog* dialog = MakeNotice(nIDTemplate);
            if (state->bHasTitle)
                dialog->setWindowTitle(QString::fromLocal8Bit(state->strTitle.c_str()));
            dialog->show();
            dialog->raise();
            dialog->activateWindow();
            state->dialog = dialog;
        },
        Qt::QueuedConnection);
    return true;
}

void CWithoutParentDialog::SetWindowText(const std::string& strText)
{
    auto state = m_pState;
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->strTitle = strText;
        state->bHasTitle = true;
    }
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->dialog)
                    state->dialog->setWindowTitle(QString::fromLocal8Bit(state->strTitle.c_str()));
            },
            Qt::QueuedConnection);
    }
}

void CWithoutParentDialog::DestroyWindow()
{
    auto state = std::move(m_pState);
    m_pState.reset();
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->bDestroyed = true;
    }
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                delete state->dialog.data();
            },
            Qt::QueuedConnection);
    }
}
