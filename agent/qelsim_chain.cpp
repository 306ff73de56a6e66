/*
 * Reads, writes and checks a chain made of one full backup and the deltas that follow it. Each
 * data file has a JSON map beside it, and a delta's map names the digest of the point it builds
 * on, which is how the order of a chain is proven. find_chain picks the files from a directory,
 * ChainReader opens them and overlays their changed ranges, and restore reads the last point
 * through that reader, hashes it and compares the result with the last map. Most functions return
 * an error text, with "" meaning success.
 */
#include "agent/qelsim_chain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qelsim {

using json = nlohmann::json;

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len); }
// Finishes the hash, so it is the last call on an object: no update may follow it. Each byte gives
// two digits, high half first, so 0xa3 becomes "a3".
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) s += d[md[i] >> 4], s += d[md[i] & 15];
    return s;
}

// Compares eight bytes at a time and then the remaining tail singly. The memcpy allows a buffer of
// any alignment. A length of 0 counts as all zero.
bool all_zero(const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < len; i++)
        if (p[i]) return false;
    return true;
}

// Hashes the pieces' hex strings joined without separators, so the result depends on their order.
// With strings from piece_hex the joins are unambiguous, as each is 64 characters long.
std::string digest_of(const std::vector<std::string>& pieces) {
    Sha256 h;
    for (const auto& p : pieces) h.update(p.data(), p.size());
    return h.hex();
}

std::string piece_hex(const void* data, size_t len) {
    // Computed once, on the first call. Sparse devices consist largely of zero pieces, and these
    // then cost a scan instead of a hash.
    static const std::string zero = [] {
        std::vector<char> z(kPiece, 0);
        Sha256 h;
        h.update(z.data(), z.size());
        return h.hex();
    }();
    // The stored hash fits only a piece of exactly kPiece bytes. A shorter last piece is hashed
    // itself even when it is all zero, because the length changes the hash.
    if (len == kPiece && all_zero(data, len)) return zero;
    Sha256 h;
    h.update(data, len);
    return h.hex();
}

// Returns the extents sorted by start, disjoint and without empty ones. Ranges that merely touch
// are joined too: {0,8} and {8,8} become {0,16}. The max keeps a range that lies inside the
// previous one from shortening it: {0,8} and {4,2} stay {0,8}.
std::vector<Extent> merge_extents(std::vector<Extent> v) {
    std::sort(v.begin(), v.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    std::vector<Extent> out;
    for (auto& r : v) {
        if (!r.count) continue;
        if (!out.empty() && r.start <= out.back().start + out.back().count) {
            uint64_t end = std::max(out.back().start + out.back().count, r.start + r.count);
            out.back().count = end - out.back().start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::string map_path_for(const std::string& data_path) {
    for (const char* ext : {".img", ".delta"}) {
        size_t n = strlen(ext);
        // The name must be longer than the extension, so a path that is just ".img" keeps it and
        // gets ".json" appended. "incr1.delta" gives "incr1.json".
        if (data_path.size() > n && data_path.compare(data_path.size() - n, n, ext) == 0)
            return data_path.substr(0, data_path.size() - n) + ".json";
    }
    return data_path + ".json";
}

std::string write_map(const std::string& path, const ChainMap& m) {
    json j;
    j["format"] = 2;
    j["kind"] = m.kind;
    j["point"] = m.point;
    j["device"] = m.device;
    j["block_size"] = m.block_size;
    j["device_bytes"] = m.device_bytes;
    j["digest"] = m.digest;
    if (!m.sha256.empty()) j["sha256"] = m.sha256;
    if (!m.time.empty()) j["time"] = m.time;
    if (m.kind == "incremental") {
        j["base_digest"] = m.base_digest;
        json r = json::array();
        // The offset and bytes keys repeat the sector numbers times 512 (sector 8, count 16:
        // offset 4096, bytes 8192). read_map uses only the sector values.
        for (auto& e : m.ranges)
            r.push_back({{"start_sector", e.start}, {"sectors", e.count}, {"offset", e.start * 512}, {"bytes", e.count * 512}});
        j["ranges"] = r;
    }
    // The map is written under a temporary name and renamed over the real one, so a failed write
    // leaves an existing map untouched and a reader does not meet half a map.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp);
        f << j.dump(1) << "\n";
        // Pushes the buffered text out now, so that a full disk shows in the stream state tested
        // next instead of being lost when the destructor closes the file.
        f.flush();
        if (!f) return "cannot write " + tmp + ": " + strerror(errno ? errno : EIO);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return "cannot write " + path + ": " + strerror(errno);
    return "";
}

std::string read_map(const std::string& path, ChainMap* m) {
    std::ifstream f(path);
    if (!f) return "cannot read " + path + ": " + strerror(errno ? errno : ENOENT);
    // With exceptions turned off here, bad JSON comes back as a discarded value. The exceptions
    // caught below come from missing keys and wrong types.
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return path + " is not a backup map (not JSON)";
    try {
        m->kind = j.at("kind").get<std::string>();
        m->point = j.at("point").get<int>();
        m->device = j.at("device").get<std::string>();
        m->block_size = j.at("block_size").get<unsigned>();
        m->device_bytes = j.at("device_bytes").get<uint64_t>();
        if (!j.contains("format") || j.at("format").get<int>() != 2)
            return path + " is a backup map of another format (this qelsim reads format 2)";
        m->digest = j.at("digest").get<std::string>();
        // sha256 and time are optional, as write_map leaves them out when empty; they then read
        // back as "".
        m->sha256 = j.value("sha256", std::string());
        m->time = j.value("time", std::string());
        m->ranges.clear();
        if (m->kind == "incremental") {
            m->base_digest = j.at("base_digest").get<std::string>();
            for (auto& r : j.at("ranges")) {
                Extent e{r.at("start_sector").get<uint64_t>(), r.at("sectors").get<uint64_t>()};
                // Written with a subtraction so that huge values from the file cannot overflow a
                // sum. On a device of 8 sectors, start 6 with count 3 fails because 3 > 8 - 6.
                if (e.count == 0 || e.start > m->device_bytes / 512 || e.count > m->device_bytes / 512 - e.start)
                    return path + ": a range lies outside the device";
                // ChainReader::read searches the ranges by bisection and depends on this order.
                // Ranges that touch are accepted.
                if (!m->ranges.empty() && e.start < m->ranges.back().start + m->ranges.back().count)
                    return path + ": ranges are not sorted and disjoint";
                m->ranges.push_back(e);
            }
        } else if (m->kind != "full") {
            return path + ": unknown kind " + m->kind;
        }
    } catch (const json::exception& e) {
        return path + " is not a backup map: " + e.what();
    }
    if (m->device_bytes == 0 || m->device_bytes % 512) return path + ": bad device size";
    return "";
}

ChainReader::~ChainReader() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

// Opens the full backup and then the deltas, oldest first; each is checked against the one before
// it. Call it once per object, since it appends to the lists. maps_, paths_ and fds_ share one
// index, with the full backup at 0.
std::string ChainReader::open(const std::string& full, const std::vector<std::string>& deltas) {
    std::vector<std::string> files{full};
    files.insert(files.end(), deltas.begin(), deltas.end());
    for (size_t i = 0; i < files.size(); i++) {
        ChainMap m;
        std::string e = read_map(map_path_for(files[i]), &m);
        if (!e.empty()) return e;
        if (i == 0 && m.kind != "full") return files[i] + " is not a full backup (its map says " + m.kind + ")";
        if (i > 0) {
            const ChainMap& prev = maps_.back();
            if (m.kind != "incremental") return files[i] + " is not an incremental backup";
            if (m.device_bytes != prev.device_bytes || m.device != prev.device)
                return files[i] + " belongs to another device than " + files[i - 1];
            // This is the link of the chain: a delta holds only changes, so laid over any point
            // but the one it was made from it would give a mixture of states.
            if (m.base_digest != prev.digest)
                return files[i] + " does not apply to " + files[i - 1] + " (point " + std::to_string(m.point) +
                       " of another chain, or out of order)";
        }
        int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) return "cannot open " + files[i] + ": " + strerror(errno);
        // Stored before the checks below, so the destructor closes it when one of them returns
        // early.
        fds_.push_back(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return files[i] + " is not a regular file";
        // A delta is as long as the device too: its data sits at the same offsets as on the
        // device, which lets read use one offset for every file.
        if ((uint64_t)st.st_size != m.device_bytes)
            return files[i] + " is " + std::to_string(st.st_size) + " bytes; its map says " +
                   std::to_string(m.device_bytes);
        maps_.push_back(std::move(m));
        paths_.push_back(files[i]);
    }
    return "";
}

namespace {
// Loops because pread may return fewer bytes than asked. Reaching the end of the file early is an
// error, so success means the buffer was filled.
std::string pread_all(int fd, void* buf, size_t len, uint64_t off, const std::string& path) {
    char* p = static_cast<char*>(buf);
    while (len) {
        ssize_t r = ::pread(fd, p, len, (off_t)off);
        if (r < 0) {
            if (errno == EINTR) continue;
            return "cannot read " + path + ": " + strerror(errno);
        }
        if (r == 0) return "cannot read " + path + ": unexpected end of file";
        p += r, off += (uint64_t)r, len -= (size_t)r;
    }
    return "";
}
}  // namespace

// Fills the buffer from the full backup, then lets each delta in turn overwrite the parts it
// changed, so the newest data wins. The order of the loop matters. After an error the buffer may
// hold a mixture.
std::string ChainReader::read(uint64_t offset, void* buf, size_t len) {
    if (offset > device_bytes() || len > device_bytes() - offset) return "read beyond the device";
    std::string e = pread_all(fds_[0], buf, len, offset, paths_[0]);
    if (!e.empty()) return e;
    // Sectors touched by the request, s1 exclusive. Offset 1000 with length 100 gives s0 = 1 and
    // s1 = 3, as bytes 1000 to 1099 lie in sectors 1 and 2.
    uint64_t s0 = offset / 512, s1 = (offset + len + 511) / 512;
    for (size_t i = 1; i < maps_.size(); i++) {
        const auto& rs = maps_[i].ranges;
        // Finds the first range starting after s0, then steps back one, since the range before it
        // may reach into the request. If that one ends too early, the clipped span is empty and is
        // skipped.
        auto it = std::upper_bound(rs.begin(), rs.end(), s0, [](uint64_t v, const Extent& r) { return v < r.start; });
        if (it != rs.begin()) --it;
        for (; it != rs.end() && it->start < s1; ++it) {
            uint64_t a = std::max(it->start * 512, offset), b = std::min((it->start + it->count) * 512, offset + len);
            if (a >= b) continue;
            e = pread_all(fds_[i], static_cast<char*>(buf) + (a - offset), (size_t)(b - a), a, paths_[i]);
            if (!e.empty()) return e;
        }
    }
    return "";
}

// With an empty out nothing is written and the chain is only read and checked. Code 2 means an
// unusable output path, 3 that the work could not complete, 1 that the data differs from what the
// backup recorded.
RestoreResult restore(const std::string& out, const std::string& full, const std::vector<std::string>& deltas,
                      ProgressFn progress, void* ctx) {
    RestoreResult r;
    // The output must not be one of the inputs (or their maps): it is truncated first.
    struct stat so;
    if (!out.empty() && ::stat(out.c_str(), &so) == 0) {
        if (!S_ISREG(so.st_mode)) return {2, out + " exists and is not a regular file", "", "", 0};
        std::vector<std::string> ins{full};
        ins.insert(ins.end(), deltas.begin(), deltas.end());
        for (auto& in : ins)
            for (const std::string& p : {in, map_path_for(in)}) {
                struct stat si;
                // Compares device and inode instead of names, so a symbolic or hard link to a
                // backup file is caught as well.
                if (::stat(p.c_str(), &si) == 0 && si.st_dev == so.st_dev && si.st_ino == so.st_ino)
                    return {2, "--out " + out + " is one of the backup files (" + p + ")", "", "", 0};
            }
    }
    ChainReader chain;
    // Comes before the output is opened, so a broken chain leaves an existing output file as it
    // was.
    std::string e = chain.open(full, deltas);
    if (!e.empty()) return {3, e, "", "", 0};
    int fd = -1;
    const uint64_t size = chain.device_bytes();
    if (!out.empty()) {
        fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return {3, "cannot write " + out + ": " + strerror(errno), "", "", 0};
        // Sets the full length at once, so blocks skipped below read as zeros, even at the very
        // end of the image.
        if (::ftruncate(fd, (off_t)size) != 0) {
            r = {3, "cannot write " + out + ": " + strerror(errno), "", "", 0};
            ::close(fd);
            return r;
        }
    }
    auto fail = [&](const std::string& msg, uint64_t at) {
        if (fd >= 0) ::close(fd), ::unlink(out.c_str());  // no partial image is left behind
        return RestoreResult{3, msg, "", "", at};
    };
    const size_t blk = 4096;
    std::vector<char> buf(kPiece);
    std::vector<std::string> pieces;
    Sha256 sha;
    for (uint64_t off = 0; off < size;) {
        size_t n = (size_t)std::min<uint64_t>(kPiece, size - off);
        e = chain.read(off, buf.data(), n);
        if (!e.empty()) return fail(e, off);
        sha.update(buf.data(), n);
        // The digest is built from the hashes of pieces cut at multiples of kPiece. Reading in
        // another piece size would give another digest for the same data.
        pieces.push_back(piece_hex(buf.data(), n));
        for (size_t i = 0; fd >= 0 && i < n; i += blk) {
            size_t m = std::min(blk, n - i);
            if (all_zero(buf.data() + i, m)) continue;  // a hole in the output
            if (::pwrite(fd, buf.data() + i, m, (off_t)(off + i)) != (ssize_t)m)
                return fail("cannot write " + out + ": " + strerror(errno ? errno : ENOSPC), off);
        }
        off += n;
        if (progress) progress(ctx, off, size);
    }
    if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) {
        fd = -1;
        ::unlink(out.c_str());
        return {3, "cannot write " + out + ": " + strerror(errno), "", "", size};
    }
    r.bytes = size;
    r.sha256 = sha.hex();
    r.digest = digest_of(pieces);
    const ChainMap& last = chain.last();
    std::string what = out.empty() ? "checked" : "restored";
    // The digest is always compared, the sha256 only if the last map recorded one. On a difference
    // the written image stays in place and code 1 is returned.
    if (r.digest != last.digest || (!last.sha256.empty() && r.sha256 != last.sha256)) {
        r.code = 1;
        r.message = what + " point " + std::to_string(last.point) + " differs from the backup: " +
                    (r.digest != last.digest ? "digest " + r.digest + ", the backup recorded " + last.digest
                                             : "sha256 " + r.sha256 + ", the backup recorded " + last.sha256);
        return r;
    }
    r.message = "point " + std::to_string(last.point) + " " + what + " and verified (sha256 " + r.sha256 + ")";
    return r;
}

std::string find_chain(const std::string& dir, std::string* full, std::vector<std::string>* deltas) {
    // The newest full backup starts the chain; the deltas numbered after it follow in order.
    int full_at = -1;
    std::string full_name;
    std::vector<std::pair<int, std::string>> incr;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return "cannot read " + dir + ": " + strerror(errno);
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Returns the number between the prefix and the extension, 0 when there is none
        // ("full.img") and -1 for names that do not fit. The limit of six digits keeps std::stoi
        // in range.
        auto num = [&](size_t from, const char* ext) -> int {
            size_t el = strlen(ext);
            if (n.size() < from + el || n.compare(n.size() - el, el, ext) != 0) return -1;
            std::string digits = n.substr(from, n.size() - el - from);
            if (digits.empty()) return 0;
            for (char c : digits)
                if (c < '0' || c > '9') return -1;
            return digits.size() > 6 ? -1 : std::stoi(digits);
        };
        if (n.rfind("full", 0) == 0) {
            int k = num(4, ".img");
            if (k > full_at) full_at = k, full_name = n;
        } else if (n.rfind("incr", 0) == 0) {
            int k = num(4, ".delta");
            // Numbers of deltas start at 1, so "incr.delta", which parses as 0, is ignored like a
            // name that does not fit.
            if (k > 0) incr.push_back({k, n});
        }
    }
    ::closedir(d);
    if (full_at < 0) return dir + " holds no backup chain (no full.img)";
    std::sort(incr.begin(), incr.end());
    *full = dir + "/" + full_name;
    deltas->clear();
    // The first delta must carry the number after the full backup's. With full2.img, incr1 is
    // skipped, incr3 and incr4 are taken, and incr6 without incr5 is reported as a gap.
    int next = full_at + 1;
    for (auto& [k, n] : incr) {
        // Also drops a second file with a number already taken, such as incr1.delta after
        // incr01.delta.
        if (k < next) continue;  // older than the full backup
        if (k != next) return dir + "/incr" + std::to_string(next) + ".delta is missing (the chain goes on with " + n + ")";
        deltas->push_back(dir + "/" + n);
        next++;
    }
    return "";
}

}  // namespace qelsim
