#pragma once
// CSavedTextFiles: the message texts that one pass of a mail worker appends
// to files of the no-mailbox folder (the policy that saves mail for a name
// without a mailbox as a text file).
//
// A file is no part of the store's transaction, yet a pass that fails, or a
// crash before its commit, must not leave a text behind that the pass
// appends again when it is worked again. So before a pass first appends to
// a file it notes on the disk, beside the file, the file's length and the
// queue element whose removal commits the pass (".<file name>.saving"). A
// pass that commits removes its notes; one that fails cuts its files back
// to the noted lengths. A note that a crash left is settled by the next
// append to its file: when the element it names is still queued, that pass
// never committed, and the file is cut back before anything is appended.
// A note whose element has left the queue belongs to a pass that committed:
// the first save of the process into the folder removes it.
//
// Every append of the process is made inside its pass's store transaction,
// which no other worker's can overlap; the notes and cuts are taken in turn
// under one lock as well.
#include <cstdint>
#include <string>
#include <vector>

class CMailBox;
class CMessage;

class CSavedTextFiles {
public:
    // The pass that works element of queue (queue may be nullptr when
    // nothing can be queued: its notes then always count as committed).
    CSavedTextFiles(CMailBox* queue, std::string element);
    // Unless Committed was called: every file is cut back to its length
    // before the pass.
    ~CSavedTextFiles();
    CSavedTextFiles(const CSavedTextFiles&) = delete;
    CSavedTextFiles& operator=(const CSavedTextFiles&) = delete;

    // Appends the message's stored text (from its start offset to its end)
    // to the file at path, created when missing, and forces it to the disk.
    // Failing to write that file (or its note) throws a CFileException that
    // names path; whatever the call had appended is cut back first. Any
    // other exception (the store could not give the text, or could not say
    // whether an earlier pass committed) is the pass's own failure.
    void Append(const std::string& path, CMessage& message);
    // The pass's transaction is committed: its texts stay.
    void Committed() noexcept;

    // The note kept beside a saved file while a pass works on it.
    static std::string NotePath(const std::string& path);

private:
    struct Noted {
        std::string path;
        uint64_t length;
    };
    // Settles a note left beside path by another pass (or a crash).
    void SettleLeftNote(const std::string& path);
    // Removes the notes in folder whose message has left its queue: a crash
    // came after their pass committed, and no later save goes to their file
    // (it is named after the message's own text).
    void SweepFolder(const std::string& folder);
    // Cuts the file back when the note beside it is this pass's, and
    // removes the note.
    void Undo(const Noted& noted) noexcept;

    CMailBox* m_pQueue;
    std::string m_strQueue;
    std::string m_strElement;
    std::vector<Noted> m_noted;
    bool m_bCommitted = false;
};
