#include "server/transport/DnsMessage.h"
#include "tests/server/transport/DnsTestMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const DnsBuffer& buffer)
{
    return Bytes(buffer.GetBytes(), buffer.GetBytes() + buffer.GetLength());
}

DnsMessage Received(const Bytes& tcp)
{
    DnsMessage message;
    message.SetReceived(tcp.data(), tcp.size());
    return message;
}

uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

// An answer for "remote.test" MX: two exchangers of preference 20 and 10
// (the second named through compression into the first), a third of 10
// without glue, and glue for the first two.
DnsTestMessage MxAnswer()
{
    DnsTestMessage m(2000, 0x81, 0x80, 1, 3, 0, 2);
    size_t q = m.Here();
    m.Question("remote.test");
    m.Mx(q, 20, "mx2.remote.test");
    size_t mx2 = m.Here() - 17; // the exchange name of the record just written
    m.Pointer(q);
    m.RecordHead(15);
    m.Word(10);
    m.Name("mx1", static_cast<int>(q)); // "mx1" + pointer to "remote.test"
    m.EndRecord();
    m.Mx(q, 10, "backup.other.test");
    m.A(mx2, {127, 0, 0, 22});
    m.Name("mx1", static_cast<int>(q));
    m.RecordHead(1);
    m.Raw({127, 0, 0, 21});
    m.EndRecord();
    return m;
}

} // namespace

TEST(DnsName, EncodesLabelsWithOrWithoutFinalDot)
{
    const Bytes sevenThree{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
    EXPECT_EQ(BytesOf(DnsName("example.com")), sevenThree);
    EXPECT_EQ(BytesOf(DnsName("example.com.")), sevenThree);

    const Bytes threeLabels{4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0};
    EXPECT_EQ(BytesOf(DnsName("mail.example.org")), threeLabels);
    EXPECT_EQ(BytesOf(DnsName("mail.example.org.")), threeLabels);

    // Labels are not validated: an empty one is written as it stands.
    EXPECT_EQ(BytesOf(DnsName("a..b")), (Bytes{1, 'a', 0, 1, 'b', 0}));
    EXPECT_TRUE(DnsName("x").IsOwned());
}

TEST(DnsMessage, AssemblesTheMxQueryByteForByte)
{
    DnsHeader header;
    header.Set(2000, 1, 0, 0, 0);
    DnsQuestion question("a.bc", DNS_TYPE_MX, DNS_CLASS_IN);
    DnsMessage query;
    ASSERT_TRUE(query.Assemble(header, {&question}));
    const Bytes expected{0x00, 0x16, 0x07, 0xD0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x01, 'a',  0x02, 'b',  'c',  0x00, 0x00, 0x0F, 0x00, 0x01};
    EXPECT_EQ(BytesOf(query), expected);

    EXPECT_EQ(query.GetQuestion(0).GetName(), "a.bc");
    EXPECT_EQ(query.GetQuestion(0).GetType(), DNS_TYPE_MX);
    EXPECT_TRUE(query.GetQuestion(1).IsEmpty());
    EXPECT_EQ(query.DumpLines()[1],
              "DnsHeader: ID=2000, QR_QUERY, OPCODE_QUERY, NON Authoritative Answer, Recursion Desired,\n"
              "           Recursion NON Available, RCODE_NO_ERROR, QDCOUNT=1, ANCOUNT=0, NSCOUNT=0, ARCOUNT=0");
    EXPECT_EQ(query.DumpLines()[3], "DnsQuestion: name='a.bc', TYPE=MX, CLASS=IN");
}

TEST(DnsMessage, RefusesAMessageLargerThanTheLengthPrefix)
{
    DnsHeader header;
    header.Set(1, 2, 0, 0, 0);
    DnsBuffer big;
    Bytes filler(40000, 1);
    big.Assign(filler.data(), filler.size(), false);
    DnsMessage message;
    EXPECT_FALSE(message.Assemble(header, {&big, &big}));
    EXPECT_TRUE(message.IsEmpty());
}

TEST(DnsName, DecodesChainedPointersAndStopsLoops)
{
    DnsTestMessage m(1, 0x81, 0, 0, 0, 0, 0);
    size_t test = m.Name("test");
    size_t remote = m.Name("remote", static_cast<int>(test));
    size_t mx = m.Name("MX1", static_cast<int>(remote));
    size_t loop = m.Here();
    m.Pointer(loop); // points at itself
    size_t twoStep = m.Here();
    m.Name("a", static_cast<int>(twoStep + 4)); // "a" then a pointer to the next pointer ...
    m.Pointer(twoStep);                          // ... which points back: a two-step loop
    const Bytes& b = m.Bytes();

    std::string text;
    ASSERT_TRUE(DecodeDnsName(b.data(), b.size(), mx, text));
    EXPECT_EQ(text, "MX1.remote.test");
    EXPECT_FALSE(DecodeDnsName(b.data(), b.size(), loop, text));
    EXPECT_FALSE(DecodeDnsName(b.data(), b.size(), twoStep, text));

    // The root name is the empty text; a pointer or label past the end fails.
    const Bytes root{0};
    ASSERT_TRUE(DecodeDnsName(root.data(), root.size(), 0, text));
    EXPECT_EQ(text, "");
    const Bytes outside{0xC0, 0x10};
    EXPECT_FALSE(DecodeDnsName(outside.data(), outside.size(), 0, text));
    const Bytes cut{5, 'a', 'b'};
    EXPECT_FALSE(DecodeDnsName(cut.data(), cut.size(), 0, text));
    EXPECT_FALSE(SkipDnsName(cut.data(), cut.size(), 0));
    EXPECT_EQ(SkipDnsName(outside.data(), outside.size(), 0), 2u);
}

TEST(DnsName, RefusesADecodedNameLongerThan255)
{
    // Four labels of 63 make 255 characters with their dots; one more
    // label of one character makes 257.
    DnsTestMessage m(1, 0x81, 0, 0, 0, 0, 0);
    std::string label(63, 'x');
    size_t justFits = m.Name(label + "." + label + "." + label + "." + label);
    size_t tooLong = m.Name("a", static_cast<int>(justFits));
    std::string text;
    EXPECT_FALSE(DecodeDnsName(m.Bytes().data(), m.Bytes().size(), tooLong, text));
    ASSERT_TRUE(DecodeDnsName(m.Bytes().data(), m.Bytes().size(), justFits, text));
    EXPECT_EQ(text.size(), 255u);
}

TEST(DnsMessage, TakesMxRecordsWithTheirGlue)
{
    DnsMessage answer = Received(MxAnswer().Tcp());
    std::vector<DnsHop> hops;
    answer.GetMxServers("REMOTE.test", hops); // owners match ignoring case
    const std::vector<DnsHop> expected{{"mx2.remote.test", Addr("127.0.0.22"), 20},
                                       {"mx1.remote.test", Addr("127.0.0.21"), 10},
                                       {"backup.other.test", DNS_INADDR_NONE, 10}};
    EXPECT_EQ(hops, expected);

    // They append and do not clear.
    answer.GetMxServers("remote.test", hops);
    EXPECT_EQ(hops.size(), 6u);

    std::vector<DnsHop> none;
    answer.GetMxServers("other.test", none);
    answer.GetAServers("remote.test", none);
    EXPECT_TRUE(none.empty());

    auto lines = answer.DumpLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "========== Authoritys"), lines.end());
    EXPECT_NE(lines[5].find("\n            PREFERENCE=20, EXCHANGE name: mx2.remote.test"), std::string::npos)
        << lines[5];
}

TEST(DnsMessage, IgnoresOtherClassesOwnersAndShortAddresses)
{
    DnsTestMessage m(7, 0x81, 0x80, 1, 4, 0, 0);
    size_t q = m.Here();
    m.Question("remote.test");
    m.Mx(q, 10, "chaos.remote.test", 3);     // class CH
    size_t other = m.Name("other.test");
    m.RecordHead(15);
    m.Word(5);
    m.Name("mx.other.test");
    m.EndRecord();
    m.A(q, {10, 0, 0, 1, 0}); // RDLENGTH 5
    m.A(q, {127, 0, 0, 9});
    (void)other;
    DnsMessage answer = Received(m.Tcp());
    std::vector<DnsHop> hops;
    answer.GetMxServers("remote.test", hops);
    EXPECT_TRUE(hops.empty());
    answer.GetAServers("remote.test", hops);
    const std::vector<DnsHop> expected{{"remote.test", Addr("127.0.0.9"), DNS_PREFERENCE_A_ANSWER}};
    EXPECT_EQ(hops, expected);
}

TEST(DnsMessage, NsRecordsNeedAnAddress)
{
    DnsTestMessage m(7, 0x81, 0x80, 1, 0, 2, 1);
    size_t q = m.Here();
    m.Question("remote.test");
    m.Pointer(q);
    m.RecordHead(DNS_TYPE_NS);
    size_t ns1 = m.Name("ns1", static_cast<int>(q));
    m.EndRecord();
    m.Pointer(q);
    m.RecordHead(DNS_TYPE_NS);
    m.Name("ns2", static_cast<int>(q));
    m.EndRecord();
    m.A(ns1, {127, 0, 0, 53});
    DnsMessage answer = Received(m.Tcp());
    std::vector<DnsHop> hops;
    answer.GetNsServers("remote.test", hops);
    const std::vector<DnsHop> expected{{"ns1.remote.test", Addr("127.0.0.53"), 0}};
    EXPECT_EQ(hops, expected);
}

// A thousand NS records naming one server with a thousand addresses list
// those addresses once, not once per record (a million hops).
TEST(DnsMessage, AServerNamedAgainIsListedOnce)
{
    constexpr int kCopies = 1000;
    DnsTestMessage m(7, 0x81, 0x80, 1, kCopies, kCopies, 0);
    size_t q = m.Here();
    m.Question("remote.test");
    const size_t ns1 = m.Name("ns1", static_cast<int>(q));
    m.RecordHead(DNS_TYPE_A);
    m.Raw({127, 0, 0, 1});
    m.EndRecord();
    for (int i = 1; i < kCopies; ++i)
        m.A(ns1, {127, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    for (int i = 0; i < kCopies; ++i) {
        m.Pointer(q);
        m.RecordHead(DNS_TYPE_NS);
        m.Pointer(ns1); // the same server every time
        m.EndRecord();
    }
    DnsMessage answer = Received(m.Tcp());
    std::vector<DnsHop> hops;
    answer.GetNsServers("remote.test", hops);
    ASSERT_EQ(hops.size(), size_t(kCopies));
    EXPECT_EQ(hops.front().host, "ns1.remote.test");
    EXPECT_EQ(hops.back().address, Addr("127.0.3.231"));
}

TEST(DnsMessage, CountsBeyondTheBytesEndTheWalk)
{
    DnsTestMessage good = MxAnswer();
    good.Bytes()[7] = 200; // ANCOUNT far beyond what is there
    DnsMessage answer = Received(good.Tcp());
    std::vector<DnsHop> hops;
    answer.GetMxServers("remote.test", hops);
    // The answers are still read; what follows them is read as more answers
    // until the bytes run out, and nothing reaches past them.
    EXPECT_GE(hops.size(), 3u);
    EXPECT_TRUE(answer.GetAnswer(199).IsEmpty());
    EXPECT_FALSE(answer.DumpLines().empty());
}

TEST(DnsMessage, EveryTruncationIsReadSafely)
{
    // Cut a good answer after every byte: whatever is left must be read
    // without reaching past it (the sanitizers watch), and only entries that
    // are whole are taken.
    const Bytes whole = MxAnswer().Bytes();
    for (size_t size = 0; size <= whole.size(); ++size) {
        Bytes tcp{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        tcp.insert(tcp.end(), whole.begin(), whole.begin() + size);
        DnsMessage answer = Received(tcp);
        std::vector<DnsHop> hops;
        answer.GetMxServers("remote.test", hops);
        answer.GetAServers("remote.test", hops);
        answer.GetNsServers("remote.test", hops);
        answer.DumpLines();
        EXPECT_LE(hops.size(), 3u);
        if (size == whole.size()) {
            EXPECT_EQ(hops.size(), 3u);
        }
        if (size < kDnsHeaderSize) {
            EXPECT_FALSE(answer.GetHeader());
        }
    }
}

TEST(DnsMessage, ReadsTheBiggestAnswerWhole)
{
    // 64 KiB, 2,001 records: every exchanger is found with its own glue,
    // also through a copy that outlives the received message.
    const std::vector<uint8_t> tcp = BigMxAnswer().Tcp();
    ASSERT_EQ(tcp.size(), kDnsMaxMessage + 2);
    DnsMessage copy;
    {
        DnsMessage answer = Received(tcp);
        copy = answer;
    }
    std::vector<DnsHop> hops;
    copy.GetMxServers("Remote.TEST", hops);
    ASSERT_EQ(hops.size(), 1000u);
    for (unsigned i = 0; i < hops.size(); ++i) {
        char host[64];
        std::snprintf(host, sizeof host, "mx%013u.remote.test", i);
        EXPECT_EQ(hops[i].host, host);
        EXPECT_EQ(hops[i].preference, i % 50);
        const uint8_t glue[4] = {127, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
        uint32_t address;
        std::memcpy(&address, glue, 4);
        EXPECT_EQ(hops[i].address, address) << host;
    }
    EXPECT_EQ(copy.GetAdditional(999).GetName(), "mx0000000000000.remote.test");
    EXPECT_EQ(copy.GetAdditional(1000).GetType(), 16);
    EXPECT_TRUE(copy.GetAdditional(1001).IsEmpty());
    EXPECT_EQ(copy.DumpLines().size(), 2u + 1 + 1 + 1 + 3 + 2001); // frame, header, question, titles
}

TEST(DnsResourceRecord, WritesRDataTextForTheKnownTypes)
{
    DnsTestMessage m(1, 0x81, 0, 1, 4, 0, 0);
    size_t owner = m.Here();
    m.Question("host.test");
    m.Pointer(owner);
    m.RecordHead(13); // HINFO
    m.Raw({3, 'x', '8', '6', 5, 'L', 'i', 'n', 'u', 'x'});
    m.EndRecord();
    m.Pointer(owner);
    m.RecordHead(16); // TXT with a control character
    m.Raw({3, 'a', '\n', 'b'});
    m.EndRecord();
    m.Pointer(owner);
    m.RecordHead(99);
    m.EndRecord();
    m.Pointer(owner);
    m.RecordHead(15); // MX whose RDATA is too short
    m.Raw({0});
    m.EndRecord();
    DnsMessage message = Received(m.Tcp());
    EXPECT_EQ(message.GetAnswer(0).GetRDataText(), "CPU: ch_str: 'x86'OS: ch_str: 'Linux'\n");
    EXPECT_EQ(message.GetAnswer(1).GetRDataText(), "TXT_DATA: ch_str: 'a\\x0Ab'");
    EXPECT_EQ(message.GetAnswer(2).GetRDataText(), "TYPE=99 ????? Unexpected type");
    EXPECT_EQ(message.GetAnswer(3).GetRDataText(), "PREFERENCE: <malformed>");
    EXPECT_EQ(message.GetAnswer(0).GetName(), "host.test");
    EXPECT_EQ(message.GetAnswer(0).GetTtl(), 3600u);

    // An owned copy stays readable after the message is gone.
    DnsResourceRecord copy;
    {
        DnsMessage temporary = Received(m.Tcp());
        copy.CopyFrom(temporary.GetAnswer(1));
    }
    EXPECT_TRUE(copy.IsOwned());
    EXPECT_EQ(copy.GetType(), 16);
}
