#include "server/app/ServerApp.h"
#include "platform/Mailslot.h"
#include "tests/server/app/AppHome.h"

#include "platform/MessageBox.h"
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/StatusLines.h"
#include "tests/server/core/fake/FakePostOffice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class ServerAppTest : public AppHomeTest {
protected:
    void CreatePostOffice(bool withLog)
    {
        CIPOManager* manager = nullptr;
        ASSERT_EQ(GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), 0);
        ASSERT_EQ(manager->Create((dir + "/po.tpo").c_str(), "admin", "secret", "Unit PO", 0), 0)
            << GetLastPOError();
        if (withLog) {
            CIPostOffice* po = nullptr;
            ASSERT_EQ(manager->Open(nullptr, nullptr, nullptr, po), 0);
            CIServerConfig* config = nullptr;
            ASSERT_EQ(po->GetServerConfig(config), 0);
            PO_LOG_INFO info {};
            snprintf(info.szPath, sizeof info.szPath, "%s/server.log", dir.c_str());
            info.dwEnabled = 1;
            info.dwMask = LOG_INET | LOG_UNEXPERROR;
            ASSERT_EQ(config->SetProperty(POPROP_LOG, &info, sizeof info), 0);
            config->Release();
            po->Release();
        }
        manager->Release();
    }
    void ExpectAStartWithoutWarnings()
    {
        lines.clear();
        CServerApp app;
        ASSERT_TRUE(app.InitServer());
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
        app.StopServer();
    }
};

} // namespace

TEST_F(ServerAppTest, PortsComeFromTheProfileLow16Bits)
{
    {
        CServerApp app;
        EXPECT_EQ(app.m_pszProfileName, "Tarnwick Server");
        EXPECT_EQ(app.m_nTwPort, 3110);
        EXPECT_EQ(app.m_nVktPort, 3053);
        EXPECT_TRUE(app.m_bServerStopped);
        ASSERT_TRUE(app.WriteProfileInt("Settings", IPPORT_TW, 0x10000 + 2110));
    }
    CServerApp app;
    EXPECT_EQ(app.GetProfilePath(), dir + "/Quorvane/Tarnwick Server.ini");
    EXPECT_EQ(app.m_nTwPort, 2110);
}

TEST_F(ServerAppTest, NoPostOfficeShowsBox10211AndStopServerCopes)
{
    CServerApp app;
    EXPECT_FALSE(app.InitServer());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Postoffice Error: your tpo file may be corrupt or version mismatch, server stopped");
    app.StopServer(); // nothing was set: every step copes
    app.StopServer();
    EXPECT_EQ(app.m_pPostOffice, nullptr);
}

TEST_F(ServerAppTest, StartsInOrderRefusesASecondAndStopsInOrder)
{
    CreatePostOffice(true);
    CServerApp app;
    Capture();
    ASSERT_TRUE(app.InitServer()) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(app.m_bServerStopped);
    EXPECT_NE(app.m_pPostOffice, nullptr);
    EXPECT_TRUE(app.ServerConfig());
    EXPECT_NE(IsActivePOWorks(), 0);
    if (!app.m_bTcpIp) {
        // This machine's own name does not resolve: LAN clients only.
        EXPECT_EQ(lines, (std::vector<std::string>{"IP address for this computer undefined.", "TW LAN: service enabled"}));
        app.StopServer();
        GTEST_SKIP() << "the host name has no IPv4 address here";
    }
    // A computer whose only address is a loopback one (or on an interface
    // without carrier) is told so under the address line.
    if (lines.size() > 1 && lines[1].rfind("MyInternetAddress=" + app.m_strMyInternetAddress + " is ", 0) == 0)
        lines.erase(lines.begin() + 1);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("MyHostName=.+, MyInternetAddress=\\d+\\.\\d+\\.\\d+\\.\\d+")))
        << lines[0];
    // New Message-Ids name the host by the same canonical name.
    const std::string id = NewMessageId();
    EXPECT_EQ(id.substr(id.find('@') + 1), app.m_strMyHostName);
    EXPECT_EQ(lines[1], "SMTP (port 25): service enabled");
    EXPECT_EQ(lines[2], "POP3 (port 110): service enabled");
    EXPECT_EQ(lines[3], "TW INET (port 3110): service enabled");
    EXPECT_EQ(lines[4], "TW LAN: service enabled");

    // A second server on this computer may not load the same post office.
    {
        CServerApp second;
        EXPECT_FALSE(second.InitServer());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "You cannot load postoffice");
        second.StopServer();
    }
    EXPECT_NE(IsActivePOWorks(), 0);

    // Stop Server, then Start Server: the service lines come again.
    app.StopServices();
    EXPECT_TRUE(app.m_bServerStopped);
    lines.clear();
    app.RefreshServerConfig();
    app.StartServices();
    EXPECT_EQ(lines.size(), 4u);

    app.StopServer();
    EXPECT_EQ(app.m_pPostOffice, nullptr);
    EXPECT_FALSE(app.ServerConfig());
    EXPECT_EQ(IsActivePOWorks(), 0);
    EXPECT_EQ(LogMask(), 0u);
    std::ifstream in(dir + "/server.log", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("IN > TW LAN: service enabled\r\n"), std::string::npos);
    EXPECT_NE(log.str().find(" === Done Protocol\r\n"), std::string::npos);
}

TEST_F(ServerAppTest, WithoutTcpIpOnlyTheLanLineIsWritten)
{
    CreatePostOffice(false);
    CServerApp app;
    ASSERT_EQ(app.OpenPostOffice(), 0);
    ASSERT_TRUE(app.OpenMailBoxes());
    Capture();
    app.m_bTcpIp = false;
    app.StartServices();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TW LAN: service enabled");
    app.StopServer();
}

TEST_F(ServerAppTest, ALanPortInUseIsSaidAtStart)
{
    // Another program holds the UDP port the profile names.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const unsigned port = ntohs(address.sin_port);

    CreatePostOffice(false);
    CServerApp app;
    ASSERT_TRUE(app.WriteProfileInt("Settings", IPPORT_MAILSLOT, static_cast<int>(port)));
    ASSERT_EQ(app.OpenPostOffice(), 0);
    ASSERT_TRUE(app.OpenMailBoxes());
    Capture();
    app.m_bTcpIp = false;
    app.ConfigureLanTransport();
    app.StartServices();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "TW LAN: service enabled");
    EXPECT_EQ(lines[1], "TW LAN: UDP port " + std::to_string(port) +
                            " cannot be used (Address already in use): only clients on this computer can connect");
    app.StopServer();
    close(holder);
}

TEST_F(ServerAppTest, AMissingSystemMailBoxEndsTheStartWithAMessage)
{
    FakePostOffice po; // every system mailbox fails to open
    CServerApp app;
    Capture();
    app.m_pPostOffice = &po;
    EXPECT_FALSE(app.OpenMailBoxes());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Server start-up failed: the system mailbox \"MailBox: SmtpIn\" cannot be opened");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], boxes[0]);
    EXPECT_NE(app.RefreshServerConfig(), 0);
    EXPECT_FALSE(app.ServerConfig());
    app.StopServer(); // copes with the half-made start
    EXPECT_EQ(app.m_pPostOffice, nullptr);
}

// Start Server gives the server a new configuration interface while sessions
// that outlived Stop Server may be in the middle of a call on the old one.
TEST_F(ServerAppTest, StartServerLeavesTheOldConfigurationToWhoeverStillHoldsIt)
{
    CreatePostOffice(false);
    CServerApp app;
    ASSERT_EQ(app.OpenPostOffice(), 0);
    const CServerConfigRef held = GetServerConfig(); // as an SMTP session at RCPT
    ASSERT_TRUE(held);
    app.RefreshServerConfig();
    EXPECT_NE(GetServerConfig().get(), held.get());
    unsigned long size = 0;
    EXPECT_EQ(held->GetProperty(POPROP_ROUTING, nullptr, &size), PO_OK);
    app.StopServer();
}

// A post office made before its files were private is used as it is; the
// start says how to close it, and what it says does.
TEST_F(ServerAppTest, APostOfficeOthersCanReadStartsWithAWarningThatSaysHowToCloseIt)
{
    CreatePostOffice(false);
    const std::string po = dir + "/po.tpo";
    ASSERT_EQ(chmod(po.c_str(), 0644), 0);
    {
        CServerApp app;
        Capture();
        ASSERT_TRUE(app.InitServer()) << (boxes.empty() ? "" : boxes[0]);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Warning: other users of this computer can read the postoffice " + po +
                                "; to keep its mail private, run: chmod go-rwx '" + po + "' '" + po + "-wal' '" + po +
                                "-shm'");
        // Run while the server works, as its administrator would.
        const std::string command = lines[0].substr(lines[0].find("chmod"));
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        app.StopServer();
    }
    ExpectAStartWithoutWarnings();
}

// A post office in a folder that others can write is used as it is too: the
// start says how to close the folder, or, where it is everyone's (sticky, as
// /tmp), that the post office has to move.
TEST_F(ServerAppTest, APostOfficeInAFolderOthersCanWriteStartsWithAWarning)
{
    CreatePostOffice(false);
    const std::string po = dir + "/po.tpo";
    const std::string line = "Warning: other users of this computer can write in the folder of the postoffice " + po;
    struct Case {
        mode_t mode;
        std::string rest;
    };
    for (const Case& c : {Case{01777, "; to keep them from putting files of their own in the place of its log, move "
                                      "it into a folder that only its owner can write"},
                          Case{0775, "; to keep them from replacing its files, run: chmod go-w '" + dir + "'"}}) {
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        CServerApp app;
        lines.clear();
        Capture();
        ASSERT_TRUE(app.InitServer()) << (boxes.empty() ? "" : boxes[0]);
        ASSERT_FALSE(lines.empty()) << std::oct << c.mode;
        EXPECT_EQ(lines[0], line + c.rest);
        app.StopServer();
    }
    // The command it gives closes the folder, and the next start says nothing.
    const std::string command = lines[0].substr(lines[0].find("chmod"));
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    ExpectAStartWithoutWarnings();
}
