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
// A read-only open of a table whose last change of several files was not
// finished (its writer died): the index files may miss records of it.
inline constexpr const char* STRING_INDEXES_BEHIND =
    "A change of the table and its indexes was interrupted; the indexes may miss records until "
    "the table is opened for writing, which repairs them.";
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
inline constexpr const char* STRING_HEADER_PAST_FILE =
    "Invalid DBF file: header size %d exceeds the file's %d bytes.";
inline constexpr const char* STRING_RECORD_ONE_SHORT =
    "Invalid DBF file: record size %d leaves out the deletion flag; field \"%s\" is read as "
    "%d characters and the table cannot be written.";
inline constexpr const char* STRING_RECORD_STRIDE_FULL =
    "Invalid DBF file: record size %d leaves out the deletion flag; the records are read %d "
    "bytes apart, as the file's length shows, and the table cannot be written.";
inline constexpr const char* STRING_VARLENGTH_NULLABLE =
    "Cannot open the table: field \"%s\" of type %s (FoxPro varchar or varbinary) may be null, "
    "which this engine does not read.";
inline constexpr const char* STRING_VALUE_NOT_HEX = "is not bytes in hexadecimal (two digits each)";
inline constexpr const char* STRING_FOXPRO_NO_TAGS =
    "Cannot create a tag for a FoxPro table: its indexes are .cdx files, which this engine "
    "does not write.";
inline constexpr const char* STRING_UNKNOWN_CPG =
    "The code page file \"%s\" names no code page this system converts (\"%s\"); code page %d "
    "is used.";
inline constexpr const char* STRING_DEFINITION_TOO_LARGE =
    "Cannot create table: %s of %d bytes exceeds the format's limit of 65535.";
// Memo files: refusals of WriteMemo and OpenMemo (nothing has been written when they are raised).
inline constexpr const char* STRING_MEMO_FILE_MISSING =
    "Cannot write memo: the memo file \"%s\" is missing.";
inline constexpr const char* STRING_MEMO_NO_BLOCK_LENGTH =
    "Cannot write memo: the memo file \"%s\" has no block length.";
inline constexpr const char* STRING_MEMO_FILE_TOO_LARGE =
    "Cannot write memo: the memo file \"%s\" would exceed 4 GB.";
// Memo files: damage a read reads past (warnings), and a layout variant.
inline constexpr const char* STRING_MEMO_BLOCK_PAST_END =
    "Memo block %d of \"%s\" lies past the end of the file (%d bytes): the value reads as "
    "empty.";
inline constexpr const char* STRING_MEMO_LENGTH_PAST_END =
    "Memo block %d of \"%s\" claims a value of %d bytes, more than the file holds: the %d "
    "bytes before the end of the file or the next value are read.";
inline constexpr const char* STRING_MEMO_FOXPRO_LAYOUT =
    "The memo file \"%s\" has the FoxPro layout (blocks of %d bytes): its values are read and "
    "written in that layout.";
inline constexpr const char* STRING_INVALID_MEMO_BLOCK_SIZE =
    "Invalid memo block size: %d (must be between 0 and 65535).";

inline constexpr const char* STRING_NEED_WRITE_ACCESS =
    "Write access is required for this operation.";
// A lock request the system refused for another reason than a conflict.
inline constexpr const char* STRING_LOCK_FAILED = "Cannot lock \"%s\": %s.";
// A table whose header gives no record or header size, or whose production
// index is missing and was to be kept (OpenRefused).
inline constexpr const char* STRING_TABLE_UNUSABLE = "The table \"%s\" cannot be used.";
// A writer that died left changes in the file's write log that cannot be applied.
inline constexpr const char* STRING_REPLAY_FAILED =
    "Cannot apply the changes left in the write log of \"%s\": %s.";
// Values refused by the typed codec and the text forms (dbf_values): field
// name, the value as given, and one of the reasons below.
inline constexpr const char* STRING_FIELD_VALUE_REFUSED = "Field %s: '%s' %s.";
// The reasons are sentence tails without a full stop, because the frame supplies the start and the
// stop: field QTY given abc reads "Field QTY: 'abc' is not a number."
inline constexpr const char* STRING_VALUE_NOT_NUMBER = "is not a number";
inline constexpr const char* STRING_VALUE_NOT_WHOLE = "has decimals the field cannot hold";
// Has a placeholder of its own and must be formatted before it goes into the frame: 1.234 for two
// decimals ends in "(2)".
inline constexpr const char* STRING_VALUE_TOO_MANY_DECIMALS =
    "has more decimals than the field holds (%d)";
inline constexpr const char* STRING_VALUE_TOO_WIDE = "is too wide for the field";
inline constexpr const char* STRING_VALUE_TOO_LONG = "is longer than the field";
inline constexpr const char* STRING_VALUE_OUT_OF_RANGE_I7 =
    "is outside the field's range (-2147483647 to 2147483647)";
inline constexpr const char* STRING_VALUE_OUT_OF_RANGE_I32 =
    "is outside the field's range (-2147483648 to 2147483647)";
inline constexpr const char* STRING_VALUE_OUT_OF_RANGE_Y =
    "is outside the range of a currency field (-922337203685477.5808 to 922337203685477.5807)";
// Given for whole numbers that change when converted to a double, such as 9007199254740993, which
// would become 9007199254740992.
inline constexpr const char* STRING_VALUE_NOT_EXACT_FLOAT =
    "cannot be held exactly by a floating-point field";
inline constexpr const char* STRING_VALUE_NOT_DATE = "is not a valid date (YYYY-MM-DD)";
inline constexpr const char* STRING_VALUE_NOT_DATE_TIME =
    "is not a valid date-time (YYYY-MM-DDTHH:MM:SS)";
// NaN and infinite day numbers get this reason too.
inline constexpr const char* STRING_VALUE_DATE_RANGE = "is outside the years 1 to 9999";
inline constexpr const char* STRING_VALUE_NOT_LOGICAL =
    "is not a logical value (T, t, Y or y for true; F, f, N or n for false; empty for blank)";
inline constexpr const char* STRING_VALUE_CODE_PAGE =
    "has characters the table's code page cannot hold";
inline constexpr const char* STRING_VALUE_NO_MEMO_FILE =
    "cannot be stored: the table has no memo file";
inline constexpr const char* STRING_VALUE_BAD_BLOCK = "is not a memo block number the field holds";
inline constexpr const char* STRING_VALUE_NULL_FLAGS =
    "cannot be written: the field holds the null flags";
// %s takes a name from KindName, as in "is a date value".
inline constexpr const char* STRING_VALUE_WRONG_KIND = "is a %s value, which the field cannot hold";
inline constexpr const char* STRING_FIELD_INDEX_OUT_OF_RANGE = "Field index %d out of range.";

inline constexpr const char* STRING_INVALID_INDEX_FILE = "Invalid index file \"%s\": %s.";

} // namespace dbf
