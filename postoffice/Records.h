#pragma once
// The configuration records of the post office, read and written whole through
// CIServerConfig::GetProperty / SetProperty. Every record is a fixed byte
// layout, little-endian, packed; texts are zero-terminated inside their field.
// The structs mirror those bytes exactly (this code runs only on little-endian
// machines, which the static_asserts below and in Records.cpp make sure of).
#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)

// POPROP_LOG: where the log goes and what it records.
struct PO_LOG_INFO {
    char szPath[280];   // log file path
    uint32_t dwEnabled; // the log is opened only when this is 1
    uint32_t dwMask;    // category bits
};
static_assert(sizeof(PO_LOG_INFO) == 288);
static_assert(offsetof(PO_LOG_INFO, dwEnabled) == 280);
static_assert(offsetof(PO_LOG_INFO, dwMask) == 284);

constexpr uint8_t PO_ROUTING_USE_DNS = 0x01;
constexpr uint8_t PO_ROUTING_USE_RELAY = 0x02;

struct PO_ROUTING_EXCEPTION {
    char szDomain[256]; // recipient domain
    char szHost[256];   // host that takes that domain's mail
};
static_assert(sizeof(PO_ROUTING_EXCEPTION) == 512);

// POPROP_ROUTING: the fixed head; nExceptions PO_ROUTING_EXCEPTION records
// follow it, so the whole record is 520 + 512 * nExceptions bytes.
struct PO_ROUTING_INFO {
    uint8_t bFlags;          // PO_ROUTING_USE_DNS | PO_ROUTING_USE_RELAY
    uint8_t bReserved1;
    char szRelayHost[256];
    char szDnsServer[256];
    uint16_t wReserved2;
    uint16_t nRetryMinutes;  // period of the outgoing worker
    uint16_t nExceptions;
};
static_assert(sizeof(PO_ROUTING_INFO) == 520);
static_assert(offsetof(PO_ROUTING_INFO, szRelayHost) == 2);
static_assert(offsetof(PO_ROUTING_INFO, szDnsServer) == 258);
static_assert(offsetof(PO_ROUTING_INFO, nRetryMinutes) == 516);
static_assert(offsetof(PO_ROUTING_INFO, nExceptions) == 518);

constexpr uint16_t PO_NOMAILBOX_FORWARD = 0;
constexpr uint16_t PO_NOMAILBOX_SAVE_FILE = 1;
constexpr uint16_t PO_NOMAILBOX_REPORT = 2;

// POPROP_NOMAILBOX: what happens to mail for a mailbox that does not exist.
struct PO_NOMAILBOX_INFO {
    uint16_t nMode;
    char szMailbox[256]; // mode 0: the mailbox that takes the mail
    char szFolder[262];  // mode 1: the folder the mail is saved into
};
static_assert(sizeof(PO_NOMAILBOX_INFO) == 520);
static_assert(offsetof(PO_NOMAILBOX_INFO, szMailbox) == 2);
static_assert(offsetof(PO_NOMAILBOX_INFO, szFolder) == 258);

// POPROP_LOCALDOMAINS: the fixed head; nDomains names of 256 bytes follow, so
// the whole record is 770 + 256 * nDomains bytes.
struct PO_LOCALDOMAINS_INFO {
    char reserved[768]; // kept zero by this store
    uint16_t nDomains;
};
static_assert(sizeof(PO_LOCALDOMAINS_INFO) == 770);
constexpr size_t PO_LOCALDOMAIN_SIZE = 256;

// POPROP_DIALUP: dial a connection before sending.
struct PO_DIALUP_INFO {
    uint16_t nEnabled;  // 1: dial first
    char szEntry[258];  // connection entry name
};
static_assert(sizeof(PO_DIALUP_INFO) == 260);
static_assert(offsetof(PO_DIALUP_INFO, szEntry) == 2);

#pragma pack(pop)

namespace po {

// Size of a record that was never set (all zeros), 0 for an unknown id.
size_t DefaultRecordSize(uint32_t id);

// Checks a whole record before it is stored: its size against its count
// fields, and that every text ends inside its field. Empty why on success.
bool ValidateRecord(uint32_t id, const void* data, size_t size, std::string& why);

// Copies text into a fixed field with its terminator; false (and the field
// untouched) when it does not fit.
bool SetField(char* field, size_t fieldSize, const std::string& text);
// The text of a field up to its terminator (or its end).
std::string GetField(const char* field, size_t fieldSize);

} // namespace po
