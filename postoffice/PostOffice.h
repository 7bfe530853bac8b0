#pragma once
// KORVOPOSTOFFICE: the post-office store. The server and the wizard reach it
// only through what this header declares. Every interface is reference
// counted (Release drops a reference and frees the object at zero) and may be
// called from any thread.
//
// Results are 32-bit codes: 0 is success, the PO_E_* values are failures (they
// are negative as signed 32-bit numbers, as callers that test "< 0" expect).
#include "platform/File.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef int32_t PORESULT;

constexpr PORESULT PO_OK = 0;
constexpr PORESULT PO_E_USER_NOT_FOUND = static_cast<PORESULT>(0x807E0001u);
constexpr PORESULT PO_E_FAILED = static_cast<PORESULT>(0x807E0002u);
constexpr PORESULT PO_E_INIT = static_cast<PORESULT>(0x807E0004u);
constexpr PORESULT PO_E_ACCESS = static_cast<PORESULT>(0x807E0006u);
constexpr PORESULT PO_E_VERSION = static_cast<PORESULT>(0x807E0008u);
constexpr PORESULT PO_E_NO_SERVER = static_cast<PORESULT>(0x807E0009u);

constexpr uint32_t PO_INTERFACE_VERSION = 0x80000009u;

constexpr int PO_CREATE_REPLACE = 1;

constexpr uint32_t PO_LOCATION_FILE = 1;
constexpr uint32_t PO_LOCATION_IPC = 2;
constexpr uint32_t PO_LOCATION_TCP = 3;

// Configuration records, by property id. Their byte layouts are in
// postoffice/Records.h.
constexpr uint32_t POPROP_NOMAILBOX = 1;
constexpr uint32_t POPROP_DIALUP = 2;
constexpr uint32_t POPROP_ROUTING = 3;
constexpr uint32_t POPROP_LOCALDOMAINS = 4;
constexpr uint32_t POPROP_LOG = 6;

// Kinds of the system mailboxes that hold the server's queues.
constexpr int PO_SYSMAILBOX_MAPITOSMTP = 0; // mail submitted by LAN clients
constexpr int PO_SYSMAILBOX_SMTPIN = 1;     // mail received over SMTP
constexpr int PO_SYSMAILBOX_SMTPOUT = 2;    // mail waiting to go out over SMTP

// Storage modes as the callers pass them.
constexpr unsigned STGM_READ_EXCLUSIVE = 0x10;
constexpr unsigned STGM_WRITE_EXCLUSIVE = 0x11;
// With STGM_WRITE_EXCLUSIVE for a new element: the element is on disk before
// anyone can see it, so a reader never works an element whose writer is
// still to learn that it could not be kept.
constexpr unsigned STGM_DURABLE = 0x1000;

class CArchive;
class CIPostOffice;
class CIMailBox;
class CIServerConfig;
class CIPOManager;
namespace po { class StreamImpl; class StorageImpl; }

// A stream of the post office: a body (message text) or a storage element (an
// archived queue entry). Data written is visible to others only after Close,
// which stores it in one transaction: from then on it survives the process
// ending; it is on disk, safe from a system crash, once a Commit of the post
// office or of a mailbox returns (callers commit before they report a message
// as accepted).
class COleStream : public CFile {
public:
    COleStream();
    ~COleStream() override;

    bool Open(const std::string& path, unsigned flags, CFileException* error = nullptr) override;
    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    uint64_t Seek(int64_t offset, int from) override;
    uint64_t GetPosition() const override;
    uint64_t GetLength() const override;
    void SetLength(uint64_t length) override;
    void Flush() override;
    void Close() override;
    void Abort() override;
    bool IsOpen() const override;
    uint64_t CopyTo(CFile* target, uint64_t count) override;

    // The line reader: one stored line without its end ("\r\n" or "\n") into
    // buffer, at most nMax - 1 characters and a terminating zero; the rest of
    // a longer line comes with the next call. Returns nullptr at the end of the
    // stream (and only there: an empty line gives an empty string).
    char* ReadString(char* buffer, unsigned nMax);
    // The same into a string, at most maxChars characters a call.
    bool ReadString(std::string& line, size_t maxChars);

    // Used by the store to attach the stream's implementation.
    void Attach(std::shared_ptr<po::StreamImpl> impl);
    po::StreamImpl* Impl() const { return m_impl.get(); }

private:
    std::shared_ptr<po::StreamImpl> m_impl;
};

// One element returned by an enumeration.
struct STATSTG {
    std::string name;
    uint64_t size = 0;
};

// Enumerator of a storage's elements, in the order they were created. It is
// live: an element destroyed during the walk is simply not met again, one
// created after Reset may or may not be met in the running walk.
class IEnumSTATSTG {
public:
    // Fills up to count entries; *fetched gets how many. Returns 0 when all
    // were filled, 1 when fewer were (the end), negative on failure.
    virtual PORESULT Next(uint32_t count, STATSTG* entries, uint32_t* fetched) = 0;
    virtual PORESULT Reset() = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IEnumSTATSTG() = default;
};

// A mailbox storage: a system mailbox or a user's mailbox. A value object;
// copies refer to the same storage.
class CStorage {
public:
    CStorage();
    CStorage(const CStorage&);
    CStorage& operator=(const CStorage&);
    ~CStorage();

    bool IsValid() const;
    PORESULT EnumElements(IEnumSTATSTG*& enumerator);
    // mode STGM_READ_EXCLUSIVE; a missing element is PO_E_FAILED.
    PORESULT OpenStream(COleStream& stream, const char* name, unsigned mode, void* reserved);
    // name must be NULL: the store chooses a new name beginning "MAIL-". The
    // element stays invisible to enumeration until the stream is closed (and,
    // with STGM_DURABLE in mode, until that close is on disk).
    PORESULT CreateStream(COleStream& stream, const char* name, unsigned mode, void* reserved);
    PORESULT DestroyElement(const char* name);

    void Attach(std::shared_ptr<po::StorageImpl> impl);
    po::StorageImpl* Impl() const { return m_impl.get(); }

private:
    std::shared_ptr<po::StorageImpl> m_impl;
};

// Procedure called by EnumMailBoxes for each user: return 0 to go on, non-zero
// to stop. The mailbox is the store's: AddRef it to keep it past the call.
typedef int (*PO_ENUM_PROC)(CIMailBox* mailbox, void* context);

class CIPOManager {
public:
    // location: a post-office file path, or NULL for the active post office.
    virtual PORESULT Open(const char* location, const char* name, const char* password,
                          CIPostOffice*& postOffice) = 0;
    // Creates a new post office file at location, with its administrator
    // (name and password) and its name, and makes it the active one. An
    // existing file is refused, unless flags has PO_CREATE_REPLACE, it is a
    // post office and no server works with it (PO_E_ACCESS when one does).
    virtual PORESULT Create(const char* location, const char* admin, const char* password,
                            const char* name, int flags) = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~CIPOManager() = default;
};

class CIPostOffice {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual PORESULT EnumMailBoxes(PO_ENUM_PROC procedure, void* context) = 0;
    virtual PORESULT Save() = 0;
    virtual PORESULT GetName(char* buffer, unsigned size) = 0;
    virtual PORESULT SetName(const char* name) = 0;
    // distinguishedName is kept as given (its text form).
    virtual PORESULT CreateUser(const char* name, const char* password, const char* text,
                                const std::string& distinguishedName, int reserved) = 0;
    virtual PORESULT RemoveUser(const char* name) = 0;
    // A user's mailbox by the user's name or one of its aliases.
    virtual PORESULT OpenMailBox(const char* name, CIMailBox*& mailbox) = 0;
    virtual PORESULT OpenUser(const char* name, CIMailBox*& mailbox) = 0;
    virtual PORESULT SetAdminName(const char* name) = 0;
    virtual PORESULT GetAdminName(char* buffer, unsigned size) = 0;
    virtual PORESULT GetServerConfig(CIServerConfig*& config) = 0;
    // The archive forms (postoffice/ARCHIVE-FORMS.md): the post office as a
    // user sees it, and the whole post office with its settings. Storing
    // only (loading answers PO_E_FAILED). A store failure is the result; a
    // failure of the archive itself (a broken connection) is its exception,
    // which passes through.
    virtual PORESULT Serialize(CArchive& archive) = 0;
    virtual PORESULT SerializeWhole(CArchive& archive) = 0;
    // A new body stream; its name (at most size - 1 characters) goes to
    // buffer. The creator holds one reference to it.
    virtual PORESULT CreateStream(COleStream& stream, char* buffer, unsigned size) = 0;
    virtual PORESULT OpenStream(COleStream& stream, const char* name, int reserved) = 0;
    virtual PORESULT CloseStream(COleStream& stream) = 0;
    // Reference counts of bodies: a count never goes below zero, a body is
    // removed when its count reaches zero, and an empty name does nothing.
    virtual PORESULT AddStreamRef(const char* name) = 0;
    virtual PORESULT ReleaseStreamRef(const char* name) = 0;
    virtual PORESULT OpenSystemMailBox(int kind, CStorage& storage, CIMailBox*& mailbox) = 0;
    // Puts every stored stream and body holder on disk (see COleStream).
    // Changes to users, aliases and settings are on disk when they return.
    virtual PORESULT Commit(int flags) = 0;
    // Makes every change this thread makes through the store, until the
    // matching EndBatch, one transaction: EndBatch(1) commits them all at once
    // and durably, EndBatch(0) (or a failure of the commit, reported by its
    // result) leaves none of them. Batches of one thread nest; the outermost
    // decides. Other threads' changes wait meanwhile, and reads do not see
    // the batch's changes before they are committed. A store without batches
    // fails BeginBatch, and its callers then change the store call by call.
    virtual PORESULT BeginBatch() { return PO_E_FAILED; }
    virtual PORESULT EndBatch(int commit)
    {
        (void)commit;
        return PO_E_FAILED;
    }

protected:
    virtual ~CIPostOffice() = default;
};

// A user account and its mailbox (or a system mailbox).
class CIMailBox {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // Negative on failure (the alias is taken, or the user is gone).
    virtual PORESULT AddAlias(const char* alias) = 0;
    virtual PORESULT RemoveAlias(const char* alias) = 0;
    virtual PORESULT GetAliases(std::string& aliasesOnePerLine) = 0;
    virtual PORESULT Commit(int flags) = 0;
    virtual PORESULT GetStorage(CStorage& storage) = 0;
    virtual PORESULT GetName(char* buffer, unsigned size) = 0;
    virtual PORESULT GetDisplayName(std::string& text) = 0;
    virtual PORESULT SetDistinguishedName(const std::string& distinguishedName) = 0;
    virtual PORESULT GetDistinguishedName(std::string& distinguishedName) = 0;
    // Passwords are kept only as salted hashes: a typed password is checked,
    // never read back. 0 when it matches, PO_E_ACCESS when not.
    virtual PORESULT CheckPassword(const char* typed) = 0;
    // The user's new name and, when text is not NULL, its new display text
    // (the same text CreateUser takes).
    virtual PORESULT ChangeName(const char* newName, const char* text = nullptr) = 0;
    virtual PORESULT SetPassword(const char* password) = 0;
    // take 1: lock the user for this caller (0 done, PO_E_ACCESS when someone
    // holds it); take 0: give the lock back.
    virtual PORESULT Activate(int take) = 0;
    // The user's archive form (storing only), as CIPostOffice::Serialize.
    virtual PORESULT Serialize(CArchive& archive) = 0;

protected:
    virtual ~CIMailBox() = default;
};

class CIServerConfig {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // With buffer NULL, *size gets the record's size. Otherwise up to *size
    // bytes are copied and *size gets the record's size. A record never set
    // reads as all zeros of its size.
    virtual PORESULT GetProperty(uint32_t id, void* buffer, unsigned long* size) = 0;
    virtual PORESULT SetProperty(uint32_t id, const void* buffer, unsigned long size) = 0;
    // Storing writes every record in the settings form; loading reads one
    // and stores the records it holds (all or none), keeping the others.
    // Bytes that are malformed or hold a record the checks refuse throw the
    // archive's exception (CArchiveException) and change nothing; a store
    // failure after a good read is the result.
    virtual PORESULT Serialize(CArchive& archive) = 0;
    // A token that changes whenever the record is set, by this process or
    // another, so that a reader can keep what it made of the record until
    // then. PO_E_FAILED when the store cannot tell (the record was never
    // set, or the store keeps no tokens): the reader reads the record again.
    virtual PORESULT GetPropertyRevision(uint32_t id, uint64_t& revision)
    {
        (void)id;
        (void)revision;
        return PO_E_FAILED;
    }

protected:
    virtual ~CIServerConfig() = default;
};

extern "C++" {
PORESULT GetPOManager(CIPOManager*& manager, uint32_t location, uint32_t version);
// Non-zero while a server on this computer works with the active post office.
int IsActivePOWorks();
// Non-zero while a server on this computer works with the post office file
// at path (whether or not it is the active one).
int IsPOInUse(const char* path);
// Taken by the server once it has opened the active post office, given back
// at shut-down; the lock is the kernel's, so a crash drops it.
PORESULT SetActivePOWorks(int works);
PORESULT ConfigurePO(CIPostOffice* postOffice, int isNew, void* parent, int isLocal);
void SetAfxMessageBoxTitle(const char* title);
// Non-zero: callers pass on a memory exception raised around the store's
// calls; 0 (this store): they swallow it.
int GetExceptionProcessing();
// Path of the active post office ("" when none), and the reason the last
// failed Open or Create gave, for messages to the administrator.
std::string GetActivePOPath();
// Where a new post office goes when Create is given no location.
std::string GetDefaultPOPath();
std::string GetLastPOError();
// How much more text the active post office can take on its disk: the free
// space of its file system and, while this process has it open, the space
// the store frees itself (its write-ahead log given back, the pages of
// deleted mail, which new mail reuses), less the room the store needs to
// copy a text from its log into its file and the room it keeps for deleting
// mail. wanted is the room the caller needs: while the disk is low and only
// giving the log back would make it, the log is given back first (a moment's
// wait). False when the disk cannot be asked.
bool GetActivePOFreeSpace(uint64_t& bytes, uint64_t wanted = UINT64_MAX);
// The files of the post office at path (the file, its log, shared-memory and
// lock files) that other users of this computer may open: a group or others
// have some access in their modes. A new post office's are its owner's alone.
std::vector<std::string> GetPOFilesOpenToOthers(const std::string& path);
// The folder of the post office at path when other users of this computer
// may write in it (a group or others have write access), else "": they could
// put files of their own in the place of the post office's. sticky: only
// the owner of a file there may remove or rename it (as in /tmp), but others
// may still make the post office's files that are missing (its log).
std::string GetPOFolderOpenToOthers(const std::string& path, bool& sticky);
}
