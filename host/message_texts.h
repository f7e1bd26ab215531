// The built-in texts of the messages shown by start-up and control.
#pragma once

namespace host {

// Pairs message numbers with built-in English texts, which callers hand together to load_message.
// Several texts are printf formats whose result goes to show_error_box, so the order and type of
// their conversions must match the arguments at the call. The numbers are not in sequence here, so
// look through the whole list before taking a new one.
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
// Takes the value name first, then the limit as an unsigned number.
constexpr const char* TXT_VALUE_TOO_LONG = "Registry value '%s' is longer than %u characters\nServer not loaded.";
constexpr unsigned MSG_BAD_EXPORTS = 19;
constexpr const char* TXT_BAD_EXPORTS =
    "Bad or missing EXPORTS file.\nPlease consult documentation regarding creation of an EXPORTS file.";
constexpr unsigned MSG_BAD_TRANSFER = 26;
// The lower bound is fixed in the text; only the upper one is an argument, passed as an int.
constexpr const char* TXT_BAD_TRANSFER = "Invalid argument.\nTransfer size must be between 512 and %d";
constexpr unsigned MSG_USAGE = 27;
constexpr const char* TXT_USAGE = "Usage:\nZRWINSVR [/h] [/t:n] [/l:logfile]";
constexpr unsigned MSG_NO_BINARY_PATH = 20;
constexpr const char* TXT_NO_BINARY_PATH = "Install service failed: Could not get binary excutable path.";
constexpr unsigned MSG_INSTALL_FAILED = 21;
// Receives the system's error text and then the code, in hexadecimal with at least two digits: 5
// shows as 0x05, 1060 as 0x424.
constexpr const char* TXT_INSTALL_FAILED = "Install service failed: %s (0x%02x)";
constexpr unsigned MSG_INSTALLED = 22;
constexpr const char* TXT_INSTALLED = "%s installed successfully.";
constexpr unsigned MSG_DELETE_FAILED = 23;
// Takes the same two arguments as the install failure; remove_service shows it only if
// system_error_text returned a non-zero length.
constexpr const char* TXT_DELETE_FAILED = "Delete service failed: %s (0x%02x)";
constexpr unsigned MSG_DELETED = 24;
constexpr const char* TXT_DELETED = "%s deleted successfully.";
constexpr unsigned MSG_REMOTE_CONFIGURATION = 25;
// Passed as the argument of a "%s" format, not as the format itself, so a percent sign in it would
// be printed unchanged.
constexpr const char* TXT_REMOTE_CONFIGURATION = "Remote Configuration in Progress.\nConfigure Unavailable.";
constexpr unsigned MSG_NO_MEMORY_EXPORTS = 28;
constexpr const char* TXT_NO_MEMORY_EXPORTS = "Not enough memory to display exports";
constexpr unsigned MSG_NO_MEMORY_PARAMETERS = 29;
constexpr const char* TXT_NO_MEMORY_PARAMETERS = "%s - Not enough memory to display all parameters";
constexpr unsigned MSG_EVERYONE = 30;
constexpr const char* TXT_EVERYONE = "(everyone)";
constexpr unsigned MSG_EXPORTS_RELOADED = 31;
constexpr const char* TXT_EXPORTS_RELOADED = "Exports reloaded";

}  // namespace host
