#pragma once
// CFile: a file over a POSIX descriptor with the class library's interface.
// Every failure is a CFileException carrying errno; a short read is not an
// error (it is how the end of a file shows). Streams of the post office
// (COleStream) derive from it and override the virtual operations.
#include <cstddef>
#include <cstdint>
#include <string>

class CFileException;

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    CFile();
    // Adopts an open descriptor; the file closes it only when it owns it.
    CFile(int fd, bool owns);
    CFile(const std::string& path, unsigned flags); // throws on failure
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // Returns false (and fills error when given) instead of throwing.
    virtual bool Open(const std::string& path, unsigned flags, CFileException* error = nullptr);
    virtual size_t Read(void* buffer, size_t count);
    virtual void Write(const void* buffer, size_t count);
    virtual uint64_t Seek(int64_t offset, int from);
    virtual uint64_t GetPosition() const;
    virtual uint64_t GetLength() const;
    virtual void SetLength(uint64_t length);
    // Flush also forces the data to the disk (fdatasync): callers flush when a
    // write must survive a crash.
    virtual void Flush();
    virtual void Close();
    // Closes without throwing, for use on error paths.
    virtual void Abort();
    virtual bool IsOpen() const;

    uint64_t SeekToEnd() { return Seek(0, end); }
    void SeekToBegin() { Seek(0, begin); }
    const std::string& GetFilePath() const { return m_strFileName; }
    int GetDescriptor() const { return m_fd; }

    // Copies up to count bytes from the current position to another file;
    // returns how many were copied (fewer at the end of this file).
    virtual uint64_t CopyTo(CFile* target, uint64_t count);

protected:
    int m_fd = -1;
    bool m_bOwns = false;
    std::string m_strFileName;
};
