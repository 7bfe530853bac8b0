/*
 * Remembers the product type in one atomic and derives the profile name and settings section from
 * a fixed table. Both setters store the type, and the section getters look it up again on each
 * call, so a type must be set before they give a name.
 */
#include "server/core/ProductIdentity.h"

#include "platform/WinApp.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> g_productType{0};

struct Identity {
    const char* profileName;
    const char* section;
    const char* debugSection;
};

// Indexed by type - 1.
const Identity kIdentities[] = {
    {"Tarnwick", "Windows Messaging", "Windows Messaging\\Debug"},
    {"Tarnwick Lite", "Windows Messaging", "Windows Messaging\\Debug"},
    {"Tarnwick", "Settings", "Debug"},
    {"Tarnwick Lite", "Settings", "Debug"},
    {"Wardvale Workshop", "Settings", "Debug"},
    {"Tarnwick Administrator", "Settings", "Debug"},
    {"Tarnwick Server", "Settings", "Debug"},
    {"Wardvale Server", "Settings", "Debug"},
};

// The upper bound must match the number of table rows. Type 7 gives index 6, "Tarnwick Server".
const Identity* Find(int type)
{
    return type >= 1 && type <= 8 ? &kIdentities[type - 1] : nullptr;
}

} // namespace

void SetProductIdentity(int type, std::string* registryKey, std::string* profileName)
{
    // Stored even when out of range: GetProductType then returns it, while the section lookups
    // give an empty name.
    g_productType = type;
    if (registryKey)
        *registryKey = "Quorvane";
    if (const Identity* id = Find(type); id && profileName)
        *profileName = id->profileName;
}

void SetProductType(int type)
{
    CWinApp* app = AfxGetApp();
    SetProductIdentity(type, app ? &app->m_pszRegistryKey : nullptr, app ? &app->m_pszProfileName : nullptr);
}

int GetProductType()
{
    return g_productType;
}

int GetSettingsSection(char* buffer, bool bDebug)
{
    std::string name = GetSettingsSectionName(bDebug);
    // strncpy writes no terminator when the name fills all 255 bytes, so the last byte is set
    // separately. "Settings" returns 9, an empty name 1.
    std::strncpy(buffer, name.c_str(), 255);
    buffer[255] = '\0';
    return static_cast<int>(std::strlen(buffer)) + 1;
}

std::string GetSettingsSectionName(bool bDebug)
{
    const Identity* id = Find(g_productType);
    if (!id)
        return {};
    return bDebug ? id->debugSection : id->section;
}
