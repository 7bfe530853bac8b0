/*
 * Answers a message box by one of three routes, tried in this order: an installed responder, the
 * type's default button when there is no display, or a real Qt box. The two hooks are shared by
 * all threads under g_hooks and are copied out before they are called. A box asked for on another
 * thread is run on the application object's thread while the caller waits.
 */
#include "platform/MessageBox.h"

#include "platform/StringTable.h"
#include "platform/WinApp.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_hooks;
tw::MessageBoxResponder g_responder;
std::function<void(const std::string&, unsigned)> g_logSink;

int ShowOnGuiThread(const std::string& caption, const std::string& text, unsigned type)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromLocal8Bit(text.c_str()));
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct Button {
        QMessageBox::StandardButton qt;
        int id;
    };
    // The order of the buttons matters: the default-button bits of type index this list. It also
    // translates the Qt button back to the ID the caller expects.
    std::vector<Button> buttons;
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons all;
    for (const auto& b : buttons)
        all |= b.qt;
    box.setStandardButtons(all);
    // The default-button field counts in steps of 0x100, so MB_DEFBUTTON2 gives index 1. An index
    // past the last button sets no default here and leaves the choice to Qt.
    size_t def = (type & MB_DEFMASK) >> 8;
    if (def < buttons.size())
        box.setDefaultButton(buttons[def].qt);
    if (type & MB_SETFOREGROUND) {
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.activateWindow();
    }
    int pressed = box.exec();
    for (const auto& b : buttons)
        if (pressed == b.qt)
            return b.id;
    // Closed with the window's own button: Cancel where there is one.
    for (const auto& b : buttons)
        if (b.id == IDCANCEL)
            return IDCANCEL;
    return buttons.size() == 1 ? buttons[0].id : IDNO;
}

} // namespace

namespace tw {

void SetMessageBoxResponder(MessageBoxResponder responder)
{
    std::lock_guard<std::mutex> lock(g_hooks);
    g_responder = std::move(responder);
}

void SetMessageBoxLogSink(std::function<void(const std::string&, unsigned)> sink)
{
    std::lock_guard<std::mutex> lock(g_hooks);
    g_logSink = std::move(sink);
}

int DefaultMessageBoxAnswer(unsigned type)
{
    // Indexed by the box type, 0 to 5, with one table for each default-button position. A position
    // the box does not have falls back on its last button: MB_YESNO with MB_DEFBUTTON3 reads
    // third[4], which is IDNO.
    static const int first[] = {IDOK, IDOK, IDABORT, IDYES, IDYES, IDRETRY};
    static const int second[] = {IDOK, IDCANCEL, IDRETRY, IDNO, IDNO, IDCANCEL};
    static const int third[] = {IDOK, IDCANCEL, IDIGNORE, IDCANCEL, IDNO, IDCANCEL};
    unsigned kind = type & MB_TYPEMASK;
    // An unknown type is answered like MB_OK, matching ShowOnGuiThread, which gives it a single OK
    // button.
    if (kind > 5)
        kind = 0;
    switch (type & MB_DEFMASK) {
    case MB_DEFBUTTON2: return second[kind];
    case MB_DEFBUTTON3: return third[kind];
    default: return first[kind];
    }
}

bool IsHeadless()
{
    // The cast fails both for a missing application object and for a plain QCoreApplication, so
    // the platform name is asked for only once a widget application exists.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return true;
    QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

} // namespace tw

int AfxMessageBox(const std::string& text, unsigned type, unsigned)
{
    CWinApp* app = AfxGetApp();
    std::string caption = app ? app->m_pszAppName : std::string();
    tw::MessageBoxResponder responder;
    std::function<void(const std::string&, unsigned)> sink;
    {
        // The lock covers only the copying. A hook that called one of the setters while the mutex
        // was held would lock it a second time on the same thread.
        std::lock_guard<std::mutex> lock(g_hooks);
        responder = g_responder;
        sink = g_logSink;
    }
    if (responder)
        return responder(caption, text, type);
    if (tw::IsHeadless()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        if (sink)
            sink(text, type);
        return tw::DefaultMessageBoxAnswer(type);
    }
    QCoreApplication* qapp = QCoreApplication::instance();
    // A blocking queued call to the current thread would deadlock, so the application's own thread
    // shows the box directly.
    if (QThread::currentThread() == qapp->thread())
        return ShowOnGuiThread(caption, text, type);
    int result = IDCANCEL;
    // The lambda can use the caller's locals by reference because this call does not return before
    // the lambda has finished. If the call cannot be made, result stays IDCANCEL.
    QMetaObject::invokeMethod(
        qapp, [&] { result = ShowOnGuiThread(caption, text, type); }, Qt::BlockingQueuedConnection);
    return result;
}

int AfxMessageBox(unsigned idPrompt, unsigned type, unsigned helpId)
{
    return AfxMessageBox(tw::LoadString(idPrompt), type, helpId);
}
