// Holds many idle connections on the processor framework (one thread each)
// and reports the process's memory and thread count. Run by hand:
//   bench/framework_conns.sh [connections]
#include "server/core/ListenerThreads.h"
#include "server/core/ListeningSocket.h"
#include "server/core/Processor.h"
#include "server/core/ProcessorContext.h"
#include "platform/CallTarget.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The server's end of one idle connection: it greets the client and then throws away what arrives,
// so the memory measured is that of the connection and its thread rather than of stored input.
class CIdleServer : public CProcessor {
public:
    using CProcessor::CProcessor;
    bool Start() override
    {
        if (!m_pContext->m_pListeningSocket->AcceptInto(*this))
            return false;
        // main waits for this greeting, which shows that the processor is running before the next
        // connection is opened.
        Send("+OK\r\n", 5);
        SetTimeout(600000);
        return true;
    }
    void OnInput() override
    {
        if (HasLine())
            m_strBuffer.clear();
    }
    void OnTimeout() override { EndSession(); }
    int Destroy() override { return DestroyWithContext(); }
};

class CBenchListener : public CListenerThread {
public:
    CBenchListener() : CListenerThread("TW", CTX_TW_SERVER) {}
    // The thread is stopped in this destructor, while the overrides below still exist; in the base
    // destructor virtual calls would no longer reach them.
    ~CBenchListener() override { StopThread("CBenchListener"); }
    std::string ListenAddress() override { return "127.0.0.1"; }
    // Port 0 lets the system pick a free one; main asks the socket which it got.
    unsigned ListenPort() override { return 0; }
};

// Returns the whole line that starts with key, label and unit included, such as "Threads: 12", or
// an empty string if there is none.
std::string Status(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return line;
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of each connection live in this process, so 1000 connections need about 2000
    // descriptors, more than the common soft limit of 1024. The soft limit is raised as far as the
    // hard one allows.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    QCoreApplication app(argc, argv);
    // Registered before the listener starts, so that a connection of this context already finds
    // its factory and accept function.
    RegisterProcessorClass(
        CTX_TW_SERVER, [](CProcessorContext* c) -> CProcessor* { return new CIdleServer(c); },
        [](CListeningSocket* l) { AcceptConnection(l, CTX_TW_SERVER); });
    std::unique_ptr<CBenchListener> listener(StartThread<CBenchListener>());
    unsigned port = 0;
    // The lambda fills port by reference and port is used below, so this depends on Call returning
    // only after the lambda has run.
    listener->CallTarget()->Call([&] {
        std::string address;
        listener->m_pListener->GetSockName(address, port);
    });
    std::printf("before: %s, %s\n", Status("VmRSS").c_str(), Status("Threads").c_str());
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            std::printf("connection %d failed\n", i);
            break;
        }
        char greeting[8];
        // Blocks until the greeting comes; 0 or less means the connection was closed or failed.
        // The loop then stops, and the report covers the connections made so far.
        if (::recv(fd, greeting, sizeof greeting, 0) <= 0) {
            std::printf("connection %d got no greeting\n", i);
            break;
        }
        ::send(fd, "hello\r\n", 7, 0);
        clients.push_back(fd);
    }
    // Taken while every client in the list is still open; the difference from the "before" line,
    // divided by the number of connections, is the cost of one.
    std::printf("%zu connections, %d processors: %s, %s\n", clients.size(), GetProcessorCount(),
                Status("VmRSS").c_str(), Status("Threads").c_str());
    for (int fd : clients)
        ::close(fd);
    bool ended = EndAllProcessors();
    std::printf("ended: %s, %d left\n", ended ? "yes" : "no", GetProcessorCount());
    listener.reset();
    return 0;
}
