// The main job: one whole backup cycle on a simulated machine, verified. A full backup from a
// snapshot taken while writers run, then incremental backups built from the change records
// alone (a sparse delta and its changed-extent map each), each checked against the device
// contents at its freeze; at the end the last point is restored from the chain and verified.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/qelsim_ext2.h"

namespace qelsim {

// The program's version (the project's).
const char* version();
// Asks a run in progress to stop (from a SIGINT or SIGTERM handler: it only sets a flag). The
// run removes what it wrote and leaves the previous chain in --out as it was.
void request_stop(int sig);
// A message whose last word is a negative errno ("zeroBlock: fallocate failed: -28"), with the
// errno's words after it ("... -28 (no space left on device)"); other messages as they are.
std::string in_words(const std::string& line);

// Exit codes of the program (and results of run()).
enum Exit : int {
    kPass = 0,        // every check held
    kCheckFailed = 1, // the run completed and a check failed
    kUsage = 2,       // bad options or arguments; nothing was run
    kIncomplete = 3,  // the run could not complete (an unreadable image, no space, a busy --out)
};

struct Options {
    std::string image;                 // a raw image file ("" = generated disk)
    bool in_place = false;             // write the image itself; else it is opened read-only
    uint64_t size = 256ull << 20;      // generated disk size in bytes
    bool size_set = false;
    int partitions = 2;                // generated disks: 0 puts the filesystem on the whole disk
    bool partitions_set = false;
    int partition = 0;                 // back up this partition (its number in the table); 0: the whole disk
    unsigned block_size = 4096;        // filesystem block size: 1024, 2048 or 4096
    int writers = 4;
    bool ext4 = false;                 // generated disk: make ext4 (mkfs.ext4 -d) on the device
    bool raw = false;                  // raw-block writers even on an ext2/3/4 device
    double seconds = 3.0;              // paced mode: writing time before each snapshot
    bool seconds_set = false;
    uint64_t writes = 0;
    uint64_t bytes_written = 0;
    bool has_file_stats = false;
    WriterStats file_stats;
    bool nothing_changed = false;  // the writers changed nothing between the snapshots               // > 0: deterministic mode, this many writes per interval
    uint64_t seed = 1;
    int cycles = 2;                    // incremental backups after the full one
    std::string out = "qelsim-out";    // backup files go here
    std::string json;                  // write the report as JSON here when set
    bool progress = true;              // progress bar on a terminal, plain lines otherwise
    bool quiet = false;
    bool keep_images = true;
    // test_: flip one byte of the full backup in this block before it is checked (-1: off), so a
    // test can prove that the check catches a backup that differs from its freeze image.
    long long test_corrupt_block = -1;
    // test_: act as if a SIGINT came once this point was copied (-1: off), so a test can show
    // what an interrupted run leaves.
    int test_interrupt_after = -1;
};

// Parses the command line of a backup run (argv[0] is the program). kPass, kUsage (with *err),
// or -1 for --help.
int parse_args(int argc, const char* const* argv, Options* o, std::string* err);
// Checks the options and the paths they name before anything runs; "" or the usage error.
std::string check_options(const Options& o);
void usage(FILE* f);

struct BackupReport {
    std::string kind;        // "full" or "incremental"
    int point = 0;           // the point's number in its chain (0: the full backup)
    int id = 0;              // snapshot device qelN
    std::string time;        // the snapshot's time (UTC)
    double freeze_ms = 0;    // the driver's answer: how long freezing took
    double frozen_ms = 0;    // the driver's answer: how long the device stayed frozen
    uint64_t records = 0;    // change records drained at this snapshot
    bool tracking = true;    // the change list was complete
    uint64_t ranges = 0;     // changed extents in the delta (incremental)
    uint64_t bytes_copied = 0;
    uint64_t bytes_differ = 0;   // of those, in 4 KiB blocks that differ from the previous point
    uint64_t bytes_checked = 0;  // bytes of the device the point's check read
    uint64_t file_bytes = 0; // bytes the backup file holds on disk
    double copy_seconds = 0;
    uint64_t blocks_preserved = 0;
    uint64_t backing_bytes = 0;  // backing file size at stop
    uint64_t generation_pages = 0;  // pages the freeze view saved while it was checked
    bool fs_checked = false;  // an ext2/3/4 device: e2fsck and the file tree were checked
    bool fsck_clean = false;  // e2fsck -fn of this point exited 0
    bool tree_equal = false;  // the point's file tree equals the tree at the freeze
    uint64_t tree_entries = 0;
    std::string fs_detail;
    std::string image;       // full.img or incrK.delta
    std::string map;         // its changed-extent map
    std::string digest;      // of the device at this point's freeze (see qelsim_chain.h)
    std::string sha256;      // of the whole device, where it was read whole (full; the restored last point)
    bool verified = false;
    std::string verify_detail;
};

struct PartitionReport {
    int number = 0;
    uint64_t start_sector = 0, sectors = 0;
    std::string content;  // what the partition holds, in words
};

struct Report {
    std::string started, finished;  // UTC, ISO 8601
    std::string disk;
    std::string device;
    std::string mode;        // "overlay" (the image is not written), "in place", "memory"
    std::string filesystem;  // "ext2/3/4" (file writers through libext2fs) or "raw blocks"
    std::string table;       // the disk's partition table, in words
    std::string table_label; // "dos", "gpt", "" (none)
    std::vector<std::pair<uint64_t, uint64_t>> partitions;  // start and sectors of each
    std::vector<PartitionReport> partition_reports;
    std::string written_region;  // where the writers write ("partition 2", "the whole disk")
    uint64_t device_bytes = 0;
    unsigned block_size = 0;  // of the filesystem the snapshots work in
    std::vector<BackupReport> backups;
    uint64_t writes = 0;
    uint64_t bytes_written = 0;
    bool has_file_stats = false;
    WriterStats file_stats;
    bool nothing_changed = false;  // the writers changed nothing between the snapshots
    uint64_t writes_checked = 0;      // writes attributable to one interval between snapshots
    uint64_t writes_uncovered = 0;
    std::string coverage_detail;
    std::string restored;             // the restored image of the last point
    bool restore_verified = false;
    std::string restore_detail;
    uint64_t peak_rss_bytes = 0;
    bool pass = false;
    int exit_code = kIncomplete;
    std::vector<std::string> errors;
};

// Runs the job; fills the report. Returns the exit code (also in rep.exit_code).
int run(const Options& opt, Report& rep);
std::string to_json(const Options& opt, const Report& rep);

}  // namespace qelsim
