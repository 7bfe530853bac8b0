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
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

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
};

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

    void Learn(const std::string& computer, const sockaddr_in& address)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LearnLocked(computer, address);
    }

    std::string AddressOf(const std::string& computer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_computers.find(Upper(computer));
        if (it == m_computers.end())
            return {};
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &it->second.address.sin_addr, text, sizeof text))
            return {};
        return text;
    }

    // Sends one datagram to a path of another computer. An unknown computer
    // takes it like the network would: silently.
    bool SendRemote(const Slot& slot, const void* buffer, uint32_t n)
    {
        EnsureNetwork();
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_computers.find(slot.computer);
        if (it == m_computers.end() || m_udpFd < 0)
            return true;
        const sockaddr_in to = it->second.address;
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
        int udp, forward, wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            receiver.swap(m_receiver);
            udp = std::exchange(m_udpFd, -1);
            forward = std::exchange(m_forwardFd, -1);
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
        for (int fd : {udp, forward, wake})
            if (fd >= 0)
                ::close(fd);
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

    void LearnLocked(const std::string& computer, const sockaddr_in& address)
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
        m_forwardFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
        MailslotEnvelope envelope;
        if (!ParseMailslotEnvelope(data, n, envelope))
            return;
        std::string_view name = envelope.computer;
        std::string_view path = envelope.path;
        size_t payloadAt = envelope.payloadOffset;
        std::lock_guard<std::mutex> lock(m_mutex);
        LearnLocked(std::string(name), from);
        auto it = m_readEnds.find(Fold(path));
        if (it == m_readEnds.end() || m_forwardFd < 0)
            return;
        sockaddr_un to {};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, it->second->socketPath.c_str(), it->second->socketPath.size() + 1);
        // A full read end loses the datagram, as the network would.
        ::sendto(m_forwardFd, data + payloadAt, n - payloadAt, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::mutex m_mutex;
    std::string m_computerName;
    std::string m_bindAddress;
    uint16_t m_port = 0;
    uint16_t m_boundPort = 0;
    bool m_bNetTried = false;
    int m_netError = 0;
    int m_udpFd = -1;
    int m_forwardFd = -1;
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
    Hub::Get().Learn(computer, to);
    return true;
}

std::string MailslotComputerAddress(const std::string& computer)
{
    return Hub::Get().AddressOf(computer);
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

bool GetMailslotInfo(HANDLE handle, uint32_t* pCount, uint32_t* pNextSize)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (!slot->bRead) {
        errno = EBADF;
        return false;
    }
    for (;;) {
        char probe;
        ssize_t n = ::recv(slot->fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            if (pCount)
                *pCount = 0;
            if (pNextSize)
                *pNextSize = 0;
            return true;
        }
        if (static_cast<uint32_t>(n) > slot->maxMessage) {
            // Refused as a mailslot refuses a message above its maximum.
            ::recv(slot->fd, &probe, 1, MSG_DONTWAIT);
            continue;
        }
        if (pCount)
            *pCount = 1;
        if (pNextSize)
            *pNextSize = static_cast<uint32_t>(n);
        return true;
    }
}

bool ReadMailslot(HANDLE handle, void* buffer, uint32_t n, uint32_t* pRead)
{
    Slot* slot = AsSlot(handle);
    if (!slot)
        return false;
    if (!slot->bRead) {
        errno = EBADF;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(slot->readTimeout));
    for (;;) {
        uint32_t count = 0, size = 0;
        if (n >= slot->maxMessage) {
            // Room for any datagram the slot takes: one receive, no look
            // ahead; a larger one is cut short here and refused below.
            ssize_t got = ::recv(slot->fd, buffer, n, MSG_DONTWAIT | MSG_TRUNC);
            if (got >= 0 && static_cast<uint32_t>(got) <= slot->maxMessage) {
                if (pRead)
                    *pRead = static_cast<uint32_t>(got);
                return true;
            }
            if (got >= 0 || errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
        } else if (!GetMailslotInfo(handle, &count, &size)) {
            return false;
        }
        if (count == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd fd {slot->fd, POLLIN, 0};
            if (Poll(&fd, 1, left.count()) < 0)
                return false;
            continue;
        }
        if (size > n) {
            errno = EMSGSIZE;
            return false;
        }
        ssize_t got = ::recv(slot->fd, buffer, n, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        if (pRead)
            *pRead = static_cast<uint32_t>(got);
        return true;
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
