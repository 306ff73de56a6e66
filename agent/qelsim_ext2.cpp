#include "agent/qelsim_ext2.h"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "agent/qelsim_chain.h"

extern char** environ;

namespace qelsim {
namespace {

// ---- the I/O manager: block I/O of the library onto a BlockTarget ----

std::mutex g_targets_mu;
std::map<std::string, BlockTarget> g_targets;
unsigned long g_next_target = 0;

std::string register_target(const BlockTarget& t) {
    std::lock_guard<std::mutex> g(g_targets_mu);
    std::string name = "qelsim-target-" + std::to_string(++g_next_target);
    g_targets[name] = t;
    return name;
}
void forget_target(const std::string& name) {
    std::lock_guard<std::mutex> g(g_targets_mu);
    g_targets.erase(name);
}

struct Channel {
    BlockTarget t;
    bool rw;
};

errcode_t q_open(const char* name, int flags, io_channel* out);
errcode_t q_close(io_channel ch);
errcode_t q_set_blksize(io_channel ch, int blksize) {
    ch->block_size = blksize;
    return 0;
}
size_t io_len(io_channel ch, int count) { return count < 0 ? (size_t)-count : (size_t)count * (size_t)ch->block_size; }

errcode_t q_read64(io_channel ch, unsigned long long block, int count, void* data) {
    auto* c = static_cast<Channel*>(ch->private_data);
    uint64_t off = block * (uint64_t)ch->block_size;
    size_t len = io_len(ch, count);
    if (off > c->t.bytes || len > c->t.bytes - off) return EXT2_ET_SHORT_READ;
    // The target reads whole sectors; a piece of one is read through a bounce buffer.
    uint64_t a = off & ~511ull, b = (off + len + 511) & ~511ull;
    if (a == off && b == off + len) return c->t.read(off, data, len) ? EXT2_ET_SHORT_READ : 0;
    std::vector<char> tmp(b - a);
    if (c->t.read(a, tmp.data(), tmp.size())) return EXT2_ET_SHORT_READ;
    std::memcpy(data, tmp.data() + (off - a), len);
    return 0;
}
errcode_t q_write64(io_channel ch, unsigned long long block, int count, const void* data) {
    auto* c = static_cast<Channel*>(ch->private_data);
    if (!c->rw || !c->t.write) return EXT2_ET_RO_FILSYS;
    uint64_t off = block * (uint64_t)ch->block_size;
    size_t len = io_len(ch, count);
    if (off > c->t.bytes || len > c->t.bytes - off) return EXT2_ET_SHORT_WRITE;
    uint64_t a = off & ~511ull, b = (off + len + 511) & ~511ull;
    if (a == off && b == off + len) return c->t.write(off, data, len) ? EXT2_ET_SHORT_WRITE : 0;
    std::vector<char> tmp(b - a);
    if (c->t.read(a, tmp.data(), tmp.size())) return EXT2_ET_SHORT_READ;
    std::memcpy(tmp.data() + (off - a), data, len);
    return c->t.write(a, tmp.data(), tmp.size()) ? EXT2_ET_SHORT_WRITE : 0;
}
errcode_t q_read(io_channel ch, unsigned long block, int count, void* data) { return q_read64(ch, block, count, data); }
errcode_t q_write(io_channel ch, unsigned long block, int count, const void* data) {
    return q_write64(ch, block, count, data);
}
errcode_t q_flush(io_channel) { return 0; }  // nothing is cached here
errcode_t q_set_option(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct struct_io_manager g_manager = {
    EXT2_ET_MAGIC_IO_MANAGER, "qelsim I/O manager", q_open, q_close, q_set_blksize, q_read, q_write, q_flush,
    nullptr /* write_byte: the library falls back to whole blocks */, q_set_option, nullptr, q_read64, q_write64,
    nullptr, nullptr, nullptr, {0}};

errcode_t q_open(const char* name, int flags, io_channel* out) {
    BlockTarget t;
    {
        std::lock_guard<std::mutex> g(g_targets_mu);
        auto it = g_targets.find(name ? name : "");
        if (it == g_targets.end()) return EXT2_ET_BAD_DEVICE_NAME;
        t = it->second;
    }
    io_channel ch = nullptr;
    errcode_t r = ext2fs_get_memzero(sizeof(struct struct_io_channel), &ch);
    if (r) return r;
    r = ext2fs_get_mem(strlen(name) + 1, &ch->name);
    if (r) {
        ext2fs_free_mem(&ch);
        return r;
    }
    strcpy(ch->name, name);
    ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    ch->manager = &g_manager;
    ch->block_size = 1024;
    ch->refcount = 1;
    ch->private_data = new Channel{t, (flags & IO_FLAG_RW) != 0};
    *out = ch;
    return 0;
}

errcode_t q_close(io_channel ch) {
    if (--ch->refcount > 0) return 0;
    delete static_cast<Channel*>(ch->private_data);
    ext2fs_free_mem(&ch->name);
    ext2fs_free_mem(&ch);
    return 0;
}

std::string ext_err(errcode_t e) { return error_message(e); }

// Opens a filesystem on a target; the name stays registered while it is open.
errcode_t open_fs(const BlockTarget& t, bool rw, ext2_filsys* fs, std::string* name) {
    *name = register_target(t);
    int flags = EXT2_FLAG_64BITS | (rw ? EXT2_FLAG_RW : 0);
    errcode_t r = ext2fs_open2(name->c_str(), nullptr, flags, 0, 0, &g_manager, fs);
    if (r) forget_target(*name);
    return r;
}

BlockTarget file_target(int fd, uint64_t bytes) {
    BlockTarget t;
    t.bytes = bytes;
    t.read = [fd](uint64_t off, void* buf, size_t len) {
        char* p = static_cast<char*>(buf);
        while (len) {
            ssize_t r = ::pread(fd, p, len, (off_t)off);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -EIO;
            p += r, off += (uint64_t)r, len -= (size_t)r;
        }
        return 0;
    };
    return t;
}

struct Walk {
    ext2_filsys fs;
    Tree* tree;
    std::string prefix;
    std::vector<std::pair<std::string, ext2_ino_t>> subdirs;
    std::string err;
};

std::string hash_file(ext2_filsys fs, ext2_ino_t ino, uint64_t size) {
    ext2_file_t f;
    errcode_t r = ext2fs_file_open(fs, ino, 0, &f);
    if (r) return "";
    Sha256 h;
    std::vector<char> b(1 << 16);
    uint64_t done = 0;
    while (done < size) {
        unsigned int got = 0;
        r = ext2fs_file_read(f, b.data(), (unsigned)b.size(), &got);
        if (r || !got) break;
        h.update(b.data(), got);
        done += got;
    }
    ext2fs_file_close(f);
    return done == size ? h.hex() : "unreadable";
}

int walk_entry(ext2_ino_t, int, struct ext2_dir_entry* d, int, int, char*, void* priv) {
    auto* w = static_cast<Walk*>(priv);
    std::string name(d->name, (size_t)ext2fs_dirent_name_len(d));
    if (name == "." || name == "..") return 0;
    struct ext2_inode inode;
    errcode_t r = ext2fs_read_inode(w->fs, d->inode, &inode);
    if (r) {
        w->err = "cannot read inode " + std::to_string(d->inode) + ": " + ext_err(r);
        return DIRENT_ABORT;
    }
    std::string path = w->prefix + "/" + name;
    TreeEntry e;
    e.mode = inode.i_mode;
    e.size = EXT2_I_SIZE(&inode);
    if (LINUX_S_ISREG(inode.i_mode)) e.sha256 = hash_file(w->fs, d->inode, e.size);
    if (LINUX_S_ISDIR(inode.i_mode)) w->subdirs.push_back({path, d->inode});
    (*w->tree)[path] = e;
    return 0;
}

std::string walk(ext2_filsys fs, Tree* tree) {
    tree->clear();
    std::vector<std::pair<std::string, ext2_ino_t>> todo{{"", EXT2_ROOT_INO}};
    while (!todo.empty()) {
        auto [prefix, ino] = todo.back();
        todo.pop_back();
        Walk w{fs, tree, prefix, {}, ""};
        errcode_t r = ext2fs_dir_iterate2(fs, ino, 0, nullptr, walk_entry, &w);
        if (!w.err.empty()) return w.err;
        if (r) return "cannot read directory " + (prefix.empty() ? "/" : prefix) + ": " + ext_err(r);
        todo.insert(todo.end(), w.subdirs.begin(), w.subdirs.end());
    }
    return "";
}

// Runs a program with arguments, its output captured; returns the exit status (-1: not run).
int run_program(const std::vector<std::string>& argv, std::string* output, char* const* env = environ) {
    int pfd[2];
    if (::pipe(pfd) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pfd[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int r = -1;
    // Filesystem tools live in sbin, which a user's PATH may not hold.
    for (std::string prog : {argv[0], "/usr/sbin/" + argv[0], "/sbin/" + argv[0]}) {
        r = prog.find('/') == std::string::npos ? posix_spawnp(&pid, prog.c_str(), &fa, nullptr, args.data(), env)
                                                : posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), env);
        if (r == 0) break;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(pfd[1]);
    if (r != 0) {
        ::close(pfd[0]);
        *output = argv[0] + ": " + strerror(r);
        return -1;
    }
    char b[4096];
    ssize_t n;
    while ((n = ::read(pfd[0], b, sizeof b)) > 0) output->append(b, (size_t)n);
    ::close(pfd[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// The tail of a tool's output on one line.
std::string last_lines(const std::string& s, size_t chars) {
    std::string r = s.size() > chars ? s.substr(s.size() - chars) : s;
    std::replace(r.begin(), r.end(), '\n', ' ');
    return r;
}

// mkfs.ext4 -d copies each source file's change time, which no one can set: every inode of the
// fresh filesystem gets the fixed time instead, so two filesystems made alike are alike.
std::string fix_times(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0) return "cannot open " + file + ": " + strerror(errno);
    BlockTarget t = file_target(fd, (uint64_t)::lseek(fd, 0, SEEK_END));
    t.write = [fd](uint64_t off, const void* buf, size_t len) {
        return ::pwrite(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
    };
    ext2_filsys fs = nullptr;
    std::string name, e;
    errcode_t r = open_fs(t, true, &fs, &name);
    if (r) {
        ::close(fd);
        return "cannot open the new filesystem: " + ext_err(r);
    }
    fs->now = 1700000000;
    Tree tree;
    std::vector<ext2_ino_t> inos{EXT2_ROOT_INO};
    // The walk gives paths; the inode numbers come from a second look-up of each.
    e = walk(fs, &tree);
    for (auto& [path, entry] : tree) {
        ext2_ino_t ino = 0;
        if (ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str() + 1, &ino) == 0) inos.push_back(ino);
    }
    const int isz = EXT2_INODE_SIZE(fs->super);
    std::vector<char> raw((size_t)isz);
    for (ext2_ino_t ino : inos) {
        if (!e.empty()) break;
        auto* in = reinterpret_cast<struct ext2_inode_large*>(raw.data());
        r = ext2fs_read_inode_full(fs, ino, reinterpret_cast<struct ext2_inode*>(in), isz);
        if (r) {
            e = "cannot read inode " + std::to_string(ino) + ": " + ext_err(r);
            break;
        }
        in->i_atime = in->i_ctime = in->i_mtime = 1700000000;
        if (isz > EXT2_GOOD_OLD_INODE_SIZE && in->i_extra_isize >= 24) {
            in->i_atime_extra = in->i_ctime_extra = in->i_mtime_extra = 0;
            in->i_crtime = 1700000000;
            in->i_crtime_extra = 0;
        }
        r = ext2fs_write_inode_full(fs, ino, reinterpret_cast<struct ext2_inode*>(in), isz);
        if (r) e = "cannot write inode " + std::to_string(ino) + ": " + ext_err(r);
    }
    r = ext2fs_close_free(&fs);
    forget_target(name);
    ::close(fd);
    if (e.empty() && r) e = "closing the new filesystem: " + ext_err(r);
    return e;
}

}  // namespace

unsigned ext_block_size(const BlockTarget& t) {
    ext2_filsys fs = nullptr;
    std::string name;
    if (open_fs(t, false, &fs, &name)) return 0;
    unsigned bs = (unsigned)fs->blocksize;
    ext2fs_close_free(&fs);
    forget_target(name);
    return bs;
}

std::string read_tree(const BlockTarget& t, Tree* tree) {
    ext2_filsys fs = nullptr;
    std::string name;
    errcode_t r = open_fs(t, false, &fs, &name);
    if (r) return "cannot open the filesystem: " + ext_err(r);
    std::string e = walk(fs, tree);
    ext2fs_close_free(&fs);
    forget_target(name);
    return e;
}

std::string read_tree_file(const std::string& path, Tree* tree) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
    struct stat st;
    std::string e;
    if (::fstat(fd, &st) != 0) e = "cannot stat " + path + ": " + strerror(errno);
    else e = read_tree(file_target(fd, (uint64_t)st.st_size), tree);
    ::close(fd);
    return e.empty() ? "" : path + ": " + e;
}

std::string tree_difference(const Tree& want, const Tree& got) {
    for (const auto& [p, e] : want) {
        auto it = got.find(p);
        if (it == got.end()) return p + " is missing";
        if (!(it->second == e)) {
            char b[200];
            snprintf(b, sizeof b, "%s differs: mode %o size %llu vs mode %o size %llu%s", p.c_str(), e.mode,
                     (unsigned long long)e.size, it->second.mode, (unsigned long long)it->second.size,
                     e.sha256 != it->second.sha256 ? ", other content" : "");
            return b;
        }
    }
    for (const auto& [p, e] : got)
        if (!want.count(p)) return p + " should not be there";
    return "";
}

std::string fsck_clean(const std::string& file) {
    std::string out;
    int st = run_program({"e2fsck", "-fn", file}, &out);
    if (st == 0) return "";
    if (st < 0) return "cannot run e2fsck: " + out;
    return "e2fsck -fn " + file + " exited " + std::to_string(st) + ": " + last_lines(out, 300);
}

std::string make_ext4(const std::string& file, uint64_t bytes, unsigned block_size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string dir = file + ".d";
    fs::remove_all(dir, ec);
    fs::create_directories(dir + "/docs", ec);
    if (ec) return "cannot make " + dir + ": " + ec.message();
    // A little content of its own, with fixed times, so a run replays.
    struct Seed {
        const char* name;
        size_t bytes;
    };
    for (const Seed& s : {Seed{"README", 300}, Seed{"docs/notes.txt", 5000}, Seed{"docs/blob.bin", 200000}}) {
        std::string p = dir + "/" + s.name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return "cannot make " + p + ": " + strerror(errno);
        std::vector<char> b(s.bytes);
        for (size_t i = 0; i < b.size(); i++) b[i] = (char)('a' + (i * 7 + s.bytes) % 26);
        bool ok = ::write(fd, b.data(), b.size()) == (ssize_t)b.size();
        struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
        ::futimens(fd, ts);
        ::close(fd);
        if (!ok) return "cannot write " + p;
    }
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, (off_t)bytes) != 0) {
        if (fd >= 0) ::close(fd);
        return "cannot make " + file + ": " + strerror(errno);
    }
    ::close(fd);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; e++) env_s.push_back(*e);
    env_s.push_back("E2FSPROGS_FAKE_TIME=1700000000");
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    std::string out;
    const char* uuid = "5a3e1c2d-7b4f-4e8a-9c1d-2f3e4a5b6c7d";
    int st = run_program({"mkfs.ext4", "-q", "-F", "-b", std::to_string(block_size), "-U", uuid, "-E",
                          std::string("nodiscard,hash_seed=") + uuid, "-d", dir, file},
                         &out, env.data());
    fs::remove_all(dir, ec);
    if (st != 0) return "mkfs.ext4 failed (" + std::to_string(st) + "): " + last_lines(out, 300);
    return fix_times(file);
}

// ---- the writer ----

Ext2Writer::~Ext2Writer() { close(); }

std::string Ext2Writer::open(const BlockTarget& t, bool fixed_time) {
    ext2_filsys fs = nullptr;
    errcode_t r = open_fs(t, true, &fs, &name_);
    if (r) return "cannot open the filesystem for writing: " + ext_err(r);
    r = ext2fs_read_bitmaps(fs);
    if (r) {
        ext2fs_close_free(&fs);
        forget_target(name_);
        return "cannot read the filesystem's bitmaps: " + ext_err(r);
    }
    if (fixed_time) fs->now = 1700000000;
    fixed_time_ = fixed_time;
    fs_ = fs;
    dirs_ = {EXT2_ROOT_INO};
    buf_.resize(64 * 1024);
    return "";
}

std::string Ext2Writer::close() {
    if (!fs_) return "";
    auto fs = static_cast<ext2_filsys>(fs_);
    errcode_t r = ext2fs_close_free(&fs);
    fs_ = nullptr;
    forget_target(name_);
    return r ? "closing the filesystem: " + ext_err(r) : "";
}

std::string Ext2Writer::create(std::mt19937_64& rng, bool dir) {
    auto fs = static_cast<ext2_filsys>(fs_);
    ext2_ino_t parent = dirs_[rng() % dirs_.size()];
    std::string name = (dir ? "d" : "f") + std::to_string(++next_);
    errcode_t r;
    if (dir) {
        r = ext2fs_mkdir(fs, parent, 0, name.c_str());
        if (r == EXT2_ET_DIR_NO_SPACE) {
            r = ext2fs_expand_dir(fs, parent);
            if (!r) r = ext2fs_mkdir(fs, parent, 0, name.c_str());
        }
        if (r) return "mkdir " + name + ": " + ext_err(r);
        ext2_ino_t ino;
        r = ext2fs_lookup(fs, parent, name.c_str(), (int)name.size(), nullptr, &ino);
        if (r) return "lookup " + name + ": " + ext_err(r);
        dirs_.push_back(ino);
        return "";
    }
    ext2_ino_t ino;
    r = ext2fs_new_inode(fs, parent, LINUX_S_IFREG | 0644, nullptr, &ino);
    if (r) return "new inode: " + ext_err(r);
    r = ext2fs_link(fs, parent, name.c_str(), ino, EXT2_FT_REG_FILE);
    if (r == EXT2_ET_DIR_NO_SPACE) {  // the directory grows by a block
        r = ext2fs_expand_dir(fs, parent);
        if (!r) r = ext2fs_link(fs, parent, name.c_str(), ino, EXT2_FT_REG_FILE);
    }
    if (r) return "link " + name + ": " + ext_err(r);
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    struct ext2_inode inode;
    std::memset(&inode, 0, sizeof inode);
    inode.i_mode = LINUX_S_IFREG | 0644;
    inode.i_links_count = 1;
    inode.i_atime = inode.i_ctime = inode.i_mtime = (uint32_t)(fixed_time_ ? 1700000000 + ops_ : time(nullptr));
    if (ext2fs_has_feature_extents(fs->super)) {
        ext2_extent_handle_t h;
        r = ext2fs_extent_open2(fs, ino, &inode, &h);
        if (r) return "extent header: " + ext_err(r);
        ext2fs_extent_free(h);
    }
    r = ext2fs_write_new_inode(fs, ino, &inode);
    if (r) return "write inode: " + ext_err(r);
    files_.push_back({ino, parent, name, 0});
    return "";
}

std::string Ext2Writer::write_at(File& f, uint64_t off, uint64_t len, std::mt19937_64& rng) {
    auto fs = static_cast<ext2_filsys>(fs_);
    ext2_file_t file;
    errcode_t r = ext2fs_file_open(fs, f.ino, EXT2_FILE_WRITE, &file);
    if (r) return "open " + f.name + ": " + ext_err(r);
    r = ext2fs_file_llseek(file, off, EXT2_SEEK_SET, nullptr);
    for (uint64_t done = 0; !r && done < len;) {
        unsigned n = (unsigned)std::min<uint64_t>(len - done, buf_.size());
        for (unsigned i = 0; i + 8 <= n; i += 8) {
            uint64_t v = rng();
            std::memcpy(&buf_[i], &v, 8);
        }
        unsigned got = 0;
        r = ext2fs_file_write(file, buf_.data(), n, &got);
        if (!r && got != n) r = EXT2_ET_SHORT_WRITE;
        done += n;
    }
    errcode_t c = ext2fs_file_close(file);
    if (r || c) return "write " + f.name + ": " + ext_err(r ? r : c);
    f.size = std::max(f.size, off + len);
    return "";
}

std::string Ext2Writer::step(std::mt19937_64& rng) {
    if (!fs_) return "the filesystem is not open";
    auto fs = static_cast<ext2_filsys>(fs_);
    ops_++;
    int kind = (int)(rng() % 100);
    std::string e;
    // Keep the filesystem from filling: past half full, delete instead of growing.
    bool full = ext2fs_free_blocks_count(fs->super) < ext2fs_blocks_count(fs->super) / 2;
    if (files_.empty() || (!full && kind < 20)) {
        e = create(rng, false);
    } else if (!full && kind < 23) {
        e = create(rng, true);
    } else if (!full && kind < 55) {  // append
        File& f = files_[rng() % files_.size()];
        e = write_at(f, f.size, 1 + rng() % (48 * 1024), rng);
    } else if (kind < 80) {  // overwrite inside the file (or extend a small one)
        File& f = files_[rng() % files_.size()];
        uint64_t len = 1 + rng() % (16 * 1024);
        uint64_t off = f.size > len ? rng() % (f.size - len) : 0;
        e = write_at(f, off, len, rng);
    } else if (kind < 90) {  // truncate
        File& f = files_[rng() % files_.size()];
        ext2_file_t file;
        errcode_t r = ext2fs_file_open(fs, f.ino, EXT2_FILE_WRITE, &file);
        uint64_t to = f.size ? rng() % f.size : 0;
        if (!r) r = ext2fs_file_set_size2(file, to);
        errcode_t c = r ? 0 : ext2fs_file_close(file);
        if (r || c) e = "truncate " + f.name + ": " + ext_err(r ? r : c);
        else f.size = to;
    } else {  // delete
        size_t i = rng() % files_.size();
        File f = files_[i];
        files_.erase(files_.begin() + (long)i);
        errcode_t r = ext2fs_unlink(fs, f.parent, f.name.c_str(), f.ino, 0);
        struct ext2_inode inode;
        if (!r) r = ext2fs_read_inode(fs, f.ino, &inode);
        if (!r) r = ext2fs_punch(fs, f.ino, &inode, nullptr, 0, ~0ULL);
        if (!r) r = ext2fs_read_inode(fs, f.ino, &inode);
        if (!r) {
            inode.i_links_count = 0;
            inode.i_dtime = (uint32_t)(fixed_time_ ? 1700000000 + ops_ : time(nullptr));
            r = ext2fs_write_inode(fs, f.ino, &inode);
        }
        if (!r) ext2fs_inode_alloc_stats2(fs, f.ino, -1, 0);
        if (r) e = "delete " + f.name + ": " + ext_err(r);
    }
    // Everything the operation changed reaches the device before it ends.
    errcode_t r = ext2fs_flush(fs);
    if (e.empty() && r) e = "flush: " + ext_err(r);
    return e;
}

}  // namespace qelsim
