// The engine's error texts. They are fixed English strings, never translated:
// other programs and scripts match on them.
#pragma once

namespace dbf {

inline constexpr const char* STRING_FILE_NOT_FOUND = "Open: file not found: \"%s\".";
inline constexpr const char* STRING_NEED_EXCLUSIVE_ACCESS =
    "Exclusive access is required for this operation.";
inline constexpr const char* STRING_INVALID_DBF_FILE = "Invalid DBF file.";
inline constexpr const char* STRING_INVALID_FIELD_COUNT =
    "Invalid field count: %d (must be between 1 and 4095).";
inline constexpr const char* STRING_INVALID_FIELD_TYPE =
    "Cannot create field \"%s\", VCL field type %x not supported by DBF.";
inline constexpr const char* STRING_RECORD_LOCKED = "Record locked.";
inline constexpr const char* STRING_WRITE_ERROR = "Error while writing occurred. (Disk full?)";
inline constexpr const char* STRING_WRITE_INDEX_ERROR =
    "Error while writing occurred; indexes probably corrupted. (Disk full?)";
inline constexpr const char* STRING_KEY_VIOLATION =
    "Key violation. (Key already present in file).\r\nIndex: %s\r\nRecord=%d Key='%s'.";
inline constexpr const char* STRING_INVALID_INDEX_TYPE =
    "Invalid index type: can only be string or float.";
inline constexpr const char* STRING_TOO_MANY_INDEXES =
    "Can not create index: too many indexes in file.";
inline constexpr const char* STRING_INDEX_BASED_ON_UNKNOWN_FIELD =
    "Index based on unknown field \"%s\".";
inline constexpr const char* STRING_INDEX_BASED_ON_INVALID_FIELD =
    "Field \"%s\" is an invalid field type to base index on.";
inline constexpr const char* STRING_INDEX_EXPR_TOO_LONG =
    "Index result for \"%s\" too long, >100 characters (%d).";
inline constexpr const char* STRING_INDEX_NOT_EXIST = "Index \"%s\" does not exist.";

// Texts of our own, for damage the original formats never anticipated. They
// follow the style of the fixed texts above.
inline constexpr const char* STRING_INVALID_HEADER_SIZE =
    "Invalid DBF file: header size %d does not fit the field descriptors.";
inline constexpr const char* STRING_INVALID_RECORD_SIZE =
    "Invalid DBF file: record size %d does not match the fields (%d).";
inline constexpr const char* STRING_DEFINITION_TOO_LARGE =
    "Cannot create table: %s of %d bytes exceeds the format's limit of 65535.";
// Memo files: refusals of WriteMemo and OpenMemo (nothing has been written when they are raised).
inline constexpr const char* STRING_MEMO_FILE_MISSING =
    "Cannot write memo: the memo file \"%s\" is missing.";
inline constexpr const char* STRING_MEMO_NO_BLOCK_LENGTH =
    "Cannot write memo: the memo file \"%s\" has no block length.";
inline constexpr const char* STRING_MEMO_FILE_TOO_LARGE =
    "Cannot write memo: the memo file \"%s\" would exceed 4 GB.";
inline constexpr const char* STRING_INVALID_MEMO_BLOCK_SIZE =
    "Invalid memo block size: %d (must be between 0 and 65535).";

inline constexpr const char* STRING_NEED_WRITE_ACCESS =
    "Write access is required for this operation.";
// A lock request the system refused for another reason than a conflict.
inline constexpr const char* STRING_LOCK_FAILED = "Cannot lock \"%s\": %s.";

inline constexpr const char* STRING_INVALID_INDEX_FILE = "Invalid index file \"%s\": %s.";

} // namespace dbf
