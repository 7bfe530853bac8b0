#include "server/ui/WithoutParentDialog.h"

#include "server/ui/Artwork.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <atomic>
#include <mutex>

namespace {

// OK and Cancel do nothing, so neither Enter nor Escape closes the notice.
std::atomic<unsigned> g_nShown{0};

class CNoticeDialog : public QDialog {
public:
    using QDialog::QDialog;
    void accept() override {}
    void reject() override {}

protected:
    // Counted once painted on the screen: a window manager may map the
    // window later than it was shown, and what is drawn before is lost.
    void paintEvent(QPaintEvent* event) override
    {
        QDialog::paintEvent(event);
        if (!m_bCounted && windowHandle() && windowHandle()->isExposed()) {
            m_bCounted = true;
            ++g_nShown;
        }
    }

private:
    bool m_bCounted = false;
};

QDialog* MakeNotice(unsigned id)
{
    auto* dialog = new CNoticeDialog(nullptr);
    auto* layout = new QVBoxLayout(dialog);
    if (id == IDD_STARTUP) {
        // The server's picture, borderless, in the middle of the screen.
        dialog->setObjectName(QStringLiteral("startupNotice"));
        // The thread's title may come only after the start-up is over.
        dialog->setWindowTitle(QStringLiteral("Quorvane Tarnwick Server"));
        dialog->setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* picture = new QLabel(dialog);
        picture->setPixmap(ServerSplash());
        layout->addWidget(picture);
        dialog->setFixedSize(489, 280);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            dialog->move(area.center() - dialog->rect().center());
        }
    } else {
        dialog->setObjectName(QStringLiteral("shutdownNotice"));
        dialog->setWindowTitle(QStringLiteral("Quorvane Tarnwick Server"));
        dialog->setWindowIcon(ServerIcon());
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel(dialog);
        icon->setPixmap(ServerIcon().pixmap(32, 32));
        row->addWidget(icon);
        row->addWidget(new QLabel(QStringLiteral("Shutting down Tarnwick Server..."), dialog), 1);
        layout->addLayout(row);
        dialog->resize(325, 70);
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
            QPointer<QDialog> dialog;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->bDestroyed)
                    return;
                dialog = MakeNotice(nIDTemplate);
                if (state->bHasTitle)
                    dialog->setWindowTitle(QString::fromLocal8Bit(state->strTitle.c_str()));
                state->dialog = dialog;
            }
            // Shown without the lock: showing may run queued calls of this
            // notice (its title, its end) on the way.
            dialog->show();
            if (!dialog)
                return;
            dialog->raise();
            dialog->activateWindow();
            // Painted now: the user-interface thread may be busy for a while
            // once this call returns.
            dialog->repaint();
        },
        Qt::QueuedConnection);
    return true;
}

unsigned NoticesShown()
{
    return g_nShown.load();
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
