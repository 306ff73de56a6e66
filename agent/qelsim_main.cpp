// qelsim: runs a whole backup cycle on a simulated machine and verifies it (./qel demo).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/qelsim.h"

// Turns the command line into an Options value, hands it to qelsim::run, then prints the outcome
// from the Report that run filled. Arguments are handled left to right, so a repeated option keeps
// its last value, and help or a bad argument ends the program before any backup work starts. Bad
// usage exits with 2. Otherwise the exit status is run's own result, unless the JSON report can't
// be written, which gives 1.
static void usage(FILE* f) {
    fprintf(f,
            "usage: qelsim [options]\n"
            "  --image PATH       use this raw image file in place (default: a generated disk)\n"
            "  --size BYTES       size of the generated disk (default 256M; K, M, G suffixes)\n"
            "  --partitions N     partitions on the disk, the filesystem is on the first (default 2;\n"
            "                     0 = filesystem on the whole disk)\n"
            "  --block-size N     filesystem block size: 1024, 2048 or 4096 (default 4096)\n"
            "  --writers N        writer threads on the live filesystem (default 4)\n"
            "  --seconds S        writing time before each snapshot (default 3)\n"
            "  --seed N           seed of the writers (default 1)\n"
            "  --cycles N         incremental backups after the full one (default 2)\n"
            "  --out DIR          where the backup images go (default qelsim-out)\n"
            "  --json FILE        also write the report as JSON\n"
            "  --no-progress      no progress bar\n"
            "  --quiet            print only the verdict\n");
}

// Accepts a decimal number with at most one suffix letter, in powers of 1024: "256M" becomes 256
// << 20 = 268435456. On failure *out is left untouched.
static bool parse_size(const char* s, unsigned long long* out) {
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // strtoull leaves end at s when it found no digits, so an empty string or a bare "M" is
    // refused here instead of counting as 0.
    if (end == s) return false;
    switch (*end) {
    case 'k': case 'K': v <<= 10; end++; break;
    case 'm': case 'M': v <<= 20; end++; break;
    case 'g': case 'G': v <<= 30; end++; break;
    default: break;
    }
    // Anything after the number and its one suffix is refused: "4KB" stops at the B, and "0x10"
    // stops at the x because the base is 10.
    if (*end) return false;
    *out = v;
    return true;
}

int main(int argc, char** argv) {
    qelsim::Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference and moves it onto the value, so the loop's own i++ then steps to
        // the next option. Whatever follows is taken as the value, even if it begins with dashes.
        auto need = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "qelsim: %s needs a value\n", what);
                exit(2);
            }
            return argv[++i];
        };
        unsigned long long v = 0;
        // Every numeric option read through here takes the size suffixes too, so "--seed 2K" means
        // 2048.
        auto num = [&](const char* what) {
            const char* s = need(what);
            if (!parse_size(s, &v)) {
                fprintf(stderr, "qelsim: bad value for %s: %s\n", what, s);
                exit(2);
            }
            return v;
        };
        if (a == "--image") o.image = need("--image");
        else if (a == "--size") o.size = num("--size");
        else if (a == "--partitions") o.partitions = (int)num("--partitions");
        else if (a == "--block-size") o.block_size = (unsigned)num("--block-size");
        else if (a == "--writers") o.writers = (int)num("--writers");
        else if (a == "--seconds") {
            const char* s = need("--seconds");
            char* end = nullptr;
            o.seconds = strtod(s, &end);
            // Both ends of the range are allowed, 0 and 3600; trailing text such as "3s" is
            // refused.
            if (end == s || *end || o.seconds < 0 || o.seconds > 3600) {
                fprintf(stderr, "qelsim: bad value for --seconds: %s\n", s);
                return 2;
            }
        } else if (a == "--seed") o.seed = num("--seed");
        else if (a == "--cycles") o.cycles = (int)num("--cycles");
        else if (a == "--out") o.out = need("--out");
        else if (a == "--json") o.json = need("--json");
        else if (a == "--no-progress") o.progress = false;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "qelsim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    if (!o.quiet && rep.writes)
        printf("  coverage: %llu writes, %llu between two snapshots, %llu without a change record\n",
               (unsigned long long)rep.writes, (unsigned long long)rep.writes_checked,
               (unsigned long long)rep.writes_uncovered);
    if (!o.quiet && !rep.backups.empty())
        printf("  (freeze times include capturing the freeze image that the backups are checked against;\n"
               "   preserved = blocks the I/O thread stored in the backing file; ! = change list incomplete)\n");
    // Errors go to stderr even with --quiet, which keeps stdout down to the verdict in this
    // function.
    for (auto& e : rep.errors) fprintf(stderr, "qelsim: %s\n", e.c_str());
    printf("verdict: %s\n", rep.pass ? "PASS (every backup matches its freeze image)" : "FAIL");
    if (!o.json.empty()) {
        std::ofstream f(o.json);
        f << qelsim::to_json(o, rep);
        // A failed open leaves the stream in a failed state and the insertion above does nothing,
        // so this test catches it too. The return of 1 replaces rc, even after a PASS verdict was
        // printed.
        if (!f) {
            fprintf(stderr, "qelsim: cannot write %s\n", o.json.c_str());
            return 1;
        }
    }
    return rc;
}
