// The built-in texts of the messages shown by start-up and control.
#pragma once

namespace host {

constexpr unsigned MSG_MISSING_KEY = 17;
constexpr const char* TXT_MISSING_KEY = "Missing registry key '%s'\nServer not loaded.";
constexpr unsigned MSG_CANNOT_CREATE = 18;
constexpr const char* TXT_CANNOT_CREATE = "Unable to create '%s'\nServer not loaded.";
constexpr unsigned MSG_BAD_EXPORTS = 19;
constexpr const char* TXT_BAD_EXPORTS =
    "Bad or missing EXPORTS file.\nPlease consult documentation regarding creation of an EXPORTS file.";
constexpr unsigned MSG_BAD_TRANSFER = 26;
constexpr const char* TXT_BAD_TRANSFER = "Invalid argument.\nTransfer size must be between 512 and %d";
constexpr unsigned MSG_USAGE = 27;
constexpr const char* TXT_USAGE = "Usage:\nZRWINSVR [/h] [/t:n] [/l:logfile]";

}  // namespace host
