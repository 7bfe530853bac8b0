/*
 * Checks how a computer picks the address it announces as its own, first as a pure choice and then
 * against a real network setup. The first test hands OwnAddress made-up lists of name and
 * interface addresses. The second calls GetOwnHost in a forked child that has its own network,
 * host name and /etc/hosts, so the real system is left alone. The child sends one line of text
 * through a pipe, and the parent compares it with the expected line or skips the test.
 */
#include "platform/HostInfo.h"
#include "tests/platform/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

TEST(HostInfo, TheOwnAddressIsTheFirstOneOtherComputersReach)
{
    using V = std::vector<std::string>;
    using I = std::vector<tw::InterfaceAddress>;
    // The third field says whether the interface runs, the fourth whether it is a loopback
    // interface.
    const tw::InterfaceAddress lo{"127.0.0.1", "lo", true, true};
    const tw::InterfaceAddress eth{"203.0.113.5", "eth0", true, false};
    const tw::InterfaceAddress wlan{"192.0.2.9", "wlan0", true, false};
    const tw::InterfaceAddress dark{"198.51.100.1", "dark0", false, false}; // up, no carrier
    const tw::InterfaceAddress darkNamed{"192.0.2.7", "dark1", false, false};
    constexpr auto net = tw::OwnAddressInfo::Network;
    constexpr auto noCarrier = tw::OwnAddressInfo::NoCarrier;
    constexpr auto here = tw::OwnAddressInfo::ThisComputer;
    // The rows fix an order of preference: an address of the name that is neither loopback nor on
    // an interface without carrier, then a running interface, then one without carrier, and
    // loopback last. Within the last two groups the name's own address goes before an interface's.
    // An address of the name that matches no listed interface counts as reachable. The interface
    // name is filled in only for NoCarrier.
    struct Case {
        const char* what;
        V name;
        I interfaces;
        const char* chosen;
        tw::OwnAddressInfo::Reach reach;
        const char* interfaceName;
    } cases[] = {
        {"the name's first address", {"192.0.2.7", "198.51.100.1"}, {eth}, "192.0.2.7", net, ""},
        {"the name's loopback addresses are passed over", {"127.0.1.1", "192.0.2.7"}, {eth}, "192.0.2.7", net, ""},
        {"a stock Debian host: the interface's address", {"127.0.1.1"}, {lo, eth, wlan}, "203.0.113.5", net, ""},
        {"loopback interfaces are passed over", {"127.0.1.1"}, {lo, wlan}, "192.0.2.9", net, ""},
        {"no network: the name's own loopback address", {"127.0.1.1", "127.0.0.1"}, {lo}, "127.0.1.1", here, ""},
        {"no address for the name", {}, {lo, wlan}, "192.0.2.9", net, ""},
        {"no address for the name, loopback alone", {}, {lo}, "127.0.0.1", here, ""},
        {"an interface that runs before one without carrier", {}, {lo, dark, wlan}, "192.0.2.9", net, ""},
        {"the name's address without carrier waits for one that runs", {"192.0.2.7"}, {darkNamed, eth},
         "203.0.113.5", net, ""},
        {"without carrier when nothing runs", {"127.0.1.1"}, {lo, dark}, "198.51.100.1", noCarrier, "dark0"},
        {"the name's address without carrier when nothing runs", {"192.0.2.7"}, {lo, dark, darkNamed}, "192.0.2.7",
         noCarrier, "dark1"},
        {"nothing at all", {}, {}, "", here, ""},
    };
    for (const Case& c : cases) {
        const tw::OwnAddressInfo own = tw::OwnAddress(c.name, c.interfaces);
        EXPECT_EQ(own.address, c.chosen) << c.what;
        EXPECT_EQ(own.reach, c.reach) << c.what;
        EXPECT_EQ(own.interfaceName, c.interfaceName) << c.what;
    }
}

namespace {

constexpr const char* kHostName = "tw-own.test";

bool IsRunning(const char* interfaceName)
{
    ifaddrs* list = nullptr;
    // A failed query counts as not running.
    if (::getifaddrs(&list) != 0)
        return false;
    bool running = false;
    // An interface can appear several times, once for each address, so the whole list is searched.
    for (const ifaddrs* i = list; i; i = i->ifa_next)
        if (std::strcmp(i->ifa_name, interfaceName) == 0 && (i->ifa_flags & IFF_RUNNING))
            running = true;
    ::freeifaddrs(list);
    return running;
}

[[noreturn]] void Say(int fd, const std::string& text)
{
    (void)!::write(fd, text.data(), text.size());
    ::_exit(0);
}

// Runs in a child of its own network, host-name and mount namespaces: the
// host is called kHostName, /etc/hosts holds `hosts`, the links are made by
// the `ip` commands of `links`; then GetOwnHost. Writes "ok name address"
// (and who reaches it when not the network), "none" or "skip: why" to fd.
[[noreturn]] void OwnHostInNamespace(int fd, const std::string& dir, const std::string& hosts,
                                     const std::string& links, bool waitForCarrier)
{
    // The new mount namespace keeps the file replacements below away from the host, and the new
    // network namespace starts with nothing but a loopback interface that is down.
    if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0)
        Say(fd, "skip: no namespaces here");
    // A new mount namespace may still share mount events with its parent. Making the whole tree
    // private stops the bind mounts below from appearing on the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Say(fd, "skip: mounts cannot be made private");
    if (::sethostname(kHostName, std::strlen(kHostName)) != 0)
        Say(fd, "skip: sethostname");
    // The name is looked up in these files only: no name server is reached.
    const std::pair<std::string, std::string> files[] = {{"/etc/hosts", hosts},
                                                          {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}};
    for (const auto& [target, text] : files) {
        // The part from the last slash on is kept, so "/etc/hosts" is written to dir + "/hosts".
        std::string path = dir + target.substr(target.rfind('/'));
        FILE* f = std::fopen(path.c_str(), "w");
        // The result of fclose is checked as well, because buffered text may not reach the disk
        // until then.
        if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0)
            Say(fd, "skip: cannot write " + path);
        // Covers the real file for this child only; its content is not changed.
        if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            Say(fd, "skip: cannot mount over " + target);
    }
    // The links text is either empty or starts with a semicolon, so it can be appended to the
    // first command as it is.
    if (std::system(("ip link set lo up" + links).c_str()) != 0)
        Say(fd, "skip: the ip commands failed");
    // The carrier can come up a moment after the ip commands return. An earlier lookup could still
    // see twrun0 as not running and choose another address.
    if (waitForCarrier && !WaitFor([] { return IsRunning("twrun0"); }))
        Say(fd, "skip: the veth pair never got its carrier");
    std::string name, address;
    tw::OwnAddressInfo own;
    tw::HostLookup result = tw::GetOwnHost(name, address, &own);
    // For a network address the suffix is empty, and so is the interface name, which leaves just
    // "ok name address".
    const char* reach = own.reach == tw::OwnAddressInfo::NoCarrier      ? " without carrier on "
                        : own.reach == tw::OwnAddressInfo::ThisComputer ? " this computer only"
                                                                        : "";
    Say(fd, result == tw::HostLookup::Ok ? "ok " + name + " " + address + reach + own.interfaceName : "none");
}

std::string OwnHostIn(const std::string& hosts, const std::string& links, bool waitForCarrier)
{
    char dir[] = "/tmp/twhostinfoXXXXXX";
    int pipeFds[2];
    // With O_CLOEXEC the shell and the ip commands started by the child do not inherit the pipe.
    if (!::mkdtemp(dir) || ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return "skip: mkdtemp or pipe";
    // Namespaces and mounts are changed in a child so that the test process keeps its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // Does not return: each way out goes through Say, which leaves with _exit and so runs none
        // of the exit handlers copied from the test process.
        OwnHostInNamespace(pipeFds[1], dir, hosts, links, waitForCarrier);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which comes only when no write end is open any more; that is why
    // the parent closed its own copy first. A child that dies without a word gives an empty
    // answer, which matches no expected text.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Done after waitpid, when the child no longer uses the mounted files.
    std::filesystem::remove_all(dir);
    return answer;
}

// A veth pair whose other end stays down: up, with an address, and without
// carrier (IFF_RUNNING clear). It comes first in the system's order.
const std::string kNoCarrier = "; ip link add twdark0 type veth peer name twdark1"
                               "; ip addr add 198.51.100.1/24 dev twdark0; ip link set twdark0 up";
// A veth pair with both ends up: it runs.
const std::string kRunning = "; ip link add twrun0 type veth peer name twrun1"
                             "; ip addr add 192.0.2.1/24 dev twrun0; ip link set twrun1 up; ip link set twrun0 up";

} // namespace

// What the server finds at start-up, on a computer whose name /etc/hosts
// does not name, or names only with a loopback address.
TEST(HostInfo, GetOwnHostFallsBackToAnInterfaceThatRunsThenToLoopback)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const std::string unnamed = "127.0.0.1 localhost\n";
    const std::string loopbackOnly = "127.0.0.1 localhost\n127.0.1.1 tw-own.test tw-own\n";
    struct Case {
        const char* what;
        const std::string& hosts;
        std::string links;
        // Set in exactly the rows whose links include kRunning. Without twrun0 the wait could not
        // succeed and the row would end in a skip.
        bool waitForCarrier;
        std::string expected;
    } cases[] = {
        {"a name that does not resolve: the interface that runs", unnamed, kNoCarrier + kRunning, true,
         "ok tw-own.test 192.0.2.1"},
        {"a name that does not resolve, one interface without carrier", unnamed, kNoCarrier, false,
         "ok tw-own.test 198.51.100.1 without carrier on twdark0"},
        {"a name that does not resolve, no network: the loopback interface", unnamed, "", false,
         "ok tw-own.test 127.0.0.1 this computer only"},
        {"a loopback name, no network", loopbackOnly, "", false, "ok tw-own.test 127.0.1.1 this computer only"},
        {"a loopback name: the interface that runs", loopbackOnly, kNoCarrier + kRunning, true,
         "ok tw-own.test 192.0.2.1"},
    };
    for (const Case& c : cases) {
        std::string answer = OwnHostIn(c.hosts, c.links, c.waitForCarrier);
        // True only if the answer starts with "skip". The macro leaves the whole test, so the
        // remaining rows are not tried either.
        if (answer.rfind("skip", 0) == 0)
            GTEST_SKIP() << answer;
        EXPECT_EQ(answer, c.expected) << c.what;
    }
}
