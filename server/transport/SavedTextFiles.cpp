#include "server/transport/SavedTextFiles.h"

#include "platform/Exceptions.h"
#include "platform/File.h"
#include "platform/ReplaceFile.h"
#include "postoffice/PostOffice.h"
#include "server/core/Log.h"
#include "server/core/MailBox.h"
#include "server/core/Message.h"
#include "server/core/ServerContext.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace {

std::mutex g_lock;
// The folders whose notes this process has looked over (at its first save
// into each): notes left by a crash are older than the process.
std::set<std::string> g_swept;
constexpr char kNoteEnd[] = ".saving";

struct Note {
    std::string queue;
    std::string element;
    uint64_t length = 0;
};

// A note is written whole or not at all (it is renamed into place); one that
// does not read is treated as none.
bool ReadNote(const std::string& notePath, Note& note)
{
    std::ifstream in(notePath, std::ios::binary);
    if (!in)
        return false;
    std::string length;
    if (!std::getline(in, note.queue) || !std::getline(in, note.element) || !std::getline(in, length) ||
        length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
        return false;
    note.length = std::strtoull(length.c_str(), nullptr, 10);
    return true;
}

using ElementState = CMailBox::ElementState;

// A note of no queue counts as committed.
ElementState StateOf(CMailBox* queue, const std::string& element)
{
    return queue ? queue->StateOf(element) : ElementState::Absent;
}

CMailBox* QueueNamed(const std::string& name)
{
    for (CMailBox* queue : {GetSmtpInBox(), GetMapiToSmtpBox()})
        if (queue && queue->GetName() == name)
            return queue;
    return nullptr;
}

uint64_t LengthOf(const std::string& path, bool& exists)
{
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0;
    return exists ? static_cast<uint64_t>(st.st_size) : 0;
}

// Takes the file back to length: a file that was new goes again.
void CutBack(const std::string& path, uint64_t length)
{
    bool exists = false;
    const uint64_t now = LengthOf(path, exists);
    if (!exists || now <= length)
        return;
    if (length == 0) {
        ::unlink(path.c_str());
        return;
    }
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        CFileException::ThrowOsError(errno, path);
}

} // namespace

CSavedTextFiles::CSavedTextFiles(CMailBox* queue, std::string element)
    : m_pQueue(queue), m_strQueue(queue ? queue->GetName() : std::string()), m_strElement(std::move(element))
{
}

CSavedTextFiles::~CSavedTextFiles()
{
    if (m_bCommitted)
        return;
    for (auto it = m_noted.rbegin(); it != m_noted.rend(); ++it)
        Undo(*it);
}

std::string CSavedTextFiles::NotePath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name) + "." + path.substr(name) + ".saving";
}

void CSavedTextFiles::SettleLeftNote(const std::string& path)
{
    const std::string notePath = NotePath(path);
    Note note;
    if (!ReadNote(notePath, note)) {
        ::unlink(notePath.c_str());
        return;
    }
    ElementState state = ElementState::Present; // this element, worked again: that pass never committed
    if (note.queue != m_strQueue || note.element != m_strElement) {
        CMailBox* queue = note.queue == m_strQueue ? m_pQueue : QueueNamed(note.queue);
        state = queue || note.queue.empty() ? StateOf(queue, note.element) : ElementState::Unknown;
    }
    if (state == ElementState::Unknown)
        CFileException::Throw(CFileException::generic, -1, notePath + " (" + note.element + ")");
    if (state == ElementState::Present) {
        CutBack(path, note.length);
        LogMail("%s: a text its pass did not commit was taken out (%s of %s)", path.c_str(),
                note.element.c_str(), note.queue.c_str());
    }
    ::unlink(notePath.c_str());
}

void CSavedTextFiles::SweepFolder(const std::string& folder)
{
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir)
        return; // the save itself says what is wrong with the folder
    const size_t endLength = sizeof kNoteEnd - 1;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= endLength + 1 || name[0] != '.' ||
            name.compare(name.size() - endLength, endLength, kNoteEnd) != 0)
            continue;
        const std::string notePath = folder + "/" + name;
        Note note;
        if (!ReadNote(notePath, note))
            continue;
        // Only a message that has left its queue says its pass committed; a
        // queued one will be worked again, and its note is what makes that
        // save cut the file back first.
        CMailBox* queue = note.queue == m_strQueue ? m_pQueue : QueueNamed(note.queue);
        if (!queue && !note.queue.empty())
            continue;
        if (StateOf(queue, note.element) != ElementState::Absent)
            continue;
        if (::unlink(notePath.c_str()) == 0)
            LogMail("%s: the note of a save that was committed is removed (%s of %s)", notePath.c_str(),
                    note.element.c_str(), note.queue.c_str());
    }
    ::closedir(dir);
}

void CSavedTextFiles::Append(const std::string& path, CMessage& message)
{
    std::lock_guard<std::mutex> lock(g_lock);
    bool first = true;
    for (const Noted& noted : m_noted)
        first = first && noted.path != path;
    if (first) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        if (g_swept.insert(folder).second)
            SweepFolder(folder);
        SettleLeftNote(path);
    }

    CFile file;
    CFileException error;
    if (!file.Open(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite, &error))
        throw error;
    const uint64_t length = file.SeekToEnd();
    if (first) {
        // The note is on the disk (and with it the name of a file just
        // made) before the text.
        std::string why;
        const std::string text = m_strQueue + "\n" + m_strElement + "\n" + std::to_string(length) + "\n";
        if (!tw::ReplaceFile(NotePath(path), text, 0600, false, why)) {
            const int err = errno;
            file.Abort();
            CutBack(path, length);
            LogMail("%s", why.c_str());
            CFileException::ThrowOsError(err ? err : EIO, path);
        }
        m_noted.push_back({path, length});
    }
    try {
        message.CopyBodyTo(&file, 0xFFFFFFFFu);
        file.Flush();
        file.Close();
    } catch (...) {
        file.Abort();
        try {
            CutBack(path, length);
        } catch (const CFileException&) {
            // The note stays: the next append to the file cuts it back.
        }
        throw;
    }
}

void CSavedTextFiles::Committed() noexcept
{
    m_bCommitted = true;
    std::lock_guard<std::mutex> lock(g_lock);
    for (const Noted& noted : m_noted) {
        const std::string notePath = NotePath(noted.path);
        Note note;
        if (ReadNote(notePath, note) && note.queue == m_strQueue && note.element == m_strElement)
            ::unlink(notePath.c_str());
    }
}

void CSavedTextFiles::Undo(const Noted& noted) noexcept
{
    std::lock_guard<std::mutex> lock(g_lock);
    const std::string notePath = NotePath(noted.path);
    Note note;
    // Another pass may have settled the note first (and cut the file back).
    if (!ReadNote(notePath, note) || note.queue != m_strQueue || note.element != m_strElement)
        return;
    try {
        CutBack(noted.path, noted.length);
        ::unlink(notePath.c_str());
    } catch (const CFileException&) {
        // The note stays: the next append to the file settles it.
    }
}
