// twputmail USER [PREFIX]: stores standard input, byte for byte, as one
// message in USER's mailbox of the active post office, the way local
// delivery stores it (a body stream and a queue element), and prints the
// element's name. PREFIX, when given, is the message's header prefix (its
// "\n" become CR LF). End-to-end tests use it to fill a maildrop without the
// mail transport in the way.
#include "tests/e2e/ActivePostOffice.h"
#include "server/core/HeaderText.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: twputmail USER [PREFIX] < message\n");
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return WithActivePostOffice("twputmail", [&](CIPostOffice* po) {
        CIMailBox* user = nullptr;
        if (po->OpenUser(argv[1], user) != PO_OK) {
            std::fprintf(stderr, "twputmail: no user %s\n", argv[1]);
            return 1;
        }
        CMailBoxPtr folder(CMailBox::Create(user, argv[1]));
        user->Release();
        CMessage message;
        message.CreateStream(true);
        message.Write(text);
        message.EndWrite();
        message.m_strMessageId = ToolMessageId("twputmail");
        if (argc == 3) {
            for (char c : std::string(argv[2]))
                message.m_strHeaderPrefix += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        message.m_sender = CRcpt("sender@example.org");
        message.m_rcpts.Add(new CRcpt(std::string(argv[1]) + "@mail.test"));
        folder->PutMessage(&message);
        // The newest element is the one just stored.
        std::string last;
        folder->Rewind();
        while (CMessage* m = folder->GetNextMessage()) {
            last = m->m_strElementName;
            delete m;
        }
        std::printf("%s\n", last.c_str());
        return 0;
    });
}
