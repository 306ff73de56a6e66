// Stamped sectors (see stamp.h).
#include "sim/stamp.h"
#include <cstring>

namespace sim {

// The stamping and checking functions both come here through sector_sum, so a change to the mixing
// makes earlier stamps read as Corrupt. Words are loaded in host byte order; a length of 20 gives
// two word rounds, then four byte rounds.
u64 checksum64(const void* data, size_t len) {
    // FNV-1a over 64-bit words, then the tail bytes: fast and order-sensitive.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    u64 h = 0xcbf29ce484222325ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        u64 w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        // The multiplication carries only towards higher bits, so this shift feeds them back into
        // the low ones.
        h ^= h >> 29;
    }
    for (; i < len; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Sums a copy with the checksum field zeroed, so the result is the same before and after the sum
// is stored, and the caller's buffer stays untouched.
static u64 sector_sum(const unsigned char* buf) {
    unsigned char tmp[SECTOR_SIZE];
    std::memcpy(tmp, buf, SECTOR_SIZE);
    std::memset(tmp + offsetof(StampHeader, checksum), 0, sizeof(u64));
    return checksum64(tmp, SECTOR_SIZE);
}

void stamp_sector(void* buf, u64 sector, u64 seq) {
    unsigned char* b = static_cast<unsigned char*>(buf);
    StampHeader h{STAMP_MAGIC, sector, seq, 0};
    std::memcpy(b, &h, sizeof(h));
    // The body is a pattern of (sector, seq), so a torn or shifted copy fails the checksum.
    u64 x = sector * 0x9e3779b97f4a7c15ull ^ (seq + 0x632be59bd9b4e019ull);
    // The 32-byte header leaves 480 bytes, which is exactly 60 words, so no tail stays unwritten.
    for (size_t i = sizeof(h); i + 8 <= SECTOR_SIZE; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(b + i, &x, 8);
    }
    u64 sum = sector_sum(b);
    std::memcpy(b + offsetof(StampHeader, checksum), &sum, sizeof(sum));
}

void stamp_sectors(void* buf, u64 sector, u64 count, u64 seq) {
    for (u64 i = 0; i < count; i++) stamp_sector(static_cast<unsigned char*>(buf) + i * SECTOR_SIZE, sector + i, seq);
}

StampCheck check_sector(const void* buf, u64 expect_sector) {
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    StampHeader h;
    std::memcpy(&h, b, sizeof(h));
    // Without the magic a sector is either blank or Corrupt, and a single nonzero byte decides it.
    if (h.magic != STAMP_MAGIC) {
        for (size_t i = 0; i < SECTOR_SIZE; i++)
            if (b[i])
                return {StampState::Corrupt, 0, 0};
        return {StampState::Zero, 0, 0};
    }
    if (sector_sum(b) != h.checksum)
        return {StampState::Corrupt, h.seq, h.sector};
    return {h.sector == expect_sector ? StampState::Valid : StampState::Foreign, h.seq, h.sector};
}

}  // namespace sim
