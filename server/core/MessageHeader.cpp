// CMessage: writing a header of the server's own and parsing the header block
// of a stored text into records, date, identifier and the MIME summary.
#include "server/core/HeaderText.h"
#include "server/core/Log.h"
#include "server/core/Message.h"

#include "platform/Exceptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One header field, continuation lines included, is kept up to this size; the
// rest of an absurdly long field is dropped rather than held in memory.
constexpr size_t kMaxFieldLength = 1024 * 1024;

// Compares a cut copy, so a text shorter than the prefix is refused by the length test before any
// comparison.
bool StartsNoCase(const std::string& text, const char* prefix)
{
    size_t n = std::char_traits<char>::length(prefix);
    return text.size() >= n && EqualNoCase(text.substr(0, n), prefix);
}

// True when text begins with word and the next character is not '/'.
bool StartsBareNoCase(const std::string& text, const char* word)
{
    size_t n = std::char_traits<char>::length(word);
    // With word "text", the values "text" and "text; charset=us-ascii" pass while "text/html"
    // fails. The size test guards text[n] when the word is the whole value.
    return StartsNoCase(text, word) && (text.size() == n || text[n] != '/');
}

// Adds only what still fits under the cap and nothing once it is reached. The size test must stay
// in front: ParseHeader adds single blanks without this function, so a field can stand past the
// cap, and the unsigned subtraction would then wrap to a huge count.
void AppendCapped(std::string& to, const char* data, size_t n)
{
    if (to.size() < kMaxFieldLength)
        to.append(data, std::min(n, kMaxFieldLength - to.size()));
}

// The trace of each decoded field for the message log.
void TraceHeaderField(const CMessage* message, const std::string& line)
{
    // The address modulo 10000 is a short tag that groups the lines of one message; two messages
    // can share a tag.
    if (LogEnabled(LOG_MSG))
        LogMsg("Msg = %d, HeaderField: %s",
               static_cast<int>(reinterpret_cast<uintptr_t>(message) % 10000), line.c_str());
}

} // namespace

// ---- writing

void CMessage::WriteLine(const std::string& line)
{
    // A long line is written whole: dropping it would lose a header field.
    Write(line.data(), line.size());
}

void CMessage::WriteHeader()
{
    // The stream must exist before the first WriteLine. Date and Message-Id are filled in from the
    // members only where no record supplies them, and they go first because WriteHeaderRecords
    // closes the header with the empty line.
    CreateStream(true);
    std::string value;
    if (!m_headers.Lookup("Date", value))
        WriteLine("Date: " + FormatMailDate(m_date) + "\r\n");
    if (!m_headers.Lookup("Message-Id", value))
        WriteLine("Message-Id: " + StripLineBreaks(m_strMessageId) + "\r\n");
    WriteHeaderRecords(*this);
}

// Takes the records from source but writes to this message's stream, so a header can be copied
// from one message to another.
void CMessage::WriteHeaderRecords(const CMessage& source)
{
    // All To values go out as one folded field, then all Cc values, where the
    // first of either name stands; later To and Cc records are not repeated.
    bool addressesWritten = false;
    std::vector<std::string> values;
    for (const CHeaderRecord* record : source.m_headers) {
        const bool isTo = EqualNoCase(record->m_strName, "To");
        const bool isCc = EqualNoCase(record->m_strName, "Cc");
        if (isTo || isCc) {
            if (addressesWritten)
                continue;
            addressesWritten = true;
            // Records To: a, Subject: s, Cc: c, To: b come out as "To: a," and "    b", then "Cc:
            // c", then the subject; the later Cc and To records are skipped. The indent makes "b"
            // a continuation line, which ParseHeader joins to the field again.
            for (const char* name : {"To", "Cc"}) {
                source.m_headers.GetAll(name, values);
                for (size_t i = 0; i < values.size(); ++i) {
                    const bool more = i + 1 < values.size();
                    std::string head = i == 0 ? std::string(name) + ": " : std::string("    ");
                    WriteLine(FoldLongLine(head + StripLineBreaks(values[i]) + (more ? "," : "")) + "\r\n");
                }
            }
            continue;
        }
        // A value read from a folded field is one line here: fold it again
        // where it would pass the line limit.
        WriteLine(FoldLongLine(StripLineBreaks(record->m_strName) + ": " + StripLineBreaks(record->m_strValue)) +
                  "\r\n");
    }
    // The empty line ends the header, so the body start can be taken from the length only after it
    // is written.
    WriteLine("\r\n");
    m_nBodyStart = m_nLength;
}

void CMessage::AddRecipient(CRcpt* rcpt)
{
    // Takes ownership at once, so the recipient is freed if formatting or adding the header record
    // throws. A class other than default, To or Cc gets no header record but still joins the
    // recipient list.
    std::unique_ptr<CRcpt> owned(rcpt);
    if (rcpt->m_nClass == RCPT_DEFAULT || rcpt->m_nClass == RCPT_TO)
        m_headers.Add("To", FormatHeaderAddress(rcpt->m_strHeaderAddress, rcpt->m_strDisplayName));
    else if (rcpt->m_nClass == RCPT_CC)
        m_headers.Add("Cc", FormatHeaderAddress(rcpt->m_strHeaderAddress, rcpt->m_strDisplayName));
    rcpt->m_strAddress = rcpt->m_strHeaderAddress;
    m_rcpts.Add(owned.release());
}

void CMessage::SetSender(CRcpt& sender)
{
    // The caller's object is changed too: its address is set from the header address before the
    // copy, so sender and m_sender agree.
    m_headers.SetAt("From", FormatHeaderAddress(sender.m_strHeaderAddress, sender.m_strDisplayName));
    sender.m_strAddress = sender.m_strHeaderAddress;
    m_sender = sender;
}

// ---- reading

void CMessage::ParseHeader()
{
    OpenForRead();
    try {
        m_stream.Seek(m_nStart, CFile::begin);
        // Counts the bytes consumed, not those read, because the buffer runs ahead of the parser.
        // With m_nStart 100 and the text "A: b\r\n\r\n", the lines take 6 and 2 bytes and the body
        // starts at 108.
        uint64_t position = m_nStart;
        // An end of 0xFFFFFFFF sets no limit; reading then stops at the empty line or at the end
        // of the stream.
        const bool bounded = m_nEnd != 0xFFFFFFFFu;
        std::string pending, line;
        char buffer[4096];
        size_t have = 0, next = 0;
        bool endOfStream = false, endOfHeader = false;

        // A field waits in pending until the next line shows that it is not continued, so it is
        // parsed one line late. The empty test covers the first line, which has no field before
        // it.
        auto handOver = [&] {
            if (!pending.empty())
                ParseHeaderField(pending);
            pending.clear();
        };

        while (!(bounded && position >= m_nEnd)) {
            // One physical line, however long: a field is never split into
            // two because of its length.
            line.clear();
            bool gotAny = false, gotEnd = false;
            while (!gotEnd) {
                if (next == have) {
                    have = m_stream.Read(buffer, sizeof buffer);
                    next = 0;
                    if (have == 0) {
                        endOfStream = true;
                        break;
                    }
                }
                size_t start = next;
                while (next < have && buffer[next] != '\n')
                    ++next;
                // Bytes over the cap are dropped from the line but still counted in position, so
                // the body offset stays right after an overlong field.
                AppendCapped(line, buffer + start, next - start);
                gotAny = true;
                if (next < have) {
                    ++next;
                    gotEnd = true;
                }
                position += next - start;
            }
            // Nothing read at the end of the stream is not an empty line; without this exit it
            // would be taken for the end of the header and set m_nBodyStart.
            if (!gotAny && endOfStream)
                break;
            // Lines ending in CR LF and in a bare LF are treated alike.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty()) {
                handOver();
                m_nBodyStart = static_cast<uint32_t>(position);
                endOfHeader = true;
                break;
            }
            if (line[0] == ' ' || line[0] == '\t') {
                // Leading blanks shrink to one space: "Subject: a" followed by "\t  b" becomes
                // "Subject: a b". A line of blanks alone adds one space and does not end the
                // header.
                size_t skip = line.find_first_not_of(" \t");
                pending.push_back(' ');
                if (skip != std::string::npos)
                    AppendCapped(pending, line.data() + skip, line.size() - skip);
            } else {
                handOver();
                pending.swap(line);
            }
            // A last line without a newline has been used by now, so the loop can end.
            if (endOfStream)
                break;
        }
        // When the limit or the end of the stream came before an empty line, the last field is
        // still pending, and m_nBodyStart keeps its earlier value.
        if (!endOfHeader)
            handOver();
    } catch (...) {
        // A failing close must not replace the first exception: it is swallowed here, and the
        // rethrow below passes on the one that stopped the parsing.
        try {
            CloseStream();
        } catch (...) {
            m_stream.Abort();
        }
        throw;
    }
    CloseStream();
}

void CMessage::ParseHeaderField(const std::string& line)
{
    TraceHeaderField(this, line);
    // A line without a colon leaves no record. "Subject:" with nothing after it is recorded with
    // an empty value.
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return;
    std::string name = line.substr(0, colon);
    size_t valueStart = line.find_first_not_of(' ', colon + 1);
    std::string raw = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
    // The record keeps the text as received; the canonical form below serves only to interpret the
    // fields known here.
    m_headers.Add(name, raw);

    const std::string value = CanonicalizeAddress(raw);
    if (EqualNoCase(name, "Date")) {
        ParseMailDate(value, m_date);
    } else if (EqualNoCase(name, "Message-Id")) {
        std::string rest = value;
        m_strMessageId = CutToken(rest, " ");
    } else if (EqualNoCase(name, "MIME-Version")) {
        m_nFlags = MSGF_MIME;
    } else if (EqualNoCase(name, "Encoding")) {
        if (value.find("TEXT") != std::string::npos || value.find("UUENCODE") != std::string::npos)
            m_nFlags = MSGF_ENCODED_TEXT;
    } else if (EqualNoCase(name, "Content-Type")) {
        DecodeContentType(value);
    } else if (EqualNoCase(name, "Content-Disposition")) {
        if (StartsNoCase(value, "attachment")) {
            std::string file;
            // The result is not tested, since an attachment is marked as one with or without a
            // file name.
            GetHeaderParam(value, "filename", file);
            NoteAttachment(file);
        }
    } else if (EqualNoCase(name, "Content-Transfer-Encoding")) {
        DecodeTransferEncoding(value);
    }
}

void CMessage::NoteAttachment(const std::string& name)
{
    // The first named part of a header wins.
    if (!m_strFileName.empty())
        return;
    // An empty name also gets this far and sets the flags, but leaves m_strFileName empty. A
    // Content-Type without a name can therefore be followed by a Content-Disposition whose file
    // name is still accepted.
    m_nFlags = (m_nFlags & ~(MSGF_FORMAT_MASK | MSGF_KIND_MASK)) | MSGF_MIME | MSGF_KIND_ATTACHMENT;
    m_strFileName = name;
}

void CMessage::DecodeContentType(const std::string& value)
{
    // Without a semicolon find gives npos and the whole value is kept; "text/plain; charset=utf-8"
    // gives "text/plain".
    m_strContentType = value.substr(0, value.find(';'));
    // Format and kind are replaced together, so no bits of an earlier choice remain mixed with the
    // new ones.
    auto setFormatKind = [this](uint32_t format, uint32_t kind) {
        m_nFlags = (m_nFlags & ~(MSGF_FORMAT_MASK | MSGF_KIND_MASK)) | format | kind;
    };
    // Without a name the flags stay as they were, unlike the last branch below, which marks an
    // attachment even then.
    auto nameOrNothing = [&] {
        std::string file;
        if (GetHeaderParam(value, "name", file))
            NoteAttachment(file);
    };
    std::string param;
    // Only plain or bare text counts as a text body; "text/html" matches no branch and ends in the
    // last one, as an attachment.
    if (StartsNoCase(value, "text/plain") || StartsBareNoCase(value, "text")) {
        if (GetHeaderParam(value, "name", param))
            NoteAttachment(param);
        else
            setFormatKind(MSGF_MIME, MSGF_KIND_TEXT);
    } else if (StartsNoCase(value, "multipart")) {
        GetHeaderParam(value, "boundary", param);
        m_strBoundary = param;
        setFormatKind(MSGF_MIME, MSGF_KIND_MULTIPART);
        if (StartsNoCase(value, "multipart/signed"))
            m_nFlags = (m_nFlags & ~MSGF_MULTIPART_MASK) | MSGF_MULTI_SIGNED;
        else if (StartsNoCase(value, "multipart/encrypted"))
            m_nFlags = (m_nFlags & ~MSGF_MULTIPART_MASK) | MSGF_MULTI_ENCRYPTED;
    } else if (StartsNoCase(value, "application/octet-stream") ||
               StartsBareNoCase(value, "application")) {
        nameOrNothing();
    } else if (StartsNoCase(value, "application/x-pkcs7-mime")) {
        setFormatKind(MSGF_SMIME, MSGF_KIND_PKCS7);
    } else if (StartsNoCase(value, "application/x-pkcs10")) {
        setFormatKind(MSGF_SMIME, MSGF_KIND_PKCS10);
    } else if (StartsNoCase(value, "application/x-ole1")) {
        setFormatKind(MSGF_MIME, MSGF_KIND_OLE1);
    } else if (StartsNoCase(value, "application/x-ole2")) {
        setFormatKind(MSGF_MIME, MSGF_KIND_OLE2);
    } else if (StartsNoCase(value, "application/msword")) {
        nameOrNothing();
    } else if (StartsNoCase(value, "message/rfc822")) {
        setFormatKind(MSGF_MIME, MSGF_KIND_RFC822);
    } else {
        // The first key present wins, in this order; with none of them the part is noted as an
        // attachment without a name.
        for (const char* key : {"name", "file", "filename"})
            if (GetHeaderParam(value, key, param)) {
                NoteAttachment(param);
                return;
            }
        NoteAttachment(std::string());
    }
}

void CMessage::DecodeTransferEncoding(const std::string& value)
{
    // Raises only a plain message to MIME, so a format already set by Content-Type, such as
    // S/MIME, is kept.
    auto mimeFromPlain = [this] {
        if ((m_nFlags & MSGF_FORMAT_MASK) == MSGF_RFC822)
            m_nFlags = (m_nFlags & ~MSGF_FORMAT_MASK) | MSGF_MIME;
    };
    auto setEncoding = [this](uint32_t encoding) {
        m_nFlags = (m_nFlags & ~MSGF_ENCODING_MASK) | encoding;
    };
    if (StartsNoCase(value, "base64")) {
        mimeFromPlain();
        setEncoding(MSGF_ENC_BASE64);
    } else if (StartsNoCase(value, "quoted-printable")) {
        mimeFromPlain();
        setEncoding(MSGF_ENC_QP);
    } else if (StartsNoCase(value, "7bit") || StartsNoCase(value, "8bit") ||
               StartsNoCase(value, "binary")) {
        // These encodings need no decoding step, so the encoding bits are left alone.
        mimeFromPlain();
    } else if (StartsNoCase(value, "x-uuencode")) {
        setEncoding(MSGF_ENC_UUENCODE);
    }
}
