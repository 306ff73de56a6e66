// qelbackup: backs up a disk or a partition of a machine with the module loaded, incrementally
// from the driver's change tracking, and lists, verifies and restores its chains. See
// docs/qelbackup.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/qelbackup.h"
#include "agent/qelbackup_linux.h"

namespace {

std::atomic<int> g_interrupted{0};
void on_signal(int sig) { g_interrupted.store(sig); }

void handle_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Children are waited for (the --exec command): with SIGCHLD ignored the kernel would reap
    // them first.
    signal(SIGCHLD, SIG_DFL);
}

// The agent's handlers are its own business, but a driver that made the agent's process ignore
// every signal when a lent thread entered it would take SIGINT, SIGTERM and SIGCHLD away from the
// run; so after each lend the handlers are put back (the driver now shields the lent thread by its
// own blocked mask, and this is then a no-op).
void reclaim_signals() { handle_signals(); }

int write_report(const qelbackup::Options& o, qelbackup::Report& rep, qelbackup::Say& say, int rc) {
    if (o.json.empty()) return rc;
    if (rep.ended.empty()) rep.ended = qelbackup::now_utc();
    rep.exit_code = rc;
    std::string e = qelbackup::write_atomic(o.json, qelbackup::to_json(rep));
    if (!e.empty()) {
        say.error("the report could not be written: " + e);
        return rc ? rc : qelbackup::kIncomplete;
    }
    return rc;
}

bool mkdirs(const std::string& d) {
    std::string p;
    for (size_t i = 0; i <= d.size(); i++) {
        if (i == d.size() || (d[i] == '/' && i > 0)) {
            p = d.substr(0, i);
            if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qelbackup;
    if (argc == 5 && std::strcmp(argv[1], "__keep") == 0)
        return keeper_main(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    std::string err;
    int p = parse_args(argc, argv, &o, &err);
    if (p == -1) {
        usage(stdout);
        return 0;
    }
    if (p == -2) {
        printf("%s\n", version_string().c_str());
        return 0;
    }
    if (p != kOk) {
        fprintf(stderr, "qelbackup: %s\n(qelbackup --help lists the options)\n", err.c_str());
        return kUsage;
    }
    handle_signals();
    Say say(o.quiet);
    Report rep;
    rep.command = o.command;
    if (o.command == "list") return write_report(o, rep, say, list(o, say, &rep));
    if (o.command == "verify") return write_report(o, rep, say, verify(o, say, &g_interrupted, &rep));
    if (o.command == "restore") return write_report(o, rep, say, restore(o, say, &g_interrupted, &rep));
    if (o.command == "release") return write_report(o, rep, say, release(o.out, say));

    // full, incremental
    rep.command = o.command;
    rep.started = now_utc();
    auto failed = [&](int code, const std::string& m) {
        say.error(m);
        rep.errors.push_back(m);
        return write_report(o, rep, say, code);
    };
    Layout l;
    err = discover(o.device, o.partition, &l);
    if (!err.empty()) return failed(kUsage, err);
    if (!mkdirs(o.out)) return failed(kIncomplete, "cannot make --out " + o.out + ": " + strerror(errno));
    err = check_store(o, l);
    if (!err.empty()) return failed(kUsage, err);
    struct stat so;
    if (::stat(o.out.c_str(), &so) == 0)
        for (auto& m : l.members)
            if (so.st_dev == makedev(m.kdev >> 20, m.kdev & 0xfffff)) {
                std::string n = "--out " + o.out + " is on " + m.name + ", which is being backed up: each backup's files "
                                "become changes of the next one";
                say.line("note: " + n);
                rep.notes.push_back(n);
            }
    std::string lerr;
    int run_lock = lock_file(o.out + "/.run.lock", false, &lerr);
    if (run_lock < 0)
        return failed(kIncomplete, lerr.empty() ? "another qelbackup run is using " + o.out : lerr);
    err = other_keeper(o.out);
    if (!err.empty()) return failed(kIncomplete, err);
    if (!agent::set_agent_name("vmoqelbackup")) return failed(kIncomplete, "cannot name the process as the agent");
    agent::Agent ag(agent::make_linux_sys());
    if (auto r = ag.open(); !r)
        return failed(kIncomplete, "cannot open the control device (is qeldriver loaded?): " + words(r.error));
    if (auto r = ag.bind_kernel_functions(); !r) return failed(kIncomplete, "cannot bind the kernel functions: " + words(r.error));
    KeeperTracker tracker(o.out, &ag);
    int live = ::open(l.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (live < 0) return failed(kIncomplete, "cannot open " + l.path + ": " + strerror(errno));
    Env env;
    env.agent = &ag;
    env.tracker = &tracker;
    env.interrupted = &g_interrupted;
    env.say = &say;
    env.read_live = [&](uint64_t off, void* buf, size_t len) -> std::string {
        char* b = static_cast<char*>(buf);
        while (len) {
            ssize_t r = ::pread(live, b, len, (off_t)off);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return "cannot read " + l.path + ": " + (r == 0 ? std::string("unexpected end") : strerror(errno));
            b += r, off += (uint64_t)r, len -= (size_t)r;
        }
        return "";
    };
    env.after_lend = reclaim_signals;
    env.run_exec = [&](const std::vector<int>& ids, int point, const std::string& kind) {
        return run_exec(o.exec, ids, point, kind, &g_interrupted);
    };
    int rc = backup(o, l, env, &rep);
    ::close(live);
    ag.close();
    ::close(run_lock);
    return write_report(o, rep, say, rc);
}
