// qelbackup: the backup agent as a command, for a machine with the module loaded.
//
//   qelbackup full DEVICE --out DIR          a full copy of DEVICE at a snapshot's moment
//   qelbackup incremental DEVICE --out DIR   what changed since the chain's last point
//   qelbackup restore --out DIR --to TARGET  rebuilds a point into a file or a device, checked
//   qelbackup verify --out DIR               rereads every point and checks its sha256
//   qelbackup list --out DIR                 the chain's points
//   qelbackup release --out DIR              ends the change tracking kept for the chain
//
// A chain directory holds chain.json (the points, written atomically), the data files of the
// points in the format of agent/qelsim_chain.h (c<G>-full.img, c<G>-incr<K>.delta, each with its
// map) and, between runs, the keeper's state (keeper.json). The keeper is a small process the run
// leaves behind: it holds the control device open so that the driver's change records survive
// the end of the run, drains them into its memory and hands them to the next run.
//
// The engine (Backup) speaks to the driver through agent::Agent only, so that the model's tests
// drive it over the simulated system calls; finding devices (sysfs, mountinfo) and the keeper
// process are the Linux side (qelbackup_linux.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/qelsim_chain.h"

namespace qelbackup {

// Exit codes, as qelsim's.
enum Exit : int {
    kOk = 0,
    kCheckFailed = 1,  // the run completed and a check failed (a checksum differs)
    kUsage = 2,        // bad options or arguments; nothing was run
    kIncomplete = 3,   // the run could not complete; the chain is as it was
};

inline constexpr int kStateVersion = 1;   // chain.json and keeper.json
inline constexpr int kReportVersion = 1;  // --json
std::string version_string();

struct Options {
    std::string command;  // full, incremental, restore, verify, list, release
    std::string device;   // full, incremental: the disk or partition
    std::string out;      // the chain directory
    std::string store;    // directory of the snapshot's backing file ("" = out)
    bool store_on_source = false;
    int partition = 0;    // > 0: only this partition of a whole disk
    std::string json;     // the report, when set
    std::string to;       // restore: the target file or device
    int point = -1;       // restore, verify: the point (-1 = the last)
    std::string exec;     // full, incremental: a command run while the snapshots exist
    bool keep_tracking = true;  // false (--no-keep): no keeper after the run
    bool quiet = false;
};

// Parses argv (argv[0] is the program). kOk, kUsage (with *err), -1 for --help, -2 for --version.
int parse_args(int argc, const char* const* argv, Options* o, std::string* err);
void usage(FILE* f);

using qelsim::Extent;

// A piece of the backed-up device that gets a snapshot of its own: a partition of a whole disk,
// or the device itself.
struct Member {
    std::string name;        // "ubda1"
    uint32_t kdev = 0;       // the driver's device number, major << 20 | minor
    uint64_t start = 0;      // first sector within the backed-up device
    uint64_t sectors = 0;
    std::string mountpoint;  // "" when not mounted
};

// What one chain backs up: the device and its members; the sectors no member covers (the
// partition table, gaps between partitions) are read from the live device.
struct Layout {
    std::string path;        // the device node
    uint32_t kdev = 0;
    uint64_t sectors = 0;
    std::string table;       // the partition table in words ("" for a partition or a bare disk)
    std::vector<Member> members;
    // Partitions read from the device itself: the driver snapshots only mounted filesystems, so
    // an unmounted partition is copied as it reads, and compared block by block with the
    // previous point for an incremental.
    std::vector<std::string> direct;
};
std::vector<Extent> gaps(const Layout& l);
// The layout in words, one line per member.
std::vector<std::string> describe(const Layout& l);

// Changes drained from the driver, per member (sectors relative to the member), merged.
struct ChangeSet {
    std::map<uint32_t, std::vector<Extent>> by_dev;
    bool complete = true;    // every drain said the list was complete
    uint64_t records = 0;    // records taken for the chain's members
    uint64_t foreign = 0;    // records of devices outside the chain (dropped)
    void add(const agent::Drain& d, const Layout& l);
    void add(const ChangeSet& c);
    void compact();
    uint64_t sectors() const;
    // The changes in the backed-up device's sectors, rounded out to `align` sectors.
    std::vector<Extent> on_device(const Layout& l, uint64_t align) const;
};
std::string to_json(const ChangeSet& c);
std::string from_json(const std::string& text, ChangeSet* c);

// Drains every record queued now (an unblock first, so no drain waits).
agent::Result<agent::Unit> drain_all(agent::Agent& ag, const Layout& l, ChangeSet* into);

// chain.json
struct Point {
    int point = 0;
    std::string kind;  // "full" or "incremental"
    std::string file;  // data file name within the chain directory
    std::string started, ended;  // UTC, ISO 8601
    std::vector<int> snapshots;  // N of each member's qelN
    std::string sha256;
    std::string digest;  // of the point's 1 MiB pieces, as its map names it
    uint64_t ranges = 0, bytes = 0;
};
struct ChainState {
    int chain = 0;  // generation: a full copy starts the next one
    std::string device;
    uint64_t device_bytes = 0;
    std::vector<Member> members;
    std::vector<Point> points;
    int last_point() const { return points.empty() ? -1 : points.back().point; }
};
// "" or the reason; a missing file is an empty chain (*exists false).
std::string read_state(const std::string& dir, ChainState* s, bool* exists);
// Written to a temporary file, synced and renamed over chain.json, the directory synced.
std::string write_state(const std::string& dir, const ChainState& s);
// The same atomic write for any file.
std::string write_atomic(const std::string& path, const std::string& text);

// The change tracking kept between runs.
class Tracker {
public:
    virtual ~Tracker() = default;
    // Takes over what the previous run left for `s`'s last point: the changes since that point
    // (into *c). False (with *why) when tracking did not go on unbroken since then.
    virtual bool take_over(const ChainState& s, const Layout& l, ChangeSet* c, std::string* why) = 0;
    // Leaves `pending` (the changes since point `point` of chain `chain`) to whoever tracks next.
    // "" or the reason it could not (the next run then makes a full copy).
    virtual std::string hand_off(int chain, int point, const Layout& l, const ChangeSet& pending) = 0;
};

// A tracker within one process (the model's tests): the agent stays open between runs.
class MemoryTracker : public Tracker {
public:
    bool take_over(const ChainState& s, const Layout& l, ChangeSet* c, std::string* why) override;
    std::string hand_off(int chain, int point, const Layout& l, const ChangeSet& pending) override;
    bool held = false;
    int chain = 0, point = -1;
    ChangeSet pending;
};

// Lines for the user: every line flushed; progress at most once a second, only for phases that
// last longer than one.
class Say {
public:
    explicit Say(bool quiet) : quiet_(quiet) {}
    void line(const std::string& s);
    void error(const std::string& s);
    void progress(const char* phase, uint64_t done, uint64_t total);
    void phase_done();

private:
    bool quiet_;
    double phase_start_ = -1, last_ = 0;
};

struct MemberReport {
    std::string name;
    int id = 0;  // the snapshot's own number (qelN)
    uint64_t time = 0;
    double freeze_ms = 0, frozen_ms = 0;
    uint64_t blocks_preserved_bytes = 0;
};

struct Report {
    std::string command, device, kind, reason, started, ended, file, sha256, table;
    int chain = 0, point = -1;
    std::vector<MemberReport> members;
    std::vector<std::string> layout;
    uint64_t device_bytes = 0, ranges = 0, bytes_copied = 0, bytes_differing = 0, records = 0;
    bool tracking_complete = true;
    std::vector<std::string> errors;
    std::vector<std::string> notes;
    int exit_code = kIncomplete;
};
std::string to_json(const Report& r);

// The environment of a backup run.
struct Env {
    agent::Agent* agent = nullptr;  // open, kernel functions bound
    Tracker* tracker = nullptr;
    const std::atomic<int>* interrupted = nullptr;  // non-zero: the signal that ends the run
    // Reads sectors of the live device outside every member ("" or the error).
    std::function<std::string(uint64_t offset, void* buf, size_t len)> read_live;
    // Runs opt.exec with the snapshot devices; its exit status or -errno.
    std::function<int(const std::vector<int>& ids, int point, const std::string& kind)> run_exec;
    Say* say = nullptr;
    // Called after each I/O thread is lent: the program makes sure its signal handlers are its
    // own (a driver that had the agent's process ignore every signal took them away).
    std::function<void()> after_lend;
};

// full or incremental: takes the snapshots, writes the point, commits chain.json, hands the
// tracking on. On an interruption or a failure everything it made is removed and the chain is
// as it was.
int backup(const Options& o, const Layout& l, Env& env, Report* rep);

// Chain commands that need no driver.
int list(const Options& o, Say& say, Report* rep);
int verify(const Options& o, Say& say, const std::atomic<int>* interrupted, Report* rep);
// Restores into a regular file (sparse, created) or a block device (written whole).
int restore(const Options& o, Say& say, const std::atomic<int>* interrupted, Report* rep);

std::string now_utc();
// The cause of a failed system call or command, in words.
std::string words(long result);
std::string words(const agent::Error& e);

}  // namespace qelbackup
