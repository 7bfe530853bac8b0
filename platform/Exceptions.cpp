/*
 * Turns system errors into typed C++ exceptions and, at the catching end, turns an exception into
 * a line of text. Throwers that have an errno go through ThrowOsError, which picks the cause from
 * it; those that know the cause use Throw. CatchKindText finds the exception through the runtime's
 * record of what is being handled, so it needs no argument.
 */
#include "platform/Exceptions.h"

#include <cerrno>
#include <new>

int CFileException::OsErrorToException(long osError)
{
    switch (osError) {
    case 0: return none;
    case ENOENT: return fileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return badPath;
    case EMFILE: case ENFILE: return tooManyOpenFiles;
    case EACCES: case EPERM: case EROFS: return accessDenied;
    case EBADF: return invalidFile;
    case EBUSY: return removeCurrentDir;
    case ESPIPE: case EINVAL: return badSeek;
    case EIO: return hardIO;
    case ETXTBSY: return sharingViolation;
    case EDEADLK: case ENOLCK: return lockViolation;
    // A quota reached or a file grown past its size limit counts as a full disk, just like ENOSPC.
    case ENOSPC: case EDQUOT: case EFBIG: return diskFull;
    default: return generic;
    }
}

void CFileException::ThrowOsError(long osError, const std::string& fileName)
{
    throw CFileException(OsErrorToException(osError), osError, fileName);
}

void CFileException::Throw(int cause, long osError, const std::string& fileName)
{
    throw CFileException(cause, osError, fileName);
}

void CArchiveException::Throw(int cause, const std::string& fileName)
{
    throw CArchiveException(cause, fileName);
}

void AfxThrowMemoryException() { throw CMemoryException(); }
void AfxThrowNotSupportedException() { throw CNotSupportedException(); }
void AfxThrowResourceException() { throw CResourceException(); }
void AfxThrowUserException() { throw CUserException(); }

const char* CatchKindText()
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        return "Unhandled ??? Exception";
    try {
        // Rethrowing into this local try lets the catch clauses sort the exception by type; the
        // caller's handler still holds it afterwards.
        std::rethrow_exception(current);
    } catch (const CMemoryException&) {
        return "Out-of-memory exception";
    } catch (const std::bad_alloc&) {
        return "Out-of-memory exception";
    } catch (const CFileException&) {
        return "File-specific exception";
    } catch (const CArchiveException&) {
        return "Archive-specific exception";
    } catch (const CNotSupportedException&) {
        return "Request for an unsupported operation";
    } catch (const CResourceException&) {
        return "Windows resource not found or not createable";
    } catch (const CUserException&) {
        return "User Exception";
    } catch (const CException&) {
        // This base class must stay below its derived classes, or it would catch them first and
        // hide their texts.
        return "Unexpected MFC Exception";
    } catch (...) {
        return "Unhandled ??? Exception";
    }
}
