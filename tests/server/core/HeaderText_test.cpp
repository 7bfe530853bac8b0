/*
 * Holds the mail header text functions to tables of inputs and exact results: cleaning address
 * text, finding parameters, cutting words, reading numbers, folding lines, making message ids, and
 * parsing and printing dates. A table test sends each row through the function and prints the
 * row's input when a check fails. Date results depend on the time zone of the whole process, so
 * those tests run on a fixture that saves TZ, lets the test switch it, and puts it back. A date
 * that parses also goes through an archive and back, which holds parsing, printing and storing to
 * one value.
 */
#include "server/core/HeaderText.h"
#include "server/core/MailDate.h"

#include "platform/Archive.h"
#include "platform/MemFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a test under a zone given in the POSIX form, so that no zone database
// is needed.
class ZoneTest : public ::testing::Test {
protected:
    // The C library keeps its own copy of the zone rules, so tzset has to follow each change of
    // TZ; otherwise local times could still come from the zone before.
    void UseZone(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override
    {
        // The text is copied into m_old because getenv points into the environment, and the setenv
        // in UseZone may change or replace what is there.
        const char* old = ::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
    }
    void TearDown() override
    {
        // A variable that was not set is removed again rather than set to an empty text, as an
        // empty TZ is a setting of its own.
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    bool m_had = false;
    std::string m_old;
};

} // namespace

TEST(HeaderText, CanonicalForm)
{
    // Comments in parentheses go, nested ones included; a run of blanks shrinks to one, and blanks
    // beside marks such as < . ; and the comma go altogether. Quoted text keeps its blanks and
    // parentheses. A comment that is never closed swallows the rest of the text, while a quote
    // that is never closed keeps it.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"A  B (x)  < d . e >", "A B<d.e>"},
        {"\"a  (b)\"  <x@y>", "\"a  (b)\"<x@y>"},
        {"Tue, 13 Aug 1996 09:05:00 +0300 (EET)", "Tue,13 Aug 1996 09:05:00 +0300"},
        {"text/plain; charset=us-ascii", "text/plain;charset=us-ascii"},
        {"a (never closed", "a"},
        {"a ((nested) x) b", "a b"},
        {"x\t\ty", "x y"},
        {"\\\"q", "\\\"q"},
        {"\"open quote", "\"open quote"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanonicalizeAddress(c.in), c.out) << c.in;
}

TEST(HeaderText, Parameters)
{
    // A name has to match as a whole ("file" does not find "filename") but in either case of
    // letters. The first of two equal names wins, and an opening quote with nothing after it
    // counts as found with an empty value.
    struct Case {
        const char* value;
        const char* name;
        bool found;
        const char* out;
    } cases[] = {
        {"attachment;filename=x", "file", false, ""},
        {"attachment;filename=x", "filename", true, "x"},
        {"text/plain;name=\"my file.txt\";x=1", "name", true, "my file.txt"},
        {"a;NAME=v", "name", true, "v"},
        {"a;name=\"", "name", true, ""},
        {"a;other=1;name=two;name=three", "name", true, "two"},
        {"noparams", "name", false, ""},
    };
    for (const Case& c : cases) {
        // Starts with a leftover value, so that the rows with no match prove the output is emptied
        // and not just left alone.
        std::string out = "stale";
        EXPECT_EQ(GetHeaderParam(c.value, c.name, out), c.found) << c.value;
        EXPECT_EQ(out, c.out) << c.value;
    }
}

TEST(HeaderText, CuttingWords)
{
    // CutToken leaves the separator at the front of the rest, while CutWord also takes the whole
    // run of separators after the word. With no separator the entire text is the word and nothing
    // remains.
    std::string text = "MAIL FROM:<a@b>";
    EXPECT_EQ(CutToken(text, " "), "MAIL");
    EXPECT_EQ(text, " FROM:<a@b>");
    text = "USER \t  joe x";
    EXPECT_EQ(CutWord(text, " \t"), "USER");
    EXPECT_EQ(text, "joe x");
    text = "nosep";
    EXPECT_EQ(CutWord(text, " "), "nosep");
    EXPECT_EQ(text, "");
    text = "  \tx ";
    EXPECT_EQ(StripLeadingChars(text, " \t"), 3);
    EXPECT_EQ(text, "x ");
    text = "   ";
    EXPECT_EQ(StripLeadingChars(text, " "), 3);
    EXPECT_EQ(text, "");
}

TEST(HeaderText, DecimalNumbers)
{
    // The end position counts everything taken: in " \t+7 rest" two blanks, the sign and one digit
    // make 4. Without a digit it stays at 0, even when blanks or a sign were passed on the way.
    // Numbers too large still have all their digits taken, and the negative limit is -INT64_MAX,
    // not INT64_MIN.
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
        size_t end; // pos after the call
    };
    const Case cases[] = {
        {"42", true, 42, 2},
        {" \t+7 rest", true, 7, 4},
        {"-12x", true, -12, 3},
        {"007", true, 7, 3},
        // Too many digits saturate instead of wrapping around.
        {"99999999999999999999999", true, INT64_MAX, 23},
        {"-99999999999999999999999", true, -INT64_MAX, 24},
        {"4294967297", true, 4294967297, 10},
        // No digit: nothing is taken.
        {"", false, 0, 0},
        {"  ", false, 0, 0},
        {" -", false, 0, 0},
        {"x1", false, 0, 0},
        {"\v1", false, 0, 0},
    };
    for (const Case& c : cases) {
        size_t pos = 0;
        int64_t value = 0;
        EXPECT_EQ(ReadDecimal(c.text, pos, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

TEST(HeaderText, HeaderAddressesCarryNoLineBreaks)
{
    // Without a name the parentheses are still written. A CR or LF left in either part would end
    // the header line, and "Bcc: x@y" would become a header of its own; with both characters
    // dropped it stays part of the address text.
    EXPECT_EQ(FormatHeaderAddress("a@b", ""), "a@b ()");
    EXPECT_EQ(FormatHeaderAddress("a@b\r\nBcc: x@y", "Ann\nBee"), "a@bBcc: x@y (AnnBee)");
}

TEST(HeaderText, LongLinesFoldAtBlanksUnderTheLimit)
{
    const std::string word(30, 'w');
    // The blank that starts a continued line counts towards the limit. With a limit of 4,
    // "abcdefghij" gives "abcd" and then " efg" and " hij", three letters each, because the blank
    // put in takes one place.
    struct Case {
        std::string line;
        size_t max;
        std::string folded;
    } cases[] = {
        {"To: a, b", 8, "To: a, b"},                               // fits: untouched
        {"To: a, b, c", 8, "To: a,\r\n b, c"},                     // the blank starts the next line
        {"abcdefghij", 4, "abcd\r\n efg\r\n hij"},                  // no blank: cut, a blank put in
        {"To: abcdefghij k", 6, "To:\r\n abcde\r\n fghij\r\n k"},
        {"a\tbcdef", 4, "a\r\n\tbcd\r\n ef"},                        // a tab is a blank too
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldLongLine(c.line, c.max), c.folded) << c.line;

    // 400 words: every line within 998, and unfolding gives the text back.
    std::string line = "References:";
    // Each word adds 36 to 38 characters, about 15,100 in all, which needs at least 16 lines of
    // 998.
    for (int i = 0; i < 400; ++i)
        line += " <" + word + std::to_string(i) + "@x>";
    const std::string folded = FoldLongLine(line);
    size_t at = 0, lines = 0;
    for (size_t end; (end = folded.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines)
        EXPECT_LE(end - at, kMaxMailLine);
    // The loop measures only lines that end in CR LF; the last line has none and is measured here.
    EXPECT_LE(folded.size() - at, kMaxMailLine);
    EXPECT_GT(lines, 10u);
    // Removing the breaks alone is enough because the words are short: each line can break at a
    // blank already in the text, so none has to be put in.
    EXPECT_EQ(std::regex_replace(folded, std::regex("\r\n"), ""), line);
}

TEST(HeaderText, MessageIds)
{
    std::string first = NewMessageId("host.example");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, std::regex("MSG([0-9]{12})#([0-9]+)@host\\.example")));
    int n = std::stoi(m[2]);
    std::string second = NewMessageId("h");
    ASSERT_TRUE(std::regex_match(second, m, std::regex("MSG[0-9]{12}#([0-9]+)@h")));
    // The number goes on from the id before, although the host is a different one.
    EXPECT_EQ(std::stoi(m[1]), n + 1);

    SetMessageIdHost("mail.local");
    EXPECT_NE(NewMessageId().find("@mail.local"), std::string::npos);

    // Raised and read in one step: no two threads get one number.
    std::mutex lock;
    // Only the part from "#" on is collected. The twelve digits before it could differ between two
    // ids and hide a number given out twice.
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // The id is made before the lock is taken, so the threads really compete for
                // numbers; the lock guards only the set.
                std::string id = NewMessageId("x");
                std::string number = id.substr(id.find('#'));
                std::lock_guard<std::mutex> g(lock);
                seen.insert(number);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(seen.size(), 4000u);
}

TEST_F(ZoneTest, ParseDates)
{
    UseZone("AAA-3"); // local time is UTC+03:00, no daylight saving
    // Two-digit years up to 49 fall in the 2000s, and from 50 on in the 1900s. A zone that is not
    // understood, such as EST or +1500, gives way to the local +0300. The row for 7 Feb 2106
    // 09:28:15 +0000 is accepted although that moment in UTC lies three hours past the limit: the
    // range is checked on the clock time read as local, and the written zone is kept beside it.
    struct Case {
        const char* text;
        const char* formatted; // empty: not a date
    } cases[] = {
        {"Tue,13 Aug 1996 09:05:00 +0300", "Tue, 13 Aug 1996 09:05:00 +0300"},
        {"13 Aug 96 09:05", "Tue, 13 Aug 1996 09:05:00 +0300"},
        {"13 Aug 04 09:05", "Fri, 13 Aug 2004 09:05:00 +0300"},
        {"13 Aug 49 09:05", "Fri, 13 Aug 2049 09:05:00 +0300"},
        {"13 Aug 50 09:05", ""}, // 1950: before the stored time begins
        {"13 Aug 69 09:05", ""},
        {"13 Aug 70 09:05", "Thu, 13 Aug 1970 09:05:00 +0300"},
        {"13 Aug 1996 09:05:07 -0500", "Tue, 13 Aug 1996 09:05:07 -0500"},
        {"Tue,13 Aug 1996 09:05 +0200", "Tue, 13 Aug 1996 09:05:00 +0200"},
        {"Tue,13 Aug 1996 09:05:30 GMT", "Tue, 13 Aug 1996 09:05:30 +0000"},
        {"13 aug 1996 09:05:30 UT", "Tue, 13 Aug 1996 09:05:30 +0000"},
        {"13 AUG 1996 09:05:30 Z", "Tue, 13 Aug 1996 09:05:30 +0000"},
        {"13 Aug 1996 09:05:30 EST", "Tue, 13 Aug 1996 09:05:30 +0300"},
        {"13 Aug 1996 09:05:30 +1300", "Tue, 13 Aug 1996 09:05:30 +1300"},
        {"13 Aug 1996 09:05:30 -1400", "Tue, 13 Aug 1996 09:05:30 -1400"},
        {"13 Aug 1996 09:05:30 +1500", "Tue, 13 Aug 1996 09:05:30 +0300"},
        {"13 Aug 1996 09:05:30 +0530", "Tue, 13 Aug 1996 09:05:30 +0530"},
        {"Mon,01 Jan 2040 00:00:00 +0000", "Sun, 01 Jan 2040 00:00:00 +0000"}, // the weekday is not checked
        {"Tuesday,13 Aug 1996 09:05", ""},
        {"13 Foo 1996 09:05", ""},
        {"13 Aug 1996", ""},
        {"32 Aug 1996 09:05", ""},
        {"31 Feb 1996 09:05", ""}, // days the month does not have
        {"30 Feb 2000 09:05", ""},
        {"31 Apr 1996 09:05", ""},
        {"29 Feb 1900 09:05", ""}, // a century is a leap year only by 400
        {"29 Feb 2000 09:05", "Tue, 29 Feb 2000 09:05:00 +0300"},
        {"29 Feb 96 09:05", "Thu, 29 Feb 1996 09:05:00 +0300"},
        {"30 Jun 1996 09:05", "Sun, 30 Jun 1996 09:05:00 +0300"},
        // The stored time is 32-bit seconds since 1970: 0 is 03:00 here,
        // 0xFFFFFFFF is 09:28:15 on 7 Feb 2106.
        {"1 Jan 1960 00:00:00 +0000", ""},
        {"1 Jan 1970 02:59:59", ""},
        {"1 Jan 1970 03:00:00", "Thu, 01 Jan 1970 03:00:00 +0300"},
        {"7 Feb 2106 09:28:15 +0000", "Sun, 07 Feb 2106 09:28:15 +0000"},
        {"7 Feb 2106 09:28:16", ""},
        {"1 Jan 2200 00:00:00 +0300", ""},
        {"13 Aug 1996 24:00", ""},
        {"13 Aug 1996 09:60", ""},
        {"", ""},
        {"garbage", ""},
    };
    for (const Case& c : cases) {
        // Values that no row produces, so that a refused text can be seen to leave both the time
        // and the zone as they were.
        CMailDate date{CTime(12345), 77};
        const CMailDate before = date;
        bool ok = ParseMailDate(c.text, date);
        EXPECT_EQ(ok, *c.formatted != '\0') << c.text;
        if (!ok) {
            EXPECT_EQ(date, before) << c.text;
            continue;
        }
        EXPECT_EQ(FormatMailDate(date), c.formatted) << c.text;
        // A date taken is the same date once stored and read back.
        CMemFile file;
        {
            // The inner block ends the storing archive before Detach takes the bytes out of the
            // file it writes to.
            CArchive ar(&file, CArchive::store);
            date.Serialize(ar);
        }
        CMemFile stored(file.Detach());
        CArchive ar(&stored, CArchive::load);
        CMailDate loaded;
        loaded.Serialize(ar);
        EXPECT_EQ(loaded, date) << c.text;
    }
}

TEST_F(ZoneTest, LocalZones)
{
    // POSIX zone texts count hours west of Greenwich, so the minus sign means ahead of UTC. The
    // zone number is hours times 100 plus minutes: 5:30 ahead is 530, and 12:00 UTC prints as
    // 17:30.
    UseZone("IST-5:30");
    const CTime winter(1579089600); // 15 Jan 2020 12:00 UTC
    const CTime summer(1593604800); // 1 Jul 2020 12:00 UTC
    EXPECT_EQ(GetLocalZone(winter), 530);
    EXPECT_EQ(FormatLocalDate(winter), "Wed, 15 Jan 2020 17:30:00 +0530");
    // Daylight saving runs from the second Sunday in March to the first Sunday in November. The
    // zone therefore has to be worked out for the time passed in: -500 in January, -400 in July.
    UseZone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(GetLocalZone(winter), -500);
    EXPECT_EQ(GetLocalZone(summer), -400);
    EXPECT_EQ(FormatLocalDate(summer), "Wed, 01 Jul 2020 08:00:00 -0400");
    CMailDate now = MailDateNow();
    // Compares with the zone at the stored time itself, so the check holds on either side of a
    // clock change.
    EXPECT_EQ(now.m_nZone, GetLocalZone(now.m_time));
}
