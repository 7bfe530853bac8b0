/*
 * Takes an SMTP window thread through its life: a call and a post reach its window while it runs,
 * it is stopped, and then a second stop, a post and a call are tried against the ended thread.
 */
#include "server/transport/SmtpWndThread.h"
#include "server/transport/SmtpWnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

TEST(SmtpWndThread, StopThreadReturnsAtOnceForAThreadThatHasEnded)
{
    std::unique_ptr<CSmtpWndThread> thread(StartThread<CSmtpWndThread>());
    ASSERT_TRUE(thread);
    // The window answers on its thread; a post reaches it.
    EXPECT_TRUE(thread->CallOnWindow([&](CSmtpWnd&) { EXPECT_TRUE(thread->IsCurrentThread()); }));
    EXPECT_TRUE(thread->PostToWindow(WM_SMTP_SENDER_QUIT, 0, 0));
    EXPECT_TRUE(thread->StopThread("CSmtpWndThread"));
    // Only the second stop is timed; the first may take as long as the thread needs to end.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread->StopThread("CSmtpWndThread"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // After its end the window takes nothing more.
    EXPECT_FALSE(thread->PostToWindow(WM_SMTP_SENDER_QUIT, 0, 0));
    // The lambda fails the test if it runs at all, so returning false after running it would not
    // pass.
    EXPECT_FALSE(thread->CallOnWindow([](CSmtpWnd&) { ADD_FAILURE() << "called after the end"; }));
    EXPECT_FALSE(PostSmtpWndMessage(nullptr, WM_SMTP_SENDER_QUIT, 0, 0));
}

} // namespace
