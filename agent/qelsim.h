// The main job: one whole backup cycle on a simulated machine, verified. A full backup from a
// snapshot taken while writers run, then incremental backups built from the change records
// alone, each checked against the device contents captured at its freeze.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qelsim {

struct Options {
    std::string image;                 // a raw image file used in place ("" = generated disk)
    uint64_t size = 256ull << 20;      // generated disk size in bytes
    int partitions = 2;                // 0: the filesystem is on the whole disk
    unsigned block_size = 4096;        // filesystem block size: 1024, 2048 or 4096
    int writers = 4;
    double seconds = 3.0;              // writing time before each snapshot
    uint64_t seed = 1;
    int cycles = 2;                    // incremental backups after the full one
    std::string out = "qelsim-out";    // backup images go here
    std::string json;                  // write the report as JSON here when set
    bool progress = true;              // progress bar on a terminal, plain lines otherwise
    bool quiet = false;
    bool keep_images = true;
    // test_: flip one byte of the full backup in this block before it is checked (-1: off), so a
    // test can prove that the check catches a backup that differs from its freeze image.
    long long test_corrupt_block = -1;
};

struct BackupReport {
    std::string kind;        // "full" or "incremental"
    int id = 0;              // snapshot device qelN
    double freeze_ms = 0;    // how long the freeze took
    double frozen_ms = 0;    // how long the device stayed frozen
    uint64_t records = 0;    // change records drained at this snapshot
    bool tracking = true;    // the change list was complete
    uint64_t ranges = 0;     // merged ranges copied (incremental)
    uint64_t bytes_copied = 0;
    double copy_seconds = 0;
    uint64_t blocks_preserved = 0;
    uint64_t backing_bytes = 0;  // backing file size at stop
    std::string image;
    bool verified = false;
    std::string verify_detail;
};

struct Report {
    std::string disk;
    std::string device;
    uint64_t device_bytes = 0;
    std::vector<BackupReport> backups;
    uint64_t writes = 0;
    uint64_t writes_checked = 0;      // writes attributable to one interval between snapshots
    uint64_t writes_uncovered = 0;
    std::string coverage_detail;
    bool pass = false;
    std::vector<std::string> errors;
};

// Runs the job; fills the report. Returns 0 when every check held.
int run(const Options& opt, Report& rep);
std::string to_json(const Options& opt, const Report& rep);

}  // namespace qelsim
