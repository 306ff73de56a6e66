#include "agent/qelsim_chain.h"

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
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) s += d[md[i] >> 4], s += d[md[i] & 15];
    return s;
}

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
        if (data_path.size() > n && data_path.compare(data_path.size() - n, n, ext) == 0)
            return data_path.substr(0, data_path.size() - n) + ".json";
    }
    return data_path + ".json";
}

std::string write_map(const std::string& path, const ChainMap& m) {
    json j;
    j["kind"] = m.kind;
    j["point"] = m.point;
    j["device"] = m.device;
    j["block_size"] = m.block_size;
    j["device_bytes"] = m.device_bytes;
    j["sha256"] = m.sha256;
    if (m.kind == "incremental") {
        j["base_sha256"] = m.base_sha256;
        json r = json::array();
        for (auto& e : m.ranges)
            r.push_back({{"start_sector", e.start}, {"sectors", e.count}, {"offset", e.start * 512}, {"bytes", e.count * 512}});
        j["ranges"] = r;
    }
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp);
        f << j.dump(1) << "\n";
        f.flush();
        if (!f) return "cannot write " + tmp + ": " + strerror(errno ? errno : EIO);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return "cannot write " + path + ": " + strerror(errno);
    return "";
}

std::string read_map(const std::string& path, ChainMap* m) {
    std::ifstream f(path);
    if (!f) return "cannot read " + path + ": " + strerror(errno ? errno : ENOENT);
    json j = json::parse(f, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return path + " is not a backup map (not JSON)";
    try {
        m->kind = j.at("kind").get<std::string>();
        m->point = j.at("point").get<int>();
        m->device = j.at("device").get<std::string>();
        m->block_size = j.at("block_size").get<unsigned>();
        m->device_bytes = j.at("device_bytes").get<uint64_t>();
        m->sha256 = j.at("sha256").get<std::string>();
        m->ranges.clear();
        if (m->kind == "incremental") {
            m->base_sha256 = j.at("base_sha256").get<std::string>();
            for (auto& r : j.at("ranges")) {
                Extent e{r.at("start_sector").get<uint64_t>(), r.at("sectors").get<uint64_t>()};
                if (e.count == 0 || e.start > m->device_bytes / 512 || e.count > m->device_bytes / 512 - e.start)
                    return path + ": a range lies outside the device";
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
            if (m.base_sha256 != prev.sha256)
                return files[i] + " does not apply to " + files[i - 1] + " (point " + std::to_string(m.point) +
                       " of another chain, or out of order)";
        }
        int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) return "cannot open " + files[i] + ": " + strerror(errno);
        fds_.push_back(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return files[i] + " is not a regular file";
        if ((uint64_t)st.st_size != m.device_bytes)
            return files[i] + " is " + std::to_string(st.st_size) + " bytes; its map says " +
                   std::to_string(m.device_bytes);
        maps_.push_back(std::move(m));
        paths_.push_back(files[i]);
    }
    return "";
}

namespace {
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

std::string ChainReader::read(uint64_t offset, void* buf, size_t len) {
    if (offset > device_bytes() || len > device_bytes() - offset) return "read beyond the device";
    std::string e = pread_all(fds_[0], buf, len, offset, paths_[0]);
    if (!e.empty()) return e;
    uint64_t s0 = offset / 512, s1 = (offset + len + 511) / 512;
    for (size_t i = 1; i < maps_.size(); i++) {
        const auto& rs = maps_[i].ranges;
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

RestoreResult restore(const std::string& out, const std::string& full, const std::vector<std::string>& deltas) {
    RestoreResult r;
    // The output must not be one of the inputs (or their maps): it is truncated first.
    struct stat so;
    if (::stat(out.c_str(), &so) == 0) {
        if (!S_ISREG(so.st_mode)) return {2, out + " exists and is not a regular file", "", 0};
        std::vector<std::string> ins{full};
        ins.insert(ins.end(), deltas.begin(), deltas.end());
        for (auto& in : ins)
            for (const std::string& p : {in, map_path_for(in)}) {
                struct stat si;
                if (::stat(p.c_str(), &si) == 0 && si.st_dev == so.st_dev && si.st_ino == so.st_ino)
                    return {2, "--out " + out + " is one of the backup files (" + p + ")", "", 0};
            }
    }
    ChainReader chain;
    std::string e = chain.open(full, deltas);
    if (!e.empty()) return {3, e, "", 0};
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {3, "cannot write " + out + ": " + strerror(errno), "", 0};
    const uint64_t size = chain.device_bytes();
    if (::ftruncate(fd, (off_t)size) != 0) {
        r = {3, "cannot write " + out + ": " + strerror(errno), "", 0};
        ::close(fd);
        return r;
    }
    const size_t chunk = 1u << 20, blk = 4096;
    std::vector<char> buf(chunk);
    Sha256 sha;
    for (uint64_t off = 0; off < size;) {
        size_t n = (size_t)std::min<uint64_t>(chunk, size - off);
        e = chain.read(off, buf.data(), n);
        if (!e.empty()) {
            ::close(fd);
            return {3, e, "", off};
        }
        sha.update(buf.data(), n);
        for (size_t i = 0; i < n; i += blk) {
            size_t m = std::min(blk, n - i);
            if (all_zero(buf.data() + i, m)) continue;  // a hole in the output
            if (::pwrite(fd, buf.data() + i, m, (off_t)(off + i)) != (ssize_t)m) {
                int err = errno ? errno : EIO;
                ::close(fd);
                return {3, "cannot write " + out + ": " + strerror(err), "", off};
            }
        }
        off += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return {3, "cannot write " + out + ": " + strerror(errno), "", size};
    r.bytes = size;
    r.sha256 = sha.hex();
    if (r.sha256 != chain.last().sha256) {
        r.code = 1;
        r.message = "restored point " + std::to_string(chain.last().point) + " has sha256 " + r.sha256 +
                    ", the backup recorded " + chain.last().sha256;
        return r;
    }
    r.message = "point " + std::to_string(chain.last().point) + " restored and verified (sha256 " + r.sha256 + ")";
    return r;
}

}  // namespace qelsim
