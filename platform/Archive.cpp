/*
 * Turns typed values, texts and object graphs into a little-endian byte stream and back, through
 * one buffer that serves either storing or loading for the life of the archive. Storing collects
 * bytes until the buffer is full or flushed; loading refills it from the file on demand, and the
 * value readers treat a shortfall as an exception. Objects are written as a tag, a class record
 * when the class is new, and then whatever their own Serialize sends back through the same
 * archive, so nested objects recurse. Writer and reader number classes and objects in the same
 * order, so both sides must add entries at matching points.
 */
#include "platform/Archive.h"

#include "platform/Exceptions.h"
#include "platform/File.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// A tag below 0x7FFF is an object index, and one with the 0x8000 bit is a class index. Since
// indexes from 0x7FFF up go into a following 32-bit value, the largest short class tag is 0x8000 |
// 0x7FFE = 0xFFFE, which never collides with the new-class tag 0xFFFF.
constexpr uint16_t kNullTag = 0x0000;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kBigIndexTag = 0x7FFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint32_t kBigClassTag = 0x80000000u;
constexpr uint16_t kWideMarker = 0xFFFE;
// Class names are short; longer ones are refused before they are read.
constexpr uint16_t kMaxClassName = 64;
// Texts are read in pieces so that memory follows the bytes that really came.
constexpr size_t kTextChunk = 64 * 1024;

[[noreturn]] void Fail(int cause)
{
    CArchiveException::Throw(cause);
}

// Windows-1252 has these characters at 0x80 to 0x9F; the rest of 0x80 to
// 0xFF is Latin-1.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Maps one 16-bit unit to one byte: 0x2019 sits at table position 18 and gives 0x92. Units without
// a place in the code page become '?', among them 0x80 to 0x9F themselves, as well as each half of
// a surrogate pair.
char ToCp1252(uint16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c && c != 0)
            return static_cast<char>(0x80 + i);
    return '?';
}

} // namespace

CArchive::CArchive(CFile* file, unsigned mode, int bufferSize)
    : m_pFile(file), m_bLoading((mode & load) != 0)
{
    // The minimum of 16 also covers zero and negative sizes; with an empty buffer the loop in
    // Write would never advance.
    m_buffer.resize(static_cast<size_t>(std::max(bufferSize, 16)));
    m_loadEntries.push_back({nullptr, false}); // index 0: no object
}

CArchive::~CArchive()
{
    if (m_pFile && IsStoring()) {
        // A destructor must not let an exception out, above all while another one is already
        // unwinding the stack.
        try {
            FlushBuffer();
        } catch (...) {
        }
    }
}

void CArchive::CheckLoading() const
{
    // Using the archive in the wrong direction and using it after Close or Abort give different
    // causes: writeOnly or readOnly for the first, generic for the second.
    if (!m_bLoading)
        Fail(CArchiveException::writeOnly);
    if (!m_pFile)
        Fail(CArchiveException::generic);
}

void CArchive::CheckStoring() const
{
    if (m_bLoading)
        Fail(CArchiveException::readOnly);
    if (!m_pFile)
        Fail(CArchiveException::generic);
}

void CArchive::FlushBuffer()
{
    if (m_nEnd > 0) {
        size_t n = m_nEnd;
        // Emptied before the write, so that if Write throws, a later flush or the destructor does
        // not send the same bytes a second time.
        m_nEnd = 0;
        m_pFile->Write(m_buffer.data(), n);
    }
}

void CArchive::Flush()
{
    if (m_pFile && IsStoring()) {
        FlushBuffer();
        m_pFile->Flush();
    }
}

void CArchive::Close()
{
    if (m_pFile && IsStoring())
        FlushBuffer();
    // Reached only when the flush succeeded. The archive lets go of the file without closing it,
    // and any later read or write fails the null check.
    m_pFile = nullptr;
}

void CArchive::Abort()
{
    // With the count cleared and the file gone, neither a later Close nor the destructor writes
    // anything.
    m_nEnd = 0;
    m_pFile = nullptr;
}

// ---- raw bytes

void CArchive::Write(const void* data, size_t count)
{
    CheckStoring();
    const auto* in = static_cast<const uint8_t*>(data);
    while (count > 0) {
        // The buffer is flushed only when another byte needs room, so an exactly full buffer stays
        // pending until the next Write or a flush.
        if (m_nEnd == m_buffer.size())
            FlushBuffer();
        size_t n = std::min(count, m_buffer.size() - m_nEnd);
        std::memcpy(m_buffer.data() + m_nEnd, in, n);
        m_nEnd += n;
        in += n;
        count -= n;
    }
}

void CArchive::FillBuffer()
{
    m_nPos = 0;
    m_nEnd = 0;
    if (m_bEof)
        return;
    size_t n = m_pFile->Read(m_buffer.data(), m_buffer.size());
    m_nFetched += n;
    m_nEnd = n;
    // Only a read of zero bytes counts as the end, so a source that delivers in small pieces is
    // read on. Once set, the file is not asked again.
    if (n == 0)
        m_bEof = true;
}

size_t CArchive::Read(void* data, size_t count)
{
    CheckLoading();
    auto* out = static_cast<uint8_t*>(data);
    size_t done = 0;
    // A request larger than the buffer is served by several refills; the loop stops early only
    // when a refill brings nothing.
    while (done < count) {
        if (m_nPos == m_nEnd) {
            FillBuffer();
            if (m_nEnd == 0)
                break;
        }
        size_t n = std::min(count - done, m_nEnd - m_nPos);
        std::memcpy(out + done, m_buffer.data() + m_nPos, n);
        m_nPos += n;
        done += n;
    }
    return done;
}

void CArchive::ReadExact(void* data, size_t count)
{
    if (Read(data, count) != count)
        Fail(CArchiveException::endOfFile);
}

// Gives the bytes still to come as those in the buffer plus those not yet fetched. With a
// 10000-byte file read from its start, a 4096-byte buffer and 10 bytes taken, that is 4086 + 5904
// = 9990. Returns false when the length is unknown and the end has not been seen.
bool CArchive::KnownRemaining(uint64_t& remaining)
{
    // The file is asked only once, and a failure is remembered as an unknown length. The later
    // arithmetic relies on m_nFetched alone, so nothing else may move the file's position while
    // the archive is loading.
    if (!m_bLengthTried) {
        m_bLengthTried = true;
        try {
            uint64_t length = m_pFile->GetLength();
            uint64_t position = m_pFile->GetPosition();
            if (length >= position) {
                m_nFileEnd = length;
                // The file's position is already past what the buffer holds.
                m_nFileStart = position - m_nFetched;
                m_bLengthKnown = true;
            }
        } catch (const CException&) {
        }
    }
    uint64_t buffered = m_nEnd - m_nPos;
    if (m_bEof) {
        remaining = buffered;
        return true;
    }
    if (!m_bLengthKnown)
        return false;
    uint64_t consumed = m_nFileStart + m_nFetched;
    // The comparison keeps the unsigned subtraction from wrapping if more bytes were fetched than
    // the length first reported.
    remaining = buffered + (m_nFileEnd > consumed ? m_nFileEnd - consumed : 0);
    return true;
}

void CArchive::EnsureAvailable(uint64_t count)
{
    CheckLoading();
    uint64_t remaining = 0;
    if (KnownRemaining(remaining) && remaining < count)
        Fail(CArchiveException::endOfFile);
}

// ---- plain values

CArchive& CArchive::operator<<(uint8_t v)
{
    Write(&v, 1);
    return *this;
}

CArchive& CArchive::operator<<(uint16_t v)
{
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Write(b, 2);
    return *this;
}

CArchive& CArchive::operator<<(uint32_t v)
{
    // Shifting bytes out makes the stored order independent of the machine: 0x12345678 is written
    // as 78 56 34 12.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Write(b, 4);
    return *this;
}

CArchive& CArchive::operator<<(int32_t v)
{
    return *this << static_cast<uint32_t>(v);
}

CArchive& CArchive::operator<<(const CTime& t)
{
    // The stored field is 32-bit unsigned: times before 1970 or after 2106
    // cannot be kept and wrap.
    return *this << static_cast<uint32_t>(t.GetTime());
}

CArchive& CArchive::operator>>(uint8_t& v)
{
    CheckLoading();
    ReadExact(&v, 1);
    return *this;
}

CArchive& CArchive::operator>>(uint16_t& v)
{
    CheckLoading();
    uint8_t b[2];
    ReadExact(b, 2);
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return *this;
}

CArchive& CArchive::operator>>(uint32_t& v)
{
    CheckLoading();
    uint8_t b[4];
    ReadExact(b, 4);
    v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
        (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return *this;
}

CArchive& CArchive::operator>>(int32_t& v)
{
    uint32_t u;
    *this >> u;
    v = static_cast<int32_t>(u);
    return *this;
}

CArchive& CArchive::operator>>(CTime& t)
{
    uint32_t u;
    *this >> u;
    // The value is widened as unsigned, so a loaded time is never before 1970.
    t = CTime(static_cast<int64_t>(u));
    return *this;
}

// ---- texts

void CArchive::WriteTextLength(uint64_t n)
{
    // Each form gives up its top values as escapes. Length 254 is the single byte FE, 255 becomes
    // FF FF 00, and 65534 already takes the seven-byte form because FFFE in the 16-bit field is
    // the wide marker.
    if (n < 0xFF) {
        *this << static_cast<uint8_t>(n);
    } else if (n < 0xFFFE) {
        *this << static_cast<uint8_t>(0xFF) << static_cast<uint16_t>(n);
    } else {
        if (n > 0xFFFFFFFFu)
            Fail(CArchiveException::generic);
        *this << static_cast<uint8_t>(0xFF) << static_cast<uint16_t>(0xFFFF)
              << static_cast<uint32_t>(n);
    }
}

CArchive& CArchive::operator<<(const std::string& text)
{
    WriteTextLength(text.size());
    Write(text.data(), text.size());
    return *this;
}

// A length prefix, or kWideMarkerLength for the wide marker.
static constexpr uint64_t kWideMarkerLength = ~0ull;

uint64_t CArchive::ReadTextLength()
{
    uint8_t b;
    *this >> b;
    if (b < 0xFF)
        return b;
    uint16_t w;
    *this >> w;
    if (w == kWideMarker)
        return kWideMarkerLength;
    if (w < 0xFFFF)
        return w;
    uint32_t d;
    *this >> d;
    return d;
}

std::string CArchive::ReadWideText(uint64_t maxLength, bool& tooLong)
{
    // After the marker comes a second prefix, which counts 16-bit units and not bytes.
    uint64_t n = ReadTextLength();
    if (n == kWideMarkerLength) // only one marker may stand in front of a text
        Fail(CArchiveException::endOfFile);
    // Halving the limit avoids overflow from doubling n. With maxLength 10, five units pass and
    // six are refused.
    if (n > maxLength / 2) {
        tooLong = true;
        return {};
    }
    EnsureAvailable(n * 2);
    std::string out;
    uint8_t chunk[2 * 1024];
    while (n > 0) {
        // At most 1024 units are converted at a time, so the fixed stack buffer is enough for a
        // text of any length.
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof(chunk) / 2));
        ReadExact(chunk, take * 2);
        for (size_t i = 0; i < take; ++i) {
            uint16_t c = static_cast<uint16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
            out.push_back(ToCp1252(c));
        }
        n -= take;
    }
    return out;
}

bool CArchive::ReadString(std::string& text, uint64_t maxLength, bool takeWide)
{
    CheckLoading();
    uint64_t n = ReadTextLength();
    if (n == kWideMarkerLength) {
        if (!takeWide)
            return false;
        bool tooLong = false;
        std::string wide = ReadWideText(maxLength, tooLong);
        if (tooLong)
            return false;
        // The caller's text is assigned only after the whole text has arrived; a refusal or an
        // exception leaves it as it was.
        text = std::move(wide);
        return true;
    }
    if (n > maxLength)
        return false;
    // Refuses an impossible length before any memory is taken. When the remaining length is
    // unknown this passes, and the piecewise loop below is what limits the memory spent.
    EnsureAvailable(n);
    std::string out;
    while (out.size() < n) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), kTextChunk));
        size_t old = out.size();
        out.resize(old + take);
        ReadExact(out.data() + old, take);
    }
    text = std::move(out);
    return true;
}

CArchive& CArchive::operator>>(std::string& text)
{
    // With this limit no text is too long and the wide form is accepted, so ReadString either
    // succeeds or throws, and its result need not be checked.
    ReadString(text, UINT64_MAX);
    return *this;
}

// ---- counts

void CArchive::WriteCount(uint32_t count)
{
    // 65534 is stored as FE FF; 65535 is itself the escape, so it is stored as FF FF followed by
    // the full 32-bit count.
    if (count < 0xFFFF) {
        *this << static_cast<uint16_t>(count);
    } else {
        *this << static_cast<uint16_t>(0xFFFF) << count;
    }
}

uint32_t CArchive::ReadCount()
{
    uint16_t w;
    *this >> w;
    if (w != 0xFFFF)
        return w;
    uint32_t d;
    *this >> d;
    return d;
}

// ---- objects

uint32_t CArchive::NextStoreIndex()
{
    // The limit keeps every index clear of the top bit, which kBigClassTag uses to mark a class in
    // the 32-bit form.
    if (m_nStoreCount >= kMaxEntries)
        Fail(CArchiveException::badIndex);
    return ++m_nStoreCount;
}

void CArchive::WriteObject(const CObject* object)
{
    CheckStoring();
    if (!object) {
        *this << kNullTag;
        return;
    }
    // Identity is the object's address, so objects already written must stay alive until the
    // archive is finished; a new object at a freed address would be written as a reference to the
    // old one.
    auto known = m_storedObjects.find(object);
    if (known != m_storedObjects.end()) {
        if (known->second < kBigIndexTag)
            *this << static_cast<uint16_t>(known->second);
        else
            *this << kBigIndexTag << known->second;
        return;
    }
    const CRuntimeClass* cls = object->GetRuntimeClass();
    auto knownClass = m_storedClasses.find(cls);
    if (knownClass != m_storedClasses.end()) {
        if (knownClass->second < kBigIndexTag)
            *this << static_cast<uint16_t>(kClassTag | knownClass->second);
        else
            *this << kBigIndexTag << (kBigClassTag | knownClass->second);
    } else {
        std::string name = cls->m_lpszClassName;
        *this << kNewClassTag << static_cast<uint16_t>(cls->m_wSchema & 0xFFFF)
              << static_cast<uint16_t>(name.size());
        Write(name.data(), name.size());
        // The first object of a class takes two indexes, class 1 and object 2 in a fresh archive.
        // A second object of that class is then written with tag 0x8001 and becomes index 3.
        m_storedClasses[cls] = NextStoreIndex();
    }
    // Numbered before Serialize, so that nested objects get higher indexes, as in the reader, and
    // a cycle back to this object ends as a reference instead of endless recursion.
    m_storedObjects[object] = NextStoreIndex();
    const_cast<CObject*>(object)->Serialize(*this);
}

void CArchive::AddLoadEntry(const CRuntimeClass* cls, bool isClass)
{
    // The vector also holds the unused entry 0, hence the strict comparison: it allows exactly as
    // many real entries as NextStoreIndex does.
    if (m_loadEntries.size() > kMaxEntries)
        Fail(CArchiveException::badIndex);
    m_loadEntries.push_back({cls, isClass});
}

const CRuntimeClass* CArchive::ReadClassRecord()
{
    uint16_t schema, length;
    *this >> schema >> length;
    // Checked before the read because the name goes into a fixed array; 63 characters is the
    // longest accepted. The name has no terminator, so the string is built with its length.
    if (length >= kMaxClassName)
        Fail(CArchiveException::badClass);
    char name[kMaxClassName];
    ReadExact(name, length);
    const CRuntimeClass* cls = CRuntimeClass::FromName(std::string(name, length));
    if (!cls)
        Fail(CArchiveException::badClass);
    // Versionable classes accept any stored schema; none of our loaders reads
    // more than one layout, so the stored number is not kept.
    if (schema != (cls->m_wSchema & 0xFFFF) && !cls->IsVersionable())
        Fail(CArchiveException::badSchema);
    return cls;
}

// Reads the tag, settles the class from a new record or an earlier entry, checks it against the
// requested type, and only then creates the object and lets it load itself. A failure at any
// nesting level marks the archive broken, so later calls fail at once.
CObject* CArchive::ReadObject(const CRuntimeClass* requested)
{
    CheckLoading();
    // After a failed load the reader is out of step with the bytes.
    if (m_bBroken)
        Fail(CArchiveException::generic);
    try {
        uint16_t tag;
        *this >> tag;
        if (tag == kNullTag)
            return nullptr;

        uint32_t index = 0;
        bool classReference = false;
        if (tag == kBigIndexTag) {
            uint32_t big;
            *this >> big;
            classReference = (big & kBigClassTag) != 0;
            index = big & ~kBigClassTag;
        } else if (tag != kNewClassTag) {
            classReference = (tag & kClassTag) != 0;
            index = tag & ~kClassTag;
        }

        const CRuntimeClass* cls = nullptr;
        if (tag == kNewClassTag) {
            cls = ReadClassRecord();
            AddLoadEntry(cls, true);
        } else if (classReference) {
            // Index 0 is the placeholder, and the entry must be a class: in an archive starting
            // with one object, 0x8001 is valid while 0x8002 names the object's entry and is
            // refused.
            if (index == 0 || index >= m_loadEntries.size() || !m_loadEntries[index].isClass)
                Fail(CArchiveException::badIndex);
            cls = m_loadEntries[index].cls;
        } else {
            // An object reference. Every caller owns what it reads, so an
            // object handed out before may not come again: that is how a
            // hostile archive would get one object owned (and freed) twice.
            // The entries do not keep the objects: the caller may have freed
            // them already.
            Fail(CArchiveException::badIndex);
        }

        if (requested && !cls->IsDerivedFrom(requested))
            Fail(CArchiveException::badClass);
        // The depth limit bounds the recursion through Serialize: with 24 objects still loading, a
        // further one inside them is refused. Classes without a creation function cannot be loaded
        // at all.
        if (!cls->m_pfnCreateObject || m_nDepth >= kMaxDepth)
            Fail(CArchiveException::badClass);

        // The smart pointer frees a partly loaded object if AddLoadEntry or Serialize throws;
        // ownership passes to the caller only at release.
        std::unique_ptr<CObject> object(cls->CreateObject());
        // Added before Serialize to match the writer's numbering; adding it afterwards would shift
        // the index of everything nested inside.
        AddLoadEntry(cls, false);
        ++m_nDepth;
        try {
            object->Serialize(*this);
        } catch (...) {
            --m_nDepth;
            throw;
        }
        --m_nDepth;
        return object.release();
    } catch (const CArchiveException&) {
        m_bBroken = true;
        throw;
    } catch (const std::bad_alloc&) {
        // Running out of memory also leaves the read position inside an object, so the archive is
        // marked broken before the error is passed on as the library's memory exception.
        m_bBroken = true;
        AfxThrowMemoryException();
    } catch (...) {
        m_bBroken = true;
        throw;
    }
}
