#pragma once
// The exception family the programs were designed around: memory, file (with a
// cause and the operating system's error), archive, not supported, resource and
// user. Thrown by value, caught by reference; LogCatch (server/core) names the
// kind for the "THREAD_CATCH:" line.
#include <exception>
#include <string>

class CException : public std::exception {
public:
    CException() = default;
    ~CException() override = default;
    const char* what() const noexcept override { return "CException"; }
};

class CMemoryException : public CException {
public:
    const char* what() const noexcept override { return "CMemoryException"; }
};

class CFileException : public CException {
public:
    enum {
        none = 0,
        generic,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile,
    };

    explicit CFileException(int cause = none, long osError = -1, std::string fileName = {})
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {}
    const char* what() const noexcept override { return "CFileException"; }

    // Maps an errno value to the nearest cause.
    static int OsErrorToException(long osError);
    [[noreturn]] static void ThrowOsError(long osError, const std::string& fileName = {});
    [[noreturn]] static void Throw(int cause, long osError = -1, const std::string& fileName = {});

    int m_cause;
    long m_lOsError;
    std::string m_strFileName;
};

class CArchiveException : public CException {
public:
    enum {
        none = 0,
        generic,
        readOnly,
        endOfFile,
        writeOnly,
        badIndex,
        badClass,
        badSchema,
    };

    explicit CArchiveException(int cause = none, std::string fileName = {})
        : m_cause(cause), m_strFileName(std::move(fileName)) {}
    const char* what() const noexcept override { return "CArchiveException"; }
    [[noreturn]] static void Throw(int cause, const std::string& fileName = {});

    int m_cause;
    std::string m_strFileName;
};

class CNotSupportedException : public CException {
public:
    const char* what() const noexcept override { return "CNotSupportedException"; }
};

class CResourceException : public CException {
public:
    const char* what() const noexcept override { return "CResourceException"; }
};

class CUserException : public CException {
public:
    const char* what() const noexcept override { return "CUserException"; }
};

[[noreturn]] void AfxThrowMemoryException();
[[noreturn]] void AfxThrowNotSupportedException();
[[noreturn]] void AfxThrowResourceException();
[[noreturn]] void AfxThrowUserException();
// The kind text of the exception being handled ("Out-of-memory exception",
// ... "Unhandled ??? Exception"); call inside a catch block.
const char* CatchKindText();
