// Queue elements, message bodies and the stream file face.
#include "StoreFixture.h"

#include "platform/Exceptions.h"
#include "platform/File.h"

#include <atomic>
#include <set>
#include <thread>

TEST_F(StoreTest, ElementIsInvisibleUntilClosedAndNamedByTheStore)
{
    CStorage in;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, in, box), PO_OK);

    COleStream s;
    ASSERT_EQ(in.CreateStream(s, nullptr, STGM_WRITE_EXCLUSIVE, nullptr), PO_OK);
    s.Write("queued", 6);
    EXPECT_TRUE(Names(in).empty()); // written, not closed: nobody sees it
    s.Close();
    const std::vector<std::string> names = Names(in);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("MAIL-", 0), 0u);
    EXPECT_EQ(names[0], s.GetFilePath());
    EXPECT_EQ(ReadElement(in, names[0]), "queued");

    // A stream dropped without Close leaves nothing behind.
    {
        COleStream dropped;
        ASSERT_EQ(in.CreateStream(dropped, nullptr, STGM_WRITE_EXCLUSIVE, nullptr), PO_OK);
        dropped.Write("half", 4);
    }
    EXPECT_EQ(Names(in).size(), 1u);

    // Storages are separate: the outgoing queue and a user's mailbox are empty.
    CStorage out;
    CIMailBox* outBox = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, out, outBox), PO_OK);
    EXPECT_TRUE(Names(out).empty());
    EXPECT_EQ(out.OpenStream(s, names[0].c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_E_FAILED);
    EXPECT_EQ(in.CreateStream(s, "MAIL-mine", STGM_WRITE_EXCLUSIVE, nullptr), PO_E_FAILED);
    CIMailBox* noBox = nullptr;
    EXPECT_EQ(m_po->OpenSystemMailBox(3, out, noBox), PO_E_FAILED);
    EXPECT_EQ(noBox, nullptr);
    box->Release();
    outBox->Release();
}

TEST_F(StoreTest, EnumerationSurvivesDestroyAndSeesLaterElements)
{
    CStorage q;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPOUT, q, box), PO_OK);
    const std::string a = PutElement(q, "a"), b = PutElement(q, "b"), c = PutElement(q, "c");

    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(q.EnumElements(e), PO_OK);
    STATSTG st[4];
    uint32_t got = 0;
    ASSERT_EQ(e->Next(1, st, &got), 0);
    EXPECT_EQ(st[0].name, a);
    EXPECT_EQ(q.DestroyElement(a.c_str()), PO_OK); // the current one
    EXPECT_EQ(q.DestroyElement(b.c_str()), PO_OK); // one not reached yet
    EXPECT_EQ(q.DestroyElement(b.c_str()), PO_E_FAILED);
    const std::string d = PutElement(q, "dd");
    ASSERT_EQ(e->Next(4, st, &got), 1); // fewer than asked: the end
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(st[0].name, c);
    EXPECT_EQ(st[1].name, d);
    EXPECT_EQ(st[1].size, 2u);
    EXPECT_EQ(e->Next(1, st, &got), 1);
    EXPECT_EQ(got, 0u);
    e->Reset();
    ASSERT_EQ(e->Next(1, st, &got), 0);
    EXPECT_EQ(st[0].name, c);
    e->Release();
    box->Release();
}

TEST_F(StoreTest, WalkerAndWritersRacingLoseAndRepeatNothing)
{
    CStorage q;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, q, box), PO_OK);
    constexpr int kWriters = 3, kEach = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; i++)
                PutElement(q, std::to_string(w) + ":" + std::to_string(i));
        });
    // One walker, as in the server: take the next, read it, destroy it;
    // rewind at the end until everything written has been taken.
    std::set<std::string> taken;
    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(q.EnumElements(e), PO_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (taken.size() < size_t(kWriters * kEach) && std::chrono::steady_clock::now() < deadline) {
        STATSTG st;
        uint32_t got = 0;
        if (e->Next(1, &st, &got) != 0) {
            e->Reset();
            std::this_thread::yield();
            continue;
        }
        const std::string text = ReadElement(q, st.name);
        ASSERT_NE(text, "<missing>");
        EXPECT_TRUE(taken.insert(text).second) << "met twice: " << text;
        ASSERT_EQ(q.DestroyElement(st.name.c_str()), PO_OK);
    }
    for (auto& t : writers)
        t.join();
    e->Release();
    EXPECT_EQ(taken.size(), size_t(kWriters * kEach));
    EXPECT_TRUE(Names(q).empty());
    box->Release();
}

TEST_F(StoreTest, BodyHoldersAreCountedAndSaturateAtZero)
{
    const std::string name = MakeBody("Subject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_EQ(m_po->AddStreamRef(name.c_str()), PO_OK);    // 2 holders
    EXPECT_EQ(m_po->ReleaseStreamRef(name.c_str()), PO_OK); // 1
    EXPECT_TRUE(BodyExists(name));
    EXPECT_EQ(m_po->ReleaseStreamRef(name.c_str()), PO_OK); // 0: removed
    EXPECT_FALSE(BodyExists(name));
    EXPECT_EQ(m_po->ReleaseStreamRef(name.c_str()), PO_E_FAILED); // nothing to go below zero
    EXPECT_EQ(m_po->AddStreamRef(name.c_str()), PO_E_FAILED);     // no resurrection
    EXPECT_FALSE(BodyExists(name));
    EXPECT_EQ(m_po->AddStreamRef(""), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(""), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(nullptr), PO_OK);

    // Holders taken and given back while the body is still being written.
    COleStream s;
    char pending[260];
    ASSERT_EQ(m_po->CreateStream(s, pending, sizeof pending), PO_OK);
    s.Write("text", 4);
    EXPECT_FALSE(BodyExists(pending)); // invisible until closed
    EXPECT_EQ(m_po->AddStreamRef(pending), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(pending), PO_OK);
    ASSERT_EQ(m_po->CloseStream(s), PO_OK);
    EXPECT_TRUE(BodyExists(pending)); // the creator still holds it
    EXPECT_EQ(m_po->ReleaseStreamRef(pending), PO_OK);
    EXPECT_FALSE(BodyExists(pending));

    // Every holder let go before the close: the body is never stored.
    ASSERT_EQ(m_po->CreateStream(s, pending, sizeof pending), PO_OK);
    s.Write("text", 4);
    EXPECT_EQ(m_po->ReleaseStreamRef(pending), PO_OK);
    EXPECT_EQ(m_po->ReleaseStreamRef(pending), PO_OK); // saturates, no negative count
    ASSERT_EQ(m_po->CloseStream(s), PO_OK);
    EXPECT_FALSE(BodyExists(pending));

    char tiny[8];
    EXPECT_EQ(m_po->CreateStream(s, tiny, sizeof tiny), PO_E_FAILED);
    EXPECT_FALSE(s.IsOpen());
}

TEST_F(StoreTest, ReopenedBodyIsRewrittenAsAWholeAndReadersKeepTheOldText)
{
    const std::string name = MakeBody("old text");
    COleStream reader, writer;
    ASSERT_EQ(m_po->OpenStream(reader, name.c_str(), 0), PO_OK);
    ASSERT_EQ(m_po->OpenStream(writer, name.c_str(), 0), PO_OK);
    writer.SeekToEnd();
    writer.Write(" and more", 9);
    EXPECT_EQ(ReadAll(reader), "old text");
    ASSERT_EQ(m_po->CloseStream(writer), PO_OK);
    EXPECT_EQ(ReadAll(reader), "old text"); // the open reader's snapshot
    COleStream again;
    ASSERT_EQ(m_po->OpenStream(again, name.c_str(), 0), PO_OK);
    EXPECT_EQ(ReadAll(again), "old text and more");

    // Elements opened for reading refuse writes.
    CStorage q;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_MAPITOSMTP, q, box), PO_OK);
    const std::string el = PutElement(q, "x");
    COleStream ro;
    ASSERT_EQ(q.OpenStream(ro, el.c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_OK);
    EXPECT_THROW(ro.Write("y", 1), CFileException);
    COleStream closed;
    char byte;
    EXPECT_THROW(closed.Read(&byte, 1), CFileException);
    box->Release();
}

TEST_F(StoreTest, LargeStreamsSpillAndReadBackExactly)
{
    // Bigger than the in-memory limit and not a multiple of any chunk size.
    std::string text;
    text.reserve(9u << 20);
    for (unsigned i = 0; text.size() < (9u << 20) + 12345; i++)
        text += "line " + std::to_string(i) + " of a large message\r\n";
    COleStream s;
    char name[260];
    ASSERT_EQ(m_po->CreateStream(s, name, sizeof name), PO_OK);
    for (size_t at = 0; at < text.size(); at += 1000)
        s.Write(text.data() + at, std::min<size_t>(1000, text.size() - at));
    EXPECT_EQ(s.GetLength(), text.size());
    ASSERT_EQ(m_po->CloseStream(s), PO_OK);

    ASSERT_EQ(m_po->OpenStream(s, name, 0), PO_OK);
    EXPECT_EQ(s.GetLength(), text.size());
    EXPECT_TRUE(ReadAll(s) == text);
    // CopyTo from the middle into an ordinary file.
    const std::string copyPath = m_dir + "/copy.txt";
    CFile out(copyPath, CFile::modeCreate | CFile::modeWrite);
    s.Seek(100000, CFile::begin);
    EXPECT_EQ(s.CopyTo(&out, 5000000), 5000000u);
    s.Seek(-10, CFile::end);
    EXPECT_EQ(s.CopyTo(&out, UINT32_MAX), 10u); // only what is left
    out.Close();
    EXPECT_TRUE(FileBytes(copyPath) == text.substr(100000, 5000000) + text.substr(text.size() - 10));
    EXPECT_THROW(s.Seek(-1, CFile::begin), CFileException);
}

// The line reader: one stored line a call without its end, at most nMax - 1
// characters, nullptr only at the end.
TEST_F(StoreTest, LineReaderCases)
{
    struct Case {
        const char* text;
        unsigned nMax;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", 10, {}},
        {"a\r\nb\n", 10, {"a", "b"}},
        {"\r\n\n", 10, {"", ""}},
        {"last", 10, {"last"}},
        {"abcdef\r\n", 4, {"abc", "def"}},
        {"abc\r\nd", 4, {"abc", "d"}},   // a line that fits exactly takes its end
        {"abcd\r\n", 4, {"abc", "d"}},
        {"a\rb\r\n", 10, {"a\rb"}},      // a lone CR is text
        {"ab\r", 10, {"ab\r"}},
        {".\r\n..x\r\n", 10, {".", "..x"}},
    };
    CStorage q;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, q, box), PO_OK);
    for (const Case& c : cases) {
        const std::string name = PutElement(q, c.text);
        COleStream s;
        ASSERT_EQ(q.OpenStream(s, name.c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_OK);
        std::vector<std::string> got;
        char buffer[16];
        while (char* line = s.ReadString(buffer, c.nMax)) {
            got.push_back(line);
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, c.lines) << "text: " << c.text;
    }
    // A line across the stored chunks, into a string.
    const std::string longLine(200000, 'x');
    const std::string name = PutElement(q, "head\r\n" + longLine + "\r\ntail");
    COleStream s;
    ASSERT_EQ(q.OpenStream(s, name.c_str(), STGM_READ_EXCLUSIVE, nullptr), PO_OK);
    std::string line;
    ASSERT_TRUE(s.ReadString(line, 1000000));
    EXPECT_EQ(line, "head");
    ASSERT_TRUE(s.ReadString(line, 1000000));
    EXPECT_TRUE(line == longLine);
    ASSERT_TRUE(s.ReadString(line, 1000000));
    EXPECT_EQ(line, "tail");
    EXPECT_FALSE(s.ReadString(line, 1000000));
    box->Release();
}

// Writes from many threads are committed together; one that fails takes
// none of the others with it.
TEST_F(StoreTest, ConcurrentWritesFailAndSucceedOneByOne)
{
    CStorage q;
    CIMailBox* box = nullptr;
    ASSERT_EQ(m_po->OpenSystemMailBox(PO_SYSMAILBOX_SMTPIN, q, box), PO_OK);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                PutElement(q, std::to_string(t * 100 + i));
                if (m_po->AddStreamRef(("BODYMISSING" + std::to_string(i)).c_str()) == PO_E_FAILED)
                    refused++;
                EXPECT_EQ(box->Commit(2), PO_OK);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 200);
    std::set<std::string> texts;
    for (const std::string& name : Names(q))
        texts.insert(ReadElement(q, name));
    EXPECT_EQ(texts.size(), 200u);
    EXPECT_EQ(m_po->Commit(1), PO_OK);
    EXPECT_EQ(m_po->Save(), PO_OK);
    box->Release();
}
