#pragma once
// Inside the library: the objects behind CIPostOffice, CIMailBox and
// CIServerConfig. Each holds the shared Database and reads or writes it on
// every call (nothing is cached), so a change that korvopo or another process
// makes is seen the next time it is asked for.
#include "postoffice/Database.h"
#include "postoffice/PostOffice.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace po {

// The longest display text of a user.
constexpr size_t kMaxDisplay = 255;

// Checks of what callers hand in; each gives the reason in why.
bool CheckUserName(const std::string& name, std::string& why);
bool CheckPassword(const char* password, std::string& why);
bool CheckText(const std::string& text, size_t maxLength, const char* what, std::string& why);

// A caller's text; a null pointer is the empty text.
inline std::string Str(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Copies text with its terminator into a caller's buffer; PO_E_FAILED (and a
// cut, terminated copy) when it does not fit.
PORESULT CopyOut(const std::string& text, char* buffer, unsigned size);

// Runs fn, turning store failures into their result code (and the reason
// into the last error).
template <class F>
PORESULT Guard(F&& fn)
{
    try {
        return fn();
    } catch (const StoreError& e) {
        SetLastError(e.what());
        return e.Code();
    } catch (const std::bad_alloc&) {
        SetLastError("out of memory");
        return PO_E_FAILED;
    } catch (const std::exception& e) { // nothing but a result crosses the interface
        SetLastError(e.what());
        return PO_E_FAILED;
    }
}

class PostOfficeImpl : public CIPostOffice {
public:
    explicit PostOfficeImpl(std::shared_ptr<Database> db) : m_db(std::move(db)) {}

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    PORESULT EnumMailBoxes(PO_ENUM_PROC procedure, void* context) override;
    PORESULT Save() override { return Commit(0); }
    PORESULT GetName(char* buffer, unsigned size) override;
    PORESULT SetName(const char* name) override;
    PORESULT CreateUser(const char* name, const char* password, const char* text,
                        const std::string& distinguishedName, int reserved) override;
    PORESULT RemoveUser(const char* name) override;
    PORESULT OpenMailBox(const char* name, CIMailBox*& mailbox) override;
    PORESULT OpenUser(const char* name, CIMailBox*& mailbox) override;
    PORESULT SetAdminName(const char* name) override;
    PORESULT GetAdminName(char* buffer, unsigned size) override;
    PORESULT GetServerConfig(CIServerConfig*& config) override;
    PORESULT Serialize(CArchive& archive) override;
    PORESULT SerializeWhole(CArchive& archive) override;
    PORESULT CreateStream(COleStream& stream, char* buffer, unsigned size) override;
    PORESULT OpenStream(COleStream& stream, const char* name, int reserved) override;
    PORESULT CloseStream(COleStream& stream) override;
    PORESULT AddStreamRef(const char* name) override;
    PORESULT ReleaseStreamRef(const char* name) override;
    PORESULT OpenSystemMailBox(int kind, CStorage& storage, CIMailBox*& mailbox) override;
    // Queue elements, bodies and body holders are stored at once but put on
    // disk here: callers commit before they tell anyone a message is safe.
    PORESULT Commit(int flags) override;
    PORESULT BeginBatch() override;
    PORESULT EndBatch(int commit) override;

    // The user id of a name (aliases too when asked), -1 when none.
    static int64_t FindUser(Connection& c, const std::string& name, bool aliases);

private:
    ~PostOfficeImpl() override = default;
    PORESULT Open(const char* name, bool aliases, CIMailBox*& mailbox);

    std::shared_ptr<Database> m_db;
    std::atomic<uint32_t> m_refs{1};
};

class MailBoxImpl : public CIMailBox {
public:
    // id: a user id, or a negative system storage key with its name.
    MailBoxImpl(std::shared_ptr<Database> db, int64_t id, std::string systemName = {})
        : m_db(std::move(db)), m_id(id), m_systemName(std::move(systemName)) {}

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    PORESULT AddAlias(const char* alias) override;
    PORESULT RemoveAlias(const char* alias) override;
    PORESULT GetAliases(std::string& aliasesOnePerLine) override;
    PORESULT Commit(int flags) override;
    PORESULT GetStorage(CStorage& storage) override;
    PORESULT GetName(char* buffer, unsigned size) override;
    PORESULT GetDisplayName(std::string& text) override;
    PORESULT SetDistinguishedName(const std::string& distinguishedName) override;
    PORESULT GetDistinguishedName(std::string& distinguishedName) override;
    PORESULT CheckPassword(const char* typed) override;
    PORESULT ChangeName(const char* newName, const char* text) override;
    PORESULT SetPassword(const char* password) override;
    PORESULT Activate(int take) override;
    PORESULT Serialize(CArchive& archive) override;

private:
    ~MailBoxImpl() override;
    bool IsSystem() const { return m_id < 0; }
    // The user's column, throwing PO_E_USER_NOT_FOUND when the user is gone.
    std::string Column(const char* sql);

    std::shared_ptr<Database> m_db;
    int64_t m_id;
    std::string m_systemName;
    std::atomic<uint32_t> m_refs{1};
};

class ServerConfigImpl : public CIServerConfig {
public:
    explicit ServerConfigImpl(std::shared_ptr<Database> db) : m_db(std::move(db)) {}

    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override;
    PORESULT GetProperty(uint32_t id, void* buffer, unsigned long* size) override;
    PORESULT SetProperty(uint32_t id, const void* buffer, unsigned long size) override;
    PORESULT Serialize(CArchive& archive) override;
    PORESULT GetPropertyRevision(uint32_t id, uint64_t& revision) override;

    // Every record by id, never-set ones as zeros of their size.
    static std::map<uint32_t, std::string> ReadAll(Connection& c);

private:
    ~ServerConfigImpl() override = default;

    std::shared_ptr<Database> m_db;
    std::atomic<uint32_t> m_refs{1};
};

} // namespace po
