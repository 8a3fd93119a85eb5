// Opens a memo file of each kind from arbitrary bytes through a memory stream,
// reads blocks, then writes a value and reads it back. Anything but a clean
// result or an engine exception is a fault; so is a value that does not read
// back as written.
#include "engine/files/dbf_memo.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_endian.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace dbf;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Exercise(TTableFormat format, const uint8_t* data, size_t size) {
    rtl::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    auto memo = MakeMemoFile(format, true, nullptr);
    memo->SetMode(faMemoryOpen);
    memo->AttachStream(&stream);
    try {
        memo->OpenMemo();
        const int32_t bl = memo->BlockLength();
        if (bl <= 0) return;
        std::vector<uint8_t> value;
        const int32_t blocks = static_cast<int32_t>(std::min<size_t>(size / size_t(bl) + 2, 64));
        for (int32_t b = 0; b <= blocks; ++b) {
            memo->ReadMemo(b, value);
            Check(value.size() <= size);
        }
        // Block numbers from the input itself, as a damaged record would hold them.
        if (size >= 8) {
            memo->ReadMemo(static_cast<int32_t>(rtl::GetLE32(data + size - 4)), value);
            rtl::TMemoryStream dest;
            memo->ReadMemo(static_cast<int32_t>(rtl::GetBE32(data + size - 8)), dest);
            Check(dest.Size() <= int64_t(size));
        }

        // Writing: only where the header does not send the value gigabytes away.
        uint64_t nextFree = static_cast<uint32_t>(memo->GetNextFreeBlock());
        if (nextFree * uint64_t(bl) > (1u << 20)) return;
        std::vector<uint8_t> fresh(data, data + std::min<size_t>(size, 1500));
        // dBase III values end at their first 0x1A 0x1A or 0x1A 0x00, and a
        // block that starts like a dBase IV lead is read as one.
        if (format == tfDBase3) {
            std::replace(fresh.begin(), fresh.end(), uint8_t(0x1A), uint8_t('x'));
            if (!fresh.empty() && fresh[0] == 0xFF) fresh[0] = 'x';
        }
        int32_t block = memo->WriteMemo(0, 0, fresh);
        memo->ReadMemo(block, value);
        Check(value == fresh);
        std::vector<uint8_t> shorter(fresh.begin(), fresh.begin() + long(fresh.size() / 2));
        int32_t again = memo->WriteMemo(block, static_cast<int32_t>(fresh.size()), shorter);
        memo->ReadMemo(again, value);
        Check(value == shorter);
        memo->CloseMemo();
    } catch (const rtl::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (TTableFormat format : {tfDBase3, tfDBase4, tfDBase7, tfFoxPro})
        Exercise(format, data, size);
    return 0;
}
