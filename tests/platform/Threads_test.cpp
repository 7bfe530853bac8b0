/*
 * Runs threads, wake-ups, timers and windows in real time and checks what happens on which thread.
 * Probe threads report to a Probe, which shows how far a suspended, quit, failed or refused thread
 * got. The timer and window tests enter a loop thread through CallTarget to set up what must
 * belong to it, then watch from the test's thread. Those loops are asked to quit and waited for
 * before the test returns.
 */
#include "platform/CallTarget.h"
#include "platform/Sync.h"
#include "platform/ThreadTimer.h"
#include "platform/TimeScale.h"
#include "platform/WinThread.h"
#include "platform/Wnd.h"
#include "tests/platform/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Kept outside the thread object, since an auto-deleting thread may be gone before the test reads
// the results.
struct Probe {
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<bool> destroyed{false};
};

class CProbeThread : public CWinThread {
public:
    CProbeThread(Probe& probe, bool initResult = true) : m_probe(probe), m_bInit(initResult) {}
    ~CProbeThread() override { m_probe.destroyed = true; }
    bool InitInstance() override
    {
        ++m_probe.inits;
        return m_bInit;
    }
    int ExitInstance() override
    {
        ++m_probe.exits;
        // Differs from the 0 given to PostQuitMessage, so the test can tell which of the two
        // becomes the exit code.
        return 7;
    }

private:
    Probe& m_probe;
    bool m_bInit;
};

TEST(WinThread, SuspendedUntilResumedThenQuitsWithExitInstanceCode)
{
    Probe probe;
    auto* thread = new CProbeThread(probe);
    thread->m_bAutoDelete = false;
    ASSERT_TRUE(thread->CreateThread(CREATE_SUSPENDED));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe.inits, 0) << "a suspended thread must not start";
    EXPECT_EQ(thread->ResumeThread(), 1);
    ASSERT_TRUE(WaitFor([&] { return probe.inits == 1; }));

    std::atomic<bool> ranOnThread{false};
    ASSERT_TRUE(thread->PostCall([&] { ranOnThread = AfxGetThread() == thread; }));
    ASSERT_TRUE(WaitFor([&] { return ranOnThread.load(); }));

    EXPECT_TRUE(thread->PostQuitMessage(0));
    EXPECT_TRUE(thread->WaitForThread());
    EXPECT_EQ(probe.exits, 1);
    EXPECT_EQ(thread->GetExitCode(), 7);
    EXPECT_FALSE(thread->PostQuitMessage(0)) << "nothing left to quit";
    delete thread;
}

TEST(WinThread, QuitBeforeTheLoopRunsIsKeptAndAutoDeleteFrees)
{
    Probe probe;
    auto* thread = new CProbeThread(probe);
    ASSERT_TRUE(thread->CreateThread(CREATE_SUSPENDED));
    thread->PostQuitMessage(0); // before the thread has even started
    thread->ResumeThread();
    ASSERT_TRUE(WaitFor([&] { return probe.destroyed.load(); }));
    // The early quit does not skip the start: InitInstance runs once, then the kept quit ends the
    // loop and ExitInstance runs once.
    EXPECT_EQ(probe.inits, 1);
    EXPECT_EQ(probe.exits, 1);
}

TEST(WinThread, FailedStartStepSkipsTheLoopAndAbandonedThreadNeverStarts)
{
    Probe failed;
    auto* thread = new CProbeThread(failed, false);
    thread->m_bAutoDelete = false;
    ASSERT_TRUE(thread->CreateThread());
    // No quit is posted, so the wait ends only because the false from InitInstance keeps the loop
    // from running. ExitInstance runs all the same.
    EXPECT_TRUE(thread->WaitForThread(20000));
    EXPECT_EQ(failed.exits, 1);
    delete thread; // returns at once

    Probe abandoned;
    auto* never = new CProbeThread(abandoned);
    ASSERT_TRUE(never->CreateThread(CREATE_SUSPENDED));
    never->AbandonSuspended();
    // Abandoning frees the auto-deleting object without running InitInstance, so only the probe
    // may be read from here on.
    ASSERT_TRUE(WaitFor([&] { return abandoned.destroyed.load(); }));
    EXPECT_EQ(abandoned.inits, 0);
}

// Near the open-files limit a new thread's event loop could not make its
// wake-up descriptor, which ends the whole process: with too few descriptors
// left the thread is refused instead, and once they are free again threads
// begin as before.
TEST(WinThread, NoThreadIsBegunWhileTooFewDescriptorsAreLeftForItsLoop)
{
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit small = saved;
    // The limit bounds descriptor numbers, not their count: with 12 as the highest open one it
    // becomes 44, so the open ones stay below it and the loop that takes the rest is short. The
    // minimum avoids raising the current limit.
    small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(highest) + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    Probe probe;
    auto* thread = new CProbeThread(probe);
    // Every descriptor taken but two: enough for a loop's one, not for the
    // margin kept against other threads (and the sanitizers' own pipe).
    std::vector<int> taken;
    for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    ASSERT_GE(taken.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    errno = 0;
    const bool begun = thread->CreateThread();
    // Copied at once, because closing descriptors and resetting the limit can change errno.
    const int error = errno;

    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(begun);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(probe.inits, 0);
    // The refused thread never ran, so despite auto-delete the object is still the test's to free.
    delete thread;

    Probe later;
    auto* again = new CProbeThread(later);
    again->m_bAutoDelete = false;
    ASSERT_TRUE(again->CreateThread());
    ASSERT_TRUE(WaitFor([&] { return later.inits == 1; }));
    again->PostQuitMessage(0);
    EXPECT_TRUE(again->WaitForThread());
    delete again;
}

TEST(WakeEvent, AWakeBeforeTheWaitIsNotLost)
{
    CWakeEvent wake;
    // Wakes are counted, not merged: two of them satisfy two waits, and the third wait times out
    // after 10 ms.
    wake.Wake();
    wake.Wake();
    EXPECT_TRUE(wake.Wait(0));
    EXPECT_TRUE(wake.Wait(0));
    EXPECT_FALSE(wake.Wait(10));
    std::thread waker([&] { wake.Wake(); });
    EXPECT_TRUE(wake.Wait(20000));
    waker.join();
}

// A thread with a loop that runs test code in it.
class CLoopThread : public CWinThread {
public:
    bool InitInstance() override { return true; }
};

// OnTick is a plain function that gets nothing but the timer's id, so its results go to globals.
// The loop thread writes them while the test's thread reads, hence the lock.
std::mutex g_tickMutex;
std::multiset<unsigned> g_ticks;
std::set<std::thread::id> g_tickThreads;

void OnTick(unsigned id)
{
    std::lock_guard<std::mutex> lock(g_tickMutex);
    g_ticks.insert(id);
    g_tickThreads.insert(std::this_thread::get_id());
}

size_t Ticks(unsigned id)
{
    std::lock_guard<std::mutex> lock(g_tickMutex);
    return g_ticks.count(id);
}

TEST(ThreadTimer, FiresRepeatedlyOnItsThreadWithTheTimeScaleAndStopsWhenKilled)
{
    {
        std::lock_guard<std::mutex> lock(g_tickMutex);
        g_ticks.clear();
        g_tickThreads.clear();
    }
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.001); // a minute becomes 60 ms
    CLoopThread thread;
    // The object lives on the stack, so it must not delete itself when its loop ends.
    thread.m_bAutoDelete = false;
    ASSERT_TRUE(thread.CreateThread());
    std::thread::id loopId;
    unsigned a = 0, b = 0;
    ASSERT_TRUE(thread.CallTarget()->Call([&] {
        loopId = std::this_thread::get_id();
        // Set from inside the loop thread, because a timer fires on the thread that set it.
        a = SetTimer(60000, &OnTick);
        b = SetTimer(60000, &OnTick);
    }));
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(WaitFor([&] { return Ticks(a) >= 2 && Ticks(b) >= 1; }));
    EXPECT_TRUE(KillTimer(a)); // from another thread: handed to the owner
    EXPECT_FALSE(KillTimer(a));
    ASSERT_TRUE(thread.CallTarget()->Call([&] { EXPECT_TRUE(KillTimer(b)); }));
    // Lets the kill handed to the loop thread take effect before the counts are taken. The 300 ms
    // that follow would hold about five more ticks of 60 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t afterA = Ticks(a), afterB = Ticks(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Ticks(a), afterA);
    EXPECT_EQ(Ticks(b), afterB);
    {
        std::lock_guard<std::mutex> lock(g_tickMutex);
        EXPECT_EQ(g_tickThreads, std::set<std::thread::id>{loopId});
    }
    thread.PostQuitMessage(0);
    thread.WaitForThread();
    tw::SetTimeScale(saved);
}

class CEchoWnd : public CWnd {
public:
    std::atomic<int> posted{0};
    // Not atomic: the test reads it after SendMessage has returned and before it posts anything
    // further.
    std::thread::id handledOn;

protected:
    LRESULT WindowProc(unsigned message, WPARAM wParam, LPARAM lParam) override
    {
        handledOn = std::this_thread::get_id();
        if (message == WM_USER + 1)
            return static_cast<LRESULT>(wParam) + lParam;
        if (message == WM_USER + 2)
            ++posted;
        if (message == WM_USER + 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
};

TEST(HiddenWindow, SendReturnsTheResultFromItsThreadPostQueuesAndAGoneWindowAnswersNothing)
{
    CLoopThread thread;
    thread.m_bAutoDelete = false;
    ASSERT_TRUE(thread.CreateThread());
    CEchoWnd wnd;
    std::thread::id loopId;
    ASSERT_TRUE(thread.CallTarget()->Call([&] {
        loopId = std::this_thread::get_id();
        EXPECT_TRUE(wnd.CreateEx("Test Window"));
    }));
    EXPECT_EQ(wnd.SendMessage(WM_USER + 1, 40, 2), 42);
    EXPECT_EQ(wnd.handledOn, loopId);
    EXPECT_TRUE(wnd.PostMessage(WM_USER + 2));
    ASSERT_TRUE(WaitFor([&] { return wnd.posted == 1; }));

    // A sender waiting while the window goes away is released with 0.
    wnd.PostMessage(WM_USER + 3); // keeps the window busy for a moment
    // Starts at a value that neither outcome gives: a handled message answers 1 + 1 = 2, a dropped
    // one 0.
    std::atomic<LRESULT> late{-1};
    std::thread sender([&] { late = wnd.SendMessage(WM_USER + 1, 1, 1); });
    // Gives the send time to queue behind the message that sleeps for 100 ms, so that the destroy
    // normally comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.PostCall([&] { wnd.DestroyWindow(); });
    sender.join();
    EXPECT_TRUE(late == 0 || late == 2); // handled before the destroy, or dropped
    EXPECT_EQ(wnd.SendMessage(WM_USER + 1, 1, 1), 0);
    EXPECT_FALSE(wnd.PostMessage(WM_USER + 2));
    thread.PostQuitMessage(0);
    thread.WaitForThread();
}

} // namespace
