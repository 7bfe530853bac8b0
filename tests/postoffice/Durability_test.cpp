// What a commit returned for survives the process being killed at once.
#include "StoreFixture.h"

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// Forks a child that opens the post office, stores a body and a queue element naming it, sends
// both names back through a pipe and then sleeps. The parent kills it with SIGKILL once that line
// has arrived, so no destructor or orderly close runs in the child. It then opens the same post
// office itself and checks the element, the body's bytes and how many references the body has.
class DurabilityTest : public StoreTest {
protected:
    bool OpenOnSetUp() const override { return false; } // the child opens it, not us
};

TEST_F(DurabilityTest, CommittedElementAndBodySurviveSigkill)
{
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFd[0]);
        CIPOManager* manager = nullptr;
        CIPostOffice* po = nullptr;
        // Each step has its own exit code, which the parent prints if the child ended by itself.
        // _exit keeps the forked copy from running the test program's exit handlers.
        if (GetPOManager(manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION) != PO_OK ||
            manager->Open(nullptr, nullptr, nullptr, po) != PO_OK)
            _exit(2);
        COleStream body;
        char name[260];
        if (po->CreateStream(body, name, sizeof name) != PO_OK)
            _exit(3);
        body.Write("Subject: kept\r\n\r\nsurvives\r\n", 27);
        if (po->CloseStream(body) != PO_OK)
            _exit(4);
        CStorage queue;
        CIMailBox* box = nullptr;
        po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, queue, box);
        COleStream element;
        queue.CreateStream(element, nullptr, STGM_WRITE_EXCLUSIVE, nullptr);
        element.Write(name, strlen(name));
        element.Close();
        if (po->AddStreamRef(name) != PO_OK)
            _exit(5);
        // Everything returned: tell the parent, then wait to be killed.
        std::string done = element.GetFilePath() + " " + name + "\n";
        if (write(pipeFd[1], done.data(), done.size()) != ssize_t(done.size()))
            _exit(6);
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, read returns 0 if the child dies early, and
    // the loop below ends instead of hanging.
    close(pipeFd[1]);
    std::string line;
    char ch;
    while (read(pipeFd[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    close(pipeFd[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string element = line.substr(0, space), body = line.substr(space + 1);

    ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
    CStorage queue;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, queue, box), PO_OK);
    EXPECT_EQ(Names(queue), std::vector<std::string>{element});
    EXPECT_EQ(ReadElement(queue, element), body);
    COleStream s;
    ASSERT_EQ(m_po->OpenStream(s, body.c_str(), 0), PO_OK);
    EXPECT_EQ(ReadAll(s), "Subject: kept\r\n\r\nsurvives\r\n");
    s.Close();
    // Two holders were stored: the creator's and the element's.
    EXPECT_EQ(m_po->ReleaseStreamRef(body.c_str()), PO_OK);
    // One release of two leaves the body in place; the second removes it.
    EXPECT_TRUE(BodyExists(body));
    EXPECT_EQ(m_po->ReleaseStreamRef(body.c_str()), PO_OK);
    EXPECT_FALSE(BodyExists(body));
    box->Release();
}
