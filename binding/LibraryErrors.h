#pragma once
// Why a library call failed: the text of its error code and the last
// error-level line the libraries logged on the calling thread. Engine
// messages get both appended, so that a refusal says what was refused.
#include <cstdarg>
#include <string>

// Notes a library message of that level for the calling thread; only
// error-level messages (AV_LOG_ERROR and more severe) are kept. Messages
// logged in pieces count once their line feed arrives.
void NoteLibraryMessage(int level, const char* format, va_list arguments);

// Forgets the calling thread's last error line: call it before a library
// call whose failure is to be explained.
void ClearLibraryErrorLine();

// The calling thread's last complete error line, empty when none.
std::string LibraryErrorLine();

// av_strerror's text of the code.
std::string LibraryErrorText(int code);

// message + ": " + the code's text + " (" + the last error line + ")"; the
// bracket is left out when the thread logged no error line, and a line that
// only repeats the code's text is left out too.
std::string WithLibraryReason(const std::string& message, int code);

// The libraries' default log output, with each error line noted for the
// logging thread. For programs that use the engine without the component,
// whose own log relay notes the lines itself.
void InstallErrorNotingLogCallback();
