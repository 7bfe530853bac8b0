// Distinguished names: the byte form clients write, its refusals, and the
// text form the store keeps.
#include "postoffice/DistinguishedName.h"

#include "platform/Exceptions.h"
#include "platform/MemFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

std::string Store(DistinguishedName& dn)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        dn.Serialize(ar);
        ar.Close();
    }
    return file.Data();
}

void Load(const std::string& bytes, DistinguishedName& dn)
{
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    dn.Serialize(ar);
}

// The cause of the archive exception a load throws, or -1 when none.
int LoadFailure(const std::string& bytes)
{
    DistinguishedName dn;
    try {
        Load(bytes, dn);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

void AddRdn(DistinguishedName& dn, std::vector<CAttributeValue> values, std::string kind = "Set")
{
    auto* rdn = new CRelativeDN;
    rdn->m_strKind = std::move(kind);
    for (auto& v : values)
        rdn->m_values.Add(new CAttributeValue(v.m_strType, v.m_strValue, v.m_nTag));
    dn.Add(rdn);
}

const Bytes kCountryDE = {0x01, 0x00, 0x00, 0x03, 'S', 'e', 't', 0x01, 0x00,
                          0x00, 0x01, 'C',  0x02, 'D', 'E', 0x13};

TEST(DistinguishedNameBytes, EmptyAndOneValueNamesHaveTheirExactBytes)
{
    DistinguishedName empty;
    EXPECT_EQ(Store(empty), Str({0x00, 0x00}));

    DistinguishedName dn;
    AddRdn(dn, {{"C", "DE"}});
    EXPECT_EQ(Store(dn), Str(kCountryDE));

    DistinguishedName back;
    Load(Str(kCountryDE), back);
    ASSERT_EQ(back.GetSize(), 1);
    EXPECT_EQ(back[0]->m_strKind, "Set");
    ASSERT_EQ(back[0]->m_values.GetSize(), 1);
    EXPECT_EQ(back[0]->m_values[0]->m_strType, "C");
    EXPECT_EQ(back[0]->m_values[0]->m_strValue, "DE");
    EXPECT_EQ(back[0]->m_values[0]->m_nTag, 19);
}

TEST(DistinguishedNameBytes, LoadRefusesBadReservedBytesAndTags)
{
    auto with = [](size_t at, uint8_t byte) {
        Bytes b = kCountryDE;
        b[at] = byte;
        return Str(b);
    };
    struct Case {
        const char* what;
        std::string bytes;
        int cause; // -1: accepted
    } cases[] = {
        {"tag 4", with(15, 4), -1},
        {"tag 20", with(15, 20), -1},
        {"tag 22", with(15, 22), -1},
        {"tag 12", with(15, 12), CArchiveException::generic},
        {"tag 0", with(15, 0), CArchiveException::generic},
        {"relative name's reserved byte", with(2, 1), CArchiveException::generic},
        {"value's reserved byte", with(9, 0x80), CArchiveException::generic},
        {"ends before the tag", Str(kCountryDE).substr(0, 15), CArchiveException::endOfFile},
        {"ends inside a text", Str(kCountryDE).substr(0, 13), CArchiveException::endOfFile},
        {"no count at all", Str({0x01}), CArchiveException::endOfFile},
        // A count of four thousand million names in six bytes costs nothing.
        {"huge count", Str({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), CArchiveException::generic},
        {"huge value count", Str({0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         CArchiveException::generic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadFailure(c.bytes), c.cause) << c.what;
}

// The bytes of a name of `names` relative names, each with `values` values
// of empty type and value.
std::string ManyParts(uint32_t names, uint32_t values)
{
    auto count = [](std::string& out, uint32_t n) {
        if (n < 0xFFFF) {
            out += char(n & 0xFF);
            out += char(n >> 8);
        } else {
            out += "\xFF\xFF";
            for (int i = 0; i < 4; ++i)
                out += char((n >> (8 * i)) & 0xFF);
        }
    };
    std::string out;
    count(out, names);
    for (uint32_t i = 0; i < names; ++i) {
        out += std::string("\0\0", 2); // reserved byte, empty kind
        count(out, values);
        for (uint32_t j = 0; j < values; ++j)
            out += std::string("\0\0\0\x13", 4);
    }
    return out;
}

// Every part is an object: the count of them is bounded, not only the bytes
// (8 MiB of empty relative names would be two million objects).
TEST(DistinguishedNameBytes, MoreThanTheMostPartsAreRefused)
{
    struct Case {
        const char* what;
        uint32_t names, values;
        int cause; // -1: accepted
    } cases[] = {
        {"the most: names of one value each", DN_MAX_PARTS / 2, 1, -1},
        {"one name of all the values", 1, DN_MAX_PARTS - 1, -1},
        {"empty names, the most", DN_MAX_PARTS, 0, -1},
        {"one empty name more", DN_MAX_PARTS + 1, 0, CArchiveException::generic},
        {"one value more", DN_MAX_PARTS / 2, 2, CArchiveException::generic},
        {"one name of too many values", 1, DN_MAX_PARTS, CArchiveException::generic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadFailure(ManyParts(c.names, c.values)), c.cause) << c.what;

    // Refused from the count, before the bytes it announces are read.
    std::string tooMany = ManyParts(1, 0);
    tooMany[0] = char((DN_MAX_PARTS + 1) & 0xFF);
    tooMany[1] = char((DN_MAX_PARTS + 1) >> 8);
    EXPECT_EQ(LoadFailure(tooMany), CArchiveException::generic);
}

TEST(DistinguishedNameBytes, LoadingAShorterCountDropsTheRestAndOverwritesInPlace)
{
    DistinguishedName dn;
    AddRdn(dn, {{"C", "DE"}});
    AddRdn(dn, {{"O", "Acme"}, {"OU", "Mail"}});
    AddRdn(dn, {{"CN", "bob"}});
    CRelativeDN* first = dn[0];

    DistinguishedName two;
    AddRdn(two, {{"C", "FR", DN_TAG_T61_STRING}}, "Seq");
    AddRdn(two, {{"CN", "eve", DN_TAG_IA5_STRING}});
    Load(Store(two), dn);

    ASSERT_EQ(dn.GetSize(), 2);
    EXPECT_EQ(dn[0], first); // overwritten, not replaced
    EXPECT_EQ(dn.ToText(), two.ToText());
}

TEST(DistinguishedNameText, EveryNameRoundTripsThroughItsText)
{
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::vector<CAttributeValue>>> rdns;
    } cases[] = {
        {"", {}},
        {"C=DE", {{"Set", {{"C", "DE"}}}}},
        {"C=DE,O=Acme+OU=Mail;22,CN=Bob", {{"Set", {{"C", "DE"}}}, {"Set", {{"O", "Acme"}, {"OU", "Mail", 22}}},
                                           {"Set", {{"CN", "Bob"}}}}},
        {"[Seq]C=DE;4", {{"Seq", {{"C", "DE", 4}}}}},
        {"[Set]", {{"Set", {}}}},
        {"[],=", {{"", {}}, {"Set", {{"", ""}}}}},
        {"CN=a\\,b\\+c\\=d\\;e\\\\f\\[g\\]", {{"Set", {{"CN", "a,b+c=d;e\\f[g]"}}}}},
        {"CN=M\\FCller\\0A\\00x;20", {{"Set", {{"CN", std::string("M\xFCller\n\0x", 9), 20}}}}},
        {"[K\\[x]c n= lead and trail ", {{"K[x", {{"c n", " lead and trail "}}}}},
    };
    for (const auto& c : cases) {
        DistinguishedName dn;
        for (const auto& [kind, values] : c.rdns)
            AddRdn(dn, values, kind);
        EXPECT_EQ(dn.ToText(), c.text);

        DistinguishedName parsed;
        ASSERT_TRUE(parsed.FromText(c.text)) << c.text;
        EXPECT_EQ(Store(parsed), Store(dn)) << c.text;
    }
}

TEST(DistinguishedNameText, TextsTheWriterWouldNotProduceAreRefused)
{
    const char* refused[] = {
        "C",            // no "="
        "C=DE,",        // empty last name
        ",C=DE",        // empty first name
        "C=DE,,O=x",    // empty name between
        "C=DE;19",      // the default tag is never written
        "C=DE;12",      // not a string type
        "C=DE;",        // tag missing
        "C=DE;4x",      // junk behind the tag
        "[Set]C=DE",    // the default kind is never written
        "[Seq",         // unclosed kind
        "C=D]E",        // special character not escaped
        "C=a=b",        // "=" not escaped in the value
        "C=\\",         // escape at the end
        "C=\\4",        // half a hex escape
        "C=\\e9",       // lower-case hex
        "C=\\41",       // a printable byte written as hex
        "C=\xE9",       // a raw byte outside printable ASCII
    };
    for (const char* text : refused) {
        DistinguishedName dn;
        AddRdn(dn, {{"X", "Y"}});
        EXPECT_FALSE(dn.FromText(text)) << text;
        EXPECT_EQ(dn.GetSize(), 0) << text;
    }
}

TEST(DistinguishedNameText, TextsOfMoreThanTheMostPartsAreRefused)
{
    // "=" is one relative name of one value with empty type and value.
    auto names = [](uint32_t n) {
        std::string text = "=";
        for (uint32_t i = 1; i < n; ++i)
            text += ",=";
        return text;
    };
    auto values = [](uint32_t n) {
        std::string text = "=";
        for (uint32_t i = 1; i < n; ++i)
            text += "+=";
        return text;
    };
    DistinguishedName dn;
    EXPECT_TRUE(dn.FromText(names(DN_MAX_PARTS / 2)));
    EXPECT_EQ(dn.GetSize(), int(DN_MAX_PARTS / 2));
    EXPECT_TRUE(dn.FromText(values(DN_MAX_PARTS - 1)));
    EXPECT_FALSE(dn.FromText(names(DN_MAX_PARTS / 2 + 1)));
    EXPECT_EQ(dn.GetSize(), 0);
    EXPECT_FALSE(dn.FromText(values(DN_MAX_PARTS)));
}

} // namespace
