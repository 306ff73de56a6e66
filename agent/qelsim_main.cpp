// qelsim: runs a whole backup cycle on a simulated machine and verifies it (./qel demo), or
// restores a point of a backup chain it wrote (qelsim restore).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/qelsim.h"
#include "agent/qelsim_chain.h"

static int restore_main(int argc, char** argv) {
    std::string out;
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--out") {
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
    std::vector<std::string> deltas(files.begin() + 1, files.end());
    qelsim::RestoreResult r = qelsim::restore(out, files[0], deltas);
    fprintf(r.code ? stderr : stdout, "qelsim restore: %s\n", r.message.c_str());
    return r.code;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "restore") == 0) return restore_main(argc, argv);
    qelsim::Options o;
    std::string err;
    int p = qelsim::parse_args(argc, argv, &o, &err);
    if (p < 0) {
        qelsim::usage(stdout);
        return 0;
    }
    if (p == qelsim::kPass) err = qelsim::check_options(o);
    if (!err.empty()) {
        fprintf(stderr, "qelsim: %s\n", err.c_str());
        fprintf(stderr, "(qelsim --help lists the options)\n");
        return qelsim::kUsage;
    }
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    if (rc == qelsim::kUsage) {
        for (auto& e : rep.errors) fprintf(stderr, "qelsim: %s\n", e.c_str());
        return rc;
    }
    if (!o.quiet && rep.writes)
        printf("  coverage: %llu writes, %llu between two snapshots, %llu without a change record\n",
               (unsigned long long)rep.writes, (unsigned long long)rep.writes_checked,
               (unsigned long long)rep.writes_uncovered);
    if (!o.quiet && !rep.backups.empty())
        printf("  (freeze/frozen ms = the driver's own figures; copied = bytes read from the snapshot, stored =\n"
               "   bytes the backup file holds; preserved = blocks the I/O thread stored; ! = change list incomplete)\n"
               "  peak memory %.1f MiB\n",
               rep.peak_rss_bytes / 1048576.0);
    for (auto& e : rep.errors) fprintf(stderr, "qelsim: %s\n", e.c_str());
    if (!o.json.empty()) {
        std::ofstream f(o.json);
        f << qelsim::to_json(o, rep);
        f.flush();
        if (!f) {
            fprintf(stderr, "qelsim: cannot write %s: %s\n", o.json.c_str(), strerror(errno ? errno : EIO));
            printf("verdict: INCOMPLETE (the report could not be written)\n");
            return qelsim::kIncomplete;
        }
    }
    if (rep.pass)
        printf("verdict: PASS (every backup matches its freeze image; the last point was restored and verified)\n");
    else if (rc == qelsim::kIncomplete)
        printf("verdict: INCOMPLETE (the run could not complete)\n");
    else
        printf("verdict: FAIL\n");
    return rc;
}
