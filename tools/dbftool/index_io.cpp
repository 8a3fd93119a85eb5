/*
 * Attaches NDX files, turns typed text into binary keys and walks a tag between bounds. An index
 * file has one selected tag, and its key type, key length, searches and cursors all refer to that
 * tag. AttachNdx and SelectProductionTag therefore select one before they return the file, ready
 * for KeyFromText and then a seek or WalkTag. Input that does not fit is raised as Failure.
 */
#include "tools/dbftool/index_io.h"

#include "engine/files/dbf_str.h"
#include "engine/files/dbf_values.h"
#include "engine/index/dbf_idxcur.h"
#include "engine/index/dbf_idxfile.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_dateutils.h"
#include "tools/dbftool/dbftool.h"
#include "tools/dbftool/table_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dbftool {

using namespace dbf;

TIndexFile& AttachNdx(TDbfFile& table, const std::string& path) {
    // A path that does not exist passes this check and is caught by the next line, which names it
    // in the message.
    rtl::RequireRegularIfExists(path);
    if (!rtl::FileExists(path)) throw Failure("Open: file not found: \"" + path + "\".");
    table.AttachIndex(path, "", 0, false);
    // The file is looked up again by its path, and a null result means the table did not take it
    // as an index file.
    TIndexFile* f = AsIndexFile(table.IndexFileByName(path));
    if (!f) throw Failure("The index file \"" + path + "\" cannot be used with this table.");
    f->SelectTag(0);
    return *f;
}

std::vector<TIndexFile*> AttachNdxFiles(TDbfFile& table, const Args& args) {
    std::vector<TIndexFile*> out;
    for (const std::string& path : args.Values("ndx"))
        out.push_back(&AttachNdx(table, path));
    return out;
}

void RequireUniqueNdxKeys(const std::vector<TIndexFile*>& files, const uint8_t* record,
                          int32_t recNo) {
    for (TIndexFile* f : files) {
        if (f->UniqueMode() == 0) continue;
        f->SelectTag(0);
        // Zero-filled, with room for at least 12 key bytes and one more: a key length of 8 gives
        // 13 bytes, one of 30 gives 31.
        std::vector<uint8_t> key(static_cast<size_t>(std::max(f->KeyLength(), 12)) + 1, 0);
        std::memcpy(key.data(), f->BuildKey(record), static_cast<size_t>(f->KeyLength()));
        // Finding the key under `recNo` itself is no conflict: the record is being rewritten with
        // its key unchanged. For a new record recNo is 0, which no stored record has, so any hit
        // counts.
        if (f->SeekKey(key.data(), 0) && f->CurrentRecNo() != recNo) {
            std::string text(reinterpret_cast<const char*>(key.data()),
                             static_cast<size_t>(f->KeyLength()));
            // Keys of other types are little-endian doubles and are turned into digits for the
            // message. The trimming below drops blanks and zero bytes, not the digit 0, so 100
            // stays 100.
            if (f->KeyType() != 'C') text = ShortestDouble(rtl::GetLEDouble(key.data()));
            while (!text.empty() && (text.back() == ' ' || text.back() == 0))
                text.pop_back();
            throw Failure(
                rtl::Format(STRING_KEY_VIOLATION, f->FileName(), f->CurrentRecNo(), text));
        }
    }
}

void RequireIndexesCurrent(TDbfFile& table, const std::string& path) {
    if (table.IndexesBehind())
        throw Failure("The indexes of \"" + path +
                      "\" may miss records: a change was interrupted. Repair them first "
                      "(dbftool check --repair), or read the table in physical order.");
}

TIndexFile& SelectProductionTag(TDbfFile& table, const std::string& tag) {
    TIndexFile* f = AsIndexFile(table.ProductionIndex());
    if (!f) throw Failure("The table has no production index.");
    // Tested by name first, so that an unknown tag ends in this message and the selection stays as
    // it was.
    if (f->IndexOfTag(tag) < 0) throw Failure("Index \"" + tag + "\" does not exist.");
    f->SelectTagByName(tag);
    return *f;
}

void KeyFromText(TDbfFile& table, TIndexFile& file, const std::string& text,
                 std::vector<uint8_t>& key) {
    key.assign(static_cast<size_t>(std::max(file.KeyLength(), 12)) + 1, 0);
    TIndexCursor cursor(&file);
    char type = file.KeyType();
    double day;
    if (type == 'D') {
        if (!ParseIsoDate(text, false, day))
            throw Failure("'" + text + "' is not a date (YYYY-MM-DD).");
        // The file builds the date key itself, since date tags may store their days on different
        // scales.
        file.DateSearchKey(day, key.data());
        return;
    }
    if (type == 'N' || type == 'F') {
        double v;
        // A date is tried before a number. ParseIsoDate counts days from 1899-12-30, so 1900-01-01
        // is day 2 and becomes 2 + 2415019 = 2415021.
        if (ParseIsoDate(text, false, day)) {
            // Numeric date keys of NDX files are Julian day numbers.
            v = day + 2415019.0;
        } else {
            const char* b = text.data();
            // std::from_chars takes a minus sign but no plus, so a leading plus is skipped by
            // hand. The test below also refuses text with something left over, such as 12a, and
            // the words inf and nan, which from_chars would accept.
            if (!text.empty() && *b == '+') ++b;
            auto r = std::from_chars(b, text.data() + text.size(), v);
            if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() ||
                !std::isfinite(v))
                throw Failure("'" + text + "' is not a number.");
        }
        VariantToKey(cursor, v, key.data());
        return;
    }
    VariantToKey(cursor, nls::FromUtf8(table.CodePage(), text), key.data());
}

void WalkTag(TDbfFile& table, TIndexFile& file, const std::optional<std::string>& from,
             const std::optional<std::string>& to, const std::function<void(int32_t)>& visit) {
    TIndexCursor cursor(&file);
    std::vector<uint8_t> low, high;
    if (from) KeyFromText(table, file, *from, low);
    if (to) KeyFromText(table, file, *to, high);
    if (from && to) {
        // With both bounds the file itself limits the cursor. The range must be set before First
        // and cancelled afterwards, or later walks of this file would stay inside it.
        file.SetKeyRange(low.data(), high.data());
        cursor.First();
        while (cursor.Next())
            visit(cursor.GetPhysicalRecNo());
        file.CancelKeyRange();
        return;
    }
    bool on;
    if (from) {
        // SeekKey already stands on an entry when it succeeds, whereas First stands before the
        // first one and needs a Next.
        on = file.SeekKey(low.data(), 1);
    } else {
        cursor.First();
        on = cursor.Next();
    }
    while (on) {
        // A negative result means the upper bound lies before the current key. Keys equal to the
        // bound are still visited: with keys 10, 20, 20, 30 and a bound of 20 the walk stops at
        // 30.
        if (to && file.CompareWithCurrent(high.data()) < 0) break;
        visit(cursor.GetPhysicalRecNo());
        on = cursor.Next();
    }
}

} // namespace dbftool
