#pragma once
// CMemFile: a CFile over bytes in memory, for archives that are built from or
// into a buffer (LAN and TW transfers, tests). Reads never go past the data;
// writes grow it.
#include "platform/File.h"

#include <string>

class CMemFile : public CFile {
public:
    CMemFile() = default;
    explicit CMemFile(std::string bytes) : m_data(std::move(bytes)) {}

    bool Open(const std::string& path, unsigned flags, CFileException* error = nullptr) override;
    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    uint64_t Seek(int64_t offset, int from) override;
    uint64_t GetPosition() const override { return m_pos; }
    uint64_t GetLength() const override { return m_data.size(); }
    void SetLength(uint64_t length) override;
    void Flush() override {}
    void Close() override {}
    void Abort() override {}
    bool IsOpen() const override { return true; }
    uint64_t CopyTo(CFile* target, uint64_t count) override;

    const std::string& Data() const { return m_data; }
    // Hands the bytes out and leaves the file empty.
    std::string Detach();

private:
    std::string m_data;
    size_t m_pos = 0;
};
