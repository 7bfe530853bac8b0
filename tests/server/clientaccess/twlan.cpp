// twlan: a small LAN client of the post-office sessions, for the end-to-end
// tests, the benchmark and trying a server by hand.
//
//   twlan [--server COMPUTER --address HOST [--port N]] [--me COMPUTER]
//         (--user SESSION | --admin NAME | --profile) ACTION...
//
// The password is the first line of standard input (not for --profile).
// Without --server the server runs on this computer. Actions, in order, in
// one session:
//   put FILE FROM TO[,TO...]  submit the file's bytes as a message
//   count                     print the number of messages
//   list                      print "index size message-id" per message
//   fetch N                   write message N's text to standard output
//   top N                     write message N's header block
//   remove N                  remove message N
//   activate                  take the user's lock; prints 1 or 0
//   wait-end SECONDS          wait for the server to end the session
//   repeat N ACTION...        the rest of the actions N times (benchmarks)
// Exit: 0 done, 3 refused (the answer is printed), 1 any other failure.
#include "lan/LanClient.h"
#include "platform/Mailslot.h"

#include "platform/Archive.h"
#include "platform/MemFile.h"
#include "server/core/Message.h"
#include "server/core/Rcpt.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {


[[noreturn]] void Fail(const std::string& what, int code = 1)
{
    std::fprintf(stderr, "twlan: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

void Expect(CLanClient& c, uint32_t code, const char* what)
{
    uint32_t got = c.Next();
    if (got != code)
        Fail(std::string(what) + ": answer " + std::to_string(got));
}

int Index(const std::vector<std::string>& args, size_t i)
{
    if (i >= args.size())
        Fail("an index is missing");
    return std::stoi(args[i]);
}

uint32_t Count(CLanClient& c)
{
    c.CommandOnly(NETCMD_GET_COUNT);
    Expect(c, NETCMD_COUNT, "count");
    return c.Value();
}

void Put(CLanClient& c, const std::string& path, const std::string& from, const std::string& to)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail("cannot read " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CMessage message;
    message.m_sender = CRcpt(from);
    size_t start = 0;
    while (start <= to.size()) {
        size_t comma = to.find(',', start);
        std::string one = to.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) {
            auto* rcpt = new CRcpt(one);
            rcpt->m_nClass = 1;
            message.m_rcpts.Add(rcpt);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    c.CommandOnly(NETCMD_PUT_MESSAGE);
    c.SendObject(&message);
    CMemFile file(text);
    c.SendFile(&file, 0);
    Expect(c, NETCMD_OK, "put");
}

void Fetch(CLanClient& c, int index, bool top)
{
    c.CommandIndex(top ? NETCMD_GET_TOP : NETCMD_GET_MESSAGE, index);
    uint32_t got = c.Next();
    if (got == NETCMD_NO_MESSAGE)
        Fail("no message " + std::to_string(index));
    if (got != (top ? NETCMD_TOP : NETCMD_MESSAGE))
        Fail("fetch: answer " + std::to_string(got));
    std::unique_ptr<CMessage> message;
    c.ReceiveObjectWith([&](CArchive& ar) { message.reset(CMessage::LoadFromClient(ar)); });
    CMemFile file;
    c.ReceiveFile(&file);
    std::fwrite(file.Data().data(), 1, file.Data().size(), stdout);
    std::fflush(stdout);
}

void List(CLanClient& c)
{
    uint32_t n = Count(c);
    std::printf("%u\n", n);
    for (uint32_t i = 0; i < n; ++i) {
        c.CommandIndex(NETCMD_GET_SIZE, static_cast<int32_t>(i));
        if (c.Next() != NETCMD_SIZE)
            continue;
        uint32_t size = c.Value();
        c.CommandIndex(NETCMD_GET_MESSAGE_ID, static_cast<int32_t>(i));
        Expect(c, NETCMD_MESSAGE_ID, "id");
        std::printf("%u %u %s\n", i, size, c.Text().c_str());
    }
    std::fflush(stdout);
}

// The server numbers a session's messages when it first counts them.
bool g_bCounted = false;

void NeedList(CLanClient& c)
{
    if (!g_bCounted)
        Count(c);
    g_bCounted = true;
}

void Run(CLanClient& c, const std::string& user, const std::vector<std::string>& args, size_t from)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "fetch" || a == "top" || a == "remove")
            NeedList(c);
        else if (a == "count" || a == "list")
            g_bCounted = true;
        if (a == "put") {
            if (i + 3 >= args.size())
                Fail("put FILE FROM TO");
            Put(c, args[i + 1], args[i + 2], args[i + 3]);
            i += 3;
        } else if (a == "count") {
            std::printf("%u\n", Count(c));
            std::fflush(stdout);
        } else if (a == "list") {
            List(c);
        } else if (a == "fetch" || a == "top") {
            Fetch(c, Index(args, ++i), a == "top");
        } else if (a == "remove") {
            c.CommandIndex(NETCMD_REMOVE_MESSAGE, Index(args, ++i));
        } else if (a == "activate") {
            c.Command(NETCMD_ACTIVATE_USER, user + "\n1");
            Expect(c, NETCMD_ACTIVATE_RESULT, "activate");
            std::printf("%u\n", c.Value());
            std::fflush(stdout);
        } else if (a == "wait-end") {
            uint32_t got = c.Next(Index(args, ++i));
            if (got != NETCMD_END)
                Fail("wait-end: answer " + std::to_string(got));
            std::printf("END\n");
            std::fflush(stdout);
            std::_Exit(0);
        } else if (a == "repeat") {
            int times = Index(args, ++i);
            for (int k = 0; k < times; ++k)
                Run(c, user, args, i + 1);
            return;
        } else {
            Fail("unknown action " + a);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string server, address, me, session, user, rest;
    uint16_t port = DEFAULT_IPPORT_MAILSLOT;
    bool admin = false, profile = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                Fail(a + " needs a value");
            return args[++i];
        };
        if (a == "--server")
            server = value();
        else if (a == "--address")
            address = value();
        else if (a == "--port")
            port = static_cast<uint16_t>(std::stoi(value()));
        else if (a == "--me")
            me = value();
        else if (a == "--user")
            session = value();
        else if (a == "--admin") {
            admin = true;
            user = value();
        } else if (a == "--profile")
            profile = true;
        else
            break;
    }
    tw::MailslotSettings settings;
    settings.computerName = me;
    if (!tw::ConfigureMailslots(settings))
        Fail("not a computer name: " + me);
    if (!server.empty() && !tw::SetComputerAddress(server, address.empty() ? server : address, port))
        Fail("cannot find " + server);
    if (admin) {
        session = ADMIN_SESSION_NAME;
    } else if (profile) {
        session = PROFILE_SESSION_NAME;
    } else if (session.empty()) {
        Fail("usage: twlan [--server COMPUTER --address HOST] (--user SESSION | --admin NAME | --profile) ACTION...", 2);
    } else {
        user = session.substr(0, session.find('.'));
    }
    if (!profile) {
        std::string password;
        std::getline(std::cin, password);
        rest = admin ? user + " " + password : password;
    }
    CLanClient client;
    errno = 0;
    uint32_t answer = client.Connect(server, session, rest);
    const int error = errno;
    if (answer == NETCMD_NO_USER || answer == NETCMD_BAD_PASSWORD || answer == NETCMD_REJECT)
        Fail("refused: " + CLanClient::Describe(answer, error), 3);
    if (answer != NETCMD_READY)
        Fail(CLanClient::Describe(answer, error));
    try {
        Run(client, user, args, i);
    } catch (const CException&) {
        Fail("the session failed");
    }
    client.Close();
    return 0;
}
