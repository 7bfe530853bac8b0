#pragma once
// TWINSTALL: what the product's setup program calls. Five C functions, each
// taking a window (a QWidget* of the caller, or none), a pointer to a 32-bit
// value and a text, and answering 1 for done and 0 for failed.
//
//   EditMapisvc (-, -, installation directory)  registers the MAPI services in
//                                               MAPISVC.INF
//   RunWizard   (owner, what, directory)        *what 0: the MAPI profile wizard;
//                                               1: KORVOAdmin, waited for
//   ShowBitmap  (setup window, index, -)        shows illustration 0..4 over it
//   HideBitmap  (-, -, -)                       takes it away again
//   CheckMapi   (-, -, -)                       1 when MAPI ("mapi32.dll") loads
//
// The installation directory is an absolute path without line breaks (it
// need not exist yet); file names are appended to it (a missing final '/' is
// added). MAPISVC.INF
// is the file TW_MAPISVC_INF names, else $XDG_CONFIG_HOME/Quorvane/MAPISVC.INF.
#include <cstdint>

extern "C" {
int EditMapisvc(void* window, uint32_t* value, const char* text);
int RunWizard(void* window, uint32_t* value, const char* text);
int ShowBitmap(void* window, uint32_t* value, const char* text);
int HideBitmap(void* window, uint32_t* value, const char* text);
int CheckMapi(void* window, uint32_t* value, const char* text);

// The profile wizard's entry point "LAUNCHWIZARD" in the MAPI library: the
// owner window, flags, the services to add (ending with a null pointer), the
// size of the profile-name buffer and that buffer.
typedef long (*LAUNCHWIZARDENTRY)(void* parent, unsigned long flags, const char** services,
                                  unsigned long bufferMax, char* newProfileName);
}

constexpr unsigned long MAPI_PW_LAUNCHED_BY_CONFIG = 0x00000002;
constexpr unsigned long MAPI_PW_PROVIDER_UI_ONLY = 0x00000008;
