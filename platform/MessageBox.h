#pragma once
// The message-box service. With a display it is a QMessageBox on the
// user-interface thread; without one (Qt's offscreen platform, a server on a
// headless machine) the text goes to standard error and to the installed log
// sink, and the default button answers. Tests install a responder that
// answers instead (and sees what was asked).
#include <functional>
#include <string>

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr unsigned MB_ICONHAND = 0x10;
constexpr unsigned MB_ICONSTOP = MB_ICONHAND;
constexpr unsigned MB_ICONERROR = MB_ICONHAND;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr unsigned MB_ICONASTERISK = 0x40;
constexpr unsigned MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr unsigned MB_ICONMASK = 0xF0;
constexpr unsigned MB_DEFBUTTON1 = 0x0;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
constexpr unsigned MB_DEFMASK = 0xF00;
constexpr unsigned MB_APPLMODAL = 0x0;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr unsigned MB_TASKMODAL = 0x2000;
constexpr unsigned MB_SETFOREGROUND = 0x10000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows text with the application title as caption; returns the button.
// Callable from any thread (a box is always shown on the user-interface
// thread, the caller waits).
int AfxMessageBox(const std::string& text, unsigned type = MB_OK, unsigned helpId = 0);
// The same with the string-table text of id.
int AfxMessageBox(unsigned idPrompt, unsigned type = MB_OK, unsigned helpId = 0);

namespace tw {

// Answers every box instead of showing it (nullptr: back to normal).
using MessageBoxResponder = std::function<int(const std::string& caption, const std::string& text, unsigned type)>;
void SetMessageBoxResponder(MessageBoxResponder responder);

// Where a box's text goes besides standard error when no display answers.
void SetMessageBoxLogSink(std::function<void(const std::string& text, unsigned type)> sink);

// The button a box of this type answers by default.
int DefaultMessageBoxAnswer(unsigned type);

// True when the program runs without a display (offscreen or no GUI yet).
bool IsHeadless();

} // namespace tw
