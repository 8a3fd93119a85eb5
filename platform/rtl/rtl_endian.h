// The one place where multi-byte integers and floats are read from and written
// to file bytes. No pointer casts on file data anywhere else: every access goes
// through these helpers, which are alignment-safe and byte-order explicit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace rtl {

inline uint16_t GetLE16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetLE32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift: a byte of 0x80 or more shifted left by 24
    // as a signed int would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
    // The upper half must become 64 bits wide before the shift, since shifting a 32-bit value by
    // 32 is undefined.
    return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32);
}
inline uint16_t GetBE16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t GetBE64(const uint8_t* p) {
    // The first four bytes are the high half here, the reverse of GetLE64.
    return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4);
}

inline void PutLE16(uint8_t* p, uint16_t v) {
    // The narrowing cast keeps only the low 8 bits, so 0x1234 is stored as 34 12.
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, uint32_t(v));
    PutLE32(p + 4, uint32_t(v >> 32));
}
inline void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
    PutBE32(p, uint32_t(v >> 32));
    PutBE32(p + 4, uint32_t(v));
}

inline double GetLEDouble(const uint8_t* p) {
    // The bit pattern is carried over, not the numeric value converted, so negative zero survives
    // a round trip with PutLEDouble.
    return std::bit_cast<double>(GetLE64(p));
}
inline void PutLEDouble(uint8_t* p, double v) {
    PutLE64(p, std::bit_cast<uint64_t>(v));
}
inline double GetBEDouble(const uint8_t* p) {
    return std::bit_cast<double>(GetBE64(p));
}
inline void PutBEDouble(uint8_t* p, double v) {
    PutBE64(p, std::bit_cast<uint64_t>(v));
}

inline uint32_t SwapBytes32(uint32_t v) {
    // A compiler builtin of GCC and Clang; 0x11223344 becomes 0x44332211.
    return __builtin_bswap32(v);
}
inline uint64_t SwapBytes64(uint64_t v) {
    return __builtin_bswap64(v);
}

} // namespace rtl
