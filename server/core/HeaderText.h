#pragma once
// Text helpers of the mail header and of the command parsers: the canonical
// form of a field value, MIME parameters, header addresses, Message-Ids, and
// the cutting of command lines into words.
#include <cstddef>
#include <cstdint>
#include <string>

// Comments removed, quoted strings kept, no blanks around the specials
// ! % @ = , . ; : " / < > [ ] { }, every other run of blanks, tabs and
// comments one blank. Never longer than the text.
std::string CanonicalizeAddress(const std::string& text);

// One parameter ";name=value" of a canonical value (name without regard to
// case); a quoted value comes back without its quotes. False and out empty
// when there is none.
bool GetHeaderParam(const std::string& value, const std::string& name, std::string& out);

// "address (display name)", also with an empty name; line breaks removed, so
// the value cannot start a header line of its own.
std::string FormatHeaderAddress(const std::string& headerAddress, const std::string& displayName);

// The text with ASCII capitals made small: how names that mail compares
// without regard to case (domains, user names) are kept as keys.
std::string LowerAscii(std::string text);

// The text without CR and LF: what goes into one header line.
std::string StripLineBreaks(const std::string& text);

// The text without any control byte: text from the wire or the store as one
// header or report line, which nothing in it can end or start a field of.
std::string StripControlChars(const std::string& text);

// Whether an envelope address can go into an SMTP command line: it holds no
// CR, LF or NUL, any of which would end the line early and let the rest pass
// for commands of their own.
bool IsSendableAddress(const std::string& address);
// Why such an address was not sent: the reason its sender is told.
constexpr const char* UNSENDABLE_ADDRESS_REASON = "The address holds a line break or a NUL byte";

// A line of mail text (without its line end) folded so that no line is
// longer than 998 characters, as RFC 5322 allows: each break is a CRLF put
// before the last blank that keeps the line short enough, so the blank
// starts the continuation (which is how a header field folds). A run of more
// than 998 characters without a blank is broken anyway, with a blank put in
// to begin the continuation. A line that is short enough comes back as it is.
constexpr size_t kMaxMailLine = 998;
std::string FoldLongLine(const std::string& line, size_t maxLength = kMaxMailLine);

// "MSG" + local time now as yymmddHHMMSS + "#" + a per-process counter
// (first is 1) + "@" + host. Safe from any thread.
std::string NewMessageId(const std::string& host);
// The same with the host name set by SetMessageIdHost (the server sets its
// canonical name at start-up; until then the name the system gives).
std::string NewMessageId();
void SetMessageIdHost(const std::string& host);

// The leading run of characters that are not separators, cut from text; the
// separator that stopped it stays. Without a separator: all of text.
std::string CutToken(std::string& text, const char* separators);
// CutToken, and then the run of separators that follows is dropped too.
std::string CutWord(std::string& text, const char* separators);
// Drops the leading run of characters of set; returns how many went.
int StripLeadingChars(std::string& text, const char* set);

// A decimal number read from text at pos: blanks (spaces, tabs), an optional
// sign, then digits up to the first other character. A value beyond 64 bits
// saturates, so no run of digits can wrap around. True with pos after the
// last digit; false, with pos as it was, when there is no digit.
bool ReadDecimal(const std::string& text, size_t& pos, int64_t& value);
