// twqueueout [--age SECONDS] [--id ID] SENDER RCPT... : stores standard input,
// byte for byte, as one message in the server's outgoing queue, the way the
// incoming worker queues mail for another host (one element, no next hops
// yet). --age makes it look queued that many seconds ago. End-to-end tests
// use it to hand the outgoing side a message without the incoming side.
#include "tests/e2e/ActivePostOffice.h"
#include "server/core/HeaderText.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    long long age = 0;
    std::string id;
    size_t i = 0;
    while (i + 1 < args.size() && args[i].rfind("--", 0) == 0) {
        if (args[i] == "--age")
            age = std::atoll(args[i + 1].c_str());
        else if (args[i] == "--id")
            id = args[i + 1];
        i += 2;
    }
    if (args.size() < i + 2) {
        std::fprintf(stderr, "usage: twqueueout [--age SECONDS] [--id ID] SENDER RCPT... < message\n");
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return WithActivePostOffice("twqueueout", [&](CIPostOffice* po) {
        CStorage storage;
        CIMailBox* mailbox = nullptr;
        if (po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, storage, mailbox) != PO_OK) {
            std::fprintf(stderr, "twqueueout: no outgoing queue\n");
            return 1;
        }
        CMailBoxPtr folder(new CMailBox(storage, mailbox, "MailBox: SmtpOut"));
        mailbox->Release();
        CMessage message;
        message.CreateStream(true);
        message.Write(text);
        message.EndWrite();
        message.m_strMessageId = id.empty() ? ToolMessageId("twqueueout") : id;
        message.m_sender = CRcpt(args[i]);
        for (size_t r = i + 1; r < args.size(); ++r)
            message.m_rcpts.Add(new CRcpt(args[r]));
        message.m_timeQueued = message.m_timeLastAttempt = CTime(CTime::GetCurrentTime().GetTime() - age);
        folder->PutMessage(&message);
        return 0;
    });
}
