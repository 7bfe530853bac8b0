#include "server/core/MailBox.h"

#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "server/core/Log.h"
#include "server/core/Message.h"

#include <memory>

namespace {

constexpr int kArchiveBuffer = 4096;
constexpr uint32_t kCountBatch = 16;
constexpr char kElementPrefix[] = "MAIL-";

CIPostOffice* PostOffice()
{
    CIPostOffice* po = GetMessagePostOffice();
    if (!po)
        AfxThrowNotSupportedException();
    return po;
}

} // namespace

bool CMailBox::IsMessageElement(const std::string& name)
{
    return name.compare(0, sizeof kElementPrefix - 1, kElementPrefix) == 0;
}

CMailBox::CMailBox(const CStorage& storage, CIMailBox* mailbox, const char* name)
    : m_strName(name ? name : ""), m_storage(storage), m_pMailBox(mailbox)
{
    if (m_pMailBox)
        m_pMailBox->AddRef();
    if (m_storage.EnumElements(m_pEnumerator) != 0)
        m_pEnumerator = nullptr;
}

CMailBox::~CMailBox()
{
    if (IEnumSTATSTG* e = m_pEnumerator) {
        m_pEnumerator = nullptr;
        e->Release();
    }
    if (CIMailBox* m = m_pMailBox) {
        m_pMailBox = nullptr;
        m->Release();
    }
}

CMailBox* CMailBox::Create(CIMailBox* mailbox, const char* name)
{
    CStorage storage;
    mailbox->GetStorage(storage);
    return new CMailBox(storage, mailbox, name);
}

CMailBox* CMailBox::Open(const char* name)
{
    CIMailBox* mailbox = nullptr;
    if (PostOffice()->OpenMailBox(name, mailbox) != 0 || !mailbox)
        return nullptr;
    struct Releaser {
        CIMailBox* m;
        ~Releaser() { m->Release(); }
    } releaser{mailbox};
    return Create(mailbox, name);
}

std::string CMailBox::PutMessage(CMessage* message)
{
    CIPostOffice* po = PostOffice();
    const std::string body = message->GetBodyName();
    // The element's hold on the body is counted before the element exists:
    // a crash in between leaves a body counted once too often, never an
    // element whose body is gone. Without that hold no element is made.
    if (po->AddStreamRef(body.c_str()) < 0)
        CFileException::Throw(CFileException::generic, -1, "message text");
    std::string element;
    try {
        element = StoreElement(message);
    } catch (...) {
        try {
            po->ReleaseStreamRef(body.c_str());
        } catch (...) {
        }
        throw;
    }
    if (m_pMailBox)
        m_pMailBox->Commit(2);
    return element;
}

void CMailBox::PutMessageTakingHold(CMessage* message)
{
    if (!message->HoldsBody() || message->GetBodyName().empty()) {
        PutMessage(message);
        return;
    }
    // The message's hold is in the store already, ahead of the element.
    StoreElement(message, true);
    message->LeaveBodyHold();
    if (m_pMailBox)
        m_pMailBox->Commit(2);
}

std::string CMailBox::StoreElement(CMessage* message, bool durable)
{
    COleStream stream;
    m_storage.CreateStream(stream, nullptr, STGM_WRITE_EXCLUSIVE | (durable ? STGM_DURABLE : 0u), nullptr);
    if (!stream.IsOpen())
        CFileException::Throw(CFileException::generic);
    try {
        CArchive ar(&stream, CArchive::store, kArchiveBuffer);
        message->Store(ar);
        ar.Close();
        stream.Close();
    } catch (...) {
        stream.Abort();
        throw;
    }
    // The store names a new element when it is closed.
    return stream.GetFilePath();
}

CMessage* CMailBox::GetNextMessage()
{
    return NextMessage(true);
}

CMessage* CMailBox::GetNextMessageUnheld()
{
    return NextMessage(false);
}

bool CMailBox::NextMessageElement(std::string& name)
{
    if (!m_pEnumerator)
        return false;
    for (;;) {
        STATSTG entry;
        uint32_t fetched = 0;
        if (m_pEnumerator->Next(1, &entry, &fetched) < 0 || fetched != 1)
            return false;
        if (IsMessageElement(entry.name)) {
            name = std::move(entry.name);
            return true;
        }
    }
}

CMessage* CMailBox::NextMessage(bool hold)
{
    std::string element;
    while (NextMessageElement(element)) {
        // An element that does not load now is passed over: it must not keep
        // the ones behind it from being worked.
        if (CMessage* message = LoadMessage(element, hold))
            return message;
    }
    return nullptr;
}

CMessage* CMailBox::LoadMessage(const std::string& element, bool hold)
{
    CMessagePtr message(ReadMessage(element));
    if (message && !message->IsBodyReadable()) {
        LogUnexpError("%s: element %s names a message text that cannot be read; removed", m_strName.c_str(),
                      element.c_str());
        // The loaded object stands for the element's hold on the body; when
        // someone else removed the element first, that hold is given back
        // already.
        if (!DestroyElement(element, std::string()))
            message->DropForeignBodies();
        message.Reset();
    }
    if (!message) {
        m_strCurrentElement.clear();
        m_strCurrentBody.clear();
        return nullptr;
    }
    // The object gets a hold of its own; the element keeps its one. A hold
    // the store did not count is never given back: the object is dropped
    // without one, the element stays for the next pass, and the caller
    // learns of the failure.
    if (!hold || PostOffice()->AddStreamRef(message->GetBodyName().c_str()) < 0) {
        message->LeaveBodyHold();
        if (hold) {
            m_strCurrentElement.clear();
            m_strCurrentBody.clear();
            CFileException::Throw(CFileException::generic, -1, "message text");
        }
    }
    m_strCurrentElement = element;
    message->m_strElementName = element;
    m_strCurrentBody = message->GetBodyName();
    return message.Release();
}

CMessage* CMailBox::PeekNextMessage()
{
    std::string element;
    while (NextMessageElement(element)) {
        CMessagePtr message(ReadMessage(element, true));
        if (!message)
            continue;
        // Whatever the object would give back on deletion is the element's.
        message->LeaveBodyHold();
        if (!message->IsBodyReadable())
            continue;
        message->m_strElementName = element;
        return message.Release();
    }
    return nullptr;
}

CMessage* CMailBox::ReadMessage(const std::string& element, bool bKeepDamaged)
{
    COleStream stream;
    try {
        if (m_storage.OpenStream(stream, element.c_str(), STGM_READ_EXCLUSIVE, nullptr) != 0 || !stream.IsOpen())
            return nullptr;
    } catch (const CFileException&) {
        return nullptr;
    }
    try {
        CArchive ar(&stream, CArchive::load, kArchiveBuffer);
        CMessage* message = CMessage::Load(ar);
        ar.Abort();
        stream.Close();
        return message;
    } catch (const CArchiveException&) {
        stream.Abort();
        if (bKeepDamaged)
            return nullptr;
        LogUnexpError("%s: element %s is not a readable message; removed", m_strName.c_str(), element.c_str());
        // The body the element named is unknown, so its hold stays counted.
        DestroyElement(element, std::string());
        return nullptr;
    } catch (const CFileException&) {
        // The store could not give the bytes now: the element stays and is
        // met again in the next pass.
        stream.Abort();
        return nullptr;
    }
}

bool CMailBox::DestroyElement(const std::string& element, const std::string& bodyName)
{
    const bool removed = m_storage.DestroyElement(element.c_str()) == 0;
    if (removed && !bodyName.empty())
        PostOffice()->ReleaseStreamRef(bodyName.c_str());
    if (m_pMailBox)
        m_pMailBox->Commit(2);
    return removed;
}

void CMailBox::RemoveCurrentMessage()
{
    DestroyElement(m_strCurrentElement, m_strCurrentBody);
    m_strCurrentElement.clear();
    m_strCurrentBody.clear();
}

CMailBox::Removal CMailBox::RemoveMessage(const char* element, const char* bodyName)
{
    const std::string name = element ? element : "";
    if (DestroyElement(name, bodyName ? bodyName : ""))
        return Removal::Removed;
    // The store says the same for an element it could not remove and for
    // one that was not there: the folder itself tells them apart.
    return StateOf(name) == ElementState::Absent ? Removal::Gone : Removal::Failed;
}

void CMailBox::TakeOutMessage(const std::string& element, const std::string& bodyName)
{
    if (RemoveMessage(element.c_str(), bodyName.c_str()) == Removal::Failed)
        CFileException::Throw(CFileException::generic, -1, element);
}

CMailBox::ElementState CMailBox::StateOf(const std::string& element)
{
    try {
        COleStream stream;
        if (m_storage.OpenStream(stream, element.c_str(), STGM_READ_EXCLUSIVE, nullptr) == PO_OK &&
            stream.IsOpen()) {
            stream.Abort();
            return ElementState::Present;
        }
    } catch (const CFileException&) {
        return ElementState::Unknown;
    }
    IEnumSTATSTG* walk = nullptr;
    if (m_storage.EnumElements(walk) != PO_OK || !walk)
        return ElementState::Unknown;
    ElementState state = ElementState::Absent;
    STATSTG entries[kCountBatch];
    for (;;) {
        uint32_t fetched = 0;
        const PORESULT rc = walk->Next(kCountBatch, entries, &fetched);
        if (rc < 0) {
            state = ElementState::Unknown;
            break;
        }
        for (uint32_t i = 0; i < fetched && i < kCountBatch; ++i)
            if (entries[i].name == element)
                state = ElementState::Present;
        if (state == ElementState::Present || rc != PO_OK)
            break;
    }
    walk->Release();
    return state;
}

int CMailBox::GetMessageCount()
{
    if (!m_pEnumerator)
        return 0;
    m_pEnumerator->Reset();
    int count = 0;
    STATSTG entries[kCountBatch];
    for (;;) {
        uint32_t fetched = 0;
        PORESULT rc = m_pEnumerator->Next(kCountBatch, entries, &fetched);
        for (uint32_t i = 0; i < fetched && i < kCountBatch; ++i)
            if (IsMessageElement(entries[i].name))
                ++count;
        if (rc != 0 || fetched < kCountBatch)
            return count;
    }
}

void CMailBox::Rewind()
{
    if (m_pEnumerator)
        m_pEnumerator->Reset();
}

void CMailBox::DeleteAllMessages()
{
    // A pass meets every element present when it began (unloadable ones are
    // passed over); elements added meanwhile are met by the next pass. An
    // element that never opens keeps the count above zero, so the passes end
    // once one of them removed nothing.
    for (;;) {
        Rewind();
        int removed = 0;
        for (;;) {
            try {
                CMessagePtr message(GetNextMessage());
                if (!message)
                    break;
                RemoveCurrentMessage();
                ++removed;
            } catch (...) {
                LogCatch("DeleteAllMessages");
            }
        }
        int left = 0;
        try {
            left = GetMessageCount();
        } catch (...) {
            LogCatch("DeleteAllMessages");
        }
        if (left == 0 || removed == 0)
            return;
    }
}
