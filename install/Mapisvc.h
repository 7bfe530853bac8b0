#pragma once
// MAPISVC.INF as TWINSTALL edits it, and the personal address book entry that
// the profile wizard run takes out for the length of its call.
#include "platform/PrivateProfile.h"

#include <string>

namespace twinstall {

class CMapisvcFile {
public:
    // Finds the file (TW_MAPISVC_INF, else $XDG_CONFIG_HOME/Quorvane/MAPISVC.INF,
    // whose folder is made when missing) and reads it.
    bool Open(std::string& why);
    tw::CPrivateProfile& Profile() { return m_profile; }

    // Takes [Services] "MSPST AB" out of the file. Its value is first kept
    // in a side file, so that a process that dies before it puts the entry
    // back leaves it to be restored by the next call. removed tells whether
    // there was an entry.
    bool TakeOutPersonalAddressBook(bool& removed, std::string& why);
    // Puts back an entry kept in the side file (if any) and removes the side
    // file.
    bool RestorePersonalAddressBook(std::string& why);

    std::string SideFilePath() const { return m_profile.Path() + ".mspst-ab"; }

private:
    tw::CPrivateProfile m_profile;
};

// The file MAPISVC.INF stands for here ("" when no folder can be named).
std::string MapisvcPath();
// The installation directory of a setup's text with its final '/': any
// absolute path on one line, whether or not the folder exists yet.
bool InstallationDirectory(const char* text, std::string& directory);
bool WriteMapisvcEntries(CMapisvcFile& file, const std::string& directory);

} // namespace twinstall
