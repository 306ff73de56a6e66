// The Linux side of qelbackup: the devices as sysfs and mountinfo describe them, the keeper
// process that holds the change tracking between runs, and the --exec command.
//
// The keeper. The driver drops every queued change record, and marks the tracking as having
// missed writes, when its control device is closed for the last time; and an unload ends the
// tracking altogether. So a run leaves behind a process that holds the control device open and
// drains the records into its memory. The module cannot be unloaded while it runs, so a keeper
// that is still there at the next run proves that the tracking went on unbroken. The next run
// opens the control device itself, asks the keeper to hand over (SIGUSR1): it drains what is
// queued, writes keeper.json (atomically) and exits. The keeper holds DIR/.keeper.lock (flock)
// for its whole life; the lock being free means no keeper is left, and the next backup is a
// full copy.
#include "agent/qelbackup_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/qelsim_table.h"

namespace qelbackup {

using json = nlohmann::json;

namespace {

std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : std::string();
}
bool read_u64(const std::string& p, uint64_t* v) {
    std::string s = read_file(p);
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s.c_str(), &end, 10);
    return !errno && end != s.c_str();
}
bool read_devno(const std::string& p, unsigned* ma, unsigned* mi) {
    return std::sscanf(read_file(p).c_str(), "%u:%u", ma, mi) == 2;
}
std::string base(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}
std::string sys_err(const std::string& what) { return what + ": " + std::strerror(errno ? errno : EIO); }

}  // namespace

std::map<std::string, std::string> mountpoints() {
    std::map<std::string, std::string> m;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string id, parent, devno, root, point, word, fstype;
        if (!(in >> id >> parent >> devno >> root >> point)) continue;
        // Optional fields, then " - ", then the filesystem type.
        while (in >> word)
            if (word == "-") {
                in >> fstype;
                break;
            }
        if (!m.count(devno)) m[devno] = fstype.empty() ? point : point + " (" + fstype + ")";
    }
    return m;
}

std::string discover(const std::string& dev, int partition, Layout* l) {
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0) return sys_err("cannot use " + dev);
    if (!S_ISBLK(st.st_mode)) return dev + " is not a block device";
    unsigned ma = major(st.st_rdev), mi = minor(st.st_rdev);
    std::string sys = "/sys/dev/block/" + std::to_string(ma) + ":" + std::to_string(mi);
    char real[PATH_MAX];
    if (!::realpath(sys.c_str(), real)) return sys_err("cannot find " + dev + " in /sys/dev/block");
    std::string dir = real;
    uint64_t size = 0;
    if (!read_u64(dir + "/size", &size) || size == 0) return dev + " has no size (an empty device?)";
    auto mounts = mountpoints();
    auto mounted = [&](unsigned a, unsigned b) {
        auto it = mounts.find(std::to_string(a) + ":" + std::to_string(b));
        return it == mounts.end() ? std::string() : it->second;
    };
    l->path = dev;
    l->kdev = ma << 20 | mi;
    l->sectors = size;
    l->members.clear();
    l->direct.clear();
    l->table.clear();
    // Only a mounted filesystem can be snapshotted; the rest is read from the device itself.
    auto add = [&](Member m) {
        if (!m.mountpoint.empty()) l->members.push_back(m);
        else
            l->direct.push_back(m.name + ": sectors " + std::to_string(m.start) + "+" + std::to_string(m.sectors) +
                                ", not mounted: read from the device itself (no snapshot)");
    };
    bool is_part = ::access((dir + "/partition").c_str(), F_OK) == 0;
    if (is_part) {
        if (partition > 0) return "--partition chooses a partition of a whole disk; " + dev + " is a partition";
        add(Member{base(dir), l->kdev, 0, size, mounted(ma, mi)});
        return "";
    }
    std::vector<std::pair<uint64_t, Member>> parts;  // number, member
    DIR* d = opendir(dir.c_str());
    if (!d) return sys_err("cannot list " + dir);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name, p = dir + "/" + n;
        uint64_t num = 0, start = 0, sectors = 0;
        unsigned a = 0, b = 0;
        if (n[0] == '.' || !read_u64(p + "/partition", &num)) continue;
        if (!read_u64(p + "/start", &start) || !read_u64(p + "/size", &sectors) || !read_devno(p + "/dev", &a, &b))
            continue;
        // Extended-partition containers (a size of 1 or 2 sectors) hold no data of their own.
        if (sectors <= 2) continue;
        parts.push_back({num, Member{n, a << 20 | b, start, sectors, mounted(a, b)}});
    }
    closedir(d);
    if (partition > 0) {
        for (auto& [num, m] : parts)
            if ((int)num == partition) {
                l->path = "/dev/" + m.name;
                l->kdev = m.kdev;
                l->sectors = m.sectors;
                m.start = 0;
                add(m);
                return "";
            }
        return dev + " has no partition " + std::to_string(partition);
    }
    if (parts.empty()) {
        add(Member{base(dir), l->kdev, 0, size, mounted(ma, mi)});
        return "";
    }
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.second.start < b.second.start; });
    for (auto& [num, m] : parts) add(m);
    qelsim::PartitionTable t;
    std::string e = qelsim::read_table(dev, &t);
    l->table = e.empty() ? qelsim::describe(t) : "partition table not read (" + e + ")";
    return "";
}

std::string check_store(const Options& o, const Layout& l) {
    std::string store = o.store.empty() ? o.out : o.store;
    struct stat st;
    if (::stat(store.c_str(), &st) != 0) return sys_err("cannot use --store " + store);
    if (!S_ISDIR(st.st_mode)) return "--store " + store + " is not a directory";
    if (o.store_on_source) return "";
    for (auto& m : l.members)
        if (!m.mountpoint.empty() && st.st_dev == makedev(m.kdev >> 20, m.kdev & 0xfffff))
            return "the backing file would go in " + store + ", on the filesystem being backed up (" + m.name +
                   " mounted on " + m.mountpoint +
                   "): the snapshot would preserve its own writes; give --store DIR on another filesystem, or "
                   "--store-on-source to allow it";
    return "";
}

// ------------------------------------------------------------------------------ locks

int lock_file(const std::string& path, bool wait, std::string* err) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = sys_err("cannot open " + path);
        return -1;
    }
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR && wait) continue;
        *err = errno == EWOULDBLOCK ? "" : sys_err("cannot lock " + path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The machine's keeper lock: a keeper drains the driver's whole queue, so while one runs, a run
// for another chain would take records that belong to it (and it would take the run's). Its
// keeper holds this lock for its life; the file names the chain directory.
std::string machine_lock_path() {
    const char* d = std::getenv("QELBACKUP_RUN_DIR");
    return std::string(d && *d ? d : "/run") + "/qelbackup.keeper";
}

std::string other_keeper(const std::string& out) {
    int fd = ::open(machine_lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (!held) return "";
    std::string who = read_file(machine_lock_path());
    while (!who.empty() && who.back() == '\n') who.pop_back();
    char real[PATH_MAX];
    std::string mine = ::realpath(out.c_str(), real) ? std::string(real) : out;
    std::string dir = who.substr(0, who.find('\n'));
    if (dir == mine) return "";
    return "the change tracking of " + (dir.empty() ? std::string("another chain") : dir) +
           " is kept on this machine (" + machine_lock_path() + "); its keeper drains the driver's whole queue, so a run "
           "for another chain would take its records: back up into that directory, or end it with qelbackup release --out " +
           (dir.empty() ? std::string("DIR") : dir);
}

// ------------------------------------------------------------------------------ the keeper

namespace {

std::string keeper_state(const std::string& dir) { return dir + "/keeper.json"; }

json keeper_json(int chain, int point, const Layout& l, const ChangeSet& c) {
    json j;
    j["version"] = kStateVersion;
    j["chain"] = chain;
    j["point"] = point;
    json m = json::array();
    for (auto& x : l.members) m.push_back({{"kdev", x.kdev}, {"sectors", x.sectors}, {"name", x.name}});
    j["members"] = m;
    j["set"] = json::parse(to_json(c));
    return j;
}

volatile sig_atomic_t g_keeper_signal = 0;

// A child of the agent starts with the default signal actions: the driver had the agent's
// process ignore every signal while it lent a thread, and ignored signals survive exec.
void default_signals() {
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
void keeper_handler(int sig) { g_keeper_signal = sig; }

}  // namespace

KeeperTracker::KeeperTracker(std::string dir, agent::Agent* ag) : dir_(std::move(dir)), ag_(ag) {}

KeeperTracker::~KeeperTracker() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool KeeperTracker::take_over(const ChainState& s, const Layout& l, ChangeSet* c, std::string* why) {
    (void)l;
    std::string err;
    std::string lock = dir_ + "/.keeper.lock";
    lock_fd_ = lock_file(lock, false, &err);
    std::string path = keeper_state(dir_);
    const std::string since = "since point " + std::to_string(s.last_point());
    if (lock_fd_ >= 0) {
        // No keeper: read why the last one ended, if it said.
        json j = json::parse(read_file(path), nullptr, false);
        std::string said = (!j.is_discarded() && j.is_object() && j.contains("ended")) ? j["ended"].get<std::string>() : "";
        ::unlink(path.c_str());
        *why = "the change tracking did not go on " + since + " (" +
               (said.empty() ? "no keeper is left: the module was reloaded, the machine restarted, or the keeper was killed"
                             : said) + ")";
        return false;
    }
    if (!err.empty()) {
        *why = err;
        return false;
    }
    // A keeper holds the lock: ask it to hand over and wait until it has.
    long pid = 0;
    std::sscanf(read_file(dir_ + "/keeper.pid").c_str(), "%ld", &pid);
    if (pid <= 1 || ::kill((pid_t)pid, SIGUSR1) != 0) {
        *why = "the keeper of " + dir_ + " cannot be reached (" + (pid <= 1 ? std::string("no keeper.pid") : sys_err("pid " + std::to_string(pid))) + ")";
        return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((lock_fd_ = lock_file(lock, false, &err)) < 0) {
        if (!err.empty() || std::chrono::steady_clock::now() > until) {
            *why = err.empty() ? "the keeper (pid " + std::to_string(pid) + ") did not hand over within 60 s" : err;
            return false;
        }
        if (ag_) ag_->unblock();  // releases its drain, should the signal have come just before it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    json j = json::parse(read_file(path), nullptr, false);
    ::unlink(path.c_str());
    if (j.is_discarded() || !j.is_object() || !j.contains("handover") || !j.contains("set")) {
        *why = "the keeper's hand-over in " + path + " is missing or unreadable";
        return false;
    }
    if (j.value("chain", -1) != s.chain || j.value("point", -2) != s.last_point()) {
        *why = "the keeper held the changes of another point (chain " + std::to_string(j.value("chain", -1)) +
               " point " + std::to_string(j.value("point", -2)) + ")";
        return false;
    }
    std::string e = from_json(j["set"].dump(), c);
    if (!e.empty()) {
        *why = "the keeper's changes are unreadable: " + e;
        return false;
    }
    if (!c->complete) {
        *why = "the driver said the change list is incomplete";
        return false;
    }
    return true;
}

std::string KeeperTracker::hand_off(int chain, int point, const Layout& l, const ChangeSet& pending) {
    std::string err;
    if (lock_fd_ < 0) lock_fd_ = lock_file(dir_ + "/.keeper.lock", false, &err);
    if (lock_fd_ < 0) return err.empty() ? "another keeper holds " + dir_ + "/.keeper.lock" : err;
    std::string path = keeper_state(dir_);
    err = write_atomic(path, keeper_json(chain, point, l, pending).dump() + "\n");
    if (!err.empty()) return err;
    // The machine's keeper lock; where it cannot be made (a read-only /run) the keeper runs without.
    int mw = ::open(machine_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (mw >= 0 && ::flock(mw, LOCK_EX | LOCK_NB) != 0) {
        ::close(mw);
        return "another chain's keeper holds " + machine_lock_path();
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        if (mw >= 0) ::close(mw);
        return sys_err("cannot make a pipe");
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return sys_err("cannot start the keeper");
    }
    if (pid == 0) {
        default_signals();
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::fcntl(lock_fd_, F_SETFD, 0);
        ::fcntl(p[1], F_SETFD, 0);
        if (mw >= 0) ::fcntl(mw, F_SETFD, 0);  // held, unnamed, for the keeper's life
        std::string lfd = std::to_string(lock_fd_), pfd = std::to_string(p[1]);
        ::execl("/proc/self/exe", "qelbackup", "__keep", dir_.c_str(), lfd.c_str(), pfd.c_str(), (char*)nullptr);
        _exit(127);
    }
    ::close(p[1]);
    write_atomic(dir_ + "/keeper.pid", std::to_string(pid) + "\n");
    if (mw >= 0) {
        char real[PATH_MAX];
        std::string who = (::realpath(dir_.c_str(), real) ? std::string(real) : dir_) + "\n" + std::to_string(pid) + "\n";
        // Unnamed, the lock still guards; the name only makes the refusal say whose it is.
        ssize_t w = ::ftruncate(mw, 0) == 0 ? ::pwrite(mw, who.data(), who.size(), 0) : -1;
        (void)w;
        ::close(mw);
    }
    char ok = 0;
    ssize_t n;
    while ((n = ::read(p[0], &ok, 1)) < 0 && errno == EINTR) {
    }
    ::close(p[0]);
    ::close(lock_fd_);  // the keeper holds the lock now
    lock_fd_ = -1;
    if (n != 1 || ok != 'k') {
        int st = 0;
        ::waitpid(pid, &st, WNOHANG);
        return "the keeper did not start (it could not open the control device)";
    }
    return "";
}

int keeper_main(const std::string& dir, int lock_fd, int ready_fd) {
    agent::set_agent_name("vmoqelkeeper");
    std::string path = keeper_state(dir);
    json j = json::parse(read_file(path), nullptr, false);
    Layout l;
    ChangeSet set;
    int chain = -1, point = -1;
    if (j.is_discarded() || !j.is_object()) return 3;
    try {
        chain = j.at("chain").get<int>();
        point = j.at("point").get<int>();
        for (auto& m : j.at("members")) {
            Member x;
            x.kdev = m.at("kdev").get<uint32_t>();
            x.sectors = m.at("sectors").get<uint64_t>();
            x.name = m.at("name").get<std::string>();
            l.members.push_back(x);
        }
        if (!from_json(j.at("set").dump(), &set).empty()) return 3;
    } catch (const json::exception&) {
        return 3;
    }
    agent::Agent ag(agent::make_linux_sys());
    if (!ag.open()) return 3;
    struct sigaction sa{};
    sa.sa_handler = keeper_handler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    char k = 'k';
    if (::write(ready_fd, &k, 1) != 1) return 3;
    ::close(ready_fd);
    std::string ended;
    while (!g_keeper_signal) {
        auto d = ag.drain_changes(1024);
        if (!d) {
            ended = "the keeper could not drain the change records: " + words(d.error);
            break;
        }
        set.add(d.value, l);
    }
    json out = keeper_json(chain, point, l, set);
    if (ended.empty() && g_keeper_signal == SIGUSR1) {
        // What is still queued belongs to the interval as well.
        if (auto r = drain_all(ag, l, &set); !r) ended = "the keeper could not drain the change records: " + words(r.error);
        out = keeper_json(chain, point, l, set);
        if (ended.empty()) out["handover"] = true;
    } else if (ended.empty()) {
        ended = g_keeper_signal == SIGTERM ? "ended by qelbackup release or SIGTERM" : "the keeper was ended by a signal";
    }
    if (!ended.empty()) out["ended"] = ended;
    write_atomic(path, out.dump() + "\n");
    // The hand-over is written: the run that asked for it holds the control device open, so
    // closing ours drops nothing.
    ag.close();
    ::close(lock_fd);
    return 0;
}

int release(const std::string& dir, Say& say) {
    std::string err, lock = dir + "/.keeper.lock";
    int fd = lock_file(lock, false, &err);
    if (fd >= 0) {
        ::close(fd);
        say.line("no change tracking is kept for " + dir);
        return kOk;
    }
    if (!err.empty()) {
        say.error(err);
        return kIncomplete;
    }
    long pid = 0;
    std::sscanf(read_file(dir + "/keeper.pid").c_str(), "%ld", &pid);
    if (pid <= 1 || ::kill((pid_t)pid, SIGTERM) != 0) {
        say.error("the keeper of " + dir + " cannot be reached" + (pid > 1 ? ": " + std::string(std::strerror(errno)) : ""));
        return kIncomplete;
    }
    agent::Agent ag(agent::make_linux_sys());
    bool opened = (bool)ag.open();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fd = lock_file(lock, false, &err)) < 0) {
        if (!err.empty() || std::chrono::steady_clock::now() > until) {
            say.error(err.empty() ? "the keeper (pid " + std::to_string(pid) + ") did not end within 60 s" : err);
            return kIncomplete;
        }
        if (opened) ag.unblock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    ::unlink((dir + "/keeper.pid").c_str());
    say.line("change tracking for " + dir + " ended (keeper pid " + std::to_string(pid) + "); the next backup is a full copy");
    return kOk;
}

int run_exec(const std::string& cmd, const std::vector<int>& ids, int point, const std::string& kind,
             const std::atomic<int>* interrupted) {
    std::string devs;
    for (int id : ids) devs += (devs.empty() ? "" : " ") + std::string("/dev/qel") + std::to_string(id);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        default_signals();
        ::setenv("QELBACKUP_SNAPSHOTS", devs.c_str(), 1);
        ::setenv("QELBACKUP_POINT", std::to_string(point).c_str(), 1);
        ::setenv("QELBACKUP_KIND", kind.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    bool sent = false;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -errno;
        if (interrupted && interrupted->load() && !sent) {
            ::kill(pid, SIGTERM);
            sent = true;
        }
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace qelbackup
