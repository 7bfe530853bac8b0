/*
 * Checks how a CMessage reads, summarises and writes header text, with a fake post office as the
 * store of bodies. Reading goes from a stored body through ParseHeader into the records of
 * m_headers and into derived members such as the date and the message id; ParseHeaderField is also
 * driven alone to see the MIME members it fills. WriteHeader goes the other way, from records to
 * text in the body stream, which stays open for the text that follows. The offsets m_nStart,
 * m_nBodyStart and m_nEnd link both directions, so one test feeds written text back to the parser.
 */
#include "server/core/HeaderText.h"
#include "server/core/Message.h"
#include "tests/server/core/fake/FakePostOffice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Gives the tests a post office and a fixed time zone. The POSIX form "AAA-3" counts west of
// Greenwich, so it means three hours ahead of UTC, the +0300 that the date tests expect on a
// machine in any zone.
class MessageHeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMessagePostOffice(&m_po);
        const char* old = ::getenv("TZ");
        m_had = old != nullptr;
        // The value is copied before setenv runs, because getenv returns a pointer into the
        // environment that setenv may invalidate. m_had keeps an unset variable apart from an
        // empty one, so TearDown can restore either.
        if (old)
            m_old = old;
        ::setenv("TZ", "AAA-3", 1);
        ::tzset();
    }
    void TearDown() override
    {
        SetMessagePostOffice(nullptr);
        // Messages local to a test body are destroyed before TearDown, so the releases made by
        // their destructors are part of this count.
        EXPECT_EQ(m_po.m_nBadReleases, 0);
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // A message whose stored text is the given one.
    void Stored(CMessage& m, const std::string& text)
    {
        // The name is shared by all messages of a test and a new call replaces the text, so a
        // message has to be parsed before the next one is stored. The name is set directly,
        // without taking a reference, which is why tests clear it before the message dies.
        m_po.PutBody("BODY-T", text, 1);
        m.m_strBodyName = "BODY-T";
    }
    std::vector<std::pair<std::string, std::string>> Records(const CMessage& m)
    {
        // Walks the records instead of looking names up, so repeated fields, their order and the
        // exact spelling of their names are compared too.
        std::vector<std::pair<std::string, std::string>> out;
        for (const CHeaderRecord* r : m.m_headers)
            out.emplace_back(r->m_strName, r->m_strValue);
        return out;
    }

    FakePostOffice m_po;
    bool m_had = false;
    std::string m_old;
};

using RecordList = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST_F(MessageHeaderTest, ParsesFieldsOfAStoredText)
{
    // Longer than the 998 characters WriteHeader allows on a line: the parser must still return
    // such a value whole.
    const std::string longValue(1030, 'L');
    const std::string head = "Date: Tue, 13 Aug 1996 09:05:00 +0300 (EET)\r\n"
                             "Subject: hello\r\n"
                             "  world\r\n"
                             "\t again\r\n"
                             "To: a@b\n"
                             "X-Long: " + longValue + "\r\n"
                             "Message-Id: <id1@host> (comment)\r\n"
                             "Subject:\r\n"
                             "Date : 1 Jan 2000 00:00\r\n"
                             "NoColonLine\r\n"
                             "\r\n";
    // The header must parse alike with text behind it and with the stream ending right at the
    // empty line.
    for (std::string body : {"Body: not a header\r\n", ""}) {
        CMessage m;
        m.m_strBodyName.clear();
        Stored(m, head + body);
        m.ParseHeader();
        // A continuation line joins with a single blank, whatever blanks or tabs it starts with. A
        // lone LF ends a line, an empty value still makes a record, and a line without a colon
        // makes none.
        EXPECT_EQ(Records(m), (RecordList{{"Date", "Tue, 13 Aug 1996 09:05:00 +0300 (EET)"},
                                       {"Subject", "hello world again"},
                                       {"To", "a@b"},
                                       {"X-Long", longValue},
                                       {"Message-Id", "<id1@host> (comment)"},
                                       {"Subject", ""},
                                       {"Date ", "1 Jan 2000 00:00"}}));
        // The record keeps the trailing comment, while the member holds just the part in angle
        // brackets.
        EXPECT_EQ(m.m_strMessageId, "<id1@host>");
        // "Date " with a blank before the colon is a different name, so the later field does not
        // replace the date taken from the first.
        EXPECT_EQ(FormatMailDate(m.m_date), "Tue, 13 Aug 1996 09:05:00 +0300");
        // The body starts after the empty line, so the offset equals the whole length of head, its
        // last CR LF included.
        EXPECT_EQ(m.m_nBodyStart, head.size());
        EXPECT_FALSE(m.m_stream.IsOpen());
        m.m_strBodyName.clear();
    }
}

TEST_F(MessageHeaderTest, HeaderBoundsAndEnds)
{
    // The end offset stops the parse at the next line; without an empty line
    // the last field still counts and the body start stays.
    const std::string text = "A: 1\r\nB: 2\r\n continued\r\nC: 3\r\n\r\nbody";
    CMessage m;
    Stored(m, text);
    // "A: 1" and its CR LF take 6 bytes, so the limit falls exactly where the B line begins and
    // nothing of B is read.
    m.m_nEnd = 6; // just after "A: 1\r\n"
    m.m_nBodyStart = 99;
    m.ParseHeader();
    EXPECT_EQ(Records(m), (RecordList{{"A", "1"}}));
    EXPECT_EQ(m.m_nBodyStart, 99u);

    CMessage n;
    Stored(n, "X: 1\r\nY: 2");
    // m_nEnd keeps its initial 0xFFFFFFFF here, so the end of the stream is what stops the parse.
    n.m_nBodyStart = 5;
    n.ParseHeader();
    EXPECT_EQ(Records(n), (RecordList{{"X", "1"}, {"Y", "2"}}));
    EXPECT_EQ(n.m_nBodyStart, 5u);

    // The text may begin inside the stream.
    CMessage o;
    Stored(o, "garbage\r\nZ: 9\r\n\r\n");
    o.m_nStart = 9;
    o.ParseHeader();
    EXPECT_EQ(Records(o), (RecordList{{"Z", "9"}}));
    EXPECT_EQ(o.m_nBodyStart, 17u);

    // An empty text has no fields.
    CMessage e;
    Stored(e, "");
    e.ParseHeader();
    EXPECT_EQ(e.m_headers.GetSize(), 0);
    m.m_strBodyName.clear();
    n.m_strBodyName.clear();
    o.m_strBodyName.clear();
    e.m_strBodyName.clear();
}

TEST_F(MessageHeaderTest, MimeSummary)
{
    // The lines of a row go into one message in order, so a row can show how fields affect each
    // other. A fresh message has flags 0x1; text/plain gives 0x13, and base64 beside a pkcs7 type
    // turns 0xA4 into 0x2A4. A file name seen earlier makes application/zip 0x23. A second
    // Content-Type replaces the kind but keeps the name, and a MIME-Version after base64 drops the
    // encoding bits, leaving 0x3.
    struct Case {
        std::vector<const char*> lines;
        uint32_t flags;
        const char* contentType;
        const char* boundary;
        const char* fileName;
    } cases[] = {
        {{"MIME-Version: 1.0"}, 0x3, "", "", ""},
        {{"Content-Type: text/plain; charset=us-ascii"}, 0x13, "text/plain", "", ""},
        {{"Content-Type: text"}, 0x13, "text", "", ""},
        {{"Content-Type: text/html"}, 0x23, "text/html", "", ""},
        {{"Content-Type: text/plain; name=\"a b.txt\""}, 0x23, "text/plain", "", "a b.txt"},
        {{"Content-Type: multipart/signed; boundary=\"xyz\""}, 0x2033, "multipart/signed", "xyz", ""},
        {{"Content-Type: multipart/encrypted;boundary=q"}, 0x3033, "multipart/encrypted", "q", ""},
        {{"Content-Type: multipart/mixed"}, 0x33, "multipart/mixed", "", ""},
        {{"Content-Type: application/x-pkcs7-mime"}, 0xA4, "application/x-pkcs7-mime", "", ""},
        {{"Content-Type: application/x-pkcs10"}, 0xB4, "application/x-pkcs10", "", ""},
        {{"Content-Type: application/x-ole1"}, 0x43, "application/x-ole1", "", ""},
        {{"Content-Type: application/x-ole2"}, 0x53, "application/x-ole2", "", ""},
        {{"Content-Type: application/octet-stream"}, 0x1, "application/octet-stream", "", ""},
        {{"Content-Type: application/octet-stream; name=f.bin"}, 0x23, "application/octet-stream", "", "f.bin"},
        {{"Content-Type: application/msword"}, 0x1, "application/msword", "", ""},
        {{"Content-Type: message/rfc822"}, 0x63, "message/rfc822", "", ""},
        {{"Content-Type: image/gif; file=g.gif"}, 0x23, "image/gif", "", "g.gif"},
        {{"Content-Disposition: attachment; filename=a.txt", "Content-Type: application/zip"},
         0x23, "application/zip", "", "a.txt"},
        {{"Content-Type: text/plain; name=x", "Content-Type: text/plain"}, 0x13, "text/plain", "", "x"},
        {{"Content-Disposition: inline"}, 0x1, "", "", ""},
        {{"Content-Transfer-Encoding: base64"}, 0x203, "", "", ""},
        {{"Content-Transfer-Encoding: Quoted-Printable"}, 0x303, "", "", ""},
        {{"Content-Transfer-Encoding: 7bit"}, 0x3, "", "", ""},
        {{"Content-Transfer-Encoding: x-uuencode"}, 0x401, "", "", ""},
        {{"Content-Transfer-Encoding: other"}, 0x1, "", "", ""},
        {{"Content-Type: application/x-pkcs7-mime", "Content-Transfer-Encoding: base64"}, 0x2A4,
         "application/x-pkcs7-mime", "", ""},
        {{"Encoding: 10 TEXT"}, 0x5, "", "", ""},
        {{"Encoding: 10 text"}, 0x1, "", "", ""},
        {{"Content-Transfer-Encoding: base64", "MIME-Version: 1.0"}, 0x3, "", "", ""},
    };
    for (const Case& c : cases) {
        CMessage m;
        std::string all;
        for (const char* line : c.lines) {
            m.ParseHeaderField(line);
            all += std::string(line) + " | ";
        }
        EXPECT_EQ(m.m_nFlags, c.flags) << all;
        EXPECT_EQ(m.m_strContentType, c.contentType) << all;
        EXPECT_EQ(m.m_strBoundary, c.boundary) << all;
        EXPECT_EQ(m.m_strFileName, c.fileName) << all;
    }
}

TEST_F(MessageHeaderTest, WritesItsOwnHeader)
{
    CMessage m;
    m.m_date = CMailDate{CTime(840006300), 300}; // 07:05:00 UTC, 10:05:00 local
    m.m_strMessageId = "MSG1#1@h";
    // The order is mixed on purpose. The three To records, matched without regard to case, become
    // one field at the place of the first, and Cc is written ahead of Subject although it was
    // added later.
    m.m_headers.Add("From", "f@x (F)");
    m.m_headers.Add("To", "a@x ()");
    // Line ends inside a value are dropped on writing, so the rest of the value cannot become a
    // field of its own.
    m.m_headers.Add("Subject", "hi\r\nBcc: evil@x");
    m.m_headers.Add("Cc", "c@x (C)");
    m.m_headers.Add("to", "b@x ()");
    // A continuation line holds one blank and 997 characters, 998 in all, which leaves 1030 - 997
    // = 33 for the last line.
    m.m_headers.Add("X-Long", std::string(1030, 'L'));
    m.m_headers.Add("TO", "d@x ()");
    m.WriteHeader();
    const std::string expected = "Date: Wed, 14 Aug 1996 10:05:00 +0300\r\n"
                                 "Message-Id: MSG1#1@h\r\n"
                                 "From: f@x (F)\r\n"
                                 "To: a@x (),\r\n"
                                 "    b@x (),\r\n"
                                 "    d@x ()\r\n"
                                 "Cc: c@x (C)\r\n"
                                 "Subject: hiBcc: evil@x\r\n"
                                 // folded under 998 characters: at the blank, then cut
                                 "X-Long:\r\n " + std::string(997, 'L') + "\r\n " + std::string(33, 'L') + "\r\n"
                                 "\r\n";
    EXPECT_TRUE(m.m_stream.IsOpen()); // open for the text that follows
    m.Write("body");
    m.EndWrite();
    EXPECT_EQ(m_po.Text(m.GetBodyName()), expected + "body");
    EXPECT_EQ(m.m_nBodyStart, expected.size());
    EXPECT_EQ(m.m_nEnd, expected.size() + 4);

    // What it wrote parses back into the same records; the folded To field
    // is one record.
    CMessage back;
    back.AttachBody(m.GetBodyName());
    back.m_nEnd = m.m_nEnd;
    back.ParseHeader();
    // Seven records: the five distinct names added above plus the Date and Message-Id that
    // WriteHeader supplied.
    EXPECT_EQ(back.m_headers.GetSize(), 7);
    EXPECT_STREQ(back.m_headers.GetValue("To"), "a@x (), b@x (), d@x ()");
    EXPECT_EQ(back.m_nBodyStart, m.m_nBodyStart);

    // A header with its own Date and Message-Id gets none added.
    CMessage report;
    report.m_headers.Add("date", "x");
    report.m_headers.Add("MESSAGE-ID", "y");
    report.WriteHeader();
    report.EndWrite();
    EXPECT_EQ(m_po.Text(report.GetBodyName()), "date: x\r\nMESSAGE-ID: y\r\n\r\n");
}

TEST_F(MessageHeaderTest, RecipientsAndSender)
{
    CMessage m;
    // The default class and RCPT_TO both yield a To record and RCPT_CC a Cc record. Class 7 yields
    // no record, yet the recipient is still added to the list.
    int32_t classes[] = {RCPT_DEFAULT, RCPT_TO, RCPT_CC, 7};
    for (int32_t c : classes) {
        auto* r = new CRcpt("route@x");
        r->m_nClass = c;
        r->m_strHeaderAddress = "h" + std::to_string(c) + "@x";
        r->m_strDisplayName = c == RCPT_CC ? "Cee\r\n" : "";
        m.AddRecipient(r);
    }
    EXPECT_EQ(m.m_rcpts.GetSize(), 4);
    // AddRecipient replaces the address given to the constructor with the header address.
    EXPECT_EQ(m.m_rcpts[3]->m_strAddress, "h7@x");
    std::vector<std::string> to, cc;
    m.m_headers.GetAll("To", to);
    m.m_headers.GetAll("Cc", cc);
    EXPECT_EQ(to, (std::vector<std::string>{"h0@x ()", "h1@x ()"}));
    EXPECT_EQ(cc, (std::vector<std::string>{"h2@x (Cee)"}));

    CRcpt sender("old@x");
    sender.m_strHeaderAddress = "s@x";
    sender.m_strDisplayName = "Sam";
    m.SetSender(sender);
    sender.m_strDisplayName = "Other";
    m.SetSender(sender);
    EXPECT_STREQ(m.m_headers.GetValue("From"), "s@x (Other)");
    // Two To, one Cc and one From: the second SetSender replaced the From record instead of adding
    // another.
    EXPECT_EQ(m.m_headers.GetSize(), 4);
    EXPECT_EQ(m.m_sender.m_strAddress, "s@x");
}
