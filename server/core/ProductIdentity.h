#pragma once
// Product identity: which product this program is, and with it the profile
// (the INI file named after the product) and the section its settings live in.
#include <string>

constexpr int PRODUCT_TYPE_MESSAGING = 1;
constexpr int PRODUCT_TYPE_MESSAGING_LITE = 2;
constexpr int PRODUCT_TYPE_CLIENT = 3;
constexpr int PRODUCT_TYPE_CLIENT_LITE = 4;
constexpr int PRODUCT_TYPE_WARDVALE_WORKSHOP = 5;
constexpr int PRODUCT_TYPE_ADMINISTRATOR = 6;
constexpr int PRODUCT_TYPE_SERVER = 7;
constexpr int PRODUCT_TYPE_WARDVALE_SERVER = 8;

// Remembers type; sets *registryKey to "Quorvane" and, for types 1 to 8,
// *profileName to the product's profile name (other types leave it).
void SetProductIdentity(int type, std::string* registryKey, std::string* profileName);
// The same on the application object's registry key and profile name.
void SetProductType(int type);
int GetProductType();
// Writes the settings section of the remembered type into a 256-byte buffer;
// returns its length plus one. A type outside 1 to 8 gives "".
int GetSettingsSection(char* buffer, bool bDebug);
std::string GetSettingsSectionName(bool bDebug);
