/*
 * Checks the packed configuration records and moves text in and out of their fixed fields. The id
 * picks the least size a record may have, and an unknown id or a shorter record is refused before
 * its contents are looked at. The size is then compared with the count inside the record, and the
 * entries after the head are walked only when the two agree. Nothing is kept between calls.
 */
#include "postoffice/Records.h"

#include "postoffice/PostOffice.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the records are stored in their in-memory form, which must be little-endian");

namespace po {

size_t DefaultRecordSize(uint32_t id)
{
    switch (id) {
    case POPROP_NOMAILBOX: return sizeof(PO_NOMAILBOX_INFO);
    case POPROP_DIALUP: return sizeof(PO_DIALUP_INFO);
    case POPROP_ROUTING: return sizeof(PO_ROUTING_INFO);
    case POPROP_LOCALDOMAINS: return sizeof(PO_LOCALDOMAINS_INFO);
    case POPROP_LOG: return sizeof(PO_LOG_INFO);
    default: return 0;
    }
}

static bool Terminated(const char* field, size_t size)
{
    return memchr(field, 0, size) != nullptr;
}

bool ValidateRecord(uint32_t id, const void* data, size_t size, std::string& why)
{
    // The result is whether why is still empty, so text left from an earlier call would refuse a
    // good record and skip the loops below.
    why.clear();
    const auto* bytes = static_cast<const char*>(data);
    const size_t fixed = DefaultRecordSize(id);
    if (fixed == 0) {
        why = "unknown property id " + std::to_string(id);
        return false;
    }
    // Null data is refused here too, so the copies below have at least the fixed struct to read.
    if (size < fixed || data == nullptr) {
        why = "record too short: " + std::to_string(size) + " bytes, at least " + std::to_string(fixed);
        return false;
    }
    switch (id) {
    case POPROP_LOG: {
        PO_LOG_INFO r;
        memcpy(&r, bytes, sizeof r);
        if (size != sizeof r)
            why = "the log record is 288 bytes";
        else if (!Terminated(r.szPath, sizeof r.szPath))
            why = "log path not terminated";
        break;
    }
    case POPROP_DIALUP: {
        PO_DIALUP_INFO r;
        memcpy(&r, bytes, sizeof r);
        if (size != sizeof r)
            why = "the dial-up record is 260 bytes";
        else if (!Terminated(r.szEntry, sizeof r.szEntry))
            why = "dial-up entry not terminated";
        break;
    }
    case POPROP_NOMAILBOX: {
        PO_NOMAILBOX_INFO r;
        memcpy(&r, bytes, sizeof r);
        if (size != sizeof r)
            why = "the no-mailbox record is 520 bytes";
        else if (!Terminated(r.szMailbox, sizeof r.szMailbox) || !Terminated(r.szFolder, sizeof r.szFolder))
            why = "no-mailbox text not terminated";
        break;
    }
    case POPROP_ROUTING: {
        PO_ROUTING_INFO r;
        memcpy(&r, bytes, sizeof r);
        // With 2 exceptions the record must be 520 + 2 * 512 = 1544 bytes. The loop below runs
        // only if this held, so a count that is too large cannot lead it past the data.
        if (size != sizeof r + size_t(r.nExceptions) * sizeof(PO_ROUTING_EXCEPTION))
            why = "routing record size does not match its exception count";
        else if (!Terminated(r.szRelayHost, sizeof r.szRelayHost) || !Terminated(r.szDnsServer, sizeof r.szDnsServer))
            why = "routing host not terminated";
        for (unsigned i = 0; why.empty() && i < r.nExceptions; i++) {
            PO_ROUTING_EXCEPTION e;
            memcpy(&e, bytes + sizeof r + i * sizeof e, sizeof e);
            if (!Terminated(e.szDomain, sizeof e.szDomain) || !Terminated(e.szHost, sizeof e.szHost))
                why = "routing exception text not terminated";
        }
        break;
    }
    case POPROP_LOCALDOMAINS: {
        PO_LOCALDOMAINS_INFO r;
        memcpy(&r, bytes, sizeof r);
        if (size != sizeof r + size_t(r.nDomains) * PO_LOCALDOMAIN_SIZE)
            why = "local-domains record size does not match its domain count";
        // With 3 domains the record is 770 + 3 * 256 = 1538 bytes, and the name at i = 1 starts at
        // byte 1026.
        for (unsigned i = 0; why.empty() && i < r.nDomains; i++)
            if (!Terminated(bytes + sizeof r + i * PO_LOCALDOMAIN_SIZE, PO_LOCALDOMAIN_SIZE))
                why = "local domain not terminated";
        break;
    }
    }
    return why.empty();
}

bool SetField(char* field, size_t fieldSize, const std::string& text)
{
    // The terminator needs a byte, so a 256-byte field takes at most 255 characters. Text with a
    // zero inside would read back cut short.
    if (text.size() >= fieldSize || text.find('\0') != std::string::npos)
        return false;
    // Clearing the whole field ends the text and leaves nothing of a longer old one in the stored
    // bytes.
    memset(field, 0, fieldSize);
    memcpy(field, text.data(), text.size());
    return true;
}

std::string GetField(const char* field, size_t fieldSize)
{
    const void* end = memchr(field, 0, fieldSize);
    return std::string(field, end ? static_cast<const char*>(end) - field : fieldSize);
}

} // namespace po
