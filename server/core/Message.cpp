/*
 * Keeps a message's hold on its body stream in balance and carries the whole message to and from
 * an archive. m_strBodyName says which stream is meant, and m_bBodyHeld whether this object owes
 * the store a release; the two are separate because a message may name a body it does not hold.
 * Stream calls go through one process-wide post office pointer, which has to be set before a body
 * can be created, attached or opened. Text is built by Write calls closed by EndWrite, and read
 * back from m_nStart by CopyBodyTo.
 */
#include "server/core/Message.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"

#include <atomic>

TW_IMPLEMENT_SERIAL(CMessage, &CObject::classCObject, MESSAGE_SCHEMA)
TW_IMPLEMENT_SERIAL(CMessages, &classCObArray, VERSIONABLE_SCHEMA | 0)

namespace {

// Not owned here. It is atomic so that threads can fetch it without a lock.
std::atomic<CIPostOffice*> g_postOffice{nullptr};

// The post office's longest body stream name, with its terminating zero.
constexpr unsigned kBodyNameBuffer = 260;

} // namespace

void SetMessagePostOffice(CIPostOffice* postOffice)
{
    g_postOffice.store(postOffice);
}

CIPostOffice* GetMessagePostOffice()
{
    return g_postOffice.load();
}

void CMessages::Copy(const CMessages& other)
{
    // DeleteAll would otherwise empty the very list that is to be copied.
    if (&other == this)
        return;
    DeleteAll();
    for (const CMessage* m : other) {
        // Owned here until Add, so a CopyFrom that throws does not leak the half-made copy.
        auto copy = std::make_unique<CMessage>();
        copy->CopyFrom(*m);
        Add(copy.release());
    }
}

CMessage::CMessage()
{
    Clear();
}

CMessage::~CMessage()
{
    GiveBackBody();
}

// Runs in the destructor, so store failures are swallowed. The stream is closed before its
// reference goes, so the body is not released while this object still has it open.
void CMessage::GiveBackBody() noexcept
{
    CIPostOffice* po = GetMessagePostOffice();
    try {
        if (m_stream.IsOpen()) {
            if (po)
                po->CloseStream(m_stream);
            else
                m_stream.Abort();
        }
    } catch (...) {
    }
    if (m_bBodyHeld && !m_strBodyName.empty() && po) {
        try {
            po->ReleaseStreamRef(m_strBodyName.c_str());
            po->Commit(1);
        } catch (...) {
        }
    }
    // Cleared even when the release failed or no post office is set: a second call must not
    // release again.
    m_bBodyHeld = false;
}

// The name goes last because GiveBackBody needs it for the release.
void CMessage::ReleaseBody()
{
    GiveBackBody();
    m_strBodyName.clear();
}

void CMessage::Clear()
{
    ReleaseBody();
    m_date = MailDateNow();
    m_timeQueued = m_timeLastAttempt = m_date.m_time;
    m_nLength = m_nStart = m_nBodyStart = 0;
    m_nEnd = 0xFFFFFFFFu;
    m_sender = CRcpt();
    m_rcpts.DeleteAll();
    m_strHeaderPrefix.clear();
    m_strMessageId.clear();
    m_strOriginHost.clear();
    m_strOriginAddress.clear();
    m_strOriginProtocol.clear();
    m_nextHops.DeleteAll();
    m_nSmtpMode = m_nBodyType = m_nDeclaredSize = 0;
    ClearHeaders();
    m_parts.DeleteAll();
}

void CMessage::ClearHeaders()
{
    m_nFlags = MSGF_RFC822;
    m_headers.DeleteAll();
    m_strBoundary.clear();
    m_strFileName.clear();
    m_strContentType.clear();
}

// Leaves the body, m_nLength, m_nEnd, the sender and the recipients as they are, so text that was
// already written stays attached. Clear is the call that also gives up the body.
void CMessage::ResetForInput()
{
    m_date = MailDateNow();
    m_timeQueued = m_timeLastAttempt = m_date.m_time;
    m_nStart = m_nBodyStart = 0;
    m_nSmtpMode = m_nBodyType = m_nDeclaredSize = 0;
    m_nextHops.DeleteAll();
    ClearHeaders();
}

void CMessage::DropForeignBodies()
{
    m_strBodyName.clear();
    m_bBodyHeld = false;
    for (CMessage* part : m_parts)
        part->DropForeignBodies();
}

void CMessage::PrepareSubmitted(bool bClearAddresses)
{
    DropForeignBodies();
    if (bClearAddresses) {
        m_sender = CRcpt();
        m_rcpts.DeleteAll();
    }
    ResetForInput();
}

// The old body is given back before the new one is counted. An empty name just leaves the message
// without a body and needs no post office.
void CMessage::AttachBody(const std::string& name)
{
    GiveBackBody();
    m_strBodyName = name;
    if (name.empty())
        return;
    CIPostOffice* po = GetMessagePostOffice();
    if (!po)
        AfxThrowNotSupportedException();
    // Only a hold the store counted is ever given back.
    if (po->AddStreamRef(name.c_str()) < 0) {
        // Without a counted reference the message must not go on naming the body.
        m_strBodyName.clear();
        CFileException::Throw(CFileException::generic, -1, "message text");
    }
    // Set before the commit: if that throws, the reference already counted is still given back
    // later.
    m_bBodyHeld = true;
    po->Commit(1);
}

void CMessage::CopyFrom(const CMessage& other)
{
    // First because it can throw, in which case the other fields still have their old values.
    AttachBody(other.m_strBodyName);
    m_date = other.m_date;
    m_timeQueued = other.m_timeQueued;
    m_timeLastAttempt = other.m_timeLastAttempt;
    m_nLength = other.m_nLength;
    m_nStart = other.m_nStart;
    m_nBodyStart = other.m_nBodyStart;
    m_nEnd = other.m_nEnd;
    m_sender = other.m_sender;
    m_rcpts.Copy(other.m_rcpts);
    m_strHeaderPrefix = other.m_strHeaderPrefix;
    m_strMessageId = other.m_strMessageId;
    m_strOriginHost = other.m_strOriginHost;
    m_strOriginAddress = other.m_strOriginAddress;
    m_strOriginProtocol = other.m_strOriginProtocol;
    m_nFlags = other.m_nFlags;
    m_nSmtpMode = other.m_nSmtpMode;
    m_nBodyType = other.m_nBodyType;
    m_nDeclaredSize = other.m_nDeclaredSize;
    m_headers.Copy(other.m_headers);
    m_strBoundary = other.m_strBoundary;
    m_strFileName = other.m_strFileName;
    m_strContentType = other.m_strContentType;
    // Goes through CopyFrom for each part, so a part that names a body takes a reference of its
    // own.
    m_parts.Copy(other.m_parts);
}

// ---- the body stream

PORESULT CMessage::CreateStream(bool bResetOffsets)
{
    CIPostOffice* po = GetMessagePostOffice();
    if (!po)
        AfxThrowNotSupportedException();
    // A body this object held before is given back, not forgotten.
    ReleaseBody();
    // The zeroed buffer and the forced last zero keep the name a proper string whether the call
    // writes nothing or fills the buffer.
    char name[kBodyNameBuffer] = {};
    PORESULT result = po->CreateStream(m_stream, name, sizeof name);
    name[sizeof name - 1] = '\0';
    m_strBodyName = name;
    // A failed creation leaves nothing to release. The failure is reported through the result, not
    // thrown.
    m_bBodyHeld = result >= 0 && !m_strBodyName.empty();
    if (bResetOffsets)
        m_nLength = m_nEnd = m_nBodyStart = m_nStart = 0;
    return result;
}

// The mode is ignored; the post office is always asked with 0.
PORESULT CMessage::OpenStream(uint32_t)
{
    CIPostOffice* po = GetMessagePostOffice();
    if (!po)
        AfxThrowNotSupportedException();
    return po->OpenStream(m_stream, m_strBodyName.c_str(), 0);
}

// Tells whether this call asked for the opening, not whether it succeeded; IsBodyReadable
// therefore checks the stream itself.
bool CMessage::OpenForRead()
{
    if (m_stream.IsOpen())
        return false;
    OpenStream(0);
    return true;
}

// Closing a stream that is not open is harmless and returns 0, so cleanup paths need not ask
// first.
PORESULT CMessage::CloseStream()
{
    if (!m_stream.IsOpen())
        return 0;
    CIPostOffice* po = GetMessagePostOffice();
    if (!po) {
        m_stream.Abort();
        return 0;
    }
    return po->CloseStream(m_stream);
}

void CMessage::Write(const void* data, size_t count)
{
    // A message without a body gets a new one with its offsets at zero; one that names a body has
    // that stream opened again.
    if (!m_stream.IsOpen()) {
        if (m_strBodyName.empty())
            CreateStream(true);
        else
            OpenStream(0);
    }
    m_stream.Write(data, count);
    // Counted only after the write returned, so a write that throws adds nothing. Writes of 120
    // and 880 bytes give 1000, which EndWrite then takes as m_nEnd.
    m_nLength += static_cast<uint32_t>(count);
}

PORESULT CMessage::EndWrite()
{
    m_nEnd = m_nLength;
    return CloseStream();
}

// Leaves the stream closed, even if it was open before the call. Only file exceptions mean false;
// others pass through to the caller.
bool CMessage::IsBodyReadable()
{
    try {
        OpenForRead();
        if (!m_stream.IsOpen())
            return false;
        char byte;
        // The number of bytes read is not looked at, which is how an empty text passes.
        m_stream.Read(&byte, 1);
        CloseStream();
        return true;
    } catch (const CFileException&) {
        try {
            CloseStream();
        } catch (...) {
            m_stream.Abort();
        }
        return false;
    }
}

// Copies from m_nStart and leaves the limit to the caller's count; m_nEnd is not consulted. The
// stream is closed afterwards in every case.
uint64_t CMessage::CopyBodyTo(CFile* file, uint64_t count)
{
    OpenForRead();
    try {
        m_stream.Seek(m_nStart, CFile::begin);
        uint64_t copied = m_stream.CopyTo(file, count);
        CloseStream();
        return copied;
    } catch (...) {
        try {
            CloseStream();
        } catch (...) {
            // Last resort when closing fails too. The exception rethrown below is the first one,
            // not the one from closing.
            m_stream.Abort();
        }
        throw;
    }
}

// ---- the stored form

void CMessage::Serialize(CArchive& ar)
{
    // The fields carry no names in the archive, so both branches must list them in the same order.
    // A change to the layout also needs another MESSAGE_SCHEMA, or old queue elements would be
    // misread.
    if (ar.IsStoring()) {
        ar << m_strBodyName;
        m_date.Serialize(ar);
        ar << m_timeQueued << m_timeLastAttempt << m_nLength << m_nStart << m_nBodyStart << m_nEnd;
        m_sender.Serialize(ar);
        m_rcpts.Serialize(ar);
        ar << m_strHeaderPrefix << m_strMessageId << m_strOriginHost << m_strOriginAddress
           << m_strOriginProtocol;
        m_nextHops.Serialize(ar);
        ar << m_nFlags << m_nSmtpMode << m_nBodyType << m_nDeclaredSize;
        m_headers.Serialize(ar);
        ar << m_strBoundary << m_strFileName << m_strContentType;
        m_parts.Serialize(ar);
        return;
    }
    // Loading is always into a new object made by the archive.
    ar >> m_strBodyName;
    m_date.Serialize(ar);
    ar >> m_timeQueued >> m_timeLastAttempt >> m_nLength >> m_nStart >> m_nBodyStart >> m_nEnd;
    m_sender.Serialize(ar);
    m_rcpts.Serialize(ar);
    ar >> m_strHeaderPrefix >> m_strMessageId >> m_strOriginHost >> m_strOriginAddress >>
        m_strOriginProtocol;
    m_nextHops.Serialize(ar);
    ar >> m_nFlags >> m_nSmtpMode >> m_nBodyType >> m_nDeclaredSize;
    m_headers.Serialize(ar);
    ar >> m_strBoundary >> m_strFileName >> m_strContentType;
    try {
        m_parts.Serialize(ar);
    } catch (...) {
        // Parts read before the failure hold nothing either: deleting them
        // with the half-read message must give back no body they name.
        for (CMessage* part : m_parts)
            part->m_bBodyHeld = false;
        throw;
    }
    // A whole message read from the server's own archive is a holder of its
    // body (the queue folder counts it); its parts are not, since nobody
    // counted them.
    for (CMessage* part : m_parts)
        part->m_bBodyHeld = false;
    // A nested message sets this for itself as it loads and its parent then clears it, so in the
    // end only the outermost one holds a body. Until this line the flag is false, and a load that
    // fails earlier gives nothing back.
    m_bBodyHeld = !m_strBodyName.empty();
}

CMessage* CMessage::Load(CArchive& ar)
{
    CObject* object = ar.ReadObject(TW_RUNTIME_CLASS(CMessage));
    if (!object)
        CArchiveException::Throw(CArchiveException::badClass);
    return static_cast<CMessage*>(object);
}

CMessage* CMessage::LoadFromClient(CArchive& ar)
{
    CMessage* message = Load(ar);
    // Load has just marked the message as a holder of whatever body the client named. The mark
    // must go before the object can be deleted, or the destructor would release that body.
    message->DropForeignBodies();
    return message;
}

void CMessage::Store(CArchive& ar) const
{
    ar.WriteObject(this);
}
