// CIPOManager and the library's exported functions.
#include "platform/DiskSpace.h"
#include "postoffice/Database.h"
#include "postoffice/LanLink.h"
#include "postoffice/Password.h"
#include "postoffice/PostOfficeImpl.h"
#include "postoffice/RefCounted.h"
#include "postoffice/Settings.h"
#include "postoffice/TwLink.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace po {

namespace {

class POManagerImpl : public ReleasedAtZero<CIPOManager> {
public:
    PORESULT Open(const char* location, const char* name, const char* password,
                  CIPostOffice*& postOffice) override;
    PORESULT Create(const char* location, const char* admin, const char* password, const char* name,
                    int reserved) override;

private:
    // Private, so that outside code cannot delete a manager or put one on the stack; it ends
    // through Release.
    ~POManagerImpl() override = default;
};

PORESULT POManagerImpl::Open(const char* location, const char* name, const char* password,
                             CIPostOffice*& postOffice)
{
    // Set first, so that after any failure the caller holds a null pointer and has nothing to
    // release.
    postOffice = nullptr;
    return Guard([&] {
        std::string path = Str(location);
        if (path.empty()) {
            // No location, or an empty one, means the active post office, whose path comes from
            // the settings.
            path = ActivePOPath();
            if (path.empty())
                throw StoreError(PO_E_FAILED, "there is no active post office (make one with 'korvopo create'; "
                                              "the setting is kept in " + SettingsFilePath() + ")");
        }
        std::shared_ptr<Database> db = Database::Open(path);
        auto* po = new PostOfficeImpl(db);
        // The wizard opens a post office as its administrator: the name must
        // be the administrator's and the password that mailbox's.
        if (name && *name) {
            char admin[64] = "";
            CIMailBox* mailbox = nullptr;
            // Each step runs only if the one before it succeeded. The names are compared without
            // regard to case, and the mailbox is opened by the stored name. When an early step
            // fails mailbox is still null, which is why it is tested before Release.
            bool ok = po->GetAdminName(admin, sizeof admin) == PO_OK && strcasecmp(admin, name) == 0 &&
                      po->OpenUser(admin, mailbox) == PO_OK && mailbox->CheckPassword(password) == PO_OK;
            if (mailbox)
                mailbox->Release();
            if (!ok) {
                // The post office was made before the check, so its reference must be given back
                // here. A wrong name and a wrong password get the same answer.
                po->Release();
                throw StoreError(PO_E_ACCESS, "wrong administrator name or password");
            }
        }
        postOffice = po;
        return PO_OK;
    });
}

PORESULT POManagerImpl::Create(const char* location, const char* admin, const char* password,
                               const char* name, int flags)
{
    // The names and the password are checked before anything on disk is touched, so a refused
    // request leaves neither a folder nor a file behind.
    return Guard([&] {
        std::string why;
        if (!CheckUserName(Str(admin), why))
            throw StoreError(PO_E_FAILED, "administrator: " + why);
        if (!po::CheckPassword(password, why))
            throw StoreError(PO_E_FAILED, why);
        if (Str(name).empty())
            throw StoreError(PO_E_FAILED, "the post office needs a name");
        if (!CheckText(Str(name), 259, "the post office's name", why))
            throw StoreError(PO_E_FAILED, why);
        std::string path = Str(location);
        // Only the default path has its folders made here; a location the caller gives goes on
        // without that step.
        if (path.empty()) {
            path = DefaultPOPath();
            if (!MakeDirectories(DirectoryOf(path)))
                throw StoreError(PO_E_FAILED, "cannot make " + DirectoryOf(path) + ": " + strerror(errno));
        }
        // The path is also stored as the active one, so it must not depend on the directory this
        // process happens to run in.
        path = AbsolutePath(path);
        // Tested on the absolute path, so a line break that comes from the current directory is
        // found too, and before the file is created.
        if (path.find_first_of("\r\n") != std::string::npos)
            throw StoreError(PO_E_FAILED, "a post office path cannot hold a line break");
        // The password is hashed while the arguments are worked out, so a failure to hash throws
        // before Create is entered.
        Database::Create(path, name, admin, HashPassword(password), (flags & PO_CREATE_REPLACE) != 0);
        try {
            SetActivePOPath(path);
        } catch (const StoreError&) {
            ::unlink(path.c_str()); // made a moment ago: nothing else knows it yet
            throw;
        }
        return PO_OK;
    });
}

// A post office in a running server, reached as its administrator over TCP
// (location "host" or "host:port") or over the LAN (location the server's
// computer name).
class RemoteManager : public ReleasedAtZero<CIPOManager> {
public:
    explicit RemoteManager(uint32_t location) : m_location(location) {}

    PORESULT Open(const char* location, const char* name, const char* password,
                  CIPostOffice*& postOffice) override
    {
        postOffice = nullptr;
        std::unique_ptr<RemoteLink> link;
        // TCP and LAN differ only in how the link is opened. The rest of the work is the same for
        // both, and a failed link returns its own code unchanged.
        PORESULT rc = m_location == PO_LOCATION_TCP ? OpenTwLink(Str(location), Str(name), Str(password), link)
                                                    : OpenLanLink(Str(location), Str(name), Str(password), link);
        if (rc != PO_OK)
            return rc;
        // The link is moved away: from here on it belongs to the call that makes the post office,
        // and this manager keeps nothing of it.
        return OpenRemotePostOffice(std::move(link), postOffice);
    }
    PORESULT Create(const char*, const char*, const char*, const char*, int) override
    {
        SetLastError("a new post office is made as a file on its own computer, not through a server");
        return PO_E_FAILED;
    }

private:
    ~RemoteManager() override = default;
    uint32_t m_location;
};

std::mutex g_titleMutex;
std::string g_title;

} // namespace

} // namespace po

// Picks the manager for a location type. On success the caller owns it and must Release it; on
// every failure manager is null.
PORESULT GetPOManager(CIPOManager*& manager, uint32_t location, uint32_t version)
{
    manager = nullptr;
    // Only an exact match will do, a newer version is refused as well. It is tested before the
    // location, so a caller with both wrong learns of the version.
    if (version != PO_INTERFACE_VERSION) {
        po::SetLastError("the post-office library speaks another interface version");
        return PO_E_VERSION;
    }
    if (location == PO_LOCATION_TCP || location == PO_LOCATION_IPC) {
        manager = new po::RemoteManager(location);
        return PO_OK;
    }
    if (location != PO_LOCATION_FILE) {
        po::SetLastError("unknown location type " + std::to_string(location));
        return PO_E_FAILED;
    }
    manager = new po::POManagerImpl();
    return PO_OK;
}

int IsActivePOWorks()
{
    return po::ActivePOWorks() ? 1 : 0;
}

int IsPOInUse(const char* path)
{
    // A missing or empty path counts as not in use. Otherwise the path is made absolute before it
    // is asked about, so a relative one is resolved from the current directory.
    return path && *path && po::POFileInUse(po::AbsolutePath(path)) ? 1 : 0;
}

PORESULT SetActivePOWorks(int works)
{
    return po::SetActivePOWorksImpl(works != 0);
}

void SetAfxMessageBoxTitle(const char* title)
{
    std::lock_guard<std::mutex> lock(po::g_titleMutex);
    po::g_title = title ? title : "";
}

int GetExceptionProcessing()
{
    return 0;
}

std::string GetActivePOPath()
{
    return po::ActivePOPath();
}

std::string GetDefaultPOPath()
{
    return po::DefaultPOPath();
}

std::string GetLastPOError()
{
    return po::LastError();
}

bool GetActivePOFreeSpace(uint64_t& bytes, uint64_t wanted)
{
    const std::string path = po::ActivePOPath();
    // With the post office open in this process, the database works out the room itself and takes
    // wanted into account. Otherwise the answer is the plain free space of the disk, and wanted
    // plays no part.
    if (auto db = po::Database::Find(path))
        return db->Room(bytes, wanted);
    // With no active post office the current directory's disk is asked, as an empty path names
    // none.
    return tw::GetFreeDiskSpace(path.empty() ? "." : path, bytes);
}

std::vector<std::string> GetPOFilesOpenToOthers(const std::string& path)
{
    std::vector<std::string> open;
    if (path.empty())
        return open;
    // The suffixes are appended to the full path, so "a.po" is tried as a.po, a.po-wal, a.po-shm
    // and a.po.lock. A file that does not exist fails stat and is left out without an error.
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
        struct stat st {};
        // Any one bit for group or others is enough: mode 0600 leaves nothing under the mask,
        // while 0640 leaves 040 and the file is listed.
        if (::stat((path + suffix).c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            open.push_back(path + suffix);
    }
    return open;
}

std::string GetPOFolderOpenToOthers(const std::string& path, bool& sticky)
{
    sticky = false;
    if (path.empty())
        return {};
    const std::string folder = po::DirectoryOf(path);
    struct stat st {};
    // Only write access counts here. A folder of mode 0755 gives "", one of 01777 is returned with
    // sticky true. A folder that cannot be examined also gives "", so an empty result does not
    // prove that it exists.
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    sticky = (st.st_mode & S_ISVTX) != 0;
    return folder;
}
