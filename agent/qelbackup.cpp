// The backup engine of qelbackup and the chain commands (list, verify, restore). See qelbackup.h.
#include "agent/qelbackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "include/qeldriver.h"

namespace qelbackup {

using json = nlohmann::json;

std::string version_string() {
    return "qelbackup " + std::to_string(QEL_VERSION_MAJOR) + "." + std::to_string(QEL_VERSION_MINOR) + "." +
           std::to_string(QEL_VERSION_MAINT) + " (control protocol of qeldriver " + std::to_string(QEL_VERSION_MAJOR) +
           "." + std::to_string(QEL_VERSION_MINOR) + "." + std::to_string(QEL_VERSION_MAINT) + " build " +
           std::to_string(QEL_VERSION_BUILD) + "; chain format " + std::to_string(kStateVersion) + ")";
}

void usage(FILE* f) {
    fprintf(f,
            "usage: qelbackup full DEVICE --out DIR [options]\n"
            "       qelbackup incremental DEVICE --out DIR [options]\n"
            "       qelbackup restore --out DIR --to TARGET [--point K]\n"
            "       qelbackup verify --out DIR [--point K]\n"
            "       qelbackup list --out DIR\n"
            "       qelbackup release --out DIR\n"
            "  DEVICE is a whole disk (its partition table and every partition) or a partition, mounted or not.\n"
            "  --out DIR          the chain directory (created when missing)\n"
            "  --store DIR        where the snapshot's backing file goes (default: DIR); never on the\n"
            "                     filesystem being backed up unless --store-on-source is given\n"
            "  --store-on-source  allow the backing file on the filesystem being backed up\n"
            "  --partition N      only partition N of a whole disk\n"
            "  --exec CMD         run CMD (sh -c) while the snapshots exist; QELBACKUP_SNAPSHOTS names\n"
            "                     their devices, QELBACKUP_POINT and QELBACKUP_KIND the point; a failure\n"
            "                     ends the run with nothing written\n"
            "  --no-keep          end the change tracking with the run (the next backup is a full copy)\n"
            "  --to TARGET        restore: a file (created, sparse) or an unmounted block device\n"
            "  --point K          restore, verify: point K (default: the last)\n"
            "  --json FILE        write a report (versioned JSON) to FILE\n"
            "  -q, --quiet        no progress, only errors\n"
            "  --version, -h/--help; -- ends the options\n"
            "An incremental backup copies what the driver recorded since the chain's last point; it becomes a\n"
            "full copy when the driver says the list is incomplete or the tracking did not go on since then\n"
            "(module reloaded, machine restarted, qelbackup release).\n"
            "exit status: 0 done, 1 a check failed, 2 usage error, 3 could not complete (the chain is as it was)\n");
}

// Returns kOk, kUsage with *err set, -1 for help or -2 for the version; the last two end parsing
// at once, whatever follows. Positional words are collected in the loop and judged after it, so
// options may stand before or after the command.
int parse_args(int argc, const char* const* argv, Options* o, std::string* err) {
    std::vector<std::string> pos;
    bool opts = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string* v) {
            // An empty word counts as a missing value. Otherwise the next word is taken as it is,
            // even when it begins with a dash.
            if (i + 1 >= argc || !*argv[i + 1]) {
                *err = a + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        auto number = [&](int* v, int lo) {
            std::string s;
            if (!value(&s)) return false;
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(s.c_str(), &end, 10);
            // Refuses overflow, trailing characters as in "12x", and values outside lo to 1000000.
            // The lower bound is 1 for a partition and 0 for a point, as points count from 0.
            if (errno || !end || *end || n < lo || n > 1000000) {
                *err = a + " takes a whole number of at least " + std::to_string(lo) + ", not \"" + s + "\"";
                return false;
            }
            *v = (int)n;
            return true;
        };
        // A lone "-" and an empty word are positional, and so is whatever follows "--".
        if (!opts || a.empty() || a[0] != '-' || a == "-") {
            pos.push_back(a);
            continue;
        }
        if (a == "--") opts = false;
        else if (a == "-h" || a == "--help") return -1;
        else if (a == "--version") return -2;
        else if (a == "--out") { if (!value(&o->out)) return kUsage; }
        else if (a == "--store") { if (!value(&o->store)) return kUsage; }
        else if (a == "--json") { if (!value(&o->json)) return kUsage; }
        else if (a == "--to") { if (!value(&o->to)) return kUsage; }
        else if (a == "--exec") { if (!value(&o->exec)) return kUsage; }
        else if (a == "--partition") { if (!number(&o->partition, 1)) return kUsage; }
        else if (a == "--point") { if (!number(&o->point, 0)) return kUsage; }
        else if (a == "--store-on-source") o->store_on_source = true;
        else if (a == "--no-keep") o->keep_tracking = false;
        else if (a == "-q" || a == "--quiet") o->quiet = true;
        else {
            *err = "unknown option " + a;
            return kUsage;
        }
    }
    if (pos.empty()) {
        *err = "no command given (full, incremental, restore, verify, list, release)";
        return kUsage;
    }
    o->command = pos[0];
    static const char* cmds[] = {"full", "incremental", "restore", "verify", "list", "release"};
    if (std::find_if(std::begin(cmds), std::end(cmds), [&](const char* c) { return o->command == c; }) == std::end(cmds)) {
        *err = "unknown command \"" + o->command + "\" (full, incremental, restore, verify, list, release)";
        return kUsage;
    }
    bool backup = o->command == "full" || o->command == "incremental";
    // A backup takes the command and a device; the other commands take just their own name.
    size_t want = backup ? 2 : 1;
    if (pos.size() < want) {
        *err = o->command + " needs a DEVICE";
        return kUsage;
    }
    if (pos.size() > want) {
        *err = "unexpected argument \"" + pos[want] + "\"";
        return kUsage;
    }
    if (backup) o->device = pos[1];
    if (o->out.empty()) {
        *err = o->command + " needs --out DIR";
        return kUsage;
    }
    // Answers false and fills *err when an option was given that the command has no use for. The
    // calls below are joined with ||, so the first misuse found is the one reported.
    auto only = [&](bool set, const char* what, bool allowed) {
        if (set && !allowed) *err = std::string(what) + " does not apply to " + o->command;
        return !(set && !allowed);
    };
    if (!only(!o->store.empty(), "--store", backup) || !only(o->store_on_source, "--store-on-source", backup) ||
        !only(o->partition > 0, "--partition", backup) || !only(!o->exec.empty(), "--exec", backup) ||
        !only(!o->keep_tracking, "--no-keep", backup) || !only(!o->to.empty(), "--to", o->command == "restore") ||
        !only(o->point >= 0, "--point", o->command == "restore" || o->command == "verify"))
        return kUsage;
    if (o->command == "restore" && o->to.empty()) {
        *err = "restore needs --to TARGET (a file or an unmounted block device)";
        return kUsage;
    }
    return kOk;
}

// ------------------------------------------------------------------------------ words

std::string words(long result) {
    // Results from -1 to -4095 are negative errno values and become their text, so -16 reads as
    // "Device or resource busy". Others, such as the byte count of a short read, are printed as
    // numbers.
    if (result < 0 && result > -4096) return std::strerror((int)-result);
    return "result " + std::to_string(result);
}

std::string words(const agent::Error& e) {
    std::string s = e.op + ": " + words(e.result);
    if (!e.log.empty()) s += " (the driver says: " + e.log + ")";
    return s;
}

std::string now_utc() {
    auto t = std::chrono::system_clock::now();
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    // Taken from the same clock reading as the seconds, so the milliseconds belong to that second.
    long ms = (long)(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
    char o[48];
    std::snprintf(o, sizeof o, "%s.%03ldZ", b, ms);
    return o;
}

namespace {

double mono() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string mib(uint64_t b) {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f MiB", b / 1048576.0);
    return s;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it. Zero becomes EIO, because a write that returns 0 sets no errno.
std::string sys_err(const std::string& what) { return what + ": " + std::strerror(errno ? errno : EIO); }

// A rename or a new file name lasts through a power loss only once its directory has been synced
// too.
std::string fsync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys_err("cannot open " + dir);
    int r = ::fsync(fd);
    // close() may change errno, so the value from fsync() is put back for the message.
    int e = errno;
    ::close(fd);
    errno = e;
    return r == 0 ? "" : sys_err("cannot sync " + dir);
}

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string dir_of(const std::string& path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

// Goes on after short writes and interrupted calls. A return of 0 is treated as an error, or the
// loop would never end.
std::string pwrite_all(int fd, const void* buf, size_t len, uint64_t off, const std::string& path) {
    const char* p = static_cast<const char*>(buf);
    while (len) {
        ssize_t r = ::pwrite(fd, p, len, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return sys_err("cannot write " + path);
        p += r, off += (uint64_t)r, len -= (size_t)r;
    }
    return "";
}

}  // namespace

// Writes a temporary file beside the target, syncs it, renames it over the target and syncs the
// directory, so a reader finds either the old text or the new one. The temporary file has to be in
// the same directory, because rename() does not cross filesystems.
std::string write_atomic(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sys_err("cannot write " + tmp);
    std::string e = pwrite_all(fd, text.data(), text.size(), 0, tmp);
    // Synced before the rename; otherwise the final name could point at incomplete data after a
    // power loss.
    if (e.empty() && ::fsync(fd) != 0) e = sys_err("cannot sync " + tmp);
    ::close(fd);
    if (e.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) e = sys_err("cannot rename " + tmp + " to " + path);
    if (!e.empty()) {
        ::unlink(tmp.c_str());
        return e;
    }
    return fsync_dir(dir_of(path));
}

// ------------------------------------------------------------------------------ layout

std::vector<Extent> gaps(const Layout& l) {
    // The walk below needs the members in order and without overlaps, hence the merge. On a device
    // of 1000 sectors with members 100+200 and 500+500, it yields 0+100 and 300+200.
    std::vector<Extent> covered;
    for (auto& m : l.members) covered.push_back({m.start, m.sectors});
    covered = qelsim::merge_extents(covered);
    std::vector<Extent> g;
    uint64_t at = 0;
    for (auto& c : covered) {
        if (c.start > at) g.push_back({at, c.start - at});
        at = std::max(at, c.start + c.count);
    }
    // What lies after the last member is a gap as well; with no members at all, this one gap is
    // the whole device.
    if (at < l.sectors) g.push_back({at, l.sectors - at});
    return g;
}

std::vector<std::string> describe(const Layout& l) {
    std::vector<std::string> v;
    v.push_back(l.path + ": " + mib(l.sectors * 512) + (l.table.empty() ? "" : ", " + l.table));
    for (auto& m : l.members)
        v.push_back("  " + m.name + " (" + std::to_string(m.kdev >> 20) + ":" + std::to_string(m.kdev & 0xfffff) +
                    "): sectors " + std::to_string(m.start) + "+" + std::to_string(m.sectors) + ", " +
                    mib(m.sectors * 512) + (m.mountpoint.empty() ? ", not mounted" : ", mounted on " + m.mountpoint));
    uint64_t g = 0;
    for (auto& e : gaps(l)) g += e.count;
    for (auto& d : l.direct) v.push_back("  " + d);
    if (g) v.push_back("  outside the snapshots: " + mib(g * 512) + " (read from the device itself)");
    return v;
}

// ------------------------------------------------------------------------------ changes

void ChangeSet::add(const agent::Drain& d, const Layout& l) {
    // One drain that reports missed writes makes the set incomplete for good; later drains cannot
    // undo it.
    complete = complete && d.tracking;
    for (auto& r : d.records) {
        // Packed the same way as Member::kdev so that the two compare directly: 8:1 becomes
        // 8388609.
        uint32_t kdev = (uint32_t)(r.major << 20 | r.minor);
        const Member* m = nullptr;
        for (auto& x : l.members)
            if (x.kdev == kdev) m = &x;
        // A record for a device outside this layout is counted and then dropped, since it has no
        // place on the device being backed up.
        if (!m) {
            foreign++;
            continue;
        }
        records++;
        // A record reaching past the member (it cannot, but the queue is another's memory) is cut.
        if (r.start_sector >= m->sectors) continue;
        // Comparing against the room left avoids adding start and length, which could overflow. In
        // a member of 1000 sectors, a record of 990+20 is cut to 990+10.
        uint64_t n = std::min<uint64_t>(r.num_sectors, m->sectors - r.start_sector);
        by_dev[kdev].push_back({r.start_sector, n});
    }
    // Keeps the lists small during a long drain with many repeated writes. The readers merge
    // again, so merging early or late does not change the result.
    for (auto& [k, v] : by_dev)
        if (v.size() > 4096) v = qelsim::merge_extents(std::move(v));
}

// Joins two intervals: the counts add up, and the result is complete only if both parts are.
void ChangeSet::add(const ChangeSet& c) {
    complete = complete && c.complete;
    records += c.records;
    foreign += c.foreign;
    for (auto& [k, v] : c.by_dev) by_dev[k].insert(by_dev[k].end(), v.begin(), v.end());
    compact();
}

void ChangeSet::compact() {
    for (auto& [k, v] : by_dev) v = qelsim::merge_extents(std::move(v));
}

// Counts distinct sectors: the extents are merged in a copy first, so a sector written twice
// counts once.
uint64_t ChangeSet::sectors() const {
    uint64_t n = 0;
    for (auto& [k, v] : by_dev)
        for (auto& e : qelsim::merge_extents(v)) n += e.count;
    return n;
}

// Turns extents relative to a member into extents on the whole device, widened to whole blocks of
// `align` sectors. For a member at 2048, a change of 3+2 covers 2051 to 2053, and with an
// alignment of 8 it becomes 2048+8.
std::vector<Extent> ChangeSet::on_device(const Layout& l, uint64_t align) const {
    std::vector<Extent> out;
    for (auto& m : l.members) {
        auto it = by_dev.find(m.kdev);
        if (it == by_dev.end()) continue;
        for (auto& e : qelsim::merge_extents(it->second)) {
            uint64_t a = m.start + e.start, b = m.start + e.start + e.count;
            a = a / align * align;
            // Rounding up may pass the end of a device whose size is not a multiple of `align`, so
            // the end is capped there.
            b = std::min((b + align - 1) / align * align, l.sectors);
            out.push_back({a, b - a});
        }
    }
    // Widening can make neighbouring extents touch or overlap, so they are merged once more;
    // backup() searches this list and needs it sorted and disjoint.
    return qelsim::merge_extents(out);
}

std::string to_json(const ChangeSet& c) {
    json j;
    j["complete"] = c.complete;
    j["records"] = c.records;
    j["foreign"] = c.foreign;
    json d = json::object();
    // JSON keys are strings, so the packed device number is written in decimal; from_json() turns
    // it back.
    for (auto& [k, v] : c.by_dev) {
        json a = json::array();
        for (auto& e : qelsim::merge_extents(v)) a.push_back({e.start, e.count});
        d[std::to_string(k)] = a;
    }
    j["changes"] = d;
    return j.dump();
}

// Returns "" or the reason. A missing or mistyped field throws inside the try block and comes back
// as text. After an error *c may be partly filled, so use it only when "" was returned.
std::string from_json(const std::string& text, ChangeSet* c) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "not JSON";
    try {
        c->complete = j.at("complete").get<bool>();
        c->records = j.at("records").get<uint64_t>();
        c->foreign = j.at("foreign").get<uint64_t>();
        c->by_dev.clear();
        for (auto& [k, a] : j.at("changes").items()) {
            char* end = nullptr;
            unsigned long kd = std::strtoul(k.c_str(), &end, 10);
            if (!end || *end) return "bad device number " + k;
            auto& v = c->by_dev[(uint32_t)kd];
            for (auto& e : a) v.push_back({e.at(0).get<uint64_t>(), e.at(1).get<uint64_t>()});
        }
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// Empties the driver's queue in batches. drain_changes() waits for a full batch unless unblocked,
// so unblock() precedes each one. A queue of 2500 records comes out as 1024, 1024 and 452, and the
// short batch with nothing left in the queue ends the loop. After an error, the batches already
// drained remain in *into.
agent::Result<agent::Unit> drain_all(agent::Agent& ag, const Layout& l, ChangeSet* into) {
    for (;;) {
        if (auto u = ag.unblock(); !u) return u;
        auto d = ag.drain_changes(1024);
        if (!d) return agent::Status::bad(d.error);
        into->add(d.value, l);
        if (d.value.inqueue == 0 && d.value.records.size() < 1024) break;
    }
    into->compact();
    return agent::Status::good({});
}

// ------------------------------------------------------------------------------ state

namespace {
json member_json(const Member& m) {
    return {{"name", m.name}, {"major", m.kdev >> 20}, {"minor", m.kdev & 0xfffff}, {"start_sector", m.start},
            {"sectors", m.sectors}};
}
// Compares position by position, so the members must also be in the same order. Names and mount
// points do not count, only device numbers, places and sizes.
bool same_members(const ChainState& s, const Layout& l) {
    if (s.device_bytes != l.sectors * 512 || s.members.size() != l.members.size()) return false;
    for (size_t i = 0; i < s.members.size(); i++)
        if (s.members[i].kdev != l.members[i].kdev || s.members[i].start != l.members[i].start ||
            s.members[i].sectors != l.members[i].sectors)
            return false;
    return true;
}
}  // namespace

std::string read_state(const std::string& dir, ChainState* s, bool* exists) {
    std::string path = dir + "/chain.json";
    *exists = false;
    std::ifstream f(path);
    if (!f) {
        // Only a missing file means that there is no chain yet. If another failure passed for
        // that, backup() would see a state without points, and remove_strays() would delete the
        // chain's files as unnamed.
        if (errno == ENOENT) return "";
        return sys_err("cannot read " + path);
    }
    *exists = true;
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return path + " is not a chain state (not JSON)";
    try {
        // Checked before the other fields, so a state of another format gets this message and not
        // a complaint about some missing field.
        int v = j.at("version").get<int>();
        if (v != kStateVersion)
            return path + " is of format " + std::to_string(v) + "; this qelbackup reads format " +
                   std::to_string(kStateVersion);
        s->chain = j.at("chain").get<int>();
        s->device = j.at("device").get<std::string>();
        s->device_bytes = j.at("device_bytes").get<uint64_t>();
        s->members.clear();
        for (auto& m : j.at("members")) {
            Member x;
            x.name = m.at("name").get<std::string>();
            x.kdev = (uint32_t)(m.at("major").get<uint32_t>() << 20 | m.at("minor").get<uint32_t>());
            x.start = m.at("start_sector").get<uint64_t>();
            x.sectors = m.at("sectors").get<uint64_t>();
            s->members.push_back(x);
        }
        s->points.clear();
        for (auto& p : j.at("points")) {
            Point x;
            x.point = p.at("point").get<int>();
            x.kind = p.at("kind").get<std::string>();
            x.file = p.at("file").get<std::string>();
            x.started = p.at("started").get<std::string>();
            x.ended = p.at("ended").get<std::string>();
            x.sha256 = p.at("sha256").get<std::string>();
            // Optional, unlike the fields around it: a point recorded without a digest still
            // loads.
            x.digest = p.value("digest", std::string());
            x.ranges = p.at("ranges").get<uint64_t>();
            x.bytes = p.at("bytes").get<uint64_t>();
            for (auto& id : p.at("snapshots")) x.snapshots.push_back(id.get<int>());
            // The name is appended to the chain directory, so a slash could lead out of that
            // directory.
            if (x.file.find('/') != std::string::npos || x.file.empty()) return path + ": a point names a bad file";
            // The number has to equal the index, because verify() and restore() look up a point as
            // points[k].
            if ((int)s->points.size() != x.point) return path + ": the points are not numbered 0, 1, 2, ...";
            s->points.push_back(x);
        }
    } catch (const json::exception& e) {
        return path + " is not a chain state: " + e.what();
    }
    return "";
}

std::string write_state(const std::string& dir, const ChainState& s) {
    json j;
    j["version"] = kStateVersion;
    // Informative only; read_state() does not look at it.
    j["program"] = version_string();
    j["chain"] = s.chain;
    j["device"] = s.device;
    j["device_bytes"] = s.device_bytes;
    json m = json::array();
    for (auto& x : s.members) m.push_back(member_json(x));
    j["members"] = m;
    json p = json::array();
    for (auto& x : s.points)
        p.push_back({{"point", x.point}, {"kind", x.kind}, {"file", x.file}, {"started", x.started},
                     {"ended", x.ended}, {"snapshots", x.snapshots}, {"sha256", x.sha256}, {"digest", x.digest}, {"ranges", x.ranges},
                     {"bytes", x.bytes}});
    j["points"] = p;
    // Replacing the file in one step is what commits a backup: until the rename, the old state
    // with its old points stays in force.
    return write_atomic(dir + "/chain.json", j.dump(1) + "\n");
}

// ------------------------------------------------------------------------------ trackers

bool MemoryTracker::take_over(const ChainState& s, const Layout&, ChangeSet* c, std::string* why) {
    // The changes are held in this object, so they carry over only when the same object serves the
    // next backup.
    if (!held) {
        *why = "no change tracking was kept since point " + std::to_string(s.last_point());
        return false;
    }
    // Cleared before the checks, so kept changes are handed out once at most; a mismatch discards
    // them too.
    held = false;
    if (chain != s.chain || point != s.last_point()) {
        *why = "the tracking kept belongs to another point";
        return false;
    }
    *c = pending;
    // The changes are copied out even when incomplete, but the false return tells the caller not
    // to build an incremental point on them.
    if (!pending.complete) *why = "the driver said the change list is incomplete";
    return pending.complete;
}

// Replaces whatever was held before. The chain and point numbers are the label that take_over()
// checks.
std::string MemoryTracker::hand_off(int ch, int pt, const Layout&, const ChangeSet& p) {
    held = true;
    chain = ch;
    point = pt;
    pending = p;
    return "";
}

// ------------------------------------------------------------------------------ output

void Say::line(const std::string& s) {
    if (quiet_) return;
    std::fprintf(stdout, "%s\n", s.c_str());
    std::fflush(stdout);
}

// Ignores quiet mode. Standard output is flushed first, so that the error appears after the lines
// printed before it when both go to the same place.
void Say::error(const std::string& s) {
    std::fflush(stdout);
    std::fprintf(stderr, "qelbackup: %s\n", s.c_str());
    std::fflush(stderr);
}

// The first call of a phase just starts the clock, and later calls print at most one line a
// second, so a phase shorter than that prints nothing.
void Say::progress(const char* phase, uint64_t done, uint64_t total) {
    double t = mono();
    if (phase_start_ < 0) {
        phase_start_ = last_ = t;
        return;
    }
    if (t - last_ < 1.0) return;
    last_ = t;
    char b[160];
    std::snprintf(b, sizeof b, "  %s: %s of %s (%.0f%%)", phase, mib(done).c_str(), mib(total).c_str(),
                  total ? 100.0 * (double)done / (double)total : 100.0);
    line(b);
}

// A negative start means that no phase is running, so the next progress() call begins a new one
// with its own clock.
void Say::phase_done() { phase_start_ = -1; }

// Empty texts are left out, while numbers, flags and lists are written even when zero or empty, so
// a reader can count on those keys.
std::string to_json(const Report& r) {
    json j;
    j["version"] = kReportVersion;
    j["program"] = version_string();
    j["command"] = r.command;
    j["started"] = r.started;
    j["ended"] = r.ended;
    j["exit_code"] = r.exit_code;
    if (!r.device.empty()) j["device"] = r.device;
    if (!r.table.empty()) j["table"] = r.table;
    if (!r.layout.empty()) j["layout"] = r.layout;
    if (!r.kind.empty()) j["kind"] = r.kind;
    if (!r.reason.empty()) j["reason"] = r.reason;
    j["chain"] = r.chain;
    j["point"] = r.point;
    if (!r.file.empty()) j["file"] = r.file;
    if (!r.sha256.empty()) j["sha256"] = r.sha256;
    j["device_bytes"] = r.device_bytes;
    j["ranges"] = r.ranges;
    j["bytes_copied"] = r.bytes_copied;
    j["bytes_differing"] = r.bytes_differing;
    j["change_records"] = r.records;
    j["tracking_complete"] = r.tracking_complete;
    json m = json::array();
    for (auto& x : r.members)
        m.push_back({{"member", x.name}, {"snapshot", x.id}, {"snapshot_device", "qel" + std::to_string(x.id)},
                     {"snapshot_time", x.time}, {"freeze_ms", x.freeze_ms}, {"frozen_ms", x.frozen_ms},
                     {"backing_bytes", x.blocks_preserved_bytes}});
    j["snapshots"] = m;
    j["notes"] = r.notes;
    j["errors"] = r.errors;
    return j.dump(1) + "\n";
}

// ------------------------------------------------------------------------------ backup

namespace {

constexpr size_t kChunk = 1u << 20;
static_assert(kChunk == qelsim::kPiece, "a chunk is one piece of a point's digest");
constexpr uint64_t kAlign = 8;  // sectors: deltas hold whole 4 KiB blocks

// Chain 3 gives "c3-full.img" for point 0 and "c3-incr2.delta" for point 2. remove_strays()
// recognises files by this pattern, so the two have to change together.
std::string point_file(int chain, int point) {
    return "c" + std::to_string(chain) + (point == 0 ? "-full.img" : "-incr" + std::to_string(point) + ".delta");
}

// The files of chain state s, in order (full first).
std::vector<std::string> chain_files(const std::string& dir, const ChainState& s, int upto) {
    std::vector<std::string> v;
    for (auto& p : s.points)
        if (p.point <= upto) v.push_back(dir + "/" + p.file);
    return v;
}

// Removes what no committed point names: partial files of an interrupted run, files of an older
// chain whose removal was cut short, temporary state files.
void remove_strays(const std::string& dir, const ChainState& s) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // The names are collected and the directory closed before anything is deleted, so the listing
    // does not change while it is being read.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    for (auto& n : names) {
        bool ours = n.size() > 1 && n[0] == 'c' && std::isdigit((unsigned char)n[1]) &&
                    (n.find("-full.") != std::string::npos || n.find("-incr") != std::string::npos);
        bool tmp = n.size() > 4 && (n.compare(n.size() - 4, 4, ".tmp") == 0 || n.compare(n.size() - 5, 5, ".part") == 0);
        // A temporary file is removed only if it belongs to the state: "chain.json.tmp" goes, a
        // stranger's "notes.tmp" stays. A leftover such as "c2-incr1.delta.part" is caught by the
        // first test.
        if (!ours && !(tmp && n.rfind("chain.json", 0) == 0)) continue;
        bool named = false;
        // A point owns two files, its data and the map beside it, so both names are spared.
        for (auto& p : s.points)
            if (n == p.file || n == qelsim::map_path_for(p.file)) named = true;
        if (!named) ::unlink((dir + "/" + n).c_str());
    }
}

// One running session. The list of these runs parallel to Layout::members, and read_point() finds
// the snapshot of a member by the same index.
struct Snap {
    int id = 0;
    std::string backing;
    std::shared_ptr<agent::IoThread> thread;
    int fd = -1;
};

// Reads [off, off+len) of the backed-up device at the snapshots' moment: members from their
// snapshot devices, the rest from the live device.
std::string read_point(agent::Agent& ag, const Layout& l, const std::vector<Snap>& snaps, Env& env, uint64_t off,
                       char* buf, size_t len) {
    // Cuts the request wherever a member begins or ends. With a member starting at sector 2048, a
    // request for 16 sectors from 2040 becomes 8 sectors from the live device and 8 from the
    // snapshot.
    uint64_t end = off + len;
    while (off < end) {
        uint64_t s = off / 512;
        const Member* m = nullptr;
        size_t mi = 0;
        // The nearest member start after this position, or the end of the device when none
        // follows; a live read must stop there.
        uint64_t next = l.sectors;
        for (size_t i = 0; i < l.members.size(); i++) {
            auto& x = l.members[i];
            if (s >= x.start && s < x.start + x.sectors) m = &x, mi = i;
            else if (x.start > s) next = std::min(next, x.start);
        }
        uint64_t piece_end = m ? std::min(end, (m->start + m->sectors) * 512) : std::min(end, next * 512);
        size_t n = (size_t)(piece_end - off);
        if (m) {
            // A snapshot device counts from its own start, so the member's offset on the disk is
            // taken off.
            auto r = ag.read_snapshot(snaps[mi].fd, off - m->start * 512, buf, n);
            if (!r) return "cannot read the snapshot of " + m->name + " (qel" + std::to_string(snaps[mi].id) + "): " + words(r.error);
        } else {
            if (!env.read_live) return "no reader for the sectors outside the partitions";
            std::string e = env.read_live(off, buf, n);
            if (!e.empty()) return e;
        }
        buf += n;
        off += n;
    }
    return "";
}

}  // namespace

// Drains the pending changes, starts a snapshot per member, drains again, decides between full and
// incremental, and copies into a ".part" file. The data file and map get their final names before
// chain.json is replaced, which is the commit. Failures before the snapshots go through fail();
// after that they go through abandon(), which also stops the sessions, deletes this run's files
// and hands the drained changes back to the tracker.
int backup(const Options& o, const Layout& l, Env& env, Report* rep) {
    agent::Agent& ag = *env.agent;
    Say& say = *env.say;
    rep->command = o.command;
    rep->device = l.path;
    rep->started = now_utc();
    rep->device_bytes = l.sectors * 512;
    rep->layout = describe(l);
    rep->table = l.table;
    auto finish = [&](int code) {
        rep->exit_code = code;
        rep->ended = now_utc();
        return code;
    };
    auto fail = [&](int code, const std::string& m) {
        rep->errors.push_back(m);
        say.error(m);
        return finish(code);
    };
    auto stop_requested = [&] { return env.interrupted && env.interrupted->load() != 0; };
    auto interrupted_msg = [&] {
        int sig = env.interrupted->load();
        return std::string("interrupted by ") + (sig == 2 ? "SIGINT" : sig == 15 ? "SIGTERM" : "a signal") +
               "; everything this run made was removed";
    };

    ChainState st;
    bool exists = false;
    std::string e = read_state(o.out, &st, &exists);
    if (!e.empty()) return fail(kIncomplete, e);
    // Has to come before remove_strays(), so that nothing is deleted from a directory that holds
    // another device's chain. A state without points does not bind the directory to a device.
    if (exists && !st.points.empty() && (st.device != l.path || st.device_bytes != l.sectors * 512))
        return fail(kUsage, "--out " + o.out + " holds the chain of " + st.device + " (" + mib(st.device_bytes) +
                                "); give another --out");
    const bool same_layout = same_members(st, l);
    remove_strays(o.out, st);
    for (auto& line : rep->layout) say.line(line);

    // The changes since the chain's last point: what the keeper drained, then what is queued now,
    // right before the freeze.
    ChangeSet since;
    std::string why;
    bool continued = false;
    const bool tracked = !l.members.empty();  // else every block is compared with the previous point
    // Done for a full backup as well: if that run fails, keep_old() needs these changes to hand
    // them on for the existing chain.
    if (!st.points.empty() && tracked) continued = env.tracker->take_over(st, l, &since, &why);
    // Without members, gaps() covers the whole device, so a change is found by comparison and no
    // record is needed.
    if (!tracked) continued = true;
    ChangeSet pre;
    if (auto r = drain_all(ag, l, &pre); !r) return fail(kIncomplete, "cannot drain the change records: " + words(r.error));
    ChangeSet tail;  // drained after the snapshots started: the start of the next interval

    std::vector<Snap> snaps;
    std::string data_part, data_final, map_final;
    // The order matters: snapshot descriptors are closed, the session is stopped, its thread is
    // waited for, and then the backing file is deleted, which the thread holds open until its
    // command returns. A failure with one session is reported and the others are still dealt with.
    auto cleanup = [&] {
        for (auto& s : snaps) {
            if (s.fd >= 0) ag.close_fd(s.fd);
            s.fd = -1;
        }
        for (auto& s : snaps) {
            std::string stored;
            auto r = ag.stop(s.id, &stored);
            if (!r) {
                std::string m = "cannot stop snapshot qel" + std::to_string(s.id) + ": " + words(r.error);
                rep->errors.push_back(m);
                say.error(m);
            }
            if (s.thread && !s.thread->wait(60000)) say.error("the I/O thread of qel" + std::to_string(s.id) + " did not return");
            if (!s.backing.empty() && ::unlink(s.backing.c_str()) == 0) rep->notes.push_back("removed " + s.backing);
        }
        // Emptied so that a second call does not stop the same sessions again.
        snaps.clear();
        if (!data_part.empty()) ::unlink(data_part.c_str());
    };
    // The run did not make its point: the chain stays as it was and the changes drained since its
    // last point are kept for the next run.
    auto keep_old = [&] {
        // Without an earlier point, or with another layout, there is no interval that the next run
        // could continue; --no-keep asks for none.
        if (st.points.empty() || !o.keep_tracking || !tracked || !same_layout) return;
        ChangeSet all = since;
        // If take_over() refused, the interval has a hole. Marking the set incomplete makes the
        // next run fall back to a full copy.
        all.complete = continued && since.complete;
        all.add(pre);
        all.add(tail);
        std::string h = env.tracker->hand_off(st.chain, st.last_point(), l, all);
        if (!h.empty()) say.error("the change tracking could not be kept: " + h + "; the next backup is a full copy");
    };
    auto abandon = [&](int code, const std::string& m) {
        // A failure while the snapshots are being started comes before the regular second drain.
        // The queue is emptied here, before cleanup() stops the sessions, so that those changes
        // reach keep_old().
        if (tail.records == 0) drain_all(ag, l, &tail);
        cleanup();
        // These names are set once this run starts its own files and belong to no point in the
        // state that was read, so deleting them leaves the existing chain whole.
        if (!map_final.empty()) ::unlink(map_final.c_str());
        if (!data_final.empty()) ::unlink(data_final.c_str());
        keep_old();
        return fail(code, m);
    };

    std::string store = o.store.empty() ? o.out : o.store;
    for (auto& m : l.members) {
        if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
        Snap s;
        // For member sda1 the name is ".qelbackup-sda1.cow"; the driver answers with the path it
        // really uses, and that one is kept for the I/O thread and for the deletion.
        std::string backing = store + "/.qelbackup-" + m.name + ".cow";
        auto info = ag.start_snapshot(m.kdev, backing, true, "/dev/" + m.name);
        if (!info) return abandon(kIncomplete, "cannot start the snapshot of " + m.name + ": " + words(info.error));
        s.id = info.value.id;
        s.backing = info.value.backing_file;
        // Added as soon as the session exists and before the next step can fail, so that abandon()
        // stops this one too.
        snaps.push_back(s);
        auto th = ag.lend_io_thread(s.id, s.backing);
        if (!th) return abandon(kIncomplete, "cannot lend the I/O thread for qel" + std::to_string(s.id) + ": " + words(th.error));
        snaps.back().thread = th.value;
        if (env.after_lend) env.after_lend();
        auto fd = ag.open_snapshot(s.id);
        if (!fd) return abandon(kIncomplete, "cannot open snapshot qel" + std::to_string(s.id) + ": " + words(fd.error));
        snaps.back().fd = fd.value;
        MemberReport mr;
        mr.name = m.name;
        mr.id = s.id;
        mr.time = info.value.time;
        mr.freeze_ms = info.value.freeze_ns / 1e6;
        mr.frozen_ms = info.value.frozen_ns / 1e6;
        rep->members.push_back(mr);
        say.line("snapshot of " + m.name + ": qel" + std::to_string(s.id) + " (frozen " +
                 std::to_string((int)mr.frozen_ms) + " ms)");
    }
    // The snapshots start one after another, so a record queued meanwhile may be from before or
    // after its member's freeze. This batch is therefore counted into the present point and also
    // handed on to the next; at worst a block is copied twice.
    if (auto r = drain_all(ag, l, &tail); !r)
        return abandon(kIncomplete, "cannot drain the change records: " + words(r.error));

    // Full or incremental.
    bool incremental = false;
    // A request for an incremental point turns into a full copy when the list of changes cannot be
    // relied on; the first condition that applies supplies the reason. It is not an error.
    if (o.command == "incremental") {
        if (st.points.empty()) rep->reason = "no earlier point in " + o.out;
        else if (!same_layout) rep->reason = "the snapshots differ from the chain's (a partition mounted or unmounted since)";
        else if (!continued) rep->reason = why;
        else if (!pre.complete || !tail.complete) rep->reason = "the driver said the change list is incomplete";
        else incremental = true;
        if (!incremental) say.line("a full copy: " + rep->reason);
    } else {
        rep->reason = "asked for";
    }
    rep->kind = incremental ? "incremental" : "full";
    // With a chain 3 that ends at point 4, an incremental run makes point 5 of chain 3, and a full
    // run makes point 0 of chain 4.
    const int chain = incremental ? st.chain : st.chain + 1;
    const int point = incremental ? st.last_point() + 1 : 0;
    rep->chain = chain;
    rep->point = point;
    std::vector<int> ids;
    for (auto& s : snaps) ids.push_back(s.id);

    if (!o.exec.empty() && env.run_exec) {
        int rc = env.run_exec(ids, point, rep->kind);
        // Asked before looking at the exit status, so that a signal that also ended the command is
        // reported as an interruption and not as a failing command.
        if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
        // A negative value is an errno from trying to run the command; a positive one is its own
        // exit status.
        if (rc != 0)
            return abandon(kIncomplete, "the --exec command " + (rc < 0 ? "could not run (" + words(rc) + ")" : "exited with " + std::to_string(rc)) +
                                            "; nothing was written");
    }

    const std::string name = point_file(chain, point);
    data_final = o.out + "/" + name;
    data_part = data_final + ".part";
    map_final = qelsim::map_path_for(data_final);
    int fd = ::open(data_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return abandon(kIncomplete, sys_err("cannot create " + data_part));
    // Closes the file on the early returns. It refers to the variable itself, so setting fd to -1
    // after the explicit close below prevents a second close.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    const uint64_t size = l.sectors * 512;
    // The file gets the device's full size at once, and blocks sit at their device offset. What is
    // not written stays a hole and reads as zeros.
    if (::ftruncate(fd, (off_t)size) != 0) return abandon(kIncomplete, sys_err("cannot size " + data_part));
    // read_snapshot() needs memory mapped for the agent, so this buffer cannot be an ordinary
    // vector like `old`.
    char* buf = static_cast<char*>(ag.map(kChunk));
    std::vector<char> old(kChunk);
    if (!buf) return abandon(kIncomplete, "out of memory for the copy buffer");

    qelsim::ChainReader prev;
    if (incremental) {
        const std::vector<std::string> files = chain_files(o.out, st, st.last_point());
        // The full image comes first and the deltas follow in order. An incremental run has at
        // least one earlier point, so front() exists.
        e = prev.open(files.front(), std::vector<std::string>(files.begin() + 1, files.end()));
        if (!e.empty()) return abandon(kIncomplete, "cannot read the chain: " + e);
    }
    // Works in blocks of 4096 bytes; with `sparse` set, a block of zeros is skipped and left as a
    // hole. The last block may be shorter.
    auto write_blocks = [&](uint64_t off, size_t n, bool sparse) -> std::string {
        for (size_t i = 0; i < n; i += 4096) {
            size_t k = std::min<size_t>(4096, n - i);
            if (sparse && qelsim::all_zero(buf + i, k)) continue;
            std::string w = pwrite_all(fd, buf + i, k, off + i, data_part);
            if (!w.empty()) return w;
        }
        return "";
    };

    qelsim::ChainMap map;
    map.kind = incremental ? "incremental" : "full";
    map.point = point;
    map.device = l.path;
    map.block_size = 4096;
    map.device_bytes = size;
    qelsim::Sha256 sha;
    std::vector<std::string> pieces;  // the point's 1 MiB pieces, for the map's digest
    if (!incremental) {
        for (uint64_t off = 0; off < size;) {
            if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
            size_t n = (size_t)std::min<uint64_t>(kChunk, size - off);
            e = read_point(ag, l, snaps, env, off, buf, n);
            if (e.empty()) e = write_blocks(off, n, true);
            if (!e.empty()) return abandon(kIncomplete, e);
            // Hashes the whole buffer, including zero blocks that were not written, so the
            // checksum is of the device's content and not of the file's allocated parts.
            sha.update(buf, n);
            pieces.push_back(qelsim::piece_hex(buf, n));
            off += n;
            rep->bytes_copied += n;
            say.progress("copy", off, size);
        }
        say.phase_done();
        // A full image counts as one range that spans the device.
        rep->ranges = 1;
    } else {
        // Together these cover the time since the last point: what the tracker kept, what was
        // queued before the freeze and what arrived while the snapshots started.
        ChangeSet all = since;
        all.add(pre);
        all.add(tail);
        rep->records = all.records;
        const std::vector<Extent> changed = all.on_device(l, kAlign), outside = gaps(l);
        // Needs sorted, disjoint extents. The search finds the first extent that starts after s;
        // the one before it may still reach past s, and the found one may start inside the span.
        // With 0+8 and 16+8, a span of 4+4 overlaps and 8+8 does not.
        auto overlaps = [](const std::vector<Extent>& v, uint64_t s, uint64_t n) {
            auto it = std::upper_bound(v.begin(), v.end(), s, [](uint64_t x, const Extent& r) { return x < r.start; });
            if (it != v.begin() && std::prev(it)->start + std::prev(it)->count > s) return true;
            return it != v.end() && it->start < s + n;
        };
        // One pass over the device: every byte is hashed as it is read, so the point's checksum
        // is of exactly what the delta and the earlier points hold. A block goes into the delta
        // when the driver recorded a change in it, or, outside every snapshot (the partition
        // table, unmounted partitions), when it differs from the previous point.
        std::vector<Extent> ranges;
        for (uint64_t off = 0; off < size;) {
            if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
            size_t n = (size_t)std::min<uint64_t>(kChunk, size - off);
            const uint64_t s0 = off / 512, ns = n / 512;
            e = read_point(ag, l, snaps, env, off, buf, n);
            if (!e.empty()) return abandon(kIncomplete, e);
            sha.update(buf, n);
            pieces.push_back(qelsim::piece_hex(buf, n));
            // The previous point is read only for chunks that may hold something for the delta, so
            // an untouched chunk costs one read and not two.
            if (overlaps(changed, s0, ns) || overlaps(outside, s0, ns)) {
                e = prev.read(off, old.data(), n);
                if (!e.empty()) return abandon(kIncomplete, e);
                for (uint64_t b = 0; b < ns; b += kAlign) {
                    uint64_t k = std::min(kAlign, ns - b);
                    bool differs = std::memcmp(buf + b * 512, old.data() + b * 512, k * 512) != 0;
                    // A recorded change is taken even when the data are the same, as after a
                    // rewrite with equal content; that block counts as copied but not as
                    // differing.
                    bool take = overlaps(changed, s0 + b, k) || (differs && overlaps(outside, s0 + b, k));
                    if (!take) continue;
                    std::string w = pwrite_all(fd, buf + b * 512, k * 512, off + b * 512, data_part);
                    if (!w.empty()) return abandon(kIncomplete, w);
                    // A block that follows directly on the last range extends it: 2048+8 and
                    // 2056+8 become 2048+16.
                    if (!ranges.empty() && ranges.back().start + ranges.back().count == s0 + b) ranges.back().count += k;
                    else ranges.push_back({s0 + b, k});
                    rep->bytes_copied += k * 512;
                    if (differs) rep->bytes_differing += k * 512;
                }
            }
            off += n;
            say.progress("copy and hash", off, size);
        }
        say.phase_done();
        map.ranges = ranges;
        // Notes which content the delta was made against: the digest of the point directly before
        // it.
        map.base_digest = st.points.back().digest;
        rep->ranges = ranges.size();
    }
    map.sha256 = sha.hex();
    map.digest = qelsim::digest_of(pieces);
    rep->sha256 = map.sha256;
    if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
    // The data must be on disk before the file gets its final name, and long before chain.json
    // refers to it.
    if (::fsync(fd) != 0) return abandon(kIncomplete, sys_err("cannot sync " + data_part));
    ::close(fd);
    fd = -1;
    if (::rename(data_part.c_str(), data_final.c_str()) != 0)
        return abandon(kIncomplete, sys_err("cannot rename " + data_part));
    // The file no longer has this name, so cleanup() must not try to delete it.
    data_part.clear();
    e = qelsim::write_map(map_final, map);
    // One sync of the directory covers both the renamed data file and the new map; both must be
    // lasting before the state names them.
    if (e.empty()) e = fsync_dir(o.out);
    if (!e.empty()) return abandon(kIncomplete, e);

    // A full backup starts from an empty state, so the points of the older chain drop out when it
    // is written.
    ChainState next = incremental ? st : ChainState{};
    if (!incremental) {
        next.chain = chain;
        next.device = l.path;
        next.device_bytes = size;
        next.members = l.members;
    }
    Point p;
    p.point = point;
    p.kind = rep->kind;
    p.file = name;
    p.started = rep->started;
    p.ended = now_utc();
    p.snapshots = ids;
    p.sha256 = map.sha256;
    p.digest = map.digest;
    p.ranges = rep->ranges;
    p.bytes = rep->bytes_copied;
    next.points.push_back(p);
    // The last moment at which a signal undoes the run; once the state is written, the point
    // stays.
    if (stop_requested()) return abandon(kIncomplete, interrupted_msg());
    // The commit: from here on the point exists.
    e = write_state(o.out, next);
    if (!e.empty()) return abandon(kIncomplete, e);
    // The files now belong to a committed point, so the names that abandon() would delete are
    // forgotten.
    data_final.clear();
    map_final.clear();
    // Done only after the commit; until then the older chain is the one that can be restored.
    if (!incremental) remove_strays(o.out, next);  // the older chain's files
    // Read now, because cleanup() empties the list and with it the shares in the threads.
    for (size_t i = 0; i < snaps.size() && i < rep->members.size(); i++)
        if (snaps[i].thread) rep->members[i].blocks_preserved_bytes = (uint64_t)snaps[i].thread->bytes_written();
    cleanup();
    rep->tracking_complete = pre.complete && tail.complete;
    // Only the last drain is handed on, since this point already holds everything before it.
    // Failing to keep it does not fail the run; the next backup is then a full copy.
    if (o.keep_tracking && tracked) {
        std::string h = env.tracker->hand_off(chain, point, l, tail);
        if (!h.empty()) {
            rep->notes.push_back("change tracking not kept: " + h);
            say.error("the change tracking could not be kept: " + h + "; the next backup is a full copy");
        }
    }
    char line[320];
    if (incremental)
        std::snprintf(line, sizeof line, "point %d (incremental) written: %s, %llu ranges, %s copied, %s of it differs from point %d; sha256 %s",
                      point, name.c_str(), (unsigned long long)rep->ranges, mib(rep->bytes_copied).c_str(),
                      mib(rep->bytes_differing).c_str(), point - 1, rep->sha256.c_str());
    else
        std::snprintf(line, sizeof line, "point 0 (full) written: %s, %s; sha256 %s", name.c_str(),
                      mib(rep->bytes_copied).c_str(), rep->sha256.c_str());
    say.line(line);
    rep->file = name;
    return finish(kOk);
}

// ------------------------------------------------------------------------------ chain commands

namespace {

// Common start of list, verify and restore: loads the state and fills the report's chain fields.
// An unreadable or empty chain gives kIncomplete, and a point past the end gives kUsage. A
// negative point means none was chosen and passes the check.
int open_chain(const Options& o, Say& say, ChainState* st, Report* rep) {
    bool exists = false;
    std::string e = read_state(o.out, st, &exists);
    if (e.empty() && (!exists || st->points.empty())) e = "no backup chain in " + o.out + " (no chain.json)";
    if (!e.empty()) {
        rep->errors.push_back(e);
        say.error(e);
        return kIncomplete;
    }
    if (o.point > st->last_point()) {
        e = "the chain in " + o.out + " ends at point " + std::to_string(st->last_point()) + "; there is no point " +
            std::to_string(o.point);
        rep->errors.push_back(e);
        say.error(e);
        return kUsage;
    }
    rep->device = st->device;
    rep->chain = st->chain;
    rep->device_bytes = st->device_bytes;
    return kOk;
}

// Streams point `upto` of the chain; fn gets each piece. "" or the error.
std::string stream(const Options& o, const ChainState& st, int upto, Say& say, const std::atomic<int>* intr,
                   const char* phase, const std::function<std::string(uint64_t, const char*, size_t)>& fn,
                   std::string* sha_out) {
    // Rebuilds the point from the full image and the deltas up to it, so later points play no
    // part. *sha_out is set only when the whole device has been read.
    auto files = chain_files(o.out, st, upto);
    qelsim::ChainReader r;
    std::string e = r.open(files.front(), std::vector<std::string>(files.begin() + 1, files.end()));
    if (!e.empty()) return e;
    std::vector<char> buf(kChunk);
    qelsim::Sha256 sha;
    const uint64_t size = r.device_bytes();
    for (uint64_t off = 0; off < size;) {
        if (intr && intr->load()) return "interrupted";
        size_t n = (size_t)std::min<uint64_t>(kChunk, size - off);
        e = r.read(off, buf.data(), n);
        if (e.empty() && fn) e = fn(off, buf.data(), n);
        if (!e.empty()) return e;
        // Hashed after fn has accepted the piece, so a finished checksum also means that every
        // piece was handled.
        sha.update(buf.data(), n);
        off += n;
        say.progress(phase, off, size);
    }
    say.phase_done();
    *sha_out = sha.hex();
    return "";
}

}  // namespace

int list(const Options& o, Say& say, Report* rep) {
    rep->command = "list";
    rep->started = now_utc();
    ChainState st;
    int rc = open_chain(o, say, &st, rep);
    if (rc) return rep->exit_code = rc;
    // Printed directly and not through Say, so that quiet mode does not suppress the listing that
    // was asked for.
    std::printf("chain %d of %s (%s), %zu point(s)\n", st.chain, st.device.c_str(), mib(st.device_bytes).c_str(),
                st.points.size());
    for (auto& p : st.points) {
        std::string ids;
        for (int id : p.snapshots) ids += (ids.empty() ? "qel" : ",qel") + std::to_string(id);
        std::printf("  point %d  %-11s  %s  %s  %s copied, %llu range(s)  snapshots %s  sha256 %s\n", p.point,
                    p.kind.c_str(), p.ended.c_str(), p.file.c_str(), mib(p.bytes).c_str(), (unsigned long long)p.ranges,
                    ids.c_str(), p.sha256.c_str());
    }
    std::fflush(stdout);
    rep->point = st.last_point();
    rep->ended = now_utc();
    return rep->exit_code = kOk;
}

int verify(const Options& o, Say& say, const std::atomic<int>* intr, Report* rep) {
    rep->command = "verify";
    rep->started = now_utc();
    ChainState st;
    int rc = open_chain(o, say, &st, rep);
    if (rc) return rep->exit_code = rc;
    // A chosen point is checked alone, otherwise all from 0 to the last. Each is read through the
    // chain from the full image up.
    int first = o.point >= 0 ? o.point : 0, last = o.point >= 0 ? o.point : st.last_point();
    int bad = 0;
    for (int k = first; k <= last; k++) {
        std::string sha;
        std::string e = stream(o, st, k, say, intr, "verify", nullptr, &sha);
        // A chain that cannot be read ends the check at once, whereas a wrong checksum below is
        // noted and the remaining points are still read.
        if (!e.empty()) {
            rep->errors.push_back("point " + std::to_string(k) + ": " + e);
            say.error("point " + std::to_string(k) + ": " + e);
            rep->ended = now_utc();
            return rep->exit_code = kIncomplete;
        }
        if (sha != st.points[k].sha256) {
            bad++;
            std::string m = "point " + std::to_string(k) + " reads as sha256 " + sha + "; the backup recorded " + st.points[k].sha256;
            rep->errors.push_back(m);
            say.error(m);
        } else {
            say.line("point " + std::to_string(k) + ": verified (sha256 " + sha + ")");
        }
    }
    rep->point = last;
    rep->ended = now_utc();
    return rep->exit_code = bad ? kCheckFailed : kOk;
}

int restore(const Options& o, Say& say, const std::atomic<int>* intr, Report* rep) {
    rep->command = "restore";
    rep->started = now_utc();
    ChainState st;
    int rc = open_chain(o, say, &st, rep);
    if (rc) return rep->exit_code = rc;
    int k = o.point >= 0 ? o.point : st.last_point();
    rep->point = k;
    auto failed = [&](int code, const std::string& m) {
        rep->errors.push_back(m);
        say.error(m);
        rep->ended = now_utc();
        return rep->exit_code = code;
    };
    struct stat sb;
    // A missing target makes stat() fail and leaves this false, so a file is created further down.
    bool device = ::stat(o.to.c_str(), &sb) == 0 && S_ISBLK(sb.st_mode);
    if (::stat(o.to.c_str(), &sb) == 0 && !device && !S_ISREG(sb.st_mode))
        return failed(kUsage, "--to " + o.to + " is neither a regular file nor a block device");
    // Never over one of the chain's own files.
    if (!device && ::stat(o.to.c_str(), &sb) == 0)
        for (auto& f : chain_files(o.out, st, st.last_point()))
            for (const std::string& p : {f, qelsim::map_path_for(f), o.out + "/chain.json"}) {
                struct stat si;
                // Compares device and inode, so a link or another spelling of the path is
                // recognised too. It has to happen before the open, which would already cut the
                // file to nothing.
                if (::stat(p.c_str(), &si) == 0 && si.st_dev == sb.st_dev && si.st_ino == sb.st_ino)
                    return failed(kUsage, "--to " + o.to + " is one of the backup's own files");
            }
    // For a block device, O_EXCL without O_CREAT makes Linux refuse with EBUSY while it is mounted
    // or otherwise in exclusive use. A regular file is emptied first, which the skipping of zero
    // blocks below relies on.
    int fd = ::open(o.to.c_str(), device ? (O_WRONLY | O_EXCL | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC), 0644);
    if (fd < 0)
        return failed(kIncomplete, sys_err("cannot open " + o.to) + (device && errno == EBUSY ? " (mounted or in use)" : ""));
    if (device) {
        uint64_t bytes = 0;
        // stat() gives no useful size for a block device, so the size is found by seeking to its
        // end.
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= 0) bytes = (uint64_t)end;
        // A larger device is accepted, and what lies beyond the restored size is left as it was.
        if (bytes < st.device_bytes) {
            ::close(fd);
            return failed(kUsage, o.to + " holds " + mib(bytes) + "; point " + std::to_string(k) + " needs " + mib(st.device_bytes));
        }
    } else if (::ftruncate(fd, (off_t)st.device_bytes) != 0) {
        // The message is made before close(), which could change errno.
        std::string m = sys_err("cannot size " + o.to);
        ::close(fd);
        return failed(kIncomplete, m);
    }
    say.line("restoring point " + std::to_string(k) + " of chain " + std::to_string(st.chain) + " (" + st.device +
             ") into " + o.to);
    std::string sha;
    std::string e = stream(o, st, k, say, intr, "restore",
                           [&](uint64_t off, const char* b, size_t n) -> std::string {
                               for (size_t i = 0; i < n; i += 4096) {
                                   size_t m = std::min<size_t>(4096, n - i);
                                   // In the freshly emptied file a skipped block reads as zeros. A
                                   // device still holds its old contents, so there the zeros have
                                   // to be written.
                                   if (!device && qelsim::all_zero(b + i, m)) continue;
                                   std::string w = pwrite_all(fd, b + i, m, off + i, o.to);
                                   if (!w.empty()) return w;
                               }
                               return "";
                           },
                           &sha);
    // Synced before success is reported, so that write errors the system had put off show up here.
    if (e.empty() && ::fsync(fd) != 0) e = sys_err("cannot sync " + o.to);
    ::close(fd);
    if (!e.empty()) return failed(kIncomplete, e);
    rep->sha256 = sha;
    rep->ended = now_utc();
    // The checksum was taken from the chain's data on their way to the target, which is not read
    // back. On a mismatch the target has already been written, and the exit code tells the caller.
    if (sha != st.points[k].sha256)
        return failed(kCheckFailed, "restored point " + std::to_string(k) + " has sha256 " + sha +
                                        "; the backup recorded " + st.points[k].sha256);
    say.line("point " + std::to_string(k) + " restored and verified (sha256 " + sha + ")");
    return rep->exit_code = kOk;
}

}  // namespace qelbackup
