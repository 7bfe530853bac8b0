#pragma once
// CArchive: writes objects into a file as the stored byte form and reads them
// back. All integers are little-endian and unaligned; texts carry a length
// prefix of 1, 3 or 7 bytes; objects written by reference carry a WORD tag,
// and the first object of a class also its class record (schema WORD, name
// length WORD, the name). Class records and objects share one index space per
// archive, counted from 1.
//
// Reading is safe on hostile bytes: every length and count is checked against
// the bytes that remain before memory is taken for it; object nesting has a
// depth limit; every object read asks for a class; and a reader never hands
// out an object that it gave out before, so nothing read can be owned twice.
// Faults are CArchiveException with the causes endOfFile, badIndex, badClass
// and badSchema; after one, no object of the failed load survives.
#include "platform/Object.h"
#include "platform/Time.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CFile;

class CArchive {
public:
    enum Mode { store = 0, load = 1 };
    // At most this many class and object entries in one archive.
    static constexpr uint32_t kMaxEntries = 0x3FFFFFFD;
    // Objects read inside objects (a message's parts, their records) nest at
    // most this deep.
    static constexpr int kMaxDepth = 24;

    CArchive(CFile* file, unsigned mode, int bufferSize = 4096);
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;
    // Writes what is still buffered, swallowing failures; call Close to see them.
    ~CArchive();

    bool IsLoading() const { return m_bLoading; }
    bool IsStoring() const { return !m_bLoading; }
    CFile* GetFile() const { return m_pFile; }
    void Flush();
    void Close();
    // Drops what is buffered and detaches from the file.
    void Abort();

    CArchive& operator<<(uint8_t v);
    CArchive& operator<<(uint16_t v);
    CArchive& operator<<(uint32_t v);
    CArchive& operator<<(int32_t v);
    CArchive& operator<<(const CTime& t);
    CArchive& operator<<(const std::string& text);
    CArchive& operator<<(const char* text) { return *this << std::string(text ? text : ""); }

    CArchive& operator>>(uint8_t& v);
    CArchive& operator>>(uint16_t& v);
    CArchive& operator>>(uint32_t& v);
    CArchive& operator>>(int32_t& v);
    CArchive& operator>>(CTime& t);
    CArchive& operator>>(std::string& text);
    // A text whose announced length is at most maxLength bytes (a wide text
    // counts two bytes a character). A longer one is not read: false, with
    // only its length prefix taken, so the caller can refuse it before any
    // memory is spent on it. Without takeWide a text in the wide form is
    // refused the same way.
    bool ReadString(std::string& text, uint64_t maxLength, bool takeWide = true);

    void Write(const void* data, size_t count);
    // Returns how many bytes came (fewer only at the end of the data).
    size_t Read(void* data, size_t count);

    void WriteCount(uint32_t count);
    // The count is checked against nothing here: the caller knows how many
    // bytes each element takes at least and checks with EnsureAvailable.
    uint32_t ReadCount();

    void WriteObject(const CObject* object);
    // A new object of the requested class (or one derived from it), or null
    // for a null tag; the caller owns it. requested must not be null.
    CObject* ReadObject(const CRuntimeClass* requested);

    // Fails with endOfFile when fewer than count bytes can remain. Data whose
    // length cannot be known (a pipe) passes; reads then fail as they go.
    void EnsureAvailable(uint64_t count);

private:
    struct LoadEntry {
        const CRuntimeClass* cls;
        bool isClass; // else an object entry
    };

    void FillBuffer();
    void ReadExact(void* data, size_t count);
    void FlushBuffer();
    void CheckLoading() const;
    void CheckStoring() const;
    bool KnownRemaining(uint64_t& remaining);
    void WriteTextLength(uint64_t n);
    uint64_t ReadTextLength();
    std::string ReadWideText(uint64_t maxLength, bool& tooLong);
    const CRuntimeClass* ReadClassRecord();
    uint32_t NextStoreIndex();
    void AddLoadEntry(const CRuntimeClass* cls, bool isClass);

    CFile* m_pFile;
    bool m_bLoading;
    std::vector<uint8_t> m_buffer;
    size_t m_nPos = 0;      // next byte of the buffer to read
    size_t m_nEnd = 0;      // end of valid bytes (loading) or of bytes to write (storing)
    bool m_bEof = false;    // the file gave a short read

    // Length of the data and where the archive began in it, when known.
    bool m_bLengthTried = false;
    bool m_bLengthKnown = false;
    uint64_t m_nFileEnd = 0;
    uint64_t m_nFetched = 0; // bytes taken from the file into the buffer
    uint64_t m_nFileStart = 0;

    std::unordered_map<const CObject*, uint32_t> m_storedObjects;
    std::unordered_map<const CRuntimeClass*, uint32_t> m_storedClasses;
    uint32_t m_nStoreCount = 0;
    std::vector<LoadEntry> m_loadEntries;
    int m_nDepth = 0;
    bool m_bBroken = false;
};
