#include "platform/CallTarget.h"
#include "platform/Socket.h"
#include "platform/TimeScale.h"
#include "platform/WinThread.h"
#include "tests/platform/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes listener listen on the loopback address, at a port the system
// picks; that port, or 0 when it could not.
unsigned ListenOnLoopback(CSocket& listener)
{
    std::string address;
    unsigned port = 0;
    if (!listener.Create(0, SOCK_STREAM, 0, "127.0.0.1") || !listener.Listen(5) ||
        !listener.GetSockName(address, port))
        return 0;
    return port;
}

class CLoopThread : public CWinThread {
public:
    bool InitInstance() override { return true; }
};

// A listener and its accepted connection, reporting what they are told.
class CWatchedSocket : public CSocket {
public:
    std::atomic<int> accepts{0}, receives{0}, closes{0};
    std::string received;
    CWatchedSocket* accepted = nullptr;
    std::vector<CWatchedSocket*> all;

protected:
    void OnAccept(int) override
    {
        ++accepts;
        accepted = new CWatchedSocket;
        all.push_back(accepted);
        if (Accept(*accepted))
            accepted->AsyncSelect(FD_READ | FD_CLOSE);
    }
    void OnReceive(int) override
    {
        char buf[256];
        int n = Receive(buf, sizeof buf);
        if (n > 0)
            received.append(buf, n);
        ++receives;
    }
    void OnClose(int) override { ++closes; }
};

int ConnectClient(unsigned port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Sockets, AcceptReceiveAndCloseNotificationsArriveOnTheOwningThread)
{
    CLoopThread thread;
    thread.m_bAutoDelete = false;
    ASSERT_TRUE(thread.CreateThread());
    CWatchedSocket listener;
    unsigned port = 0;
    ASSERT_TRUE(thread.CallTarget()->Call([&] {
        ASSERT_TRUE(listener.Create(0, SOCK_STREAM, FD_ACCEPT, "127.0.0.1"));
        ASSERT_TRUE(listener.Listen(5));
        std::string address;
        ASSERT_TRUE(listener.GetSockName(address, port));
        EXPECT_EQ(address, "127.0.0.1");
    }));
    int client = ConnectClient(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitFor([&] { return listener.accepts == 1; }));
    ASSERT_EQ(::send(client, "hello\r\n", 7, 0), 7);
    ASSERT_TRUE(WaitFor([&] {
        bool done = false;
        thread.CallTarget()->Call([&] { done = listener.accepted->received == "hello\r\n"; });
        return done;
    }));
    ::close(client);
    ASSERT_TRUE(WaitFor([&] { return listener.accepted->closes == 1; }));

    // One accept notification per pending connection, even when several wait.
    int c2 = ConnectClient(port), c3 = ConnectClient(port);
    ASSERT_TRUE(WaitFor([&] { return listener.accepts == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.accepts, 3);
    ::close(c2);
    ::close(c3);
    thread.CallTarget()->Call([&] {
        for (CWatchedSocket* s : listener.all)
            delete s;
        listener.Close();
    });
    thread.PostQuitMessage(0);
    thread.WaitForThread();
}

TEST(Sockets, BlockingCallsEndAtTheirDeadline)
{
    const double saved = tw::TimeScale();
    tw::SetTimeScale(0.005);
    // A peer that accepts but never reads nor writes.
    CSocket listener;
    const unsigned port = ListenOnLoopback(listener);
    ASSERT_NE(port, 0u);

    CSocket client;
    ASSERT_TRUE(client.Create(0, SOCK_STREAM, 0));
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    CSocket peer;
    ASSERT_TRUE(WaitFor([&] { return listener.Accept(peer); }));

    char byte;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Receive(&byte, 1), SOCKET_ERROR); // 300 s scaled: 1.5 s
    EXPECT_EQ(CAsyncSocket::GetLastError(), ETIMEDOUT);

    // A send larger than every buffer on the way: the peer stops reading, so
    // the send fails like a broken connection instead of waiting for ever.
    std::vector<char> big(64 * 1024 * 1024, 'x');
    EXPECT_EQ(client.Send(big.data(), static_cast<int>(big.size())), SOCKET_ERROR);
    EXPECT_EQ(CAsyncSocket::GetLastError(), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(client.Send("x", 1), SOCKET_ERROR) << "the connection is over";

    CSocket refused;
    ASSERT_TRUE(refused.Create(0, SOCK_STREAM, 0));
    listener.Close();
    EXPECT_FALSE(refused.Connect("127.0.0.1", port));
    EXPECT_EQ(CAsyncSocket::GetLastError(), ECONNREFUSED);
    tw::SetTimeScale(saved);
}

// Whoever ends a session from another thread cuts its blocking calls short:
// the one that waits returns at once, and so does every later one.
TEST(Sockets, ACancelEndsTheBlockingCallThatWaitsAndEveryLaterOne)
{
    // Peers that accept but never read nor write; the calls' own deadlines
    // (five minutes) are far away.
    CSocket listener;
    const unsigned port = ListenOnLoopback(listener);
    ASSERT_NE(port, 0u);
    std::vector<char> big(64 * 1024 * 1024, 'x');
    struct Case {
        const char* call;
        std::function<int(CSocket&)> run;
    } cases[] = {
        {"receive", [](CSocket& s) { char byte; return s.Receive(&byte, 1); }},
        {"send", [&big](CSocket& s) { return s.Send(big.data(), static_cast<int>(big.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        CSocket client, peer;
        ASSERT_TRUE(client.Create(0, SOCK_STREAM, 0));
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        ASSERT_TRUE(WaitFor([&] { return listener.Accept(peer); }));
        std::atomic<int> result{0}, error{0};
        std::atomic<bool> returned{false};
        std::thread session([&] {
            result = c.run(client);
            error = CAsyncSocket::GetLastError();
            returned = true;
        });
        // Whether the call waits already or not, it must end.
        client.CancelBlockingCalls();
        EXPECT_TRUE(WaitFor([&] { return returned.load(); }, std::chrono::seconds(10)));
        session.join();
        EXPECT_EQ(result, SOCKET_ERROR);
        EXPECT_EQ(error, ECANCELED);
        EXPECT_TRUE(client.IsCancelled());
        EXPECT_EQ(c.run(client), SOCKET_ERROR);
        EXPECT_EQ(CAsyncSocket::GetLastError(), ECANCELED);
    }
}

TEST(Sockets, ResolveTakesDottedAddressesAndNames)
{
    uint32_t address = 0;
    ASSERT_TRUE(ResolveIPv4("127.0.0.1", address));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(ResolveIPv4("localhost", address));
    EXPECT_EQ(address >> 24 == 0 ? (ntohl(address) >> 24) : (ntohl(address) >> 24), 127u);
    EXPECT_FALSE(ResolveIPv4("", address));
}

} // namespace
