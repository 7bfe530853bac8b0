/*
 * Checks the record arrays for recipients, headers and mail hops in two ways: how they search,
 * split and sort in memory, and which bytes they become in an archive. Small helpers build
 * recipients, flatten an array to its addresses and move objects to and from byte strings. The
 * expected bytes are written out by hand, so a change of the stored layout fails here even if
 * storing and loading still agree with each other.
 */
#include "platform/MemFile.h"
#include "server/core/HeaderRecord.h"
#include "server/core/InetServer.h"
#include "server/core/Rcpt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Takes ints so that values such as 0xFF can be listed without a cast; each one becomes a single
// byte, zeros included.
std::string B(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

// The archive is closed before the bytes are detached, so that everything written has reached the
// file by then.
std::string StoreObject(CObject& object)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    object.Serialize(ar);
    ar.Close();
    return file.Detach();
}

void LoadObject(const std::string& bytes, CObject& object)
{
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    object.Serialize(ar);
}

// Gives -1 when loading succeeds, so one table can hold both good and damaged input. Exceptions of
// other types pass through and fail the test.
int LoadCause(const std::string& bytes, CObject& object)
{
    try {
        LoadObject(bytes, object);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

// The result goes straight into an array's Add and is not deleted by the tests.
CRcpt* R(const std::string& address, int32_t cls = RCPT_DEFAULT)
{
    auto* r = new CRcpt(address);
    r->m_nClass = cls;
    return r;
}

std::vector<std::string> Addresses(const CRcpts& rcpts)
{
    std::vector<std::string> out;
    for (const CRcpt* r : rcpts)
        out.push_back(r->m_strAddress);
    return out;
}

using V = std::vector<std::string>;

} // namespace

// The split is at the first @, so "a@b@c" has the local part "a" and the domain "b@c". Without an
// @ the whole address is the local part and the domain is empty.
TEST(Rcpts, DomainAndLocalPart)
{
    struct Case {
        const char* address;
        const char* domain;
        const char* local;
    } cases[] = {
        {"joe@example.com", "example.com", "joe"},
        {"a@b@c", "b@c", "a"},
        {"postmaster", "", "postmaster"},
        {"@relay.example", "relay.example", ""},
        {"", "", ""},
    };
    CRcpts rcpts;
    for (const Case& c : cases)
        rcpts.Add(R(c.address));
    for (int i = 0; i < rcpts.GetSize(); ++i) {
        EXPECT_EQ(rcpts.GetDomain(i), cases[i].domain) << cases[i].address;
        EXPECT_EQ(rcpts.GetLocalPart(i), cases[i].local) << cases[i].address;
    }
}

TEST(Rcpts, Extractions)
{
    CRcpts rcpts;
    for (const char* a : {"a@one.org", "b@TWO.org", "c", "d@One.Org", "e@three.org"})
        rcpts.Add(R(a));

    CRcpts copy(rcpts);
    // Domains match without regard to case, and "c", which has no domain, goes along with the
    // named one. Both the moved and the remaining recipients keep their order.
    CRcpts moved = copy.ExtractDomain("ONE.org");
    EXPECT_EQ(Addresses(moved), (V{"a@one.org", "c", "d@One.Org"}));
    EXPECT_EQ(Addresses(copy), (V{"b@TWO.org", "e@three.org"}));

    CRcpts second(rcpts);
    // The domains are passed as rows of 256 bytes plus a row count. The result follows the order
    // of this list, so two.org comes first although its recipient stands second in the array. Here
    // "c" stays behind.
    char fields[2][256] = {"two.org", "one.org"};
    moved = second.ExtractDomains(&fields[0][0], 2);
    EXPECT_EQ(Addresses(moved), (V{"b@TWO.org", "a@one.org", "d@One.Org"}));
    EXPECT_EQ(Addresses(second), (V{"c", "e@three.org"}));

    // Addresses that would break an SMTP command line, in their order.
    CRcpts fourth;
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    const std::string nul("n\0ul@one.org", 12);
    for (const std::string& a : {std::string("a@one.org"), std::string("x@one.org>\r\nRset"), nul,
                                 std::string("tab\t@one.org"), std::string("lf\n@one.org"), std::string("cr\r")})
        fourth.Add(R(a));
    // A single CR, LF or zero byte is enough to be taken out, while a tab is not.
    moved = fourth.ExtractUnsendable();
    EXPECT_EQ(Addresses(moved), (V{"x@one.org>\r\nRset", nul, "lf\n@one.org", "cr\r"}));
    EXPECT_EQ(Addresses(fourth), (V{"a@one.org", "tab\t@one.org"}));

    CRcpts third(rcpts);
    // The domain comes from the first recipient, here one.org. Unlike with ExtractDomain, "c" is
    // left in place.
    moved = third.ExtractFirstDomain();
    EXPECT_EQ(Addresses(moved), (V{"a@one.org", "d@One.Org"}));
    EXPECT_EQ(Addresses(third), (V{"b@TWO.org", "c", "e@three.org"}));

    // Copies are independent of the original.
    EXPECT_EQ(rcpts.GetSize(), 5);
    CRcpts appended;
    appended.Add(R("x@y"));
    appended.Append(rcpts);
    // Copy replaces the contents: the six recipients gathered so far give way to the three of the
    // source, as new objects and not shared pointers.
    appended.Copy(third);
    EXPECT_EQ(Addresses(appended), Addresses(third));
    EXPECT_NE(appended[0], third[0]);
}

TEST(HeaderRecords, LookupsIgnoreCaseAndTakeTheFirst)
{
    CHeaderRecords h;
    h.Add("SUBJECT", "hello");
    h.Add("Received", "first");
    h.Add("received", "second");
    EXPECT_STREQ(h.GetValue("Subject"), "hello");
    EXPECT_EQ(h.GetValue("From"), nullptr);
    // Just the first match changes; GetAll below still finds "second". It also drops what its
    // output vector held before.
    EXPECT_TRUE(h.Replace("RECEIVED", "changed"));
    EXPECT_FALSE(h.Replace("X-None", "v"));
    std::vector<std::string> all{"stale"};
    EXPECT_EQ(h.GetAll("received", all), 2);
    EXPECT_EQ(all, (V{"changed", "second"}));
    std::string value = "untouched";
    EXPECT_FALSE(h.Lookup("Date", value));
    EXPECT_EQ(value, "untouched");
    // SetAt adds the header when it is missing and overwrites it otherwise, so the two calls bring
    // the size from 3 to 4, not 5.
    h.SetAt("Date", "d1");
    h.SetAt("date", "d2");
    EXPECT_EQ(h.GetSize(), 4);
    EXPECT_TRUE(h.Lookup("DATE", value));
    EXPECT_EQ(value, "d2");
}

// Read as a signed 16-bit number, 65535 would be -1 and sort ahead of 0.
TEST(InetServers, SortByUnsignedPreference)
{
    CInetServers hops;
    for (uint16_t p : {10, 0, 65535, 5})
        hops.Add(new CInetServer("mx" + std::to_string(p), 0xFFFFFFFFu, p));
    hops.SortByPreference();
    std::vector<int> order;
    for (const CInetServer* s : hops)
        order.push_back(s->m_nPreference);
    EXPECT_EQ(order, (std::vector<int>{0, 5, 10, 65535}));
    CInetServer fresh;
    EXPECT_EQ(fresh.m_dwAddress, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.m_nPreference, 0);
}

TEST(RecordArrays, StoredForm)
{
    CRcpts empty;
    EXPECT_EQ(StoreObject(empty), B({0, 0, 0, 0}));

    CRcpts two;
    CRcpt* a = R("a@b", RCPT_CC);
    a->m_strHeaderAddress = "A";
    a->m_strDisplayName = "Ann";
    two.Add(a);
    two.Add(R("c"));
    // Layout: a four-byte count, low byte first, then the elements. The first element brings the
    // tag FF FF, schema 0 and the class name with its length; the second refers back to that class
    // with 0x8001, index 1 plus the high bit. Each recipient is its address, a four-byte class and
    // two more strings, with one length byte before each string.
    std::string expected = B({2, 0, 0, 0, 0xFF, 0xFF, 0, 0, 5, 0}) + "CRcpt" + B({3}) + "a@b" +
                           B({2, 0, 0, 0, 1}) + "A" + B({3}) + "Ann" + B({0x01, 0x80, 1}) + "c" +
                           B({0, 0, 0, 0, 0, 0});
    std::string bytes = StoreObject(two);
    EXPECT_EQ(bytes, expected);
    CRcpts back;
    LoadObject(bytes, back);
    ASSERT_EQ(back.GetSize(), 2);
    EXPECT_EQ(back[0]->m_strAddress, "a@b");
    EXPECT_EQ(back[0]->m_nClass, RCPT_CC);
    EXPECT_EQ(back[0]->m_strHeaderAddress, "A");
    EXPECT_EQ(back[0]->m_strDisplayName, "Ann");
    EXPECT_EQ(back[1]->m_strAddress, "c");

    CInetServers hops;
    // The two bytes of 0x0102 differ, so the expected 02 01 pins the byte order of the preference.
    hops.Add(new CInetServer("mx", 0xFFFFFFFFu, 0x0102));
    EXPECT_EQ(StoreObject(hops), B({1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 11, 0}) + "CInetServer" + B({2}) + "mx" +
                                     B({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01}));

    CHeaderRecords headers;
    headers.Add("Subject", "");
    CHeaderRecords headersBack;
    LoadObject(StoreObject(headers), headersBack);
    ASSERT_EQ(headersBack.GetSize(), 1);
    EXPECT_EQ(headersBack[0]->m_strName, "Subject");
    EXPECT_EQ(headersBack[0]->m_strValue, "");
}

TEST(RecordArrays, DamagedFormsFail)
{
    const std::string rcptClass = B({0xFF, 0xFF, 0, 0, 5, 0}) + "CRcpt";
    // An empty address, a four-byte class and two empty strings make seven zero bytes.
    const std::string emptyRcpt = B({0, 0, 0, 0, 0, 0, 0});
    // In the huge count row a null element follows the count, yet the cause is endOfFile and not
    // badClass, so the count is rejected before that element is judged. In the row with an element
    // given twice, the tag 2 names the first recipient, because its class took index 1. Loading
    // refuses such a reference, which would put one object into the array twice.
    struct Case {
        const char* what;
        std::string bytes;
        int cause;
    } cases[] = {
        {"count without elements", B({2, 0, 0, 0}), CArchiveException::endOfFile},
        {"huge count", B({0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), CArchiveException::endOfFile},
        {"second element missing", B({2, 0, 0, 0}) + rcptClass + emptyRcpt, CArchiveException::endOfFile},
        {"null element", B({1, 0, 0, 0, 0, 0}), CArchiveException::badClass},
        {"element of another class", B({1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 13, 0}) + "CHeaderRecord" + B({0, 0}),
         CArchiveException::badClass},
        {"element given twice", B({2, 0, 0, 0}) + rcptClass + emptyRcpt + B({2, 0}), CArchiveException::badIndex},
        {"recipient schema 5 is read", B({1, 0, 0, 0, 0xFF, 0xFF, 5, 0, 5, 0}) + "CRcpt" + emptyRcpt, -1},
    };
    for (const Case& c : cases) {
        CRcpts rcpts;
        EXPECT_EQ(LoadCause(c.bytes, rcpts), c.cause) << c.what;
    }
}
