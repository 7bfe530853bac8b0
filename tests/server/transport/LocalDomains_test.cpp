/*
 * Tests how the bytes of a stored local-domains record become a list of names, and how that list
 * decides whether a recipient is local. Record builds the bytes; a test hands them straight to
 * Parse, or puts them in a FakeConfig from which Read and Current fetch them through GetProperty.
 * FakeConfig logs the size passed to each GetProperty call, so tests can check the read protocol
 * and count reads. The last test is separate and covers which IPv4 addresses count as being on the
 * host's own networks.
 */
#include "server/transport/LocalDomains.h"

#include "postoffice/PostOffice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The count is a parameter of its own, so a test can claim more names than the bytes hold. Each
// name must be shorter than LOCALDOMAINS_NAME_SIZE: it is copied unchecked, and the zero after it
// is its terminator.
std::vector<char> Record(const std::vector<std::string>& names, uint16_t count)
{
    std::vector<char> r(LOCALDOMAINS_NAMES_OFFSET + LOCALDOMAINS_NAME_SIZE * names.size(), 'x');
    std::memset(r.data(), 0, LOCALDOMAINS_NAMES_OFFSET);
    // Low byte first: 500 is 0x01F4 and is stored as F4 01.
    r[LOCALDOMAINS_COUNT_OFFSET] = static_cast<char>(count & 0xFF);
    r[LOCALDOMAINS_COUNT_OFFSET + 1] = static_cast<char>(count >> 8);
    for (size_t i = 0; i < names.size(); ++i) {
        char* field = r.data() + LOCALDOMAINS_NAMES_OFFSET + i * LOCALDOMAINS_NAME_SIZE;
        std::memset(field, 0, LOCALDOMAINS_NAME_SIZE);
        std::memcpy(field, names[i].data(), names[i].size());
    }
    return r;
}

// Answers the size question and the read the way the store does, and
// remembers the calls.
class FakeConfig : public CIServerConfig {
public:
    std::vector<char> record;
    // The value of *size as the caller passed it, one entry per GetProperty call; 0 marks a pure
    // size question.
    std::vector<unsigned long> sizesAsked;
    bool hasRevision = false;
    uint64_t revision = 0;
    PORESULT GetPropertyRevision(uint32_t id, uint64_t& out) override
    {
        EXPECT_EQ(id, POPROP_LOCALDOMAINS);
        out = revision;
        // A failure here stands for a store that has no revisions, whatever was put in out.
        return hasRevision ? PO_OK : PO_E_FAILED;
    }
    // The fakes live on the test's stack, so the reference count is constant and Release deletes
    // nothing.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    PORESULT GetProperty(uint32_t id, void* buffer, unsigned long* size) override
    {
        EXPECT_EQ(id, POPROP_LOCALDOMAINS);
        sizesAsked.push_back(*size);
        if (buffer)
            std::memcpy(buffer, record.data(), std::min<size_t>(*size, record.size()));
        *size = record.size();
        return PO_OK;
    }
    PORESULT SetProperty(uint32_t, const void*, unsigned long) override { return PO_E_FAILED; }
    PORESULT Serialize(CArchive&) override { return PO_E_FAILED; }
};

} // namespace

TEST(LocalDomains, LocalRecipientRule)
{
    CLocalDomains d;
    auto rec = Record({"Example.TEST", "other.test"}, 2);
    d.Parse(rec.data(), rec.size());
    ASSERT_EQ(d.Count(), 2);
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"alice", true},                     // no domain
        {"alice@MAIL.Host.Test", true},      // own host name, other case
        {"alice@192.0.2.10", true},          // own address, dotted
        {"alice@[192.0.2.10]", false},       // the literal form is not ours
        {"alice@example.test", true},        // listed, other case
        {"alice@OTHER.test", true},
        {"alice@sub.example.test", false},   // no sub-domain matching
        {"alice@remote.test", false},
        {"alice@", true},                    // empty domain
        {"a@b@mail.host.test", false},       // domain is after the first '@'
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.IsLocalAddress(c.address, "mail.host.test", "192.0.2.10"), c.local) << c.address;
}

TEST(LocalDomains, NoListedNamesLeavesOwnNamesOnly)
{
    CLocalDomains d;
    auto rec = Record({}, 0);
    d.Parse(rec.data(), rec.size());
    EXPECT_EQ(d.Count(), 0);
    EXPECT_TRUE(d.IsLocalAddress("bob@mail.host.test", "mail.host.test", "192.0.2.10"));
    EXPECT_FALSE(d.IsLocalAddress("bob@example.test", "mail.host.test", "192.0.2.10"));
    // Without an own address nothing matches an empty text by accident.
    EXPECT_FALSE(d.IsLocalAddress("bob@x", "", ""));
}

TEST(LocalDomains, CountBeyondTheBytesIsCut)
{
    CLocalDomains d;
    // The head claims 500 names but the bytes hold one field, so parsing has to be bounded by the
    // length it is given.
    auto rec = Record({"one.test"}, 500);
    d.Parse(rec.data(), rec.size());
    ASSERT_EQ(d.Count(), 1);
    EXPECT_EQ(d.Domains()[0], "one.test");
    // Parsing again replaces the earlier list: the name found above is gone too.
    d.Parse(rec.data(), 100); // shorter than the head
    EXPECT_EQ(d.Count(), 0);
}

TEST(LocalDomains, UnterminatedNameStopsAtItsField)
{
    auto rec = Record({"a.test"}, 1);
    // Fills the whole field, leaving no zero in it; the last character is given up for the
    // terminator, so 255 of the 256 remain.
    std::memset(rec.data() + LOCALDOMAINS_NAMES_OFFSET, 'a', LOCALDOMAINS_NAME_SIZE);
    CLocalDomains d;
    d.Parse(rec.data(), rec.size());
    ASSERT_EQ(d.Count(), 1);
    EXPECT_EQ(d.Domains()[0].size(), LOCALDOMAINS_NAME_SIZE - 1);
    EXPECT_EQ(d.Names()[LOCALDOMAINS_NAME_SIZE - 1], '\0');
}

TEST(LocalDomains, ReadAsksTheSizeThenReadsARoundedBuffer)
{
    FakeConfig config;
    config.record = Record({"one.test", "two.test"}, 2);
    config.record.push_back(0); // 1283 bytes: the buffer becomes 1284
    CLocalDomains d;
    d.Read(&config);
    ASSERT_EQ(config.sizesAsked.size(), 2u);
    EXPECT_EQ(config.sizesAsked[0], 0u);
    EXPECT_EQ(config.sizesAsked[1], 1284u);
    ASSERT_EQ(d.Count(), 2);
    // Names() is one flat block with a fixed stride, so the second name starts exactly one field
    // in.
    EXPECT_EQ(std::string(d.Names() + LOCALDOMAINS_NAME_SIZE), "two.test");
    // Without a configuration the list is emptied; the two names read before do not linger.
    d.Read(nullptr);
    EXPECT_EQ(d.Count(), 0);
}

TEST(LocalDomains, TheSharedListIsReadAgainOnlyWhenTheRecordChanged)
{
    FakeConfig config;
    config.record = Record({"one.test"}, 1);
    // One read is two GetProperty calls, the size question and the fetch. Revision queries are not
    // logged and do not count.
    auto reads = [&] { return config.sizesAsked.size() / 2; };

    // A store that cannot tell: every call reads.
    CLocalDomains::Current(&config);
    CLocalDomains::Current(&config);
    EXPECT_EQ(reads(), 2u);

    // The two reads so far came without a revision, so the first call with revision 7 reads once
    // more, making three; the next 100 return the same object.
    config.hasRevision = true;
    config.revision = 7;
    auto first = CLocalDomains::Current(&config);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(CLocalDomains::Current(&config), first);
    EXPECT_EQ(reads(), 3u);

    config.record = Record({"one.test", "two.test"}, 2);
    config.revision = 8;
    auto second = CLocalDomains::Current(&config);
    EXPECT_EQ(reads(), 4u);
    EXPECT_TRUE(second->IsLocalDomain("TWO.test", "", ""));
    EXPECT_FALSE(first->IsLocalDomain("two.test", "", "")); // a holder keeps its own list

    FakeConfig other; // another configuration is never answered from the first one's list
    other.hasRevision = true;
    // Deliberately the same revision as the first configuration now has: a match on the number
    // alone would wrongly return the list with two.test.
    other.revision = 8;
    other.record = Record({}, 0);
    EXPECT_FALSE(CLocalDomains::Current(&other)->IsLocalDomain("two.test", "", ""));
}

TEST(LocalDomains, OwnNetworks)
{
    // Gives the address in network byte order, as the masks are too, so they can be combined bit
    // by bit.
    auto ip = [](const char* s) {
        in_addr a{};
        inet_pton(AF_INET, s, &a);
        return a.s_addr;
    };
    std::vector<std::pair<uint32_t, uint32_t>> nets = {
        {ip("192.0.2.1"), ip("255.255.255.0")},
        {ip("198.51.100.7"), ip("255.255.255.255")},
        {ip("203.0.113.1"), ip("0.0.0.0")}, // a zero mask never opens everything
    };
    struct Case {
        const char* addr;
        bool own;
    } cases[] = {
        {"127.0.0.1", true},      {"127.9.8.7", true},     {"192.0.2.200", true},
        {"192.0.3.1", false},     {"198.51.100.7", true},  {"198.51.100.8", false},
        {"203.0.113.50", false},  {"8.8.8.8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsInNetworks(ip(c.addr), nets), c.own) << c.addr;

    EXPECT_TRUE(IsOwnNetworkAddress("127.0.0.1"));
    // Text that does not parse as an address counts as foreign, not as an error.
    EXPECT_FALSE(IsOwnNetworkAddress("not an address"));
    EXPECT_FALSE(IsOwnNetworkAddress(""));
    // Every interface address of this host is on its own network.
    for (const auto& [addr, mask] : OwnNetworks()) {
        char text[INET_ADDRSTRLEN];
        in_addr a{addr};
        inet_ntop(AF_INET, &a, text, sizeof text);
        EXPECT_TRUE(IsOwnNetworkAddress(text)) << text;
    }
}
