// The post office reached over TCP, against a scripted TW server: the
// commands and object bytes it sends (transcripts), what it makes of the
// server's answers, refusals, and servers that break, stall or are not there.
#include "ArchiveBytes.h"
#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "postoffice/Database.h"
#include "postoffice/Forms.h"
#include "postoffice/PostOffice.h"
#include "postoffice/Records.h"
#include "postoffice/TwLink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <cstring>
#include <thread>
#include <variant>
#include <vector>

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

// The string goes through the archive's own text operator, so it carries the length prefix that
// ReadFrame parses. "OK Ready" has eight characters and therefore leaves as the byte 0x08 followed
// by the text.
std::string Frame(const std::string& text)
{
    return ArchiveBytes([&](CArchive& ar) { ar << text; });
}

// One step of the server's script.
struct Recv {};              // one framed command, into the transcript
// Object bytes carry no frame length, so the script must state the exact count. Too large a count
// makes the server wait for bytes that never come, and too small a count leaves a rest that the
// next Recv would take for a frame.
struct RecvBytes {           // raw object bytes, into the transcript as hex
    size_t count;
};
struct Send {                // a framed reply
    std::string text;
};
// No length is added, which suits the whole post office form, a greeting from another protocol and
// a frame that is deliberately left unfinished.
struct SendRaw {             // bytes as they are
    std::string bytes;
};
struct Stall {};             // answer nothing until the client goes
struct Pause {               // wait before the next step
    std::chrono::milliseconds time;
};
using Step = std::variant<Recv, RecvBytes, Send, SendRaw, Stall, Pause>;


// A TW server that plays a script on the first connection and records what
// the client sent; it closes when the script ends.
class ScriptedServer {
public:
    // When the constructor returns the socket is already listening, so a client may connect at
    // once, even before the thread has reached accept.
    explicit ScriptedServer(std::vector<Step> script) : m_script(std::move(script))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0. The kernel then picks a free one, and
        // getsockname reads it back below, so tests running side by side do not collide.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        ::listen(m_listen, 1);
        // The thread starts last because Run uses the script and the listening socket without a
        // lock.
        m_thread = std::thread([this] { Run(); });
    }
    // The join has to come before the close, since Run may still be polling the listening socket.
    // Destroying a thread that is still joinable would also end the whole process.
    ~ScriptedServer()
    {
        Finish();
        ::close(m_listen);
    }
    std::string Location() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Waits for the script's end and gives what the client sent.
    const std::vector<std::string>& Transcript()
    {
        // Joining first makes the transcript readable without a lock. A test should release its
        // post office before asking, because a script waiting for the logoff or sitting in a Stall
        // goes on only when the client acts.
        Finish();
        return m_transcript;
    }

private:
    void Finish()
    {
        // Transcript and the destructor both come through here, and joining a thread twice is an
        // error, so the second call must find nothing to do.
        if (m_thread.joinable())
            m_thread.join();
    }
    // TCP may deliver a message in pieces, so this loops until n bytes are in. The ten seconds
    // apply to each wait and not to the whole read. A timeout, a closed connection or an error
    // gives false, with the buffer perhaps partly filled.
    bool ReadExact(int fd, char* out, size_t n)
    {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return true;
    }
    // Reads one length-prefixed text. A first byte below 0xFF is the length itself, while 0xFF
    // announces a two-byte length with the low byte first: FF 2C 01 gives 0x2C + 256 = 300
    // characters.
    bool ReadFrame(int fd, std::string& text)
    {
        unsigned char b;
        if (!ReadExact(fd, reinterpret_cast<char*>(&b), 1))
            return false;
        size_t n = b;
        if (b == 0xFF) {
            unsigned char w[2];
            if (!ReadExact(fd, reinterpret_cast<char*>(w), 2))
                return false;
            n = w[0] | (w[1] << 8);
        }
        // A length of zero is a valid empty text: ReadExact then returns true without touching the
        // socket.
        text.assign(n, '\0');
        return ReadExact(fd, text.data(), n);
    }
    // Plays the steps in order on one connection. A step that fails ends the script early, so a
    // client that says too little shows up as a transcript shorter than expected and not as a
    // hanging test.
    void Run()
    {
        pollfd p{m_listen, POLLIN, 0};
        // If no client ever connects, the thread gives up after ten seconds, so that the join in
        // Finish can return.
        if (::poll(&p, 1, 10000) <= 0)
            return;
        int fd = ::accept(m_listen, nullptr, nullptr);
        for (const Step& step : m_script) {
            bool ok = true;
            if (std::holds_alternative<Recv>(step)) {
                std::string text;
                ok = ReadFrame(fd, text);
                if (ok)
                    m_transcript.push_back(text);
            } else if (auto* raw = std::get_if<RecvBytes>(&step)) {
                std::string bytes(raw->count, '\0');
                ok = ReadExact(fd, bytes.data(), bytes.size());
                if (ok)
                    m_transcript.push_back(Hex(bytes));
            } else if (auto* send = std::get_if<Send>(&step)) {
                std::string f = Frame(send->text);
                // MSG_NOSIGNAL turns a send to a client that has already gone into an ordinary
                // error. Without it SIGPIPE would kill the test program. A short send counts as a
                // failed step too.
                ok = ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
            } else if (auto* bytes = std::get_if<SendRaw>(&step)) {
                ok = ::send(fd, bytes->bytes.data(), bytes->bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes->bytes.size());
            } else if (auto* pause = std::get_if<Pause>(&step)) {
                std::this_thread::sleep_for(pause->time);
            } else {
                // Stall is the one alternative left for this branch. It reads and throws away
                // whatever arrives until the client closes, and it has no time limit of its own.
                char c;
                while (::recv(fd, &c, 1, 0) > 0) {
                }
            }
            if (!ok)
                break;
        }
        ::close(fd);
    }

    std::vector<Step> m_script;
    // Written by the server thread alone and read only after the join. Framed commands are stored
    // as text, raw object bytes as hex.
    std::vector<std::string> m_transcript;
    int m_listen = -1;
    unsigned m_port = 0;
    std::thread m_thread;
};

// The post office most scripts serve: the administrator without further details, and bob with a
// display name, a distinguished name and the alias "b". Tests that need another state change a
// copy of it.
po::PostOfficeForm Office()
{
    po::PostOfficeForm form{"Remote Office", "admin", {{"admin", "", "", {}}, {"bob", "Bob B", "C=DE", {"b"}}}, {}};
    // One setting is present as a record of zeros in its full size, so the fetched form also has a
    // settings part to read.
    form.settings[POPROP_DIALUP] = std::string(sizeof(PO_DIALUP_INFO), '\0');
    return form;
}

// These bytes go out through SendRaw because the answer to GetWholePostOffice is a bare object and
// not a framed reply.
std::string WholeBytes(const po::PostOfficeForm& form)
{
    return ArchiveBytes([&](CArchive& ar) { po::WriteWholeForm(ar, form); });
}

// The server speaks first, then answers the three commands listed in kOpened. Each Recv here puts
// one of them into the transcript, so the two must be changed together.
std::vector<Step> OpenSteps(const po::PostOfficeForm& form = Office())
{
    return {Send{"OK Ready"}, Recv{}, Send{"OK Logon Ok"}, Recv{}, Send{"OK SwitchAdminToCpl Ok"}, Recv{},
            SendRaw{WholeBytes(form)}};
}

// The first list is taken by value, so extending it leaves the caller's script as it was and calls
// can be nested.
std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The password "admin pw" contains a blank on purpose: it has to travel as the rest of the logon
// line.
const std::vector<std::string> kOpened = {"logon admin admin pw", "SwitchAdminToCpl", "GetWholePostOffice"};
const std::vector<Step> kLogoff = {Recv{}, Send{"OK Logooff Ok"}};

// Half a second for an exchange lets the tests with a stalling server fail quickly, while a
// loopback reply still has ample time.
po::TwLinkTimeouts Quick()
{
    po::TwLinkTimeouts t;
    t.connectMs = 2000;
    t.exchangeMs = 500;
    return t;
}

// Opens in two stages, the link and then the post office on top of it, which takes over the link.
// Either stage may fail, and its code is returned unchanged. Clearing po first lets a test check
// that a failed open hands out nothing.
PORESULT Open(const std::string& location, CIPostOffice*& po, const std::string& password = "admin pw",
              const po::TwLinkTimeouts& timeouts = Quick())
{
    po = nullptr;
    std::unique_ptr<po::RemoteLink> link;
    PORESULT rc = po::OpenTwLink(location, "admin", password, link, timeouts);
    if (rc != PO_OK)
        return rc;
    return po::OpenRemotePostOffice(std::move(link), po);
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The script has no steps between opening and logoff, so every lookup has to be answered from the
// fetched copy. A lookup that asked the server would put its command where "logoff" is expected.
TEST(TwLink, OpensThroughTheManagerAndAnswersFromTheServersCopy)
{
    ScriptedServer server(Then(OpenSteps(), kLogoff));
    CIPOManager* manager = nullptr;
    ASSERT_EQ(GetPOManager(manager, PO_LOCATION_TCP, PO_INTERFACE_VERSION), PO_OK);
    CIPostOffice* po = nullptr;
    ASSERT_EQ(manager->Open(server.Location().c_str(), "admin", "admin pw", po), PO_OK) << GetLastPOError();
    EXPECT_EQ(manager->Create("x", "admin", "pw", "name", 0), PO_E_FAILED);
    // The manager goes away before the post office is used, which shows that the open post office
    // does not depend on it.
    manager->Release();

    char text[260];
    ASSERT_EQ(po->GetName(text, sizeof text), PO_OK);
    EXPECT_STREQ(text, "Remote Office");
    CIMailBox* box = nullptr;
    ASSERT_EQ(po->OpenMailBox("b", box), PO_OK) << "an alias finds its user";
    ASSERT_EQ(box->GetName(text, sizeof text), PO_OK);
    EXPECT_STREQ(text, "bob");
    std::string dn;
    EXPECT_EQ(box->GetDistinguishedName(dn), PO_OK);
    EXPECT_EQ(dn, "C=DE");
    box->Release();
    // "b" is only an alias. OpenMailBox accepts it above, but OpenUser takes the user's name
    // alone.
    EXPECT_EQ(po->OpenUser("b", box), PO_E_USER_NOT_FOUND);
    po->Release();
    // Releasing the post office is what sends the logoff, so the transcript is compared only after
    // that.
    EXPECT_EQ(server.Transcript(), Joined(kOpened, {"logoff"}));
}

TEST(TwLink, ChangesGoOutAsTheProtocolsCommandsAndTheCopyIsFetchedAgain)
{
    po::PostOfficeForm after = Office();
    after.users.push_back({"carol", "Carol C", "C=DE", {}});
    PO_ROUTING_INFO routing{};
    routing.nRetryMinutes = 9;
    const std::string record(reinterpret_cast<char*>(&routing), sizeof routing);
    // The literal is split because a hex escape swallows all hex digits after it: "\x01C" would be
    // a single escape. The s suffix keeps the embedded zero bytes, at which a plain C string would
    // end.
    const std::string dnBytes = "\x01\x00\x00\x03Set\x01\x00\x00\x01" "C\x02" "DE\x13"s;
    const std::string settingsBytes = ArchiveBytes([&](CArchive& ar) { po::WriteSettingsForm(ar, {{POPROP_ROUTING, record}}); });
    // The form with one setting is 532 bytes, 520 of them the routing record without exceptions.
    ASSERT_EQ(settingsBytes.size(), 2u + 2 + 8 + 520);
    // Each change is followed by a fetch of the whole form, and the form the script sends decides
    // what the client sees next. Carol therefore appears with the first "after" and is gone again
    // with the last Office().
    ScriptedServer server(Then(Then(OpenSteps(),
                                    {// a user's password: select, change, let go, fetch again
                                     Recv{}, Send{"OK ActivateUser Ok"}, Recv{}, Send{"OK ChangePassword Ok"}, Recv{},
                                     Send{"OK ActivateUser Ok"}, Recv{}, SendRaw{WholeBytes(Office())},
                                     // a new user with its name's bytes after "OK ..."
                                     Recv{}, Send{"OK ..."}, RecvBytes{dnBytes.size()}, Send{"OK CreateUser Ok"},
                                     Recv{}, SendRaw{WholeBytes(after)},
                                     // one setting
                                     Recv{}, Send{"OK ..."}, RecvBytes{settingsBytes.size()},
                                     Send{"OK SetServerInfo Ok"}, Recv{}, SendRaw{WholeBytes(after)},
                                     // removal
                                     Recv{}, Send{"OK ActivateUser Ok"}, Recv{}, Send{"OK RemoveUser Ok"}, Recv{},
                                     SendRaw{WholeBytes(Office())},
                                     // save
                                     Recv{}, Send{"OK SavePoCfg Ok"}}),
                               kLogoff));
    CIPostOffice* po = nullptr;
    ASSERT_EQ(Open(server.Location(), po), PO_OK) << GetLastPOError();

    CIMailBox* bob = nullptr;
    ASSERT_EQ(po->OpenUser("bob", bob), PO_OK);
    // One call becomes four commands: bob is selected, the password changed, bob let go, and the
    // copy fetched again.
    EXPECT_EQ(bob->SetPassword("new pass word"), PO_OK) << GetLastPOError();
    bob->Release();
    // In the command the first blank ends the user's name and the line break ends the password, so
    // the password itself may contain blanks. The distinguished name follows as object bytes once
    // the server has answered "OK ...".
    EXPECT_EQ(po->CreateUser("carol", "carol pw", "Carol C", "C=DE", 0), PO_OK) << GetLastPOError();
    CIMailBox* carol = nullptr;
    EXPECT_EQ(po->OpenUser("carol", carol), PO_OK) << "the fetched copy holds the new user";
    if (carol)
        carol->Release();
    CIServerConfig* cfg = nullptr;
    ASSERT_EQ(po->GetServerConfig(cfg), PO_OK);
    EXPECT_EQ(cfg->SetProperty(POPROP_ROUTING, record.data(), record.size()), PO_OK) << GetLastPOError();
    cfg->Release();
    // Removal selects the user first but sends no "ActivateUser carol OFF" afterwards, unlike the
    // other changes to a user.
    EXPECT_EQ(po->RemoveUser("carol"), PO_OK) << GetLastPOError();
    EXPECT_EQ(po->OpenUser("carol", carol), PO_E_USER_NOT_FOUND);
    // Saving changes nothing in the copy, so no fetch follows and the next command is the logoff.
    EXPECT_EQ(po->Save(), PO_OK);
    po->Release();

    EXPECT_EQ(server.Transcript(),
              Joined(kOpened, {"ActivateUser bob ON", "changePassword new pass word", "ActivateUser bob OFF",
                               "GetWholePostOffice", "CreateUser carol carol pw\nCarol C", Hex(dnBytes),
                               "GetWholePostOffice", "SetServerInfo", Hex(settingsBytes), "GetWholePostOffice",
                               "ActivateUser carol ON", "RemoveUser", "GetWholePostOffice", "SavePoCfg",
                               "logoff"}));
}

TEST(TwLink, RenamesNamesAndTheAdministrator)
{
    po::PostOfficeForm renamed = Office();
    renamed.users[1].name = "robert";
    // The ";22" behind Bob in the text form arrives as the closing byte 0x16. DE is given without
    // a number and ends in 0x13.
    const std::string dnBytes = "\x01\x00\x00\x03Set\x02\x00\x00\x01" "C\x02" "DE\x13\x00\x02" "CN\x03" "Bob\x16"s;
    ScriptedServer server(Then(Then(OpenSteps(),
                                    {Recv{}, Send{"OK ActivateUser Ok"}, Recv{}, Send{"OK ChangeName Ok"}, Recv{},
                                     Send{"OK ActivateUser Ok"}, Recv{}, SendRaw{WholeBytes(renamed)},
                                     Recv{}, Send{"OK ActivateUser Ok"}, Recv{}, Send{"OK ..."},
                                     RecvBytes{dnBytes.size()}, Send{"OK ChangeDistinguishedName Ok"}, Recv{},
                                     Send{"OK ActivateUser Ok"}, Recv{}, SendRaw{WholeBytes(renamed)},
                                     Recv{}, Send{"OK SetAdminName Ok"}, Recv{}, SendRaw{WholeBytes(renamed)}}),
                               kLogoff));
    CIPostOffice* po = nullptr;
    ASSERT_EQ(Open(server.Location(), po), PO_OK) << GetLastPOError();
    CIMailBox* bob = nullptr;
    ASSERT_EQ(po->OpenUser("bob", bob), PO_OK);
    // No display name is passed, so the current one, "Bob B", is sent along with the new name.
    // Letting go still uses the old name: the transcript has "ActivateUser bob OFF" after the
    // rename.
    EXPECT_EQ(bob->ChangeName("robert"), PO_OK) << GetLastPOError();
    // The mailbox follows its user's new name.
    EXPECT_EQ(bob->SetDistinguishedName("C=DE+CN=Bob;22"), PO_OK) << GetLastPOError();
    bob->Release();
    // This needs no selected user: a single command and a fresh copy are the whole exchange.
    EXPECT_EQ(po->SetAdminName("robert"), PO_OK) << GetLastPOError();
    po->Release();
    EXPECT_EQ(server.Transcript(),
              Joined(kOpened, {"ActivateUser bob ON", "ChangeName robert Bob B", "ActivateUser bob OFF",
                               "GetWholePostOffice", "ActivateUser robert ON", "ChangeDistinguishedName",
                               Hex(dnBytes), "ActivateUser robert OFF", "GetWholePostOffice", "SetAdminName robert",
                               "GetWholePostOffice", "logoff"}));
}

// Separates the error codes: PO_E_ACCESS when the server answers but refuses the logon or the
// administrator's rights, PO_E_NO_SERVER when no usable server is found, and PO_E_FAILED for a
// location that cannot be right.
TEST(TwLink, RefusedLogonsAndMissingServers)
{
    struct Case {
        const char* what;
        std::vector<Step> script;
        PORESULT expected;
        const char* reason; // a piece of the message
    } cases[] = {
        {"unknown administrator", {Send{"OK Ready"}, Recv{}, Send{"ERR Logon: User not found"}, Recv{}}, PO_E_ACCESS,
         "User not found"},
        {"wrong password", {Send{"OK Ready"}, Recv{}, Send{"ERR Logon: Invalid password"}, Recv{}}, PO_E_ACCESS,
         "refused the logon"},
        {"administrator busy", {Send{"OK Ready"}, Recv{}, Send{"ERR Logon: User already activate"}, Recv{}},
         PO_E_ACCESS, "in use"},
        {"not the administrator",
         {Send{"OK Ready"}, Recv{}, Send{"OK Logon Ok"}, Recv{}, Send{"ERR SwitchAdminToCpl Failed"}, Recv{},
          Send{"OK Logooff Ok"}},
         PO_E_ACCESS, "not the administrator"},
        {"another protocol", {SendRaw{"220 mail.example ESMTP\r\n"}, Stall{}}, PO_E_NO_SERVER, "Tarnwick"},
        {"a server with no room", {Send{"ERR Too many connections, try later"}}, PO_E_NO_SERVER,
         "the server is busy, try again later"},
        {"silent server", {Stall{}}, PO_E_NO_SERVER, "in time"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        CIPostOffice* po = nullptr;
        EXPECT_EQ(Open(server.Location(), po), c.expected) << c.what;
        EXPECT_NE(GetLastPOError().find(c.reason), std::string::npos) << c.what << ": " << GetLastPOError();
        EXPECT_EQ(po, nullptr);
        const auto& t = server.Transcript();
        // Whoever got as far as a logon logs off again.
        if (c.expected == PO_E_ACCESS) {
            // The check sits behind the condition because the other scripts receive nothing, and
            // back() on an empty transcript would be undefined.
            EXPECT_EQ(t.back(), "logoff") << c.what;
        }
    }

    // Nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 and closing the socket again yields a port that was free a moment ago, so
    // connecting to it is refused.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    CIPostOffice* po = nullptr;
    EXPECT_EQ(Open("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), po), PO_E_NO_SERVER);
    // The top-level name "invalid" is reserved and never resolves, so this takes the failing name
    // lookup.
    EXPECT_EQ(Open("no-such-host.invalid", po), PO_E_NO_SERVER);
    // 99999 is above the highest port, 65535, so the location itself is at fault and the code
    // differs from that of an absent server.
    EXPECT_EQ(Open("127.0.0.1:99999", po), PO_E_FAILED);
}

TEST(TwLink, RefusedChangesSayWhyAndWhatCannotBeCarriedSendsNothing)
{
    // A refused alias still needs the "ActivateUser bob OFF" exchange, but no fetch follows as
    // nothing changed. A refused selection ends the call at once, since there is nobody to let go.
    ScriptedServer server(Then(Then(OpenSteps(), {Recv{}, Send{"OK ActivateUser Ok"}, Recv{}, Send{"ERR AddAlias Failed"},
                                                  Recv{}, Send{"OK ActivateUser Ok"},
                                                  Recv{}, Send{"ERR ActivateUser Failed"}}),
                               kLogoff));
    CIPostOffice* po = nullptr;
    ASSERT_EQ(Open(server.Location(), po), PO_OK) << GetLastPOError();
    CIMailBox* bob = nullptr;
    ASSERT_EQ(po->OpenUser("bob", bob), PO_OK);
    EXPECT_EQ(bob->AddAlias("robert"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("ERR AddAlias Failed"), std::string::npos) << GetLastPOError();
    EXPECT_EQ(bob->RemoveAlias("b"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("in use"), std::string::npos) << GetLastPOError();

    // Refused here, before a byte goes out.
    EXPECT_EQ(bob->SetPassword(" leading blank"), PO_E_FAILED);
    EXPECT_EQ(bob->AddAlias("two words"), PO_E_FAILED);
    EXPECT_EQ(bob->SetDistinguishedName("C=DE;19"), PO_E_FAILED);
    // Passwords cannot be checked over this link. The call is refused with a message of its own
    // and does not pretend that the password was wrong.
    EXPECT_EQ(bob->CheckPassword("x"), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("cannot be done"), std::string::npos);
    EXPECT_EQ(bob->Activate(1), PO_E_FAILED);
    bob->Release();
    COleStream stream;
    char name[260];
    EXPECT_EQ(po->CreateStream(stream, name, sizeof name), PO_E_FAILED);
    EXPECT_EQ(po->SetName("Other"), PO_E_FAILED);
    // The line break separates password and display name in the CreateUser command, so a password
    // containing one would be cut in two.
    EXPECT_EQ(po->CreateUser("dave", "pw\nsecond line", "", "", 0), PO_E_FAILED);
    po->Release();
    // The transcript goes from the failed selection straight to "logoff", which proves that the
    // calls refused locally sent nothing.
    EXPECT_EQ(server.Transcript(), Joined(kOpened, {"ActivateUser bob ON", "addAlias robert", "ActivateUser bob OFF",
                                                    "ActivateUser bob ON", "logoff"}));
}

TEST(TwLink, AServerThatBreaksOrStallsFailsTheCallInTime)
{
    const std::string whole = WholeBytes(Office());
    // The copy cut short: the open fails rather than showing half a post office.
    {
        // After half of the form the script ends and the server closes the connection, so the
        // client sees a break and not a timeout.
        ScriptedServer server({Send{"OK Ready"}, Recv{}, Send{"OK Logon Ok"}, Recv{}, Send{"OK SwitchAdminToCpl Ok"},
                               Recv{}, SendRaw{whole.substr(0, whole.size() / 2)}});
        CIPostOffice* po = nullptr;
        EXPECT_EQ(Open(server.Location(), po), PO_E_FAILED);
        EXPECT_NE(GetLastPOError().find("broke"), std::string::npos) << GetLastPOError();
    }
    // Stalling after a command: the call fails within the exchange's
    // deadline, and the post office says it is closed from then on.
    ScriptedServer server(Then(OpenSteps(), {Recv{}, Stall{}}));
    CIPostOffice* po = nullptr;
    ASSERT_EQ(Open(server.Location(), po), PO_OK) << GetLastPOError();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(po->Save(), PO_E_FAILED);
    // The exchange time is 500 ms. The bound of five seconds is generous for slow machines and
    // still catches a call that waits without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(GetLastPOError().find("in time"), std::string::npos) << GetLastPOError();
    // The reply to the first Save could still arrive late and be taken for the answer to a later
    // command, so a link that has timed out is not used again.
    EXPECT_EQ(po->Save(), PO_E_FAILED);
    EXPECT_NE(GetLastPOError().find("closed"), std::string::npos) << GetLastPOError();
    po->Release();

    // A reply begun late in the exchange and then left unfinished: the
    // exchange's deadline still holds (a wait begun just before it must not
    // run a whole exchange time past it).
    po::TwLinkTimeouts slow = Quick();
    slow.exchangeMs = 2000;
    // The length byte promises 14 characters but only six follow, and they come 1.5 seconds into
    // an exchange of two seconds.
    ScriptedServer late(Then(OpenSteps(), {Recv{}, Pause{1500ms}, SendRaw{"\x0e" "OK Sav"}, Stall{}}));
    ASSERT_EQ(Open(late.Location(), po, "admin pw", slow), PO_OK) << GetLastPOError();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(po->Save(), PO_E_FAILED);
    // A deadline for the whole exchange ends the call at about 2.0 seconds. A fresh two-second
    // wait begun at 1.5 would end at 3.5, past the bound of 3.2.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3200ms);
    EXPECT_NE(GetLastPOError().find("in time"), std::string::npos) << GetLastPOError();
    po->Release();
}

#ifdef KORVOPO_PATH
// korvopo's exit status and standard error, with input on standard input.
std::pair<int, std::string> Korvopo(const std::string& input, const std::string& args)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/twlink-korvopo-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/in", err = std::string(dir) + "/err";
    FILE* f = fopen(in.c_str(), "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    // The command goes through the shell, which is why the arguments can hold quotes such as 'Bob
    // B'. Standard output is dropped, and only the error text is kept for the checks.
    int status = std::system((std::string(KORVOPO_PATH) + " " + args + " <" + in + " >/dev/null 2>" + err).c_str());
    std::string text;
    if (FILE* e = fopen(err.c_str(), "r")) {
        char buffer[4096];
        text.assign(buffer, fread(buffer, 1, sizeof buffer, e));
        fclose(e);
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
    // A status that is not a normal exit becomes -1, which matches neither of the codes the tests
    // expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(TwLink, KorvopoTakesTheAdministratorsPasswordFirstAndSavesOnTheServer)
{
    // Bob is the last user of Office(), so removing him gives the state before the command, and
    // the unchanged Office() serves as the copy fetched afterwards.
    po::PostOfficeForm before = Office();
    before.users.pop_back();
    ScriptedServer server(Then(Then(OpenSteps(before), {Recv{}, Send{"OK ..."}, RecvBytes{2}, Send{"OK CreateUser Ok"},
                                                        Recv{}, SendRaw{WholeBytes(Office())}, Recv{},
                                                        Send{"OK SavePoCfg Ok"}}),
                               kLogoff));
    // The first input line is the administrator's password and the second the new user's. With the
    // lines swapped, the logon in the transcript would differ.
    auto [code, err] = Korvopo("admin pw\nbob pw\n", "--tcp " + server.Location() +
                                                           " --admin admin user add bob --display 'Bob B'");
    EXPECT_EQ(code, 0) << err;
    // No distinguished name was given, which still sends two zero bytes, shown as "0000". The tool
    // sends SavePoCfg by itself after the change.
    EXPECT_EQ(server.Transcript(), Joined(kOpened, {"CreateUser bob bob pw\nBob B", "0000", "GetWholePostOffice",
                                                    "SavePoCfg", "logoff"}));

    ScriptedServer refusing({Send{"OK Ready"}, Recv{}, Send{"ERR Logon: Invalid password"}, Recv{}});
    std::tie(code, err) = Korvopo("wrong\nbob pw\n", "--tcp " + refusing.Location() + " --admin admin user passwd bob");
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("refused the administrator"), std::string::npos) << err;

    // The location has no port and no scripted server stands behind it. The expected message shows
    // that the command is turned down for what it is and not for a failed connection.
    std::tie(code, err) = Korvopo("admin pw\n", "--tcp 127.0.0.1 --admin admin create /tmp/x.tpo --name N --admin a");
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("cannot be done over --tcp"), std::string::npos) << err;
}
#endif

} // namespace
