#include "platform/Mailslot.h"

#include "platform/NamedLock.h"
#include "platform/Socket.h"
#include "platform/TimeScale.h"
#include "platform/WinApp.h"

#include <QCryptographicHash>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw {
namespace {

constexpr uint8_t kEnvelopeVersion = 1;
// Largest datagram taken from the network: envelope and a payload well above
// what any slot of this system accepts.
constexpr size_t kMaxNetDatagram = 2048;
// The computer table forgets its oldest entry beyond this many.
constexpr size_t kMaxComputers = 4096;
// After a read end's socket file, the name of its lock file. An escaped name
// has '%' only before two upper-case hex digits, so no read end's socket
// file is another's lock file (with ".lock", the slot "x.lock" took the lock
// file of "x").
constexpr const char* kLockSuffix = "%lock";
// In front of a datagram from the network on its way to a read end: the
// sender's IPv4 address and port, in network order.
constexpr size_t kTagSize = 6;
// Datagrams from the network that wait beside a read end whose socket is
// full: a local datagram socket takes only a handful (net.unix.
// max_dgram_qlen, 10 on Debian), and a burst from the network -- many
// clients asking the dispatcher at once -- must not lose the requests of
// those that come in the middle of it.
constexpr size_t kMaxSpilled = 512;

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Fold(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = FoldAscii(c);
    return out;
}

std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

int Poll(pollfd* fds, nfds_t n, int64_t ms)
{
    // A deadline so EINTR does not stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        }
        int rc = ::poll(fds, n, timeout);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

std::string DefaultComputerName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string name;
    for (const char* p = host; *p && *p != '.' && name.size() < kMaxComputerName; ++p) {
        char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            name += c;
    }
    return name.empty() ? std::string("LOCALHOST") : Upper(name);
}

struct Slot {
    bool bRead = false;
    int fd = -1;
    // Read end.
    int lockFd = -1;
    int wakeFd = -1;
    std::string key;        // folded path
    std::string socketPath; // bound file
    uint32_t maxMessage = 0;
    uint32_t readTimeout = 0;
    // Write end to another computer (fd unused).
    bool bRemote = false;
    std::string computer; // upper case
    std::string path;     // as the writer named it
    // Read end: whether it takes only peer's datagrams. Write end to another
    // computer: whether its address (to) is known. A session may be bound
    // again while its reader runs.
    std::mutex bindMutex;
    bool bBound = false;
    MailslotPeer peer;
    sockaddr_in to {};
    // Read end: datagrams from the network that its socket had no room for,
    // in arrival order, read after what the socket holds.
    struct Spilled {
        std::vector<uint8_t> payload;
        MailslotPeer from;
    };
    std::mutex spillMutex;
    std::deque<Spilled> spill;
};

// Whether a read end takes a datagram from this peer.
bool Accepts(Slot& slot, const MailslotPeer& from)
{
    std::lock_guard<std::mutex> lock(slot.bindMutex);
    return !slot.bBound || slot.peer == from;
}

sockaddr_in ToAddress(const MailslotPeer& peer)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port);
    to.sin_addr.s_addr = htonl(peer.address);
    return to;
}

// The one socket through which datagrams from the network reach the read
// ends, each behind a tag that says where it came from. Its address is one
// the kernel chose in the abstract namespace, so nobody else sends from it;
// and it lives as long as the process, so a datagram still waiting in a read
// end is always told apart by the address it is compared with.
struct Forwarder {
    int fd = -1;
    sockaddr_un address {};
    socklen_t length = 0;
};

std::atomic<const Forwarder*> g_forwarder {nullptr};

const Forwarder* MakeForwarder()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        auto* f = new Forwarder;
        sockaddr_un any {};
        any.sun_family = AF_UNIX;
        f->length = sizeof f->address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sa_family_t)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&f->address), &f->length) != 0 ||
            f->length <= sizeof(sa_family_t)) {
            ::close(fd);
            delete f;
            return;
        }
        // It only sends.
        ::shutdown(fd, SHUT_RD);
        f->fd = fd;
        g_forwarder.store(f, std::memory_order_release);
    });
    return g_forwarder.load(std::memory_order_acquire);
}

// Where a datagram taken from a read end came from, and where its payload
// starts. False for one from the network too short for its tag.
bool Classify(const sockaddr_un& from, socklen_t fromLength, const uint8_t* data, size_t n, MailslotPeer& peer,
              size_t& offset)
{
    const Forwarder* f = g_forwarder.load(std::memory_order_acquire);
    if (!f || fromLength != f->length || std::memcmp(&from, &f->address, fromLength) != 0) {
        peer = MailslotPeer::Local();
        offset = 0;
        return true;
    }
    if (n < kTagSize)
        return false;
    uint32_t address;
    uint16_t port;
    std::memcpy(&address, data, sizeof address);
    std::memcpy(&port, data + sizeof address, sizeof port);
    peer = MailslotPeer::At(ntohl(address), ntohs(port));
    offset = kTagSize;
    return true;
}

// The process's share of the network side: its UDP socket and receiving
// thread, the computer table and the read ends that datagrams can reach.
class Hub {
public:
    static Hub& Get()
    {
        // Never destroyed: its thread may run until the process ends.
        static Hub* hub = new Hub;
        return *hub;
    }

    bool Configure(const MailslotSettings& settings)
    {
        std::string name = settings.computerName.empty() ? DefaultComputerName() : settings.computerName;
        if (!IsValidComputerName(name))
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_computerName = Upper(name);
        m_bindAddress = settings.bindAddress;
        m_port = settings.port;
        return true;
    }

    std::string ComputerName()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_computerName;
    }

    int NetworkError()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_netError;
    }

    uint16_t NetworkPort()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_boundPort;
    }

    void AddReadEnd(Slot* slot)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_readEnds[slot->key] = slot;
        }
        EnsureNetwork();
    }

    void RemoveReadEnd(Slot* slot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_readEnds.find(slot->key);
        if (it != m_readEnds.end() && it->second == slot)
            m_readEnds.erase(it);
    }

    void SetAddress(const std::string& computer, const sockaddr_in& address)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SetAddressLocked(computer, address);
    }

    bool Lookup(const std::string& computer, sockaddr_in& address)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_computers.find(Upper(computer));
        if (it == m_computers.end())
            return false;
        address = it->second.address;
        return true;
    }

    // Sends one datagram to a path of another computer, at the address the
    // write end has. An unknown address takes it like the network would:
    // silently.
    bool SendRemote(Slot& slot, const void* buffer, uint32_t n)
    {
        sockaddr_in to;
        {
            std::lock_guard<std::mutex> lock(slot.bindMutex);
            if (!slot.bBound)
                return true;
            to = slot.to;
        }
        EnsureNetwork();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_udpFd < 0)
            return true;
        std::string packet;
        packet.reserve(3 + m_computerName.size() + slot.path.size() + n);
        packet += static_cast<char>(kEnvelopeVersion);
        packet += static_cast<char>(m_computerName.size());
        packet += m_computerName;
        packet += static_cast<char>(slot.path.size());
        packet += slot.path;
        packet.append(static_cast<const char*>(buffer), n);
        // Under the lock, so that CloseNetwork never closes the socket under
        // it; the send does not wait.
        ssize_t rc = ::sendto(m_udpFd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return rc >= 0;
    }

    // Ends the network side: the receiving thread is joined, the sockets
    // closed, the computers learnt and the port and address settings
    // forgotten. The next need makes a new socket.
    void CloseNetwork()
    {
        std::thread receiver;
        int udp, wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            receiver.swap(m_receiver);
            udp = std::exchange(m_udpFd, -1);
            wake = std::exchange(m_wakeFd, -1);
            m_bNetTried = false;
            m_netError = 0;
            m_boundPort = 0;
            m_bindAddress.clear();
            m_port = 0;
            m_computers.clear();
        }
        if (wake >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
        if (receiver.joinable())
            receiver.join();
        for (int fd : {udp, wake})
            if (fd >= 0)
                ::close(fd);
    }

    void SetSink(MailslotSink sink)
    {
        // Under the lock: once this returns, the old sink runs no more.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sink = std::move(sink);
    }

    bool DeliverHeld(std::string_view path, const uint8_t* payload, size_t size, const MailslotPeer& peer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_readEnds.find(Fold(path));
        if (peer.local || it == m_readEnds.end() || !Accepts(*it->second, peer))
            return false;
        return ForwardLocked(*it->second, payload, size, peer);
    }

private:
    struct Computer {
        sockaddr_in address;
        uint64_t stamp;
    };

    Hub()
    {
        m_computerName = DefaultComputerName();
    }

    void SetAddressLocked(const std::string& computer, const sockaddr_in& address)
    {
        std::string key = Upper(computer);
        if (key == m_computerName)
            return; // our own name always means this computer
        auto it = m_computers.find(key);
        if (it == m_computers.end() && m_computers.size() >= kMaxComputers) {
            auto oldest = m_computers.begin();
            for (auto i = m_computers.begin(); i != m_computers.end(); ++i)
                if (i->second.stamp < oldest->second.stamp)
                    oldest = i;
            m_computers.erase(oldest);
        }
        m_computers[key] = Computer {address, ++m_nStamp};
    }

    friend bool tw::SetComputerAddress(const std::string&, const std::string&, uint16_t);

    void EnsureNetwork()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bNetTried)
            return;
        m_bNetTried = true;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_netError = errno;
            return;
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!m_bindAddress.empty() && ::inet_pton(AF_INET, m_bindAddress.c_str(), &address.sin_addr) != 1) {
            m_netError = EINVAL;
            ::close(fd);
            return;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            m_netError = errno;
            ::close(fd);
            return;
        }
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0) {
            m_netError = errno;
            ::close(fd);
            return;
        }
        m_boundPort = ntohs(address.sin_port);
        MakeForwarder();
        m_udpFd = fd;
        m_wakeFd = wake;
        m_receiver = std::thread([this, fd, wake] { Receive(fd, wake); });
    }

    // Until CloseNetwork wakes it.
    void Receive(int fd, int wake)
    {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxNetDatagram]);
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_netError = errno;
                return;
            }
            if (fds[1].revents != 0)
                return;
            sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buffer.get(), kMaxNetDatagram, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_netError = errno;
                return;
            }
            if (static_cast<size_t>(n) <= kMaxNetDatagram)
                Deliver(buffer.get(), static_cast<size_t>(n), from);
        }
    }

    void Deliver(const uint8_t* data, size_t n, const sockaddr_in& from)
    {
        // The sender's name in the envelope is only a claim: it neither
        // decides where anything goes nor who is heard; the address does.
        MailslotEnvelope envelope;
        if (!ParseMailslotEnvelope(data, n, envelope))
            return;
        const MailslotPeer peer = MailslotPeer::At(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        const uint8_t* payload = data + envelope.payloadOffset;
        const size_t size = n - envelope.payloadOffset;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_readEnds.find(Fold(envelope.path));
        if (it == m_readEnds.end() || !Accepts(*it->second, peer)) {
            // Seen by the sink while the lock keeps read ends from being
            // made: a read end made after this takes everything later.
            if (m_sink)
                m_sink(envelope.path, payload, size, peer);
            return;
        }
        ForwardLocked(*it->second, payload, size, peer);
    }

    // The payload, behind the tag that says where it came from, into the
    // read end's socket.
    bool ForwardLocked(Slot& slot, const uint8_t* payload, size_t size, const MailslotPeer& peer)
    {
        const Forwarder* forwarder = g_forwarder.load(std::memory_order_acquire);
        if (!forwarder || size > slot.maxMessage)
            return false;
        sockaddr_un to {};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, slot.socketPath.c_str(), slot.socketPath.size() + 1);
        const uint32_t address = htonl(peer.address);
        const uint16_t port = htons(peer.port);
        uint8_t tag[kTagSize];
        std::memcpy(tag, &address, 4);
        std::memcpy(tag + 4, &port, 2);
        iovec parts[2] = {{tag, kTagSize}, {const_cast<uint8_t*>(payload), size}};
        msghdr message {};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        {
            // Once some wait beside the socket, later ones wait behind them.
            std::lock_guard<std::mutex> lock(slot.spillMutex);
            if (!slot.spill.empty())
                return Spill(slot, payload, size, peer);
        }
        if (::sendmsg(forwarder->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        std::lock_guard<std::mutex> lock(slot.spillMutex);
        return Spill(slot, payload, size, peer);
    }

    // Beside the read end's socket; beyond kMaxSpilled the datagram is lost,
    // as the network would lose it.
    static bool Spill(Slot& slot, const uint8_t* payload, size_t size, const MailslotPeer& peer)
    {
        if (slot.spill.size() >= kMaxSpilled)
            return false;
        slot.spill.push_back({std::vector<uint8_t>(payload, payload + size), peer});
        return true;
    }

    std::mutex m_mutex;
    MailslotSink m_sink;
    std::string m_computerName;
    std::string m_bindAddress;
    uint16_t m_port = 0;
    uint16_t m_boundPort = 0;
    bool m_bNetTried = false;
    int m_netError = 0;
    int m_udpFd = -1;
    int m_wakeFd = -1;
    std::thread m_receiver;
    std::unordered_map<std::string, Slot*> m_readEnds;
    std::unordered_map<std::string, Computer> m_computers;
    uint64_t m_nStamp = 0;
};

std::atomic<int>& DropPercent()
{
    static std::atomic<int> percent = [] {
        const char* text = std::getenv("TW_MAILSLOT_DROP_PERCENT");
        int value = text ? std::atoi(text) : 0;
        return value < 0 ? 0 : value > 100 ? 100 : value;
    }();
    return percent;
}

// Losses are spread evenly (exactly percent in every hundred datagrams,
// starting at a random place), so a test sees the share it asked for and no
// long run of losses that the protocol itself could not survive.
bool Dropped()
{
    int percent = DropPercent().load(std::memory_order_relaxed);
    if (percent <= 0)
        return false;
    static std::atomic<uint64_t> counter {std::random_device {}() % 100};
    uint64_t k = counter.fetch_add(1, std::memory_order_relaxed);
    return (k + 1) * percent / 100 > k * percent / 100;
}

std::string SlotDirectory()
{
    std::string base = LockDirectory();
    if (base.empty())
        return {};
    std::string dir = base + "mailslot";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return {};
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return {};
    return dir + "/";
}

Slot* AsSlot(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return nullptr;
    }
    return static_cast<Slot*>(handle);
}

int OpenLockedFile(const std::string& path)
{
    // The lock file is removed when its read end closes; a process that
    // opened it just before then finds it gone and starts over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EEXIST : errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

} // namespace

MailslotSettings ReadMailslotSettings(const CWinApp& app, bool server, const std::string& bindAddress)
{
    MailslotSettings settings;
    settings.computerName = app.GetProfileString("Settings", MAILSLOT_COMPUTER_NAME, "");
    if (server) {
        int port = app.GetProfileInt("Settings", IPPORT_MAILSLOT, DEFAULT_IPPORT_MAILSLOT);
        settings.port = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : DEFAULT_IPPORT_MAILSLOT;
        settings.bindAddress = bindAddress;
    }
    return settings;
}

bool ConfigureMailslots(const MailslotSettings& settings)
{
    return Hub::Get().Configure(settings);
}

std::string MailslotComputerName()
{
    return Hub::Get().ComputerName();
}

int MailslotNetworkError()
{
    return Hub::Get().NetworkError();
}

uint16_t MailslotNetworkPort()
{
    return Hub::Get().NetworkPort();
}

void CloseMailslotNetwork()
{
    Hub::Get().CloseNetwork();
}

bool IsValidComputerName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxComputerName)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool IsValidSessionName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxSessionName)
        return false;
    for (char c : name)
        if (c < 0x20 || c > 0x7E || c == '\\' || c == '/')
            return false;
    return true;
}

bool IsValidMailslotPath(std::string_view path)
{
    if (path.empty() || path.size() > kMaxMailslotPath)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char c : part)
            if (c < 0x20 || c > 0x7E || c == '/')
                return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool SetComputerAddress(const std::string& computer, const std::string& hostOrAddress, uint16_t port)
{
    uint32_t address = 0;
    if (!IsValidComputerName(computer) || !ResolveIPv4(hostOrAddress.c_str(), address))
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port ? port : DEFAULT_IPPORT_MAILSLOT);
    to.sin_addr.s_addr = address;
    Hub::Get().SetAddress(computer, to);
    return true;
}

void SetUnclaimedDatagramSink(MailslotSink sink)
{
    Hub::Get().SetSink(std::move(sink));
}

bool DeliverHeldDatagram(std::string_view path, const uint8_t* payload, size_t size, const MailslotPeer& from)
{
    return Hub::Get().DeliverHeld(path, payload, size, from);
}

bool MailslotComputerPeer(const std::string& computer, MailslotPeer& peer)
{
    sockaddr_in address {};
    if (!Hub::Get().Lookup(computer, address))
        return false;
    peer = MailslotPeer::At(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
    return true;
}

std::string MailslotPeer::Address() const
{
    if (local)
        return {};
    in_addr in {htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &in, text, sizeof text) ? std::string(text) : std::string();
}

std::string MailslotPeer::ToString() const
{
    return local ? std::string("this computer") : Address() + ":" + std::to_string(port);
}

void SetMailslotDropPercent(int percent)
{
    DropPercent().store(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

bool SplitMailslotName(std::string_view name, std::string& computer, std::string& path)
{
    if (name.size() < 2 || name[0] != '\\' || name[1] != '\\')
        return false;
    size_t slash = name.find('\\', 2);
    if (slash == std::string_view::npos)
        return false;
    std::string_view host = name.substr(2, slash - 2);
    constexpr std::string_view kMailslot = "mailslot\\";
    std::string_view rest = name.substr(slash + 1);
    if (rest.size() < kMailslot.size() || !EqualNoCase(rest.substr(0, kMailslot.size()), kMailslot))
        return false;
    rest.remove_prefix(kMailslot.size());
    if (host != "." && !IsValidComputerName(host))
        return false;
    if (!IsValidMailslotPath(rest))
        return false;
    computer = host == "." ? std::string(".") : Upper(host);
    path = std::string(rest);
    return true;
}

// Envelope: version, name length, name, path length, path, payload.
// Anything that does not parse, or names no valid computer or path, is
// refused before it becomes a name.
bool ParseMailslotEnvelope(const uint8_t* data, size_t n, MailslotEnvelope& out)
{
    if (n < 2 || data[0] != kEnvelopeVersion)
        return false;
    size_t nameLen = data[1];
    if (2 + nameLen + 1 > n)
        return false;
    std::string_view name(reinterpret_cast<const char*>(data + 2), nameLen);
    size_t pathLen = data[2 + nameLen];
    size_t payloadAt = 3 + nameLen + pathLen;
    if (payloadAt > n)
        return false;
    std::string_view path(reinterpret_cast<const char*>(data + 3 + nameLen), pathLen);
    if (!IsValidComputerName(name) || !IsValidMailslotPath(path))
        return false;
    out.computer = name;
    out.path = path;
    out.payloadOffset = payloadAt;
    return true;
}

std::string MailslotSocketPath(std::string_view path)
{
    std::string dir = SlotDirectory();
    if (dir.empty())
        return {};
    std::string folded = Fold(path);
    std::string file = LockFileName(folded);
    constexpr size_t kSunPath = sizeof(sockaddr_un::sun_path);
    if (dir.size() + file.size() + 1 > kSunPath) {
        QByteArray digest = QCryptographicHash::hash(QByteArray(folded.data(), static_cast<qsizetype>(folded.size())),
                                                     QCryptographicHash::Sha256).toHex();
        file = "#" + digest.left(40).toStdString();
        if (dir.size() + file.size() + 1 > kSunPath)
            return {};
    }
    return dir + file;
}

HANDLE CreateMailslot(const std::string& name, uint32_t maxMessage, uint32_t readTimeoutMs)
{
    std::string computer, path;
    if (!SplitMailslotName(name, computer, path) || computer != ".") {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    std::string socketPath = MailslotSocketPath(path);
    if (socketPath.empty()) {
        errno = errno ? errno : ENAMETOOLONG;
        return INVALID_HANDLE_VALUE;
    }
    auto slot = std::make_unique<Slot>();
    slot->bRead = true;
    slot->key = Fold(path);
    slot->socketPath = socketPath;
    slot->maxMessage = maxMessage;
    slot->readTimeout = readTimeoutMs;
    slot->lockFd = OpenLockedFile(socketPath + kLockSuffix);
    if (slot->lockFd < 0)
        return INVALID_HANDLE_VALUE;
    auto fail = [&slot] {
        int error = errno;
        if (slot->fd >= 0)
            ::close(slot->fd);
        if (slot->wakeFd >= 0)
            ::close(slot->wakeFd);
        ::close(slot->lockFd);
        errno = error;
        return INVALID_HANDLE_VALUE;
    };
    // We hold the lock: a file there is left by a process that died.
    ::unlink(socketPath.c_str());
    slot->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (slot->fd < 0)
        return fail();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(slot->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail();
    slot->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slot->wakeFd < 0)
        return fail();
    Slot* raw = slot.release();
    Hub::Get().AddReadEnd(raw);
    return raw;
}

HANDLE OpenMailslot(const std::string& name)
{
    std::string computer, path;
    if (!SplitMailslotName(name, computer, path)) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    auto slot = std::make_unique<Slot>();
    if (computer != "." && computer != MailslotComputerName()) {
        slot->bRemote = true;
        slot->computer = computer;
        slot->path = path;
        // Where the computer is now: a later change of its address is no
        // reason for this end to follow.
        slot->bBound = Hub::Get().Lookup(computer, slot->to);
        return slot.release();
    }
    std::string socketPath = MailslotSocketPath(path);
    if (socketPath.empty()) {
        errno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    slot->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (slot->fd < 0)
        return INVALID_HANDLE_VALUE;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int rc;
    do {
        rc = ::connect(slot->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // No reader: the file is missing, or left by a process that died.
        int error = (errno == ECONNREFUSED || errno == ENOENT) ? ENOENT : errno;
        ::close(slot->fd);
        errno = error;
        return INVALID_HANDLE_VALUE;
    }
    return slot.release();
}

namespace {

// What waits beside the socket (the socket was full when it came), after
// what the socket holds: that came before it. Its payload lands at offset 0.
int NextSpilled(Slot* slot, uint8_t* buffer, size_t room, bool take, size_t& size, size_t& offset,
                MailslotPeer& from)
{
    std::lock_guard<std::mutex> lock(slot->spillMutex);
    while (!slot->spill.empty()) {
        Slot::Spilled& next = slot->spill.front();
        if (next.payload.size() > slot->maxMessage || !Accepts(*slot, next.from)) {
            slot->spill.pop_front();
            continue;
        }
        size = next.payload.size();
        offset = 0;
        from = next.from;
        if (take) {
            std::memcpy(buffer, next.payload.data(), std::min(size, room));
            slot->spill.pop_front();
        }
        return 1;
    }
    return 0;
}

// The next datagram that a read end takes, without waiting: one too large
// for the slot, or from anyone but the peer it is bound to, is dropped on the
// way. take: read it out into buffer (room for the largest datagram with
// its tag); else only look at it (room for the tag). 1 with its payload's
// size, offset and sender; 0 when none waits; -1 on failure.
int NextDatagram(Slot* slot, uint8_t* buffer, size_t room, bool take, size_t& size, size_t& offset,
                 MailslotPeer& from)
{
    for (;;) {
        sockaddr_un address {};
        socklen_t length = sizeof address;
        ssize_t got = ::recvfrom(slot->fd, buffer, room, MSG_DONTWAIT | MSG_TRUNC | (take ? 0 : MSG_PEEK),
                                 reinterpret_cast<sockaddr*>(&address), &length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return NextSpilled(slot, buffer, room, take, size, offset, from);
            return -1;
        }
        const size_t whole = static_cast<size_t>(got);
        if (Classify(address, length, buffer, std::min(whole, room), from, offset) &&
            whole - offset <= slot->maxMessage && Accepts(*slot, from)) {
            size = whole - offset;
            return 1;
        }
        if (!take) {
            // Refused as a mailslot refuses a message above its maximum.
            uint8_t drop;
            ::recv(slot->fd, &drop, 1, MSG_DONTWAIT);
        }
    }
}

} // namespace

bool GetMailslotInfo(HANDLE handle, uint32_t* pCount, uint32_t* pNextSize)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (!slot->bRead) {
        errno = EBADF;
        return false;
    }
    uint8_t tag[kTagSize];
    size_t size = 0, offset = 0;
    MailslotPeer from;
    int rc = NextDatagram(slot, tag, sizeof tag, false, size, offset, from);
    if (rc < 0)
        return false;
    if (pCount)
        *pCount = rc;
    if (pNextSize)
        *pNextSize = rc ? static_cast<uint32_t>(size) : 0;
    return true;
}

bool ReadMailslot(HANDLE handle, void* buffer, uint32_t n, uint32_t* pRead, MailslotPeer* pFrom)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (!slot->bRead) {
        errno = EBADF;
        return false;
    }
    // The datagram and its tag land here first, then the payload goes to
    // the caller.
    uint8_t small[kMaxNetDatagram];
    std::unique_ptr<uint8_t[]> large;
    const size_t room = slot->maxMessage + kTagSize + 1;
    uint8_t* in = small;
    if (room > sizeof small) {
        large.reset(new uint8_t[room]);
        in = large.get();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(slot->readTimeout));
    for (;;) {
        size_t size = 0, offset = 0;
        MailslotPeer from;
        int rc;
        if (n >= slot->maxMessage) {
            // Room for any datagram the slot takes: taken at once.
            rc = NextDatagram(slot, in, room, true, size, offset, from);
        } else {
            rc = NextDatagram(slot, in, kTagSize, false, size, offset, from);
            if (rc > 0 && size > n) {
                errno = EMSGSIZE;
                return false;
            }
            if (rc > 0)
                rc = NextDatagram(slot, in, room, true, size, offset, from);
        }
        if (rc < 0)
            return false;
        if (rc > 0 && size > n) {
            errno = EMSGSIZE; // only the slot's own reader takes from it: not seen
            return false;
        }
        if (rc > 0) {
            std::memcpy(buffer, in + offset, size);
            if (pRead)
                *pRead = static_cast<uint32_t>(size);
            if (pFrom)
                *pFrom = from;
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd fd {slot->fd, POLLIN, 0};
        if (Poll(&fd, 1, left.count()) < 0)
            return false;
    }
}

int WaitMailslot(HANDLE handle, int64_t ms)
{
    Slot* slot = AsSlot(handle);
    if (!slot || !slot->bRead) {
        errno = EBADF;
        return -1;
    }
    pollfd fds[2] = {{slot->fd, POLLIN, 0}, {slot->wakeFd, POLLIN, 0}};
    int rc = Poll(fds, 2, ms < 0 ? -1 : ScaledMs(ms));
    if (rc < 0)
        return -1;
    if (fds[1].revents & POLLIN) {
        uint64_t value;
        ssize_t ignored = ::read(slot->wakeFd, &value, sizeof value);
        (void)ignored;
    }
    return (fds[0].revents & POLLIN) ? 1 : 0;
}

void WakeMailslot(HANDLE handle)
{
    Slot* slot = AsSlot(handle);
    if (!slot || !slot->bRead)
        return;
    uint64_t one = 1;
    ssize_t ignored = ::write(slot->wakeFd, &one, sizeof one);
    (void)ignored;
}

bool WriteMailslot(HANDLE handle, const void* buffer, uint32_t n)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (slot->bRead) {
        errno = EBADF;
        return false;
    }
    if (Dropped())
        return true;
    if (slot->bRemote) {
        if (!Hub::Get().SendRemote(*slot, buffer, n))
            return false;
        return true;
    }
    for (;;) {
        ssize_t rc = ::send(slot->fd, buffer, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (rc >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool BindMailslot(HANDLE handle, const MailslotPeer& peer)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (!slot->bRead && slot->bRemote == peer.local) {
        errno = EINVAL;
        return false;
    }
    if (slot->bRead || slot->bRemote) {
        std::lock_guard<std::mutex> lock(slot->bindMutex);
        slot->bBound = true;
        slot->peer = peer;
        slot->to = ToAddress(peer);
    }
    return true;
}

bool CloseMailslot(HANDLE handle)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    std::unique_ptr<Slot> owned(slot);
    if (slot->bRead) {
        Hub::Get().RemoveReadEnd(slot);
        ::close(slot->fd);
        ::close(slot->wakeFd);
        // Still under our lock: the files are ours to remove.
        ::unlink(slot->socketPath.c_str());
        ::unlink((slot->socketPath + kLockSuffix).c_str());
        ::close(slot->lockFd);
        return true;
    }
    if (slot->fd >= 0 && ::close(slot->fd) != 0 && errno != EINTR)
        return false;
    return true;
}

} // namespace tw
