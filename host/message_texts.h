// The built-in texts of the messages shown by start-up and control.
#pragma once

namespace host {

constexpr unsigned MSG_MISSING_KEY = 17;
constexpr const char* TXT_MISSING_KEY = "Missing registry key '%s'\nServer not loaded.";
constexpr unsigned MSG_CANNOT_CREATE = 18;
constexpr const char* TXT_CANNOT_CREATE = "Unable to create '%s'\nServer not loaded.";
// The Installation Directory value is there but cannot serve, or there is
// no registry file at all: said as what it is, not as a missing key.
constexpr unsigned MSG_NO_REGISTRY_FILE = 60;
constexpr const char* TXT_NO_REGISTRY_FILE = "The registry file '%s' does not exist\nServer not loaded.";
constexpr unsigned MSG_VALUE_NOT_STRING = 61;
constexpr const char* TXT_VALUE_NOT_STRING = "Registry value '%s' is not a string\nServer not loaded.";
constexpr unsigned MSG_VALUE_TOO_LONG = 62;
constexpr const char* TXT_VALUE_TOO_LONG = "Registry value '%s' is longer than %u characters\nServer not loaded.";
constexpr unsigned MSG_BAD_EXPORTS = 19;
constexpr const char* TXT_BAD_EXPORTS =
    "Bad or missing EXPORTS file.\nPlease consult documentation regarding creation of an EXPORTS file.";
constexpr unsigned MSG_BAD_TRANSFER = 26;
constexpr const char* TXT_BAD_TRANSFER = "Invalid argument.\nTransfer size must be between 512 and %d";
constexpr unsigned MSG_USAGE = 27;
constexpr const char* TXT_USAGE = "Usage:\nZRWINSVR [/h] [/t:n] [/l:logfile]";

}  // namespace host
