/*
 * Checks the stored form of a CMessage and its ownership of the body text. Messages are written
 * through a CArchive into memory, compared byte by byte or loaded again, and damaged bytes must
 * end in the right archive exception. The other half follows the reference counts the fake post
 * office keeps per body name: writing, copying, releasing and destroying a message change them,
 * while loading alone does not, so the code that loads from a queue adds the reference itself.
 * Messages from a client must lose their body names without releasing anything.
 */
#include "platform/MemFile.h"
#include "server/core/Message.h"
#include "tests/server/core/fake/FakePostOffice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Takes ints so that zeros and values above 0x7F can be listed without casts; a string literal
// would end at the first zero.
std::string B(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

// Four bytes, lowest first, as the archive stores them: 0x01020304 becomes 04 03 02 01.
std::string Dw(uint32_t v)
{
    return B({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
              static_cast<int>(v >> 24)});
}

std::string StoreMessage(const CMessage& m)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    m.Store(ar);
    // The archive buffers its output, so it is closed before the bytes are taken out of the file.
    ar.Close();
    return file.Detach();
}

// The caller owns the returned message. No post-office reference is taken here: a test that loads
// a message with a body name must add one, or make the message drop the name, before it is
// destroyed.
CMessage* LoadMessage(const std::string& bytes)
{
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    return CMessage::Load(ar);
}

// Returns the cause of the archive exception, or -1 when the load went through. The smart pointer
// frees a message that loads against expectation.
int LoadCause(const std::string& bytes)
{
    try {
        CMessagePtr m(LoadMessage(bytes));
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

// Replaces values that may depend on the clock. The bytes within each time differ, so swapped
// members or a wrong byte order show up, and the negative zone checks that the sign survives.
void FixTimes(CMessage& m)
{
    m.m_date.m_time = CTime(0x01020304);
    m.m_date.m_nZone = -500;
    m.m_timeQueued = CTime(0x11121314);
    m.m_timeLastAttempt = CTime(0x21222324);
}

// The 14 bytes that introduce a class the archive has not met before: the new-class mark FF FF,
// the schema 0x113, the name length 8 and the name. Both 16-bit numbers have their low byte first.
const std::string kHead = B({0xFF, 0xFF, 0x13, 0x01, 0x08, 0x00}) + "CMessage";

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override { SetMessagePostOffice(&m_po); }
    void TearDown() override
    {
        SetMessagePostOffice(nullptr);
        EXPECT_EQ(m_po.m_nBadReleases, 0);
    }
    FakePostOffice m_po;
};

// A message with something in every member, parts included.
std::unique_ptr<CMessage> FullMessage()
{
    // The body name stays empty, so the message can be destroyed without a reference to give back.
    // Tests that need names set them and clear them again.
    auto m = std::make_unique<CMessage>();
    FixTimes(*m);
    m->m_nLength = 100;
    m->m_nStart = 1;
    m->m_nBodyStart = 40;
    m->m_nEnd = 99;
    m->m_sender.m_strAddress = "from@example.org";
    m->m_sender.m_strDisplayName = "Sender";
    for (const char* a : {"to1@example.com", "to2@example.net"}) {
        auto* r = new CRcpt(a);
        r->m_nClass = RCPT_CC;
        r->m_strHeaderAddress = std::string("<") + a + ">";
        m->m_rcpts.Add(r);
    }
    m->m_strHeaderPrefix = "Return-Path: <from@example.org>\r\n";
    m->m_strMessageId = "MSG1#1@host";
    m->m_strOriginHost = "client.example";
    m->m_strOriginAddress = "192.0.2.1";
    m->m_strOriginProtocol = "ESMTP";
    m->m_nextHops.Add(new CInetServer("mx.example.com", 0x0100007F, 10));
    m->m_nFlags = MSGF_MIME | MSGF_KIND_MULTIPART | MSGF_ENC_BASE64;
    m->m_nSmtpMode = SMTP_MODE_SOML;
    m->m_nBodyType = 1;
    m->m_nDeclaredSize = 12345;
    m->m_headers.Add("Subject", "test");
    // 300 characters do not fit the single length byte that short strings use, so the longer form
    // of the length is exercised as well.
    m->m_headers.Add("X-Long", std::string(300, 'v'));
    m->m_strBoundary = "b1";
    m->m_strFileName = "f.txt";
    m->m_strContentType = "multipart/mixed";
    auto* part = new CMessage;
    FixTimes(*part);
    part->m_strContentType = "text/plain";
    part->m_headers.Add("Content-Type", "text/plain");
    // A part inside a part makes sure that storing, copying and clearing go down more than one
    // level.
    auto* inner = new CMessage;
    FixTimes(*inner);
    inner->m_strMessageId = "inner";
    part->m_parts.Add(inner);
    m->m_parts.Add(part);
    return m;
}

// Compares two messages and then, by recursion, their parts. Next hops are left out because
// CopyFrom does not carry them; the round-trip test checks those itself. The element name is left
// out because it is not stored.
void ExpectSame(const CMessage& a, const CMessage& b)
{
    EXPECT_EQ(a.m_strBodyName, b.m_strBodyName);
    EXPECT_EQ(a.m_date, b.m_date);
    EXPECT_EQ(a.m_timeQueued, b.m_timeQueued);
    EXPECT_EQ(a.m_timeLastAttempt, b.m_timeLastAttempt);
    EXPECT_EQ(a.m_nLength, b.m_nLength);
    EXPECT_EQ(a.m_nStart, b.m_nStart);
    EXPECT_EQ(a.m_nBodyStart, b.m_nBodyStart);
    EXPECT_EQ(a.m_nEnd, b.m_nEnd);
    EXPECT_EQ(a.m_sender.m_strAddress, b.m_sender.m_strAddress);
    EXPECT_EQ(a.m_sender.m_strDisplayName, b.m_sender.m_strDisplayName);
    // The sizes are asserted, not just expected, since the loop below would otherwise index past
    // the end of the shorter array.
    ASSERT_EQ(a.m_rcpts.GetSize(), b.m_rcpts.GetSize());
    for (int i = 0; i < a.m_rcpts.GetSize(); ++i) {
        EXPECT_EQ(a.m_rcpts[i]->m_strAddress, b.m_rcpts[i]->m_strAddress);
        EXPECT_EQ(a.m_rcpts[i]->m_nClass, b.m_rcpts[i]->m_nClass);
        EXPECT_EQ(a.m_rcpts[i]->m_strHeaderAddress, b.m_rcpts[i]->m_strHeaderAddress);
    }
    EXPECT_EQ(a.m_strHeaderPrefix, b.m_strHeaderPrefix);
    EXPECT_EQ(a.m_strMessageId, b.m_strMessageId);
    EXPECT_EQ(a.m_strOriginHost, b.m_strOriginHost);
    EXPECT_EQ(a.m_strOriginAddress, b.m_strOriginAddress);
    EXPECT_EQ(a.m_strOriginProtocol, b.m_strOriginProtocol);
    EXPECT_EQ(a.m_nFlags, b.m_nFlags);
    EXPECT_EQ(a.m_nSmtpMode, b.m_nSmtpMode);
    EXPECT_EQ(a.m_nBodyType, b.m_nBodyType);
    EXPECT_EQ(a.m_nDeclaredSize, b.m_nDeclaredSize);
    ASSERT_EQ(a.m_headers.GetSize(), b.m_headers.GetSize());
    for (int i = 0; i < a.m_headers.GetSize(); ++i) {
        EXPECT_EQ(a.m_headers[i]->m_strName, b.m_headers[i]->m_strName);
        EXPECT_EQ(a.m_headers[i]->m_strValue, b.m_headers[i]->m_strValue);
    }
    EXPECT_EQ(a.m_strBoundary, b.m_strBoundary);
    EXPECT_EQ(a.m_strFileName, b.m_strFileName);
    EXPECT_EQ(a.m_strContentType, b.m_strContentType);
    ASSERT_EQ(a.m_parts.GetSize(), b.m_parts.GetSize());
    for (int i = 0; i < a.m_parts.GetSize(); ++i)
        ExpectSame(*a.m_parts[i], *b.m_parts[i]);
}

} // namespace

TEST_F(MessageTest, ClearedMessageIs94Bytes)
{
    CMessage m;
    FixTimes(m);
    m.m_strElementName = "MAIL-7"; // never stored
    // The sum is 14 for the class, 1 for the body name, 16 for date, zone and times, 16 for the
    // four offsets, 7 for the sender, 4 for the recipient count, 5 for strings, 4 for the hop
    // count, 16 for the numbers, 4 for the record count and 7 for the tail: 94.
    std::string expected = kHead + B({0x00}) + Dw(0x01020304) + Dw(static_cast<uint32_t>(-500)) + Dw(0x11121314) +
                           Dw(0x21222324) + Dw(0) + Dw(0) + Dw(0) + Dw(0xFFFFFFFF) +
                           B({0x00}) + Dw(0) + B({0x00, 0x00}) + // sender
                           Dw(0) +                               // recipients
                           B({0, 0, 0, 0, 0}) +                  // prefix, id, origin
                           Dw(0) +                               // next hops
                           Dw(1) + Dw(0) + Dw(0) + Dw(0) +       // flags, mode, body type, size
                           Dw(0) +                               // header records
                           B({0, 0, 0}) + Dw(0);                 // boundary, file, type, parts
    std::string bytes = StoreMessage(m);
    EXPECT_EQ(bytes.size(), 94u);
    EXPECT_EQ(bytes, expected);

    CMessagePtr back(LoadMessage(bytes));
    EXPECT_EQ(back->m_strElementName, "");
    // All bits set is the end offset of a message whose end was not determined yet, and it must
    // survive as an unsigned value.
    EXPECT_EQ(back->m_nEnd, 0xFFFFFFFFu);
    EXPECT_EQ(back->m_date.m_nZone, -500);
}

TEST_F(MessageTest, EntriesFollowTheMemberOrder)
{
    CMessage m;
    m.m_rcpts.Add(new CRcpt("r@x"));
    m.m_rcpts.Add(new CRcpt("s@x"));
    m.m_nextHops.Add(new CInetServer("mx", 1, 2));
    m.m_headers.Add("A", "b");
    m.m_parts.Add(new CMessage);
    std::string bytes = StoreMessage(m);
    // 1 CMessage class, 2 message, 3 CRcpt class, 4 and 5 recipients (the
    // second by class reference 3), 6 CInetServer class, 7 hop, 8
    // CHeaderRecord class, 9 record; the part by class reference 1.
    const std::string rcptClass = B({0xFF, 0xFF, 0, 0, 5, 0}) + "CRcpt";
    const std::string hopClass = B({0xFF, 0xFF, 0, 0, 11, 0}) + "CInetServer";
    const std::string headerClass = B({0xFF, 0xFF, 0, 0, 13, 0}) + "CHeaderRecord";
    // Classes and objects share one numbering in the archive, so a member stored out of order
    // would shift the references that follow as well as the positions compared here.
    size_t r = bytes.find(rcptClass), h = bytes.find(hopClass), c = bytes.find(headerClass);
    ASSERT_NE(r, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(r, h);
    EXPECT_LT(h, c);
    // The first recipient takes 10 bytes: 4 for "r@x" with its length, 4 for the class number and
    // 2 for the empty strings. The second starts right behind it with 0x8000 plus entry 3, low
    // byte first.
    EXPECT_EQ(bytes.substr(r + rcptClass.size() + 10, 2), B({0x03, 0x80}));
    // The part: count 1 then the class reference to entry 1.
    EXPECT_NE(bytes.find(Dw(1) + B({0x01, 0x80})), std::string::npos);
    CMessagePtr back(LoadMessage(bytes));
    EXPECT_EQ(back->m_parts.GetSize(), 1);
}

TEST_F(MessageTest, FullMessageRoundTrips)
{
    auto m = FullMessage();
    CMessagePtr back(LoadMessage(StoreMessage(*m)));
    ExpectSame(*m, *back);
    ASSERT_EQ(back->m_nextHops.GetSize(), 1);
    EXPECT_EQ(back->m_nextHops[0]->m_strHost, "mx.example.com");
    EXPECT_EQ(back->m_nextHops[0]->m_dwAddress, 0x0100007Fu);
    EXPECT_EQ(back->m_nextHops[0]->m_nPreference, 10);
    // Stored again, the bytes are the same.
    EXPECT_EQ(StoreMessage(*back), StoreMessage(*m));
}

TEST_F(MessageTest, DamagedMessagesFail)
{
    CMessage m;
    std::string good = StoreMessage(m);
    std::string otherSchema = good;
    // Byte 2 is the low byte of the schema, behind the two bytes of the new-class mark, so 0x113
    // becomes 0x112.
    otherSchema[2] = 0x12;
    // A complete, empty recipient: 7 zero bytes cover its address, class and two strings. The load
    // must reject it for its class and not for missing data.
    std::string notAMessage = B({0xFF, 0xFF, 0, 0, 5, 0}) + "CRcpt" + B({0, 0, 0, 0, 0, 0, 0});

    // A part whose part whose part ... nests past the limit.
    std::string deep;
    {
        auto top = std::make_unique<CMessage>();
        CMessage* at = top.get();
        // Two levels more than the limit, so the test does not depend on whether the top message
        // itself counts as a level.
        for (int i = 0; i < CArchive::kMaxDepth + 2; ++i) {
            auto* part = new CMessage;
            at->m_parts.Add(part);
            at = part;
        }
        deep = StoreMessage(*top);
    }
    struct Case {
        const char* what;
        std::string bytes;
        int cause;
    } cases[] = {
        {"schema 0x112", otherSchema, CArchiveException::badSchema},
        {"a recipient at the top", notAMessage, CArchiveException::badClass},
        {"null", B({0x00, 0x00}), CArchiveException::badClass},
        {"cut short", good.substr(0, good.size() - 1), CArchiveException::endOfFile},
        {"parts nested too deep", deep, CArchiveException::badClass},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadCause(c.bytes), c.cause) << c.what;
    // Every prefix of a full message fails cleanly (and frees what it made).
    std::string full = StoreMessage(*FullMessage());
    // Takes every seventh length, starting with no bytes at all, to cut inside many different
    // members without loading the message once per byte.
    for (size_t n = 0; n < full.size(); n += 7)
        EXPECT_EQ(LoadCause(full.substr(0, n)), CArchiveException::endOfFile) << n;
}

TEST_F(MessageTest, BodyReferencesAreGivenBackOnce)
{
    std::string name;
    {
        CMessage m;
        m.Write("Subject: x\r\n\r\nbody\r\n");
        m.EndWrite();
        name = m.GetBodyName();
        EXPECT_EQ(m.m_nEnd, m.m_nLength);
        // From here the count goes 1 for m, 2 with the queue element, 3 with the loaded object and
        // 4 with the copy. It then falls to 3 at the reset and to 2 at the release, and the
        // element and m's destructor give back the last two.
        EXPECT_EQ(m_po.Refs(name), 1);

        // The queue element stores it and takes a reference; the object that
        // the queue loads holds one more.
        std::string bytes = StoreMessage(m);
        m_po.AddStreamRef(name.c_str());
        CMessagePtr loaded(LoadMessage(bytes));
        m_po.AddStreamRef(name.c_str());
        // A loaded top message counts as a holder as soon as it is loaded, and its destructor will
        // release. That is why the reference is added right after the load.
        EXPECT_TRUE(loaded->HoldsBody());
        EXPECT_EQ(m_po.Refs(name), 3);

        CMessage copy;
        copy.CopyFrom(*loaded);
        EXPECT_EQ(m_po.Refs(name), 4);
        loaded.Reset();
        EXPECT_EQ(m_po.Refs(name), 3);
        copy.ReleaseBody();
        copy.ReleaseBody(); // nothing more to give back
        EXPECT_EQ(m_po.Refs(name), 2);
        m_po.ReleaseStreamRef(name.c_str()); // the element goes
    }
    EXPECT_FALSE(m_po.Exists(name));

    // A second stream gives the first back.
    CMessage m;
    m.CreateStream(true);
    std::string first = m.GetBodyName();
    m.CloseStream();
    m.CreateStream(true);
    m.CloseStream();
    EXPECT_FALSE(m_po.Exists(first));
    EXPECT_EQ(m_po.Refs(m.GetBodyName()), 1);
}

TEST_F(MessageTest, PartsAndClientMessagesHoldNoBody)
{
    // The count of 1 stands for a holder outside the test's messages. It must be untouched at the
    // end, whatever the messages do.
    m_po.PutBody("BODY-A", "text", 1);
    m_po.PutBody("BODY-B", "text", 1);
    auto m = FullMessage();
    m->m_strBodyName = "BODY-A";
    m->m_parts[0]->m_strBodyName = "BODY-B";
    m->m_parts[0]->m_parts[0]->m_strBodyName = "BODY-B";
    std::string bytes = StoreMessage(*m);
    // The names are needed only in the stored bytes. Left in m, they could lead to releases of
    // references that m never took.
    m->m_strBodyName.clear();
    m->m_parts[0]->m_strBodyName.clear();
    m->m_parts[0]->m_parts[0]->m_strBodyName.clear();

    {
        // From a queue: only the top holds a body (the folder counted it).
        CMessagePtr loaded(LoadMessage(bytes));
        m_po.AddStreamRef("BODY-A");
        EXPECT_TRUE(loaded->HoldsBody());
        EXPECT_FALSE(loaded->m_parts[0]->HoldsBody());
        EXPECT_EQ(loaded->m_parts[0]->m_strBodyName, "BODY-B");
        // A copy of it holds its parts' bodies, and gives them back.
        CMessage copy;
        copy.CopyFrom(*loaded);
        // One reference from PutBody and one each for the part and the part inside it, as both
        // name BODY-B. The loaded original adds none, since its parts do not hold their bodies.
        EXPECT_EQ(m_po.Refs("BODY-B"), 3);
        EXPECT_EQ(copy.m_nextHops.GetSize(), 0); // next hops are not copied
        ExpectSame(*loaded, copy);
    }
    EXPECT_EQ(m_po.Refs("BODY-A"), 1);
    EXPECT_EQ(m_po.Refs("BODY-B"), 1);

    {
        // From a client: no body name at any level, nothing released.
        CMemFile file(bytes);
        CArchive ar(&file, CArchive::load);
        CMessagePtr client(CMessage::LoadFromClient(ar));
        EXPECT_EQ(client->GetBodyName(), "");
        EXPECT_EQ(client->m_parts[0]->GetBodyName(), "");
        EXPECT_EQ(client->m_parts[0]->m_parts[0]->GetBodyName(), "");
    }
    {
        // Loaded the way a queue would do it, but without adding a reference. PrepareSubmitted
        // must therefore forget the names and not release them, or the counts below would drop to
        // 0.
        CMessagePtr client(LoadMessage(bytes));
        client->PrepareSubmitted(false);
        EXPECT_EQ(client->GetBodyName(), "");
        EXPECT_EQ(client->m_parts[0]->m_parts[0]->GetBodyName(), "");
        EXPECT_EQ(client->m_rcpts.GetSize(), 2); // addresses kept
        EXPECT_EQ(client->m_nextHops.GetSize(), 0);
        EXPECT_EQ(client->m_nFlags, MSGF_RFC822);
        // With true the recipients and the sender go as well; with false just the routing, flags
        // and body names were reset.
        client->PrepareSubmitted(true);
        EXPECT_EQ(client->m_rcpts.GetSize(), 0);
        EXPECT_EQ(client->m_sender.m_strAddress, "");
    }
    EXPECT_EQ(m_po.Refs("BODY-A"), 1);
    EXPECT_EQ(m_po.Refs("BODY-B"), 1);
}

TEST_F(MessageTest, ResetForInputKeepsLengthAndEnd)
{
    // The input values 100 and 99 come from FullMessage. Length and end survive the reset, as do
    // the id and the parts, while the start offsets, the SMTP values and the records go and the
    // queue time is renewed.
    auto m = FullMessage();
    m->ResetForInput();
    EXPECT_EQ(m->m_nLength, 100u);
    EXPECT_EQ(m->m_nEnd, 99u);
    EXPECT_EQ(m->m_nStart, 0u);
    EXPECT_EQ(m->m_nBodyStart, 0u);
    EXPECT_EQ(m->m_nSmtpMode, 0u);
    EXPECT_EQ(m->m_nDeclaredSize, 0u);
    EXPECT_EQ(m->m_headers.GetSize(), 0);
    EXPECT_EQ(m->m_strMessageId, "MSG1#1@host");
    EXPECT_EQ(m->m_parts.GetSize(), 1);
    EXPECT_NE(m->m_timeQueued, CTime(0x11121314));

    m->Clear();
    EXPECT_EQ(m->m_rcpts.GetSize(), 0);
    EXPECT_EQ(m->m_parts.GetSize(), 0);
    EXPECT_EQ(m->m_nEnd, 0xFFFFFFFFu);
    EXPECT_EQ(m->m_nFlags, MSGF_RFC822);
}

TEST_F(MessageTest, BodyReadability)
{
    // An empty text is a valid message; a body that is gone is not.
    CMessage empty;
    empty.CreateStream(true);
    empty.EndWrite();
    EXPECT_TRUE(empty.IsBodyReadable());

    CMessage text;
    text.Write("hello", 5);
    text.EndWrite();
    EXPECT_TRUE(text.IsBodyReadable());
    CMemFile out;
    text.m_nStart = 1;
    // The copy runs from m_nStart to m_nEnd, so 5 - 1 = 4 bytes arrive.
    EXPECT_EQ(text.CopyBodyTo(&out, 100), 4u);
    EXPECT_EQ(out.Data(), "ello");
    EXPECT_FALSE(text.m_stream.IsOpen());

    CMessage gone;
    gone.m_strBodyName = "BODY-NONE";
    EXPECT_FALSE(gone.IsBodyReadable());
    // Without a name the destructor has nothing to release; the body never existed, and TearDown
    // counts bad releases.
    gone.m_strBodyName.clear();
}
