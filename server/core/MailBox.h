#pragma once
// CMailBox: a message folder over one mailbox storage of the post office.
// Each element whose name begins "MAIL-" holds one archived CMessage; the
// message text stays in a counted body stream that the element names. The
// server's three queues are folders over the system mailboxes; users'
// mailboxes are folders too.
//
// A folder has no lock: one pass at a time walks it (each queue belongs to
// one worker), while other threads may add to it with PutMessage.
//
// Body references: an element holds one reference to its body (taken by
// PutMessage, given back by whoever removes the element), and every message
// returned by GetNextMessage holds one of its own, given back when it is
// deleted. Removing an element that someone else removed first gives
// nothing back, so two removers of one element release its body once.
#include "platform/Object.h"
#include "postoffice/PostOffice.h"

#include <string>

class CMessage;

class CMailBox : public CObject {
public:
    // Takes a reference of its own on mailbox.
    CMailBox(const CStorage& storage, CIMailBox* mailbox, const char* name);
    CMailBox(const CMailBox&) = delete;
    CMailBox& operator=(const CMailBox&) = delete;
    ~CMailBox() override;

    // A folder over a user's mailbox (its storage asked from the mailbox).
    static CMailBox* Create(CIMailBox* mailbox, const char* name);
    // The folder of the mailbox the post office knows by that name (a user or
    // an alias), or nullptr when there is none.
    static CMailBox* Open(const char* name);

    // Stores the message as a new element and gives its name. Failures are
    // exceptions.
    std::string PutMessage(CMessage* message);
    // The same for a message about to be deleted: the element takes over the
    // message's own hold on its body instead of counting one more (one store
    // write less, and none when the message is deleted). When storing fails
    // the message keeps its hold. The element is on disk before any reader
    // of the folder can meet it: what a sender is told it may promise on.
    void PutMessageTakingHold(CMessage* message);
    // The next message that loads, or nullptr at the end of the folder; the
    // caller owns it. An element that cannot be opened or read now is passed
    // over and stays for the next pass; one whose archive is damaged, or whose
    // body is gone, is removed.
    CMessage* GetNextMessage();
    // The same, but the object holds no reference of its own on its body:
    // for the one walker of a queue, which alone removes its elements and
    // is done with the object before it removes the element (the element's
    // reference keeps the body). Saves a store write per message.
    CMessage* GetNextMessageUnheld();
    // The next message for a look only (the status display): nothing is
    // removed, an element that does not load or whose text cannot be read is
    // passed over, and the object holds no reference on its body.
    CMessage* PeekNextMessage();
    void RemoveCurrentMessage();
    // What a removal came to. Removed: this call removed the element and
    // gave back its hold on the body. Gone: someone else removed it first.
    // Failed: the store did not remove it (the element is still there, or
    // whether it is could not be told): whoever asked for the removal must
    // not be told it was done.
    enum class Removal { Removed, Gone, Failed };
    Removal RemoveMessage(const char* element, const char* bodyName);
    // The same for a removal that a store transaction must not commit
    // without: throws when it Failed. An element someone else removed is no
    // failure.
    void TakeOutMessage(const std::string& element, const std::string& bodyName);
    // Whether an element is in the folder now. An element that does not open
    // may also be one the store failed to read: only a whole walk of the
    // folder that does not meet it says that it is gone.
    enum class ElementState { Present, Absent, Unknown };
    ElementState StateOf(const std::string& element);
    // Counts the "MAIL-" elements; leaves the walk at the end (Rewind before
    // walking again).
    int GetMessageCount();
    void Rewind();
    // Removes every message that loads. Ends even when some element never
    // opens: it stops once a whole pass removed nothing.
    void DeleteAllMessages();

    const std::string& GetName() const { return m_strName; }
    const std::string& GetCurrentElement() const { return m_strCurrentElement; }
    const std::string& GetCurrentBody() const { return m_strCurrentBody; }
    CStorage& GetStorage() { return m_storage; }
    CIMailBox* GetMailBox() const { return m_pMailBox; }

    static bool IsMessageElement(const std::string& name);

private:
    // The enumeration's next element that names a message; false at its end.
    bool NextMessageElement(std::string& name);
    CMessage* NextMessage(bool hold);
    // The new element's name.
    std::string StoreElement(CMessage* message, bool durable = false);
    CMessage* LoadMessage(const std::string& element, bool hold);
    // A damaged element is removed unless bKeepDamaged.
    CMessage* ReadMessage(const std::string& element, bool bKeepDamaged = false);
    // Destroys an element and, when this call removed it, gives back its
    // hold on bodyName. True when this call removed it.
    bool DestroyElement(const std::string& element, const std::string& bodyName);

    std::string m_strName;
    std::string m_strCurrentElement;
    std::string m_strCurrentBody;
    CStorage m_storage;
    CIMailBox* m_pMailBox = nullptr;
    IEnumSTATSTG* m_pEnumerator = nullptr;
};

// Owns one folder or none.
class CMailBoxPtr {
public:
    CMailBoxPtr() = default;
    explicit CMailBoxPtr(CMailBox* folder) : m_p(folder) {}
    CMailBoxPtr(const CMailBoxPtr&) = delete;
    CMailBoxPtr& operator=(const CMailBoxPtr&) = delete;
    ~CMailBoxPtr() { Reset(); }

    void Reset(CMailBox* folder = nullptr)
    {
        CMailBox* old = m_p;
        m_p = folder;
        delete old;
    }
    CMailBox* Get() const { return m_p; }
    CMailBox* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    CMailBox* m_p = nullptr;
};
