#pragma once
// CMessage: one mail message between receipt and delivery: envelope, origin,
// header records and MIME summary, identifier and date, retry times, next
// hops, and a counted reference to its text, which lies in a body stream of
// the post office. Archived whole (schema 0x113, not versionable) into queue
// elements and LAN transfers.
//
// Body references: a message object holds a reference to its body when it
// created the stream, attached the body (AttachBody, CopyFrom), or was loaded
// as the top-level object of an archive (the queue folder adds the matching
// reference when it loads an element). It gives that reference back exactly
// once: in ReleaseBody, when it takes another body, or in its destructor.
// Sub-parts read from bytes never hold one, and a message from a client keeps
// no body name of its own at any level (DropForeignBodies).
#include "platform/Object.h"
#include "platform/Time.h"
#include "postoffice/PostOffice.h"
#include "server/core/HeaderRecord.h"
#include "server/core/InetServer.h"
#include "server/core/MailDate.h"
#include "platform/OwningArray.h"
#include "server/core/Rcpt.h"

#include <cstdint>
#include <memory>
#include <string>

// The MIME summary in CMessage::m_nFlags: four 4-bit fields.
constexpr uint32_t MSGF_FORMAT_MASK = 0x000F;
constexpr uint32_t MSGF_RFC822 = 1;
constexpr uint32_t MSGF_MIME = 3;
constexpr uint32_t MSGF_SMIME = 4;
constexpr uint32_t MSGF_ENCODED_TEXT = 5;
constexpr uint32_t MSGF_KIND_MASK = 0x00F0;
constexpr uint32_t MSGF_KIND_TEXT = 0x10;
constexpr uint32_t MSGF_KIND_ATTACHMENT = 0x20;
constexpr uint32_t MSGF_KIND_MULTIPART = 0x30;
constexpr uint32_t MSGF_KIND_OLE1 = 0x40;
constexpr uint32_t MSGF_KIND_OLE2 = 0x50;
constexpr uint32_t MSGF_KIND_RFC822 = 0x60;
constexpr uint32_t MSGF_KIND_PKCS7 = 0xA0;
constexpr uint32_t MSGF_KIND_PKCS10 = 0xB0;
constexpr uint32_t MSGF_ENCODING_MASK = 0x0F00;
constexpr uint32_t MSGF_ENC_BASE64 = 0x200;
constexpr uint32_t MSGF_ENC_QP = 0x300;
constexpr uint32_t MSGF_ENC_UUENCODE = 0x400;
constexpr uint32_t MSGF_MULTIPART_MASK = 0xF000;
constexpr uint32_t MSGF_MULTI_SIGNED = 0x2000;
constexpr uint32_t MSGF_MULTI_ENCRYPTED = 0x3000;

constexpr uint32_t SMTP_MODE_MAIL = 0;
constexpr uint32_t SMTP_MODE_SEND = 1;
constexpr uint32_t SMTP_MODE_SAML = 2;
constexpr uint32_t SMTP_MODE_SOML = 3;

constexpr uint32_t MESSAGE_SCHEMA = 0x0113;

// The post office whose body streams messages use: the server's, set once it
// is open (and by tests). Null: no stream operation is possible.
void SetMessagePostOffice(CIPostOffice* postOffice);
CIPostOffice* GetMessagePostOffice();

class CMessage;

class CMessages : public COwningArray<CMessage> {
    TW_DECLARE_SERIAL(CMessages)
public:
    // Deletes its own messages, then holds a CopyFrom of each of the other's.
    void Copy(const CMessages& other);
};

class CMessage : public CObject {
    TW_DECLARE_SERIAL(CMessage)
public:
    CMessage();
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;
    ~CMessage() override;

    void Serialize(CArchive& ar) override;

    // Reads one message, the only object of an archive of the server's own
    // (a queue element): the object holds its body reference.
    static CMessage* Load(CArchive& ar);
    // Reads one message that a client sent: it keeps no body name at any
    // level, so nothing it names can be released in its name.
    static CMessage* LoadFromClient(CArchive& ar);
    void Store(CArchive& ar) const;

    // State.
    void Clear();
    void ReleaseBody();
    void ClearHeaders();
    void ResetForInput();
    void PrepareSubmitted(bool bClearAddresses);
    void CopyFrom(const CMessage& other);
    void AttachBody(const std::string& name);
    // Forgets the body names of this message and all its parts without
    // giving anything back: they were never this server's references.
    void DropForeignBodies();

    // The body stream.
    PORESULT CreateStream(bool bResetOffsets);
    PORESULT OpenStream(uint32_t mode);
    bool OpenForRead();
    PORESULT CloseStream();
    void Write(const void* data, size_t count);
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    PORESULT EndWrite();
    // True when the body stream opens and reads without a failure; an empty
    // text is a valid message.
    bool IsBodyReadable();
    uint64_t CopyBodyTo(CFile* file, uint64_t count);
    bool HoldsBody() const { return m_bBodyHeld; }
    // Keeps the body's name but no reference of this object's own: for a
    // message loaded from an element that outlives every use of the object.
    void LeaveBodyHold() { m_bBodyHeld = false; }

    std::string GetBodyName() const { return m_strBodyName; }
    std::string GetMessageId() const { return m_strMessageId; }
    std::string GetHeaderPrefix() const { return m_strHeaderPrefix; }
    std::string GetRcptDomain(int i) const { return m_rcpts.GetDomain(i); }
    std::string GetRcptLocalPart(int i) const { return m_rcpts.GetLocalPart(i); }

    // The header (MessageHeader.cpp).
    void WriteHeader();
    void WriteHeaderRecords(const CMessage& source);
    void WriteLine(const std::string& line);
    void AddRecipient(CRcpt* rcpt);
    void SetSender(CRcpt& sender);
    void ParseHeader();
    void ParseHeaderField(const std::string& line);

    CHeaderRecords m_headers;
    std::string m_strBoundary;
    std::string m_strFileName;
    std::string m_strContentType;
    CMessages m_parts;
    std::string m_strElementName; // run-time only: set by the queue folder
    // Run-time only: a return receipt was made for this delivery of the
    // message; it gets at most one, however many mailboxes it reaches.
    bool m_bReceiptSent = false;
    uint32_t m_nSmtpMode = SMTP_MODE_MAIL;
    uint32_t m_nBodyType = 0;
    uint32_t m_nDeclaredSize = 0;
    std::string m_strOriginHost;
    std::string m_strOriginAddress;
    std::string m_strOriginProtocol;
    std::string m_strBodyName;
    COleStream m_stream;
    CMailDate m_date;
    CTime m_timeQueued;
    CTime m_timeLastAttempt;
    uint32_t m_nLength = 0;
    uint32_t m_nStart = 0;
    uint32_t m_nBodyStart = 0;
    uint32_t m_nEnd = 0xFFFFFFFFu;
    CRcpt m_sender;
    CRcpts m_rcpts;
    uint32_t m_nFlags = MSGF_RFC822;
    std::string m_strHeaderPrefix;
    std::string m_strMessageId;
    CInetServers m_nextHops;

private:
    void GiveBackBody() noexcept;
    void NoteAttachment(const std::string& name);
    void DecodeContentType(const std::string& value);
    void DecodeTransferEncoding(const std::string& value);

    bool m_bBodyHeld = false;
};

// Holds one message or none and deletes it on every path.
class CMessagePtr {
public:
    CMessagePtr() = default;
    explicit CMessagePtr(CMessage* message) : m_p(message) {}
    CMessagePtr(const CMessagePtr&) = delete;
    CMessagePtr& operator=(const CMessagePtr&) = delete;
    ~CMessagePtr() { Reset(); }

    void Reset(CMessage* message = nullptr)
    {
        CMessage* old = m_p;
        m_p = message;
        delete old;
    }
    CMessage* Release()
    {
        CMessage* p = m_p;
        m_p = nullptr;
        return p;
    }
    CMessage* Get() const { return m_p; }
    CMessage* operator->() const { return m_p; }
    CMessage& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    CMessage* m_p = nullptr;
};
