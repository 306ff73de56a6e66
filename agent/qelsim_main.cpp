// qelsim: runs a whole backup cycle on a simulated machine and verifies it (./qel demo), or
// restores a point of a backup chain it wrote (qelsim restore).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/qelsim.h"
#include "agent/qelsim_chain.h"

// Divides by 1024 until the value fits its unit, and the unit index then picks the format too:
// plain bytes get no decimals, larger units get one. 1023 gives "1023 B" and 1536 gives "1.5 KiB".
// The index stops at 4, so anything from 1024 TiB up stays in TiB instead of running past the
// array.
static std::string human(unsigned long long bytes) {
    const char* u[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double b = (double)bytes;
    int i = 0;
    while (b >= 1024 && i < 4) b /= 1024, i++;
    char s[32];
    snprintf(s, sizeof s, i ? "%.1f %s" : "%.0f %s", b, u[i]);
    return s;
}

// "qelsim list DIR" and "qelsim verify DIR": the chain a run left in DIR, point by point; verify
// also reads every point's data back through the chain and checks the last against its digest.
static int chain_main(int argc, char** argv, bool verify) {
    const char* cmd = verify ? "verify" : "list";
    std::string dir;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            printf("usage: qelsim %s DIR\n  %s\nexit status: 0 %s, 1 a point differs, 2 usage error, 3 no readable chain\n", cmd,
                   verify ? "reads the chain in DIR and checks each point against the digest its map recorded"
                          : "lists the chain in DIR: each point, its time, its size and what it holds",
                   verify ? "every point verified" : "listed");
            return 0;
        }
        // After "--" the next argument is taken as the directory even if it begins with a dash. A
        // "--" with nothing behind it falls through to the option check and is refused there,
        // while a lone "-" counts as a directory name.
        if (a == "--" && i + 1 < argc) {
            a = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "qelsim %s: unknown option %s\n", cmd, a.c_str());
            return qelsim::kUsage;
        }
        if (!dir.empty()) {
            fprintf(stderr, "qelsim %s: one directory, please (%s and %s given)\n", cmd, dir.c_str(), a.c_str());
            return qelsim::kUsage;
        }
        dir = a;
    }
    if (dir.empty()) {
        fprintf(stderr, "usage: qelsim %s DIR\n", cmd);
        return qelsim::kUsage;
    }
    std::string full;
    std::vector<std::string> deltas;
    // An empty string means success here and for the other calls that return an error text; the
    // outputs are used only in that case.
    if (std::string e = qelsim::find_chain(dir, &full, &deltas); !e.empty()) {
        fprintf(stderr, "qelsim %s: %s\n", cmd, e.c_str());
        return qelsim::kIncomplete;
    }
    // The full backup goes first, so files[0] is the full and files[k] is deltas[k - 1]. The
    // prefix taken for verifying relies on this offset.
    std::vector<std::string> files{full};
    files.insert(files.end(), deltas.begin(), deltas.end());
    // Maps are read as the loop goes, so the points before an unreadable map have already been
    // printed when the command gives up with kIncomplete.
    for (size_t k = 0; k < files.size(); k++) {
        qelsim::ChainMap m;
        if (std::string e = qelsim::read_map(qelsim::map_path_for(files[k]), &m); !e.empty()) {
            fprintf(stderr, "qelsim %s: %s\n", cmd, e.c_str());
            return qelsim::kIncomplete;
        }
        unsigned long long changed = 0;
        // Ranges count 512-byte sectors: a range of 8 adds 4096 bytes to the sum.
        for (auto& r : m.ranges) changed += r.count * 512;
        // The strings built inside the argument list live until the whole printf statement ends,
        // so their c_str() pointers stay valid for the call. Moving one into an earlier statement
        // would need a named string to hold it.
        printf("point %d  %-12s %-20s %s  device %s, %llu bytes%s%s\n", m.point, m.kind.c_str(),
               m.time.empty() ? "-" : m.time.c_str(), files[k].c_str(), m.device.c_str(),
               (unsigned long long)m.device_bytes,
               m.kind == "incremental" ? (", " + std::to_string(m.ranges.size()) + " ranges, " + std::to_string(changed) + " bytes").c_str() : "",
               m.sha256.empty() ? "" : (", sha256 " + m.sha256).c_str());
        if (!verify) continue;
        // Point k needs the full and the first k deltas: none for k = 0, two for k = 2. Each point
        // is rebuilt from the full again, so a chain with three deltas takes four restores, given
        // 0, 1, 2 and 3 deltas.
        std::vector<std::string> upto(deltas.begin(), deltas.begin() + (long)k);
        qelsim::RestoreResult r = qelsim::restore("", full, upto);
        printf("  %s\n", r.message.c_str());
        // The first point that fails ends the command and its code becomes the exit status; later
        // points are not looked at. The closing line below is therefore reached only when each
        // restore returned 0.
        if (r.code) return r.code;
    }
    if (verify) printf("qelsim verify: %zu point(s) verified\n", files.size());
    return 0;
}

// Takes the chain in command line order: the first file is the full and the rest are deltas,
// passed on in the order given. Options and files may be mixed until a "--".
static int restore_main(int argc, char** argv) {
    std::string out;
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out") {
            // An empty name is refused here as well, because an empty `out` later means that --out
            // was not given.
            if (i + 1 >= argc || !*argv[i + 1]) {
                fprintf(stderr, "qelsim restore: --out needs a file name\n");
                return qelsim::kUsage;
            }
            out = argv[++i];
        } else if (a == "-h" || a == "--help") {
            printf("usage: qelsim restore --out IMAGE FULL [DELTA...]\n"
                   "  rebuilds the point the chain FULL, DELTA... ends at into IMAGE (sparse) and checks it\n"
                   "  against the sha256 its map recorded at backup time; each file's map is the same name\n"
                   "  with .json in place of .img or .delta\n"
                   "exit status: 0 restored and verified, 1 checksum differs, 2 usage error, 3 could not complete\n");
            return 0;
        } else if (a == "--") {
            // Everything behind "--" is a file name, even "--out", so the output has to be named
            // before it.
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "qelsim restore: unknown option %s\n", a.c_str());
            return qelsim::kUsage;
        } else {
            files.push_back(a);
        }
    }
    if (out.empty() || files.empty()) {
        fprintf(stderr, "usage: qelsim restore --out IMAGE FULL [DELTA...]\n");
        return qelsim::kUsage;
    }
    // The check above guarantees at least one file, which makes begin() + 1 valid; with the full
    // alone the delta list is simply empty.
    std::vector<std::string> deltas(files.begin() + 1, files.end());
    qelsim::RestoreResult r = qelsim::restore(out, files[0], deltas);
    // The message goes to stderr on any nonzero code and to stdout otherwise, and the same code is
    // the exit status.
    fprintf(r.code ? stderr : stdout, "qelsim restore: %s\n", r.message.c_str());
    return r.code;
}

// Runs in signal context, interrupting whatever the program is doing, so request_stop must keep to
// async-signal-safe work: no allocation, no locks, no stdio.
static void on_signal(int sig) { qelsim::request_stop(sig); }

int main(int argc, char** argv) {
    // One line at a time even into a file or a pipe, so a long run shows where it is.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The subcommands branch off before the handlers are installed, so SIGINT and SIGTERM keep
    // their default action there and end a restore, list or verify at once.
    if (argc >= 2 && std::strcmp(argv[1], "restore") == 0) return restore_main(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return chain_main(argc, argv, false);
    if (argc >= 2 && std::strcmp(argv[1], "verify") == 0) return chain_main(argc, argv, true);
    // The first SIGINT or SIGTERM ends the run cleanly; a second one ends the program at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // The kernel puts the default action back for a signal as its handler is entered, which is
    // what lets a repeat of it kill a run that is slow to stop.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    qelsim::Options o;
    std::string err;
    // The result is -2 for the version, another negative value for the help text, and kPass when
    // the options parsed; `err` carries the text of a refusal.
    int p = qelsim::parse_args(argc, argv, &o, &err);
    if (p == -2) {
        printf("qelsim %s\n", qelsim::version());
        return 0;
    }
    if (p < 0) {
        qelsim::usage(stdout);
        return 0;
    }
    // Checked only after a successful parse, since the assignment would otherwise overwrite the
    // parser's own error.
    if (p == qelsim::kPass) err = qelsim::check_options(o);
    if (!err.empty()) {
        fprintf(stderr, "qelsim: %s\n", err.c_str());
        fprintf(stderr, "(qelsim --help lists the options)\n");
        return qelsim::kUsage;
    }
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    // Options can still be refused once the run looks at them; that prints the errors but no
    // statistics, JSON report or verdict.
    if (rc == qelsim::kUsage) {
        for (auto& e : rep.errors) fprintf(stderr, "qelsim: %s\n", e.c_str());
        return rc;
    }
    if (!o.quiet && rep.writes)
        printf("  coverage: %llu writes (%s), %llu between two snapshots, %llu without a change record\n",
               (unsigned long long)rep.writes, human(rep.bytes_written).c_str(), (unsigned long long)rep.writes_checked,
               (unsigned long long)rep.writes_uncovered);
    if (!o.quiet && rep.has_file_stats) {
        const qelsim::WriterStats& f = rep.file_stats;
        printf("  files: %llu appended, %llu rewritten in place, %llu saved anew, %llu created, %llu deleted (%llu to make "
               "room), %llu directories made; %llu of the %llu files already there changed\n",
               (unsigned long long)f.appended, (unsigned long long)f.rewritten, (unsigned long long)f.saved,
               (unsigned long long)f.created, (unsigned long long)f.deleted, (unsigned long long)f.room_deletes,
               (unsigned long long)f.dirs, (unsigned long long)f.user_changed, (unsigned long long)f.user_files);
    }
    if (!o.quiet && rep.nothing_changed)
        printf("  the writers changed nothing between the snapshots: the incremental backups were not put to the test\n");
    if (!o.quiet && !rep.backups.empty())
        printf("  (freeze/frozen ms = the driver's own figures; copied = bytes read from the snapshot; differs = of\n"
               "   those, in 4 KiB blocks that differ from the previous point; stored = bytes the backup file holds;\n"
               "   preserved = blocks the I/O thread stored; ! = change list incomplete)\n"
               "  peak memory %.1f MiB\n",
               rep.peak_rss_bytes / 1048576.0);
    // Errors are printed even with o.quiet set, unlike the summaries above.
    for (auto& e : rep.errors) fprintf(stderr, "qelsim: %s\n", e.c_str());
    if (!o.json.empty()) {
        std::ofstream f(o.json);
        f << qelsim::to_json(o, rep);
        // Flushing before the test brings a late write error, such as a full disk, into the stream
        // state; left to the destructor it would go unnoticed.
        f.flush();
        if (!f) {
            // Streams need not set errno, so EIO stands in when it is zero.
            fprintf(stderr, "qelsim: cannot write %s: %s\n", o.json.c_str(), strerror(errno ? errno : EIO));
            printf("verdict: INCOMPLETE (the report could not be written)\n");
            return qelsim::kIncomplete;
        }
    }
    // rep.pass is looked at first, and rc only separates an incomplete run from a failed one. A
    // report that could not be written has already returned above, so a passing run without its
    // requested JSON never prints PASS.
    if (rep.pass)
        printf("verdict: PASS (every backup matches its freeze image; the last point was restored and verified)\n");
    else if (rc == qelsim::kIncomplete)
        printf("verdict: INCOMPLETE (the run could not complete; the backup files in %s are as they were)\n", o.out.c_str());
    else
        printf("verdict: FAIL\n");
    return rc;
}
