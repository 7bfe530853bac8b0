/*
 * Starts the startup and the shutdown notice threads in turn and looks for their windows among the
 * application's top-level widgets. A notice must appear while its thread object lives and go once
 * that is destroyed, and the waits run this thread's events so that both can happen.
 */
#include "server/ui/NoticeThreads.h"
#include "server/core/MsgThread.h"
#include "tests/platform/WaitFor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Hidden widgets do not count, so a notice that is closed but not yet deleted already gives
// nullptr.
QWidget* NoticeTitled(const QString& title)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == title && w->isVisible())
            return w;
    return nullptr;
}

// Widgets are made on this (the user-interface) thread when it runs events.
bool PumpUntil(const std::function<bool()>& condition)
{
    return WaitFor([&] {
        QCoreApplication::processEvents();
        return condition();
    });
}

TEST(ServiceThreads, NoticeWindowsShowWhileTheirThreadLivesAndIgnoreEnterAndEscape)
{
    std::unique_ptr<CStartupScreenThread> startup(StartThread<CStartupScreenThread>());
    ASSERT_TRUE(startup);
    QWidget* notice = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (notice = NoticeTitled("Quorvane Tarnwick Server")) != nullptr; }));
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(notice, &press);
    }
    // Lets a close that a key press might have queued take effect before the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(NoticeTitled("Quorvane Tarnwick Server")) << "Enter and Escape must not close it";
    startup.reset(); // the application deletes it: the notice goes
    // Both notices bear the same title, so the first must be gone before the second starts, or it
    // would satisfy the next wait.
    EXPECT_TRUE(PumpUntil([] { return NoticeTitled("Quorvane Tarnwick Server") == nullptr; }));

    std::unique_ptr<CShutDownWndThread> shutdown(StartThread<CShutDownWndThread>());
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE(PumpUntil([] { return NoticeTitled("Quorvane Tarnwick Server") != nullptr; }));
    shutdown.reset();
    EXPECT_TRUE(PumpUntil([] { return NoticeTitled("Quorvane Tarnwick Server") == nullptr; }));
}

} // namespace
