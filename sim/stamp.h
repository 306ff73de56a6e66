// Stamped sectors: every 512-byte sector written by a consistency check carries a header naming
// the sector it was written for, the sequence number of the write, and a checksum of the whole
// sector, so a later read can tell exactly which version of each sector it holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/types.h"

namespace sim {

constexpr u64 STAMP_MAGIC = 0x51454c5354414d50ull;  // "QELSTAMP"

struct StampHeader {
    u64 magic;
    u64 sector;   // absolute sector the data was written for (the caller's address space)
    u64 seq;      // sequence number of the write
    u64 checksum; // of the sector with this field taken as 0
};

// Fills one 512-byte sector: header, then a pattern derived from (sector, seq).
void stamp_sector(void* buf, u64 sector, u64 seq);
// Fills `count` consecutive sectors starting at `sector` with the same sequence number.
void stamp_sectors(void* buf, u64 sector, u64 count, u64 seq);

enum class StampState {
    Valid,      // a well-formed stamp for this sector
    Zero,       // all zeroes (never written, discarded or zeroed)
    Foreign,    // a well-formed stamp for another sector
    Corrupt,    // anything else
};
struct StampCheck {
    StampState state;
    u64 seq;     // valid only for Valid / Foreign
    u64 sector;  // the sector named in the header (Valid / Foreign)
};
StampCheck check_sector(const void* buf, u64 expect_sector);

u64 checksum64(const void* data, size_t len);

}  // namespace sim
