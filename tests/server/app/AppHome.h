#pragma once
// A private home for one application test: the profile, the post office's
// settings, the lock directory and the post office itself live in a new
// folder; message boxes are recorded and take their default answer. The
// server binds the fixed ports 25, 110 and 3110 on this computer's address:
// where it may (as root), the test runs in a network of its own, so tests
// that run side by side do not take the ports from each other.
#include "platform/HostInfo.h"
#include "platform/MessageBox.h"
#include "server/core/StatusLines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Moves this thread, and the threads it starts from now on, into a new
// network namespace with only the loopback, up. There the server's own
// address is the host name's when that is not a loopback one (it is put on
// the loopback), else the loopback address. Where that cannot be done the
// thread stays in the shared network.
inline void EnterPrivateNetwork()
{
    std::string name, address;
    if (::geteuid() != 0 || tw::GetOwnHost(name, address) != tw::HostLookup::Ok)
        return;
    const int shared = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (shared < 0)
        return;
    bool ok = ::unshare(CLONE_NEWNET) == 0;
    if (ok) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::strcpy(request.ifr_name, "lo");
        ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0)
            ::close(fd);
        std::string nameHere, addressHere;
        ok = ok && tw::GetOwnHost(nameHere, addressHere) == tw::HostLookup::Ok;
        if (ok && addressHere.rfind("127.", 0) != 0)
            ok = std::system(("ip addr add " + addressHere + "/32 dev lo").c_str()) == 0;
        if (!ok)
            (void)::setns(shared, CLONE_NEWNET);
    }
    ::close(shared);
}

class AppHomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/twapptestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            setenv(var, dir.c_str(), 1);
        EnterPrivateNetwork();
        tw::SetMessageBoxResponder([this](const std::string&, const std::string& text, unsigned type) {
            boxes.push_back(text);
            return tw::DefaultMessageBoxAnswer(type);
        });
    }
    void TearDown() override
    {
        tw::SetMessageBoxResponder(nullptr);
        SetStatusLineView(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // The status lines of the test's own thread from now on, without their
    // time: not those the workers it started write meanwhile from theirs.
    void Capture()
    {
        SetStatusLineView([this, me = std::this_thread::get_id()](const std::string& line) {
            if (std::this_thread::get_id() == me)
                lines.push_back(line.substr(11));
        });
    }

    std::string dir;
    std::vector<std::string> boxes;
    std::vector<std::string> lines;
};
