/*
 * Checks the binary form that CArchive writes and reads, byte by byte: plain values, counts,
 * length-prefixed texts, and objects with their class records. Store runs a callback on a storing
 * archive over a memory file and returns the bytes. Load feeds bytes to a callback on a loading
 * archive, and LoadCause turns a thrown CArchiveException into its cause. Tests either compare
 * stored bytes with hand-written ones and read them back, or feed damaged bytes and compare the
 * cause. The leaf and node classes give the object tests a versionable class pair and a nesting
 * class with a fixed schema.
 */
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/File.h"
#include "platform/MemFile.h"
#include "tests/support/TestLeaf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::string;

// Each int is cut to its low eight bits. Zero bytes are kept, since the string is filled by
// push_back and not from a C string.
Bytes B(std::initializer_list<int> bytes)
{
    Bytes out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string Hex(const Bytes& bytes)
{
    std::string out;
    // Room for two digits, the space and the terminating zero.
    char two[4];
    // The unsigned loop variable matters: a signed char of 0xFF would be widened to a negative int
    // and print as FFFFFFFF.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X ", c);
        out += two;
    }
    return out;
}

template <class F>
Bytes Store(F&& write)
{
    // The file is declared outside the inner block so that it outlives the archive. The archive is
    // closed and destroyed before Detach takes the bytes.
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        write(ar);
        ar.Close();
    }
    return file.Detach();
}

template <class F>
void Load(const Bytes& bytes, F&& read)
{
    CMemFile file(bytes);
    CArchive ar(&file, CArchive::load);
    read(ar);
}

// Returns -1 when read finishes without an exception, so a row that wrongly succeeds shows up as a
// mismatch. Exceptions of other types pass through and fail the test.
template <class F>
int LoadCause(const Bytes& bytes, F&& read)
{
    try {
        Load(bytes, read);
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

class CTestLeafEx : public CTestLeaf {
    TW_DECLARE_SERIAL(CTestLeafEx)
};
// Shares the versionable flag with a schema number of 0. The flag does not show in the stored
// record: ObjectsShareOneIndexSpace expects plain schema 0 there.
TW_IMPLEMENT_SERIAL(CTestLeafEx, &CTestLeaf::classCTestLeaf, VERSIONABLE_SCHEMA | 0)

// A node that owns one child, for nesting; schema 7, not versionable.
class CTestNode : public CObject {
    TW_DECLARE_SERIAL(CTestNode)
public:
    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) {
            // A node without a child passes null, which is stored as the two bytes 00 00.
            ar.WriteObject(m_child.get());
        } else {
            // The unique_ptr becomes the sole owner of the object read. If ReadObject throws,
            // reset is not reached and m_child keeps its old value.
            m_child.reset(ar.ReadObject(TW_RUNTIME_CLASS(CObject)));
        }
    }
    std::unique_ptr<CObject> m_child;
};
TW_IMPLEMENT_SERIAL(CTestNode, &CObject::classCObject, 7)

// The head of a new class record.
Bytes ClassRecord(int schema, const std::string& name)
{
    // Schema and name length are words with the low byte first; the high byte of the length is
    // fixed at 0, so names must stay below 256 bytes. Schema 7 with "CTestNode" gives FF FF 07 00
    // 09 00 and then the nine letters.
    return B({0xFF, 0xFF, schema & 0xFF, schema >> 8, static_cast<int>(name.size()), 0}) + name;
}

} // namespace

TEST(Archive, TextPrefixes)
{
    // The lengths sit on both sides of each change of form: one byte up to 254, FF and a word up
    // to 65533, FF FF FF and a DWORD from there. 65534 is 0xFFFE, and as a word it would give FF
    // FE FF, the marker of a wide text, so it already takes the long form. 70000 is 0x11170,
    // stored as 70 11 01 00.
    struct Case {
        size_t length;
        Bytes prefix;
    } cases[] = {
        {0, B({0x00})},
        {1, B({0x01})},
        {254, B({0xFE})},
        {255, B({0xFF, 0xFF, 0x00})},
        {65533, B({0xFF, 0xFD, 0xFF})},
        {65534, B({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
        {70000, B({0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        Bytes bytes = Store([&](CArchive& ar) { ar << text; });
        ASSERT_EQ(bytes.size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(Hex(bytes.substr(0, c.prefix.size())), Hex(c.prefix)) << c.length;
        // Starts with other text, so the case of length 0 proves that reading replaces the old
        // content.
        std::string back = "junk";
        Load(bytes, [&](CArchive& ar) { ar >> back; });
        EXPECT_EQ(back, text) << c.length;
    }
}

TEST(Archive, PlainValuesAreLittleEndian)
{
    Bytes bytes = Store([](CArchive& ar) {
        // The time is 0x100000005; only its low 32 bits are stored, as 05 00 00 00. The -2 becomes
        // FE FF FF FF.
        ar << static_cast<uint8_t>(0xAB) << static_cast<uint16_t>(0x1234) << static_cast<uint32_t>(0xDEADBEEF)
           << static_cast<int32_t>(-2) << CTime(0x1'0000'0005LL);
    });
    EXPECT_EQ(Hex(bytes), Hex(B({0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0})));
    uint8_t b;
    uint16_t w;
    uint32_t d;
    int32_t l;
    CTime t;
    Load(bytes, [&](CArchive& ar) { ar >> b >> w >> d >> l >> t; });
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(t.GetTime(), 5); // the stored field is 32 bits

    // A time past 2038 survives the 32-bit field, which is unsigned.
    Load(B({0x00, 0x00, 0x00, 0xF0}), [&](CArchive& ar) { ar >> t; });
    EXPECT_EQ(t.GetTime(), 0xF0000000LL);
}

TEST(Archive, Counts)
{
    // A count below 0xFFFF takes one word. The word 0xFFFF announces a DWORD, so the count 0xFFFF
    // itself must use the long form too.
    struct Case {
        uint32_t count;
        Bytes bytes;
    } cases[] = {
        {0, B({0x00, 0x00})},
        {0xFFFE, B({0xFE, 0xFF})},
        {0xFFFF, B({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
        {0x12345678, B({0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12})},
    };
    for (const Case& c : cases) {
        Bytes bytes = Store([&](CArchive& ar) { ar.WriteCount(c.count); });
        EXPECT_EQ(Hex(bytes), Hex(c.bytes));
        uint32_t back = 0;
        Load(bytes, [&](CArchive& ar) { back = ar.ReadCount(); });
        EXPECT_EQ(back, c.count);
    }
}

TEST(Archive, WideTexts)
{
    // After the marker FF FE FF comes a length in 16-bit units, not bytes, then the units with the
    // low byte first. In the last row AC 20 is 0x20AC, which becomes 0x80, and 2D 4E is 0x4E2D,
    // which becomes a question mark.
    struct Case {
        Bytes bytes;
        std::string text;
    } cases[] = {
        {B({0xFF, 0xFE, 0xFF, 0x02, 0x41, 0x00, 0x42, 0x00}), "AB"},
        {B({0xFF, 0xFE, 0xFF, 0x00}), ""},
        // Euro sign and e-acute map into the ANSI code page; a CJK sign does not.
        {B({0xFF, 0xFE, 0xFF, 0x03, 0xAC, 0x20, 0xE9, 0x00, 0x2D, 0x4E}), "\x80\xE9?"},
    };
    for (const Case& c : cases) {
        std::string back;
        Load(c.bytes, [&](CArchive& ar) { ar >> back; });
        EXPECT_EQ(back, c.text);
    }
}

TEST(Archive, DamagedValuesFailWithTheirCause)
{
    auto readText = [](CArchive& ar) {
        std::string s;
        ar >> s;
    };
    auto readDword = [](CArchive& ar) {
        uint32_t d;
        ar >> d;
    };
    // The huge lengths are 0xFFFFFFF0 bytes and 0x7FFFFFFF wide units with almost nothing behind
    // them; they must end as endOfFile, not as a failed allocation. A second wide marker is not
    // taken as a marker: if it were, the bytes after it would load as "A" and the cause would be
    // -1.
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(CArchive&)> read;
        int cause;
    } cases[] = {
        {"text cut short", B({0x05, 'a', 'b'}), readText, CArchiveException::endOfFile},
        {"prefix cut short", B({0xFF, 0x10}), readText, CArchiveException::endOfFile},
        {"huge announced text", B({0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 'a'}), readText,
         CArchiveException::endOfFile},
        {"huge wide text", B({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), readText,
         CArchiveException::endOfFile},
        {"second wide marker", B({0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x01, 0x41, 0x00}), readText,
         CArchiveException::endOfFile},
        {"DWORD cut short", B({0x01, 0x02, 0x03}), readDword, CArchiveException::endOfFile},
        {"nothing at all", B({}), readDword, CArchiveException::endOfFile},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadCause(c.bytes, c.read), c.cause) << c.what;
}

TEST(Archive, ObjectsShareOneIndexSpace)
{
    CTestLeaf a, b;
    a.m_text = "A";
    b.m_text = "B";
    CTestLeafEx c;
    Bytes bytes = Store([&](CArchive& ar) {
        ar.WriteObject(&a);       // class 1, object 2
        ar.WriteObject(nullptr);  // no entry
        ar.WriteObject(&b);       // class reference 1, object 3
        ar.WriteObject(&c);       // class 4, object 5
        ar.WriteObject(&a);       // object reference 2
    });
    // Classes and objects draw numbers from one counter, and null draws none. The second leaf is
    // written as 0x8001, the class flag 0x8000 with class index 1. The derived class gets a record
    // of its own although its base is already known. The last tag, 0x0002, is the bare index of
    // the first object.
    Bytes expected = ClassRecord(0, "CTestLeaf") + B({0x01, 'A'}) + B({0x00, 0x00}) +
                     B({0x01, 0x80, 0x01, 'B'}) + ClassRecord(0, "CTestLeafEx") + B({0x00}) +
                     B({0x02, 0x00});
    EXPECT_EQ(Hex(bytes), Hex(expected));

    // Reading gives new objects; the repeated one would be owned twice and is
    // refused.
    std::vector<std::unique_ptr<CObject>> got;
    // The vector lives outside the callback, so the objects read before the exception can still be
    // examined. The fifth ReadObject throws before anything is appended.
    int cause = LoadCause(bytes, [&](CArchive& ar) {
        for (int i = 0; i < 5; ++i)
            got.emplace_back(ar.ReadObject(TW_RUNTIME_CLASS(CTestLeaf)));
    });
    EXPECT_EQ(cause, CArchiveException::badIndex);
    // The null counts as an entry: A, null, B and the CTestLeafEx. The assertion stops the test
    // before the indexing below could run past the end.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(static_cast<CTestLeaf*>(got[0].get())->m_text, "A");
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(static_cast<CTestLeaf*>(got[2].get())->m_text, "B");
    // A request for CTestLeaf also accepts an object of a derived class, and the object keeps its
    // real type.
    EXPECT_TRUE(got[3]->IsKindOf(TW_RUNTIME_CLASS(CTestLeafEx)));
}

TEST(Archive, BigIndexesUseTheLongForm)
{
    // 0x8000 leaves push the next class and objects past the WORD indexes.
    const int many = 0x4000;
    // The vector is created at full size and does not grow, so each leaf keeps its own address
    // while the archive is writing.
    std::vector<CTestLeaf> leaves(many);
    CTestNode n1, n2;
    Bytes bytes = Store([&](CArchive& ar) {
        for (auto& leaf : leaves)
            ar.WriteObject(&leaf);
        ar.WriteObject(&n1);
        ar.WriteObject(&n2);
        ar.WriteObject(&n2);
    });
    // leaves: class 1, objects 2..0x4001; node class 0x4002, n1 0x4003, n2 via
    // class reference 0x8000|0x4002 (still a WORD), n2 again object 0x4004.
    Bytes tail = ClassRecord(7, "CTestNode") + B({0x00, 0x00}) + B({0x02, 0xC0, 0x00, 0x00}) + B({0x04, 0x40});
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - tail.size())), Hex(tail));

    std::vector<CTestLeaf> more(0x8000);
    CTestNode n3, n4;
    bytes = Store([&](CArchive& ar) {
        for (auto& leaf : more)
            ar.WriteObject(&leaf);
        ar.WriteObject(&n3); // class 0x8002, object 0x8003
        ar.WriteObject(&n4); // class reference in the long form
        ar.WriteObject(&n4); // object reference in the long form
    });
    // Index 0x8002 does not fit beside the class flag in a word. The word 0x7FFF therefore
    // announces a DWORD, whose top bit is the class flag: 0x80008002 is stored as 02 80 00 80. The
    // object reference to n4, 0x8004, has that bit clear.
    tail = ClassRecord(7, "CTestNode") + B({0x00, 0x00}) + B({0xFF, 0x7F, 0x02, 0x80, 0x00, 0x80}) +
           B({0x00, 0x00}) + B({0xFF, 0x7F, 0x04, 0x80, 0x00, 0x00});
    EXPECT_EQ(Hex(bytes.substr(bytes.size() - tail.size())), Hex(tail));

    // The reader follows the long class reference.
    int read = 0;
    int cause = LoadCause(bytes, [&](CArchive& ar) {
        // The loop has no exit of its own; the exception at the repeated n4 ends it. Each object
        // is freed at the end of its round, so n4 is gone by then and the refusal cannot rely on
        // it.
        for (;;) {
            std::unique_ptr<CObject> o(ar.ReadObject(TW_RUNTIME_CLASS(CObject)));
            // Reached only after a successful read, so the count is the 0x8000 leaves plus n3 and
            // n4.
            ++read;
        }
    });
    EXPECT_EQ(cause, CArchiveException::badIndex); // the repeated n4
    EXPECT_EQ(read, 0x8000 + 2);
}

TEST(Archive, DamagedObjectsFailWithTheirCause)
{
    const Bytes leafHead = ClassRecord(0, "CTestLeaf");
    struct Case {
        const char* what;
        Bytes bytes;
        const CRuntimeClass* requested;
        int cause;
    } cases[] = {
        {"unknown class", ClassRecord(0, "CNoSuchClass") + B({0x00}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badClass},
        {"name of 64 bytes", ClassRecord(0, std::string(64, 'C')), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badClass},
        {"class name cut short", B({0xFF, 0xFF, 0x00, 0x00, 0x09, 0x00, 'C', 'T'}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::endOfFile},
        {"name in other letter case", ClassRecord(0, "CTESTLEAF") + B({0x00}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badClass},
        {"other schema, not versionable", ClassRecord(8, "CTestNode") + B({0x00, 0x00}),
         TW_RUNTIME_CLASS(CObject), CArchiveException::badSchema},
        {"class reference 0", B({0x00, 0x80}), TW_RUNTIME_CLASS(CObject), CArchiveException::badIndex},
        {"class reference to nothing", B({0x05, 0x80}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badIndex},
        {"object reference to nothing", B({0x01, 0x00}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badIndex},
        {"long class reference to nothing", B({0xFF, 0x7F, 0x09, 0x00, 0x00, 0x80}),
         TW_RUNTIME_CLASS(CObject), CArchiveException::badIndex},
        {"long object reference to nothing", B({0xFF, 0x7F, 0x09, 0x00, 0x00, 0x00}),
         TW_RUNTIME_CLASS(CObject), CArchiveException::badIndex},
        {"not the requested class", leafHead + B({0x00}), TW_RUNTIME_CLASS(CTestNode),
         CArchiveException::badClass},
        {"base of the requested class", leafHead + B({0x00}), TW_RUNTIME_CLASS(CTestLeafEx),
         CArchiveException::badClass},
        {"members cut short", leafHead + B({0x03, 'a'}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::endOfFile},
        {"a node owning an earlier object",
         // node class 1, node 2, child: object reference to the node itself
         ClassRecord(7, "CTestNode") + B({0x02, 0x00}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badIndex},
        {"class reference naming an object",
         ClassRecord(7, "CTestNode") + leafHead + B({0x00}) + B({0x02, 0x80}), TW_RUNTIME_CLASS(CObject),
         CArchiveException::badIndex},
    };
    for (const Case& c : cases) {
        int cause = LoadCause(c.bytes, [&](CArchive& ar) {
            std::unique_ptr<CObject> o(ar.ReadObject(c.requested));
            // The last row needs this second read. Its first object takes indexes 1 to 4 (node
            // class, node, leaf class, leaf); then 0x8002 arrives, a class reference to index 2,
            // which is the node.
            std::unique_ptr<CObject> o2(ar.ReadObject(c.requested));
        });
        EXPECT_EQ(cause, c.cause) << c.what;
    }

    // A versionable class takes another stored schema.
    std::unique_ptr<CObject> leaf;
    // Schema 5 differs from the 0 that the class stores itself, yet it loads. The same kind of
    // mismatch on CTestNode, 8 against 7, gives badSchema in the table above.
    Load(ClassRecord(5, "CTestLeaf") + B({0x01, 'x'}),
         [&](CArchive& ar) { leaf.reset(ar.ReadObject(TW_RUNTIME_CLASS(CTestLeaf))); });
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(static_cast<CTestLeaf*>(leaf.get())->m_text, "x");
}

TEST(Archive, NestingHasADepthLimit)
{
    // Builds the nodes in a loop from the top down; top counts as the first, so depth 1 adds no
    // child. The raw pointer to the child is taken before the move empties its unique_ptr.
    auto chain = [](int depth) {
        auto top = std::make_unique<CTestNode>();
        CTestNode* at = top.get();
        for (int i = 1; i < depth; ++i) {
            auto child = std::make_unique<CTestNode>();
            CTestNode* next = child.get();
            at->m_child = std::move(child);
            at = next;
        }
        return Store([&](CArchive& ar) { ar.WriteObject(top.get()); });
    };
    std::unique_ptr<CObject> o;
    Load(chain(CArchive::kMaxDepth), [&](CArchive& ar) { o.reset(ar.ReadObject(TW_RUNTIME_CLASS(CTestNode))); });
    EXPECT_NE(o, nullptr);
    // The chain is stored before LoadCause is entered, so an exception while writing would fail
    // the test. Only loading is expected to refuse the extra level.
    EXPECT_EQ(LoadCause(chain(CArchive::kMaxDepth + 1),
                        [&](CArchive& ar) { o.reset(ar.ReadObject(TW_RUNTIME_CLASS(CTestNode))); }),
              CArchiveException::badClass);
}

TEST(Archive, WorksOverAFileFromItsPosition)
{
    char path[] = "/tmp/archive-test-XXXXXX";
    // Replaces the X letters in path itself, so the later open and unlink use the real name.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string big(5000, 'q'); // more than one buffer
    {
        CFile file(fd, true);
        file.Write("HEAD", 4);
        // Created after the four header bytes are written, so the archive's data starts at offset
        // 4.
        CArchive ar(&file, CArchive::store);
        ar << big << static_cast<uint32_t>(7);
        ar.Close();
    }
    {
        CFile file(path, CFile::modeRead);
        char head[4];
        // Moves the file past the header before the archive starts. Without this the "H", 0x48,
        // would be taken as a text length of 72.
        ASSERT_EQ(file.Read(head, 4), 4u);
        CArchive ar(&file, CArchive::load);
        std::string back;
        uint32_t seven;
        ar >> back >> seven;
        EXPECT_EQ(back, big);
        EXPECT_EQ(seven, 7u);
        // The text and the number use up the file, so not even one more byte can be had.
        EXPECT_THROW(ar.EnsureAvailable(1), CArchiveException);
    }
    ::unlink(path);
}

TEST(Archive, ModesAreOneWay)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    uint32_t d;
    // The wrong direction raises the same exception type as damaged data; the cause is not
    // compared here.
    EXPECT_THROW(ar >> d, CArchiveException);
    CMemFile in(B({1, 2, 3, 4}));
    CArchive lr(&in, CArchive::load);
    EXPECT_THROW(lr << d, CArchiveException);
}

// A capped read refuses a text by its length prefix alone, narrow or wide.
TEST(Archive, CappedTextReadStopsAtThePrefix)
{
    struct Case {
        const char* what;
        Bytes bytes;
        bool fits;
        std::string text;
        size_t left; // bytes not taken
    } cases[] = {
        {"at the cap", B({0x03, 'a', 'b', 'c'}), true, "abc", 0},
        {"over the cap", B({0x04, 'a', 'b', 'c', 'd'}), false, "", 4},
        {"seven-byte prefix", B({0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}), false, "", 0},
        {"wide, at the cap", B({0xFF, 0xFE, 0xFF, 0x01, 0x41, 0x00}), true, "A", 0},
        {"wide, over the cap", B({0xFF, 0xFE, 0xFF, 0x02, 0x41, 0x00, 0x42, 0x00}), false, "", 4},
    };
    for (const Case& c : cases) {
        CMemFile file(std::string(c.bytes.begin(), c.bytes.end()));
        CArchive ar(&file, CArchive::load);
        std::string text = "unchanged";
        // The first letter of the row's name picks the cap: 2 for wide rows, 3 for the others, so
        // keep that in mind when naming a new row. The wide cap counts stored bytes, not units:
        // one unit fits in 2, two units need 4 and are refused.
        bool fits = ar.ReadString(text, c.what[0] == 'w' ? 2 : 3);
        EXPECT_EQ(fits, c.fits) << c.what;
        if (fits)
            EXPECT_EQ(text, c.text) << c.what;
        else
            EXPECT_EQ(text, "unchanged") << c.what;
        // The buffer is larger than any remainder in the table, so one Read shows how much was
        // left. A refused text has lost only its prefix: 04 and "abcd" leave 4 bytes.
        std::string rest(64, '\0');
        rest.resize(ar.Read(rest.data(), rest.size()));
        EXPECT_EQ(rest.size(), c.left) << c.what;
    }
}
