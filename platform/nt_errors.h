// NT error codes (Win32 ERROR_* and NTSTATUS values) that the platform layer
// returns and that the subsystems' error tables map. The numbers are the
// published NT ones, so tables written against NT read the same here.
#pragma once
#include <cstdint>

namespace platform {

// Zero is the one value callers may test as false: resolve() does if (err) on the result of
// parse_nt_path, so no failure code may be 0.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
// The path resolver returns this when a directory on the way is missing or isn't a directory, and
// when a path has no drive letter. A missing last component is not an error there: the call
// succeeds with exists set to false.
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
// Path resolution gives this when a link would lead out of the drive root, by a ".." at the root
// or by an absolute target elsewhere.
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
// parse_nt_path answers this when the colon is in place but the character before it is no letter:
// "1:\a" gets 15, while "\a", having no colon, gets 3.
constexpr uint32_t ERROR_INVALID_DRIVE = 15;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_CRC = 23;
constexpr uint32_t ERROR_SEEK = 25;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_SHARING_BUFFER_EXCEEDED = 36;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_CANNOT_MAKE = 82;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_DRIVE_LOCKED = 108;
constexpr uint32_t ERROR_OPEN_FAILED = 110;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
// parse_nt_path returns this for a forbidden character, and also for a component that is empty
// once trailing dots and blanks are gone, such as "...".
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
constexpr uint32_t ERROR_SEEK_ON_DEVICE = 132;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_PATH_BUSY = 148;
constexpr uint32_t ERROR_NOT_LOCKED = 158;
constexpr uint32_t ERROR_BAD_PATHNAME = 161;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_NOT_OWNER = 288;
constexpr uint32_t ERROR_TOO_MANY_LINKS = 1142;
// From here on the values are not in numeric order, so search the whole list before adding one.
constexpr uint32_t ERROR_END_OF_MEDIA = 1100;
constexpr uint32_t ERROR_NO_MEDIA_IN_DRIVE = 1112;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_DISK_OPERATION_FAILED = 1127;
constexpr uint32_t ERROR_DISK_RECALIBRATE_FAILED = 1126;
constexpr uint32_t ERROR_RETRY = 1237;
constexpr uint32_t ERROR_CAN_NOT_COMPLETE = 1003;
constexpr uint32_t ERROR_FILE_INVALID = 1006;
constexpr uint32_t ERROR_FILE_CORRUPT = 1392;
constexpr uint32_t ERROR_DISK_CORRUPT = 1393;
constexpr uint32_t ERROR_INVALID_OWNER = 1307;
constexpr uint32_t ERROR_INVALID_PRIMARY_GROUP = 1308;
constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr uint32_t ERROR_NO_SUCH_USER = 1317;
constexpr uint32_t ERROR_NO_SUCH_GROUP = 1319;
constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
constexpr uint32_t ERROR_ACCOUNT_RESTRICTION = 1327;
// The account lookups use this one code for an unknown name or SID, an empty account part, a zero
// byte in the name and a failed NSS call; callers can't tell these cases apart.
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_INVALID_SID = 1337;
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr uint32_t ERROR_INVALID_ACL = 1336;
constexpr uint32_t ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
// Account lookups serve only the local computer; a system name that isn't empty and differs from
// its name gets this code.
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr uint32_t ERROR_CANT_ACCESS_FILE = 1920;
// net_get_dc_name returns this as its result and leaves the last error alone, unlike the lookups
// that go through set_last_error.
constexpr uint32_t NERR_DCNotFound = 2453;
// File layer.
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_INVALID_LOCK_RANGE = 307;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// NTSTATUS values of the native calls (NtQueryInformationFile and friends).
constexpr uint32_t STATUS_SUCCESS = 0x00000000;
// The top two bits of an NTSTATUS give the severity: 0x8... is a warning and 0xC... an error.
// These constants are unsigned, so a signed test such as status < 0 is never true on them; compare
// the value or the top bits.
constexpr uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr uint32_t STATUS_NO_MORE_FILES = 0x80000006;
constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr uint32_t STATUS_INVALID_HANDLE = 0xC0000008;
constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;
constexpr uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
constexpr uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
constexpr uint32_t STATUS_DISK_FULL = 0xC000007F;
constexpr uint32_t STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
constexpr uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr uint32_t STATUS_NOT_SAME_DEVICE = 0xC00000D4;
constexpr uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
constexpr uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
constexpr uint32_t STATUS_NAME_TOO_LONG = 0xC0000106;
constexpr uint32_t STATUS_CANNOT_DELETE = 0xC0000121;
constexpr uint32_t STATUS_TOO_MANY_LINKS = 0xC0000265;
// The account and security codes start a new run here, out of numeric order with those above.
constexpr uint32_t STATUS_ACCOUNT_RESTRICTION = 0xC000006E;
constexpr uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
constexpr uint32_t STATUS_NO_SUCH_USER = 0xC0000064;
constexpr uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;
constexpr uint32_t STATUS_ACCOUNT_DISABLED = 0xC0000072;
constexpr uint32_t STATUS_INVALID_OWNER = 0xC000005A;
constexpr uint32_t STATUS_INVALID_PRIMARY_GROUP = 0xC000005B;
constexpr uint32_t STATUS_NONE_MAPPED = 0xC0000073;
constexpr uint32_t STATUS_INVALID_ACL = 0xC0000077;
constexpr uint32_t STATUS_INVALID_SID = 0xC0000078;
constexpr uint32_t STATUS_INVALID_SECURITY_DESCR = 0xC0000079;
constexpr uint32_t STATUS_ALLOTTED_SPACE_EXCEEDED = 0xC0000099;
constexpr uint32_t STATUS_NO_MEMORY = 0xC0000017;
// File layer.
constexpr uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;
constexpr uint32_t STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
constexpr uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
constexpr uint32_t STATUS_END_OF_FILE = 0xC0000011;
constexpr uint32_t STATUS_OBJECT_PATH_SYNTAX_BAD = 0xC000003B;
constexpr uint32_t STATUS_FILE_LOCK_CONFLICT = 0xC0000054;
constexpr uint32_t STATUS_LOCK_NOT_GRANTED = 0xC0000055;
constexpr uint32_t STATUS_RANGE_NOT_LOCKED = 0xC000007E;
constexpr uint32_t STATUS_DEVICE_NOT_READY = 0xC00000A3;
constexpr uint32_t STATUS_NO_SUCH_DEVICE = 0xC000000E;
constexpr uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;

// The NTSTATUS of a Win32 error code the file layer produces (the reverse
// of NT's own status-to-error mapping, for the native calls).
uint32_t nt_status_of_error(uint32_t error);

// The calling thread's last NT error, as GetLastError/SetLastError keep it.
uint32_t get_last_error();
// The account lookups call this only when they fail, so after a success the value of an earlier
// failure stays. Read it only after such a call has returned false.
void set_last_error(uint32_t code);

}  // namespace platform
