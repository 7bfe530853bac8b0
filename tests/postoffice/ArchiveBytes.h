#pragma once
// Bytes as an archive writes them, and hex for comparing them readably.
#include "platform/Archive.h"
#include "platform/MemFile.h"

#include <string>

template <class F>
std::string ArchiveBytes(F&& write)
{
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    write(ar);
    ar.Close();
    return file.Detach();
}

inline std::string Hex(const std::string& bytes, const char* separator = "")
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += separator;
    }
    return out;
}
