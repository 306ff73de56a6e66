// A backup chain on disk: a full image plus incremental deltas, each with a changed-extent map.
//
//   full.img   the device at the full backup's freeze, sparse (holes where the device read zeros)
//   full.json  {"format": 2, "kind": "full", "point": 0, "device", "block_size", "device_bytes",
//               "digest", "sha256", "time"}
//   incrK.delta  a sparse file of the device's size holding only the ranges changed since the
//                previous point, at their own offsets (holes elsewhere)
//   incrK.json   {"kind": "incremental", "point": K, ..., "base_digest": the previous point's
//                 digest, "digest": this point's, "ranges": [{"start_sector", "sectors",
//                 "offset", "bytes"}]}
//
// A point's digest is the SHA-256 of the SHA-256s of its 1 MiB pieces in order (the last one
// may be shorter), so a point can be checked from what changed since the one before it. The
// SHA-256 of the whole device ("sha256") is recorded where the whole device was read: the full
// backup, and the chain's last point once it was restored.
//
// A map sits next to its data file: the same name with ".json" in place of ".img" or ".delta".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelsim {

// SHA-256 of a byte stream, fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t len);
    std::string hex();  // finishes the digest
private:
    void* ctx_;
};

// The digest of a point from the SHA-256s (hex) of its 1 MiB pieces.
constexpr uint64_t kPiece = 1u << 20;
std::string digest_of(const std::vector<std::string>& pieces);
// The SHA-256 (hex) of one piece (a piece of zeros, the most common on a sparse disk, is not
// hashed again).
std::string piece_hex(const void* data, size_t len);

struct Extent {
    uint64_t start, count;  // sectors
};

// Sorted, merged, empty extents dropped.
std::vector<Extent> merge_extents(std::vector<Extent> v);

struct ChainMap {
    std::string kind;  // "full" or "incremental"
    int point = 0;
    std::string device;
    unsigned block_size = 0;
    uint64_t device_bytes = 0;
    std::string digest;       // of the device at this point (see above)
    std::string base_digest;  // incremental: of the point it applies to
    std::string sha256;       // of the whole device, where known ("" otherwise)
    std::string time;         // when the point's snapshot was taken (UTC, ISO 8601)
    std::vector<Extent> ranges;
};

std::string map_path_for(const std::string& data_path);
// Writes the map; "" or the reason it could not be written.
std::string write_map(const std::string& path, const ChainMap& m);
// Reads and checks a map; "" or what is wrong with it.
std::string read_map(const std::string& path, ChainMap* m);

// Reads any point of a chain: a byte comes from the newest delta whose map covers it, else from
// the full image. Holds one open file per member and the maps' extents, nothing more.
class ChainReader {
public:
    ~ChainReader();
    // "" or the reason the chain cannot be read (a missing file, a map that does not belong).
    std::string open(const std::string& full, const std::vector<std::string>& deltas);
    const ChainMap& last() const { return maps_.back(); }
    uint64_t device_bytes() const { return maps_.front().device_bytes; }
    // "" or the read error.
    std::string read(uint64_t offset, void* buf, size_t len);

private:
    std::vector<ChainMap> maps_;
    std::vector<int> fds_;
    std::vector<std::string> paths_;
};

struct RestoreResult {
    int code = 0;  // 0 restored and verified, 1 checksum differs, 2 usage, 3 could not complete
    std::string message;
    std::string sha256;  // of the whole restored image
    std::string digest;  // its point digest
    uint64_t bytes = 0;
};

// Progress of a long pass: called with the bytes done so far (may be null).
using ProgressFn = void (*)(void* ctx, uint64_t done, uint64_t total);

// Rebuilds the point the chain ends at into out (sparse) and checks it against the digest its
// map recorded at backup time (and its sha256 where recorded). out "" only reads and checks the
// chain (verify).
RestoreResult restore(const std::string& out, const std::string& full, const std::vector<std::string>& deltas,
                      ProgressFn progress = nullptr, void* ctx = nullptr);

// The chain in a directory as the run left it: full.img (or fullK.img) and the incrK.delta
// after it, in order. "" or why there is none.
std::string find_chain(const std::string& dir, std::string* full, std::vector<std::string>* deltas);

// True when the whole buffer is zero.
bool all_zero(const void* data, size_t len);

}  // namespace qelsim
