/*
 * Gives the rest of the program access to ext2/3/4 filesystems through libext2fs, with block I/O
 * going to caller-supplied read and write callbacks instead of a device path. open_fs registers a
 * target under a made-up name, the library hands that name to q_open, and q_open copies the target
 * into a channel that q_read64 and q_write64 then serve. On top of that, trees are listed, hashed
 * and compared, reproducible ext4 images are made, and content of other kinds is identified with
 * libblkid. Ext2Writer changes a filesystem by random file operations: open comes first, then any
 * number of step calls that share its lists of files and directories, then close. After a
 * successful open_fs the caller closes the filesystem first and forgets the name second.
 */
#include "agent/qelsim_ext2.h"

#include <blkid/blkid.h>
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

// Passed to child programs by default, and copied by make_ext4 when it adds a variable of its own.
extern char** environ;

namespace qelsim {
namespace {

// ---- the I/O manager: block I/O of the library onto a BlockTarget ----

std::mutex g_targets_mu;
// The library's open call carries only a string, so this table turns the string back into a
// target. Guarded by g_targets_mu, as is the counter below.
std::map<std::string, BlockTarget> g_targets;
// Only ever goes up, so a name is not reused after forget_target: the first is qelsim-target-1,
// the next qelsim-target-2.
unsigned long g_next_target = 0;

std::string register_target(const BlockTarget& t) {
    std::lock_guard<std::mutex> g(g_targets_mu);
    std::string name = "qelsim-target-" + std::to_string(++g_next_target);
    g_targets[name] = t;
    return name;
}
// A channel that is already open keeps working after this, because q_open took its own copy of the
// target.
void forget_target(const std::string& name) {
    std::lock_guard<std::mutex> g(g_targets_mu);
    g_targets.erase(name);
}

// What an open channel carries in private_data. q_open allocates it and the last q_close deletes
// it.
struct Channel {
    BlockTarget t;
    bool rw;
};

// Declared ahead because g_manager needs both, while q_open itself stores a pointer to g_manager.
errcode_t q_open(const char* name, int flags, io_channel* out);
errcode_t q_close(io_channel ch);
// No block buffer is kept here, so a new size needs nothing but recording; later block numbers are
// scaled by it.
errcode_t q_set_blksize(io_channel ch, int blksize) {
    ch->block_size = blksize;
    return 0;
}
// By the library's convention a negative count is a length in bytes: -1024 is 1024 bytes, while 4
// at a block size of 4096 is 16384.
size_t io_len(io_channel ch, int count) { return count < 0 ? (size_t)-count : (size_t)count * (size_t)ch->block_size; }

// Turns a block number and count into a byte range of the target. A failure of the target,
// whatever its code, reaches the library as a short read.
errcode_t q_read64(io_channel ch, unsigned long long block, int count, void* data) {
    auto* c = static_cast<Channel*>(ch->private_data);
    uint64_t off = block * (uint64_t)ch->block_size;
    size_t len = io_len(ch, count);
    // Compared by subtraction, so that off + len cannot wrap past the end of 64 bits and slip
    // through the check.
    if (off > c->t.bytes || len > c->t.bytes - off) return EXT2_ET_SHORT_READ;
    // The target reads whole sectors; a piece of one is read through a bounce buffer.
    uint64_t a = off & ~511ull, b = (off + len + 511) & ~511ull;
    // a and b are the range widened to 512-byte sectors. For off 1024 and len 100, a stays 1024
    // and b becomes 1536, so one whole sector goes through the buffer; an aligned range is read
    // straight into data.
    if (a == off && b == off + len) return c->t.read(off, data, len) ? EXT2_ET_SHORT_READ : 0;
    std::vector<char> tmp(b - a);
    if (c->t.read(a, tmp.data(), tmp.size())) return EXT2_ET_SHORT_READ;
    std::memcpy(data, tmp.data() + (off - a), len);
    return 0;
}
errcode_t q_write64(io_channel ch, unsigned long long block, int count, const void* data) {
    auto* c = static_cast<Channel*>(ch->private_data);
    // Both the channel and the target have to allow writing: a target from file_target has no
    // write callback until one is added.
    if (!c->rw || !c->t.write) return EXT2_ET_RO_FILSYS;
    uint64_t off = block * (uint64_t)ch->block_size;
    size_t len = io_len(ch, count);
    if (off > c->t.bytes || len > c->t.bytes - off) return EXT2_ET_SHORT_WRITE;
    uint64_t a = off & ~511ull, b = (off + len + 511) & ~511ull;
    if (a == off && b == off + len) return c->t.write(off, data, len) ? EXT2_ET_SHORT_WRITE : 0;
    std::vector<char> tmp(b - a);
    // The sectors at the edges hold bytes outside the request, so they are read first and written
    // back unchanged around the new data.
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

// Filled in by position, so the entries have to keep the order of the library's struct.
struct struct_io_manager g_manager = {
    EXT2_ET_MAGIC_IO_MANAGER, "qelsim I/O manager", q_open, q_close, q_set_blksize, q_read, q_write, q_flush,
    nullptr /* write_byte: the library falls back to whole blocks */, q_set_option, nullptr, q_read64, q_write64,
    nullptr, nullptr, nullptr, {0}};

// Called by the library from ext2fs_open2. A name that is not registered is an error, so the
// target has to be registered before the open.
errcode_t q_open(const char* name, int flags, io_channel* out) {
    BlockTarget t;
    {
        // Held only while the target is copied; the target's own callbacks run without this lock.
        std::lock_guard<std::mutex> g(g_targets_mu);
        auto it = g_targets.find(name ? name : "");
        if (it == g_targets.end()) return EXT2_ET_BAD_DEVICE_NAME;
        t = it->second;
    }
    io_channel ch = nullptr;
    // Zeroed, so the fields not set below start out as null or zero.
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
    // The superblock lies 1024 bytes into the filesystem, so the library starts with this size and
    // sets the real one once it has read it.
    ch->block_size = 1024;
    ch->refcount = 1;
    ch->private_data = new Channel{t, (flags & IO_FLAG_RW) != 0};
    *out = ch;
    return 0;
}

// A channel may have several holders; only the last close frees it. Each part goes back the way it
// was allocated: the Channel with delete, the name and the channel with the library's own call.
errcode_t q_close(io_channel ch) {
    if (--ch->refcount > 0) return 0;
    delete static_cast<Channel*>(ch->private_data);
    ext2fs_free_mem(&ch->name);
    ext2fs_free_mem(&ch);
    return 0;
}

// libext2fs's codes have a com_err table of their own: loaded once, so a message reads "Could not
// allocate block in ext2 filesystem" and not "Unknown code ext2 37".
std::string ext_err(errcode_t e) {
    static std::once_flag once;
    std::call_once(once, [] { initialize_ext2_error_table(); });
    return error_message(e);
}

// Opens a filesystem on a target; the name stays registered while it is open.
errcode_t open_fs(const BlockTarget& t, bool rw, ext2_filsys* fs, std::string* name) {
    *name = register_target(t);
    // The 64-bit flag lets the library use its newer bitmaps, which block numbers beyond 32 bits
    // need.
    int flags = EXT2_FLAG_64BITS | (rw ? EXT2_FLAG_RW : 0);
    // The two zeros mean the primary superblock and the block size recorded in it.
    errcode_t r = ext2fs_open2(name->c_str(), nullptr, flags, 0, 0, &g_manager, fs);
    // After a failure there is nothing for the caller to undo; after a success the name is the
    // caller's to forget.
    if (r) forget_target(*name);
    return r;
}

// A read-only target over an open file. The descriptor is borrowed: it has to stay open as long as
// the target is used, and the caller closes it.
BlockTarget file_target(int fd, uint64_t bytes) {
    BlockTarget t;
    t.bytes = bytes;
    t.read = [fd](uint64_t off, void* buf, size_t len) {
        char* p = static_cast<char*>(buf);
        while (len) {
            ssize_t r = ::pread(fd, p, len, (off_t)off);
            if (r < 0 && errno == EINTR) continue;
            // pread may return less than asked, hence the loop. End of file counts as an error, so
            // a range past the end fails and does not leave the rest of the buffer unset.
            if (r <= 0) return -EIO;
            p += r, off += (uint64_t)r, len -= (size_t)r;
        }
        return 0;
    };
    return t;
}

// The state walk shares with walk_entry for one directory. Subdirectories are collected here and
// visited after the directory's own iteration has ended.
struct Walk {
    ext2_filsys fs;
    Tree* tree;
    std::string prefix;
    std::vector<std::pair<std::string, ext2_ino_t>> subdirs;
    std::string err;
};

// Reads the content through the library, 64 KiB at a time. A file that cannot be opened gives an
// empty string and one that ends early gives "unreadable", so a single bad file does not stop the
// walk.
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

// Called by the library for each entry of a directory: records it in the tree, and queues it if it
// is a directory.
int walk_entry(ext2_ino_t, int, struct ext2_dir_entry* d, int, int, char*, void* priv) {
    auto* w = static_cast<Walk*>(priv);
    // The name in an entry has no terminating zero, and its length field may share its bytes with
    // the file type, so the library's helper extracts the length.
    std::string name(d->name, (size_t)ext2fs_dirent_name_len(d));
    // Following these two would lead the walk back up and round for ever.
    if (name == "." || name == "..") return 0;
    struct ext2_inode inode;
    errcode_t r = ext2fs_read_inode(w->fs, d->inode, &inode);
    if (r) {
        // The reason travels in err, because the return value can only stop the iteration; walk
        // looks at err before the library's own code.
        w->err = "cannot read inode " + std::to_string(d->inode) + ": " + ext_err(r);
        return DIRENT_ABORT;
    }
    std::string path = w->prefix + "/" + name;
    TreeEntry e;
    e.mode = inode.i_mode;
    e.size = EXT2_I_SIZE(&inode);
    // Only regular files are hashed; the other kinds are recorded by mode and size.
    if (LINUX_S_ISREG(inode.i_mode)) e.sha256 = hash_file(w->fs, d->inode, e.size);
    if (LINUX_S_ISDIR(inode.i_mode)) w->subdirs.push_back({path, d->inode});
    (*w->tree)[path] = e;
    return 0;
}

// Goes down with a list of directories still to visit, not by recursion, so deep trees cost no
// stack. The root itself gets no entry. After an error the tree holds what was read up to then.
std::string walk(ext2_filsys fs, Tree* tree) {
    tree->clear();
    // The root's prefix is empty, so its entries come out as "/docs" and not "//docs".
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
    // posix_spawn wants non-const pointers but does not change the strings. They point into argv,
    // which outlives the call.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int r = -1;
    // Filesystem tools live in sbin, which a user's PATH may not hold.
    for (std::string prog : {argv[0], "/usr/sbin/" + argv[0], "/sbin/" + argv[0]}) {
        // A bare name is searched for in PATH, the two sbin paths are used as they are. For e2fsck
        // the attempts are e2fsck, /usr/sbin/e2fsck and /sbin/e2fsck, and the program sees the
        // bare name as its argv[0] each time.
        r = prog.find('/') == std::string::npos ? posix_spawnp(&pid, prog.c_str(), &fa, nullptr, args.data(), env)
                                                : posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), env);
        if (r == 0) break;
    }
    // The parent has to give up its write end before it reads: while a copy is open anywhere, the
    // read loop never sees the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(pfd[1]);
    // The spawn calls return the error number and do not report it through errno, hence
    // strerror(r).
    if (r != 0) {
        ::close(pfd[0]);
        *output = argv[0] + ": " + strerror(r);
        return -1;
    }
    // The pipe is emptied before the wait. In the other order a program with more output than the
    // pipe holds would block, and the wait with it.
    char b[4096];
    ssize_t n;
    while ((n = ::read(pfd[0], b, sizeof b)) > 0) output->append(b, (size_t)n);
    ::close(pfd[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A program that exits with 4 gives 4; one killed by signal 9 gives 137, as in a shell.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// The last lines of a tool's output, whole, on one line: at most `chars` characters unless the
// last line alone is longer (it is then given whole, not cut mid-word).
std::string last_lines(const std::string& s, size_t chars) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        std::string l = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (!l.empty()) lines.push_back(l);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::string r;
    // Built from the end backwards; 3 is the length of " / ". With chars 7 and the lines aaaa, bb,
    // cc the result starts as cc, grows to "bb / cc" (2 + 3 + 2 = 7), and aaaa no longer fits.
    for (size_t i = lines.size(); i-- > 0;) {
        if (!r.empty() && lines[i].size() + 3 + r.size() > chars) break;
        r = r.empty() ? lines[i] : lines[i] + " / " + r;
    }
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
    // The library uses this instead of the clock for times it sets itself, such as the
    // superblock's write time.
    fs->now = 1700000000;
    Tree tree;
    // The walk lists no entry for the root, so it is put in by hand.
    std::vector<ext2_ino_t> inos{EXT2_ROOT_INO};
    // The walk gives paths; the inode numbers come from a second look-up of each.
    e = walk(fs, &tree);
    for (auto& [path, entry] : tree) {
        // The look-up starts at the root, so the path's leading slash is skipped.
        ext2_ino_t ino = 0;
        if (ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str() + 1, &ino) == 0) inos.push_back(ino);
    }
    const int isz = EXT2_INODE_SIZE(fs->super);
    // Inodes are read and written back at their full on-disk size, so the part beyond the classic
    // 128 bytes survives.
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
        // The extra area has to reach the last field set here. Its two leading 16-bit fields and
        // five 32-bit time fields make 4 + 20 = 24 bytes.
        if (isz > EXT2_GOOD_OLD_INODE_SIZE && in->i_extra_isize >= 24) {
            in->i_atime_extra = in->i_ctime_extra = in->i_mtime_extra = 0;
            in->i_crtime = 1700000000;
            in->i_crtime_extra = 0;
        }
        r = ext2fs_write_inode_full(fs, ino, reinterpret_cast<struct ext2_inode*>(in), isz);
        if (r) e = "cannot write inode " + std::to_string(ino) + ": " + ext_err(r);
    }
    // Closing writes out what the library still holds, so it has to come before the name is
    // forgotten and the descriptor closed.
    r = ext2fs_close_free(&fs);
    forget_target(name);
    ::close(fd);
    if (e.empty() && r) e = "closing the new filesystem: " + ext_err(r);
    return e;
}

}  // namespace

// Returns 0 when the library cannot open the target as an ext filesystem, so it also serves as a
// test for one.
unsigned ext_block_size(const BlockTarget& t) {
    ext2_filsys fs = nullptr;
    std::string name;
    if (open_fs(t, false, &fs, &name)) return 0;
    unsigned bs = (unsigned)fs->blocksize;
    ext2fs_close_free(&fs);
    forget_target(name);
    return bs;
}

// The tree is left as it was if the filesystem cannot be opened; otherwise walk clears it first.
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

// For a filesystem that starts at an offset inside a larger file, such as a partition in a disk
// image.
std::string read_tree_file(const std::string& path, uint64_t offset, uint64_t bytes, Tree* tree) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "cannot open " + path + ": " + strerror(errno);
    BlockTarget whole = file_target(fd, offset + bytes);
    BlockTarget t;
    t.bytes = bytes;
    // Shifts the filesystem's own offsets: with offset 1048576, the superblock at 1024 is read
    // from 1049600. The bounds check in q_read64 uses t.bytes, so a read stays inside the region.
    t.read = [whole, offset](uint64_t off, void* buf, size_t len) { return whole.read(offset + off, buf, len); };
    std::string e = read_tree(t, tree);
    ::close(fd);
    return e.empty() ? "" : path + ": " + e;
}

// Gives a line of text for a person to read; failures come back as text too.
std::string probe_content(const BlockTarget& t) {
    // libblkid reads from a file descriptor: the region's first MiB and last 64 KiB (where the
    // signatures lie) go into a sparse scratch file of the region's size.
    char tmpl[] = "/tmp/qelsim-probe-XXXXXX";
    // The name is removed as soon as the file is open, so the space is freed when the descriptor
    // closes and nothing is left in /tmp.
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return "not probed (" + std::string(strerror(errno)) + ")";
    ::unlink(tmpl);
    std::string r = "no filesystem found";
    std::vector<char> b(1 << 20);
    bool ok = ::ftruncate(fd, (off_t)t.bytes) == 0;
    // Rounded down to a sector because the target reads whole ones. A 10 MiB region gives 10485760
    // - 65536 = 10420224; a region of 64 KiB or less gives 0, and its start is simply copied
    // twice.
    const uint64_t tail = t.bytes > (64u << 10) ? (uint64_t)((t.bytes - (64u << 10)) & ~511ull) : 0;
    for (uint64_t at : {uint64_t(0), tail}) {
        size_t n = (size_t)std::min<uint64_t>(at == 0 ? b.size() : (64u << 10), t.bytes - at);
        if (ok && t.read(at, b.data(), n) == 0) ok = ::pwrite(fd, b.data(), n, (off_t)at) == (ssize_t)n;
    }
    blkid_probe pr = ok ? blkid_new_probe() : nullptr;
    if (pr && blkid_probe_set_device(pr, fd, 0, (blkid_loff_t)t.bytes) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
        // Returns 0 only for one clear answer. Finding nothing and finding conflicting signatures
        // both leave the default text in r.
        if (blkid_do_safeprobe(pr) == 0) {
            // These will point into memory the probe owns, so the text is copied into r before the
            // probe is freed. An xfs labelled data reads: xfs "data" (backed up as blocks).
            const char* type = nullptr;
            const char* label = nullptr;
            blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
            blkid_probe_lookup_value(pr, "LABEL", &label, nullptr);
            if (type) r = std::string(type) + (label && *label ? " \"" + std::string(label) + "\"" : "") + " (backed up as blocks)";
        }
    }
    if (pr) blkid_free_probe(pr);
    ::close(fd);
    return r;
}

// Reports the first difference only: entries that are missing or differ come before entries that
// are extra. An empty string means the trees match.
std::string tree_difference(const Tree& want, const Tree& got) {
    for (const auto& [p, e] : want) {
        auto it = got.find(p);
        if (it == got.end()) return p + " is missing";
        if (!(it->second == e)) {
            // snprintf stops at the buffer's end, so a very long path shortens the message.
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

// -n opens the file read-only and answers no to every question, so the check does not change it;
// -f checks even a filesystem marked clean. Only exit status 0 counts as a pass.
std::string fsck_clean(const std::string& file) {
    std::string out;
    int st = run_program({"e2fsck", "-fn", file}, &out);
    if (st == 0) return "";
    if (st < 0) return "cannot run e2fsck: " + out;
    return "e2fsck -fn " + file + " exited " + std::to_string(st) + ": " + last_lines(out, 300);
}

// Builds a source directory, makes the filesystem from it with mkfs.ext4 and then evens out the
// times. Times, UUID and hash seed are all fixed, since mkfs would otherwise take them from the
// clock or at random.
std::string make_ext4(const std::string& file, uint64_t bytes, unsigned block_size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A working directory next to the image. Whatever already has this name is deleted, and it is
    // deleted again after mkfs has run.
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
        // Letters that depend only on position and file size. README with 300 bytes starts with o
        // (300 % 26 = 14), then v (307 % 26 = 21).
        for (size_t i = 0; i < b.size(); i++) b[i] = (char)('a' + (i * 7 + s.bytes) % 26);
        bool ok = ::write(fd, b.data(), b.size()) == (ssize_t)b.size();
        // Set after the write, which would otherwise move the modification time again.
        struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
        ::futimens(fd, ts);
        ::close(fd);
        if (!ok) return "cannot write " + p;
    }
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Emptied and then extended, so the image starts as one hole that reads as zeros, whatever the
    // file held before.
    if (fd < 0 || ::ftruncate(fd, (off_t)bytes) != 0) {
        if (fd >= 0) ::close(fd);
        return "cannot make " + file + ": " + strerror(errno);
    }
    ::close(fd);
    // All the strings are collected before any pointer to them is taken: adding one later could
    // move them and leave the pointers stale.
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

std::string output_tail(const std::string& s, size_t chars) { return last_lines(s, chars); }

// ---- the writer ----

namespace {
// Files and directories whose content or entries a writer must not change: encrypted, verity,
// immutable, append-only, inline data, case-folded, hard-linked.
bool untouchable(const struct ext2_inode& in) {
    const uint32_t no = EXT4_ENCRYPT_FL | EXT4_VERITY_FL | EXT2_IMMUTABLE_FL | EXT2_APPEND_FL | EXT4_INLINE_DATA_FL |
                        EXT4_CASEFOLD_FL;
    // remove frees the inode together with the name, which would break the other names of a
    // hard-linked file. Directories are left out of the count test because their link count
    // normally exceeds one.
    return (in.i_flags & no) != 0 || (LINUX_S_ISREG(in.i_mode) && in.i_links_count != 1);
}
// The library's answer when the filesystem has no room left (blocks, inodes or directory space).
bool out_of_room(errcode_t r) {
    return r == EXT2_ET_BLOCK_ALLOC_FAIL || r == EXT2_ET_INODE_ALLOC_FAIL || r == EXT2_ET_DIR_NO_SPACE ||
           r == EXT2_ET_TOOSMALL || r == ENOSPC;
}
}  // namespace

// A destructor cannot report a failed close; a caller who needs to know calls close itself.
Ext2Writer::~Ext2Writer() { close(); }

// Opens the target read-only and changes nothing. A journal still to be replayed is a reason to
// refuse because the later replay could overwrite blocks the writer had changed.
std::string Ext2Writer::refusal(const BlockTarget& t) {
    ext2_filsys fs = nullptr;
    std::string name;
    errcode_t r = open_fs(t, false, &fs, &name);
    if (r) return "cannot open the filesystem: " + ext_err(r);
    std::string e;
    if (ext2fs_has_feature_journal_needs_recovery(fs->super))
        e = "the filesystem's journal needs recovery (it was not cleanly unmounted): mount it once, or run "
            "e2fsck on it, before the file writers can change it (--raw writes raw blocks instead)";
    else if (fs->super->s_state & EXT2_ERROR_FS)
        e = "the filesystem is marked as having errors: run e2fsck on it first (--raw writes raw blocks instead)";
    ext2fs_close_free(&fs);
    forget_target(name);
    return e;
}

std::string Ext2Writer::open(const BlockTarget& t, bool fixed_time) {
    if (std::string e = refusal(t); !e.empty()) return e;
    ext2_filsys fs = nullptr;
    errcode_t r = open_fs(t, true, &fs, &name_);
    if (r) return "cannot open the filesystem for writing: " + ext_err(r);
    // Opening does not load the block and inode bitmaps, and without them nothing can be allocated
    // or freed.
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
    // The files that were there before the run (the user's own) are changed too.
    struct Scan {
        ext2_filsys fs;
        ext2_ino_t dir;
        Ext2Writer* w;
        std::vector<ext2_ino_t> subdirs;
    };
    std::vector<ext2_ino_t> todo{EXT2_ROOT_INO};
    // The limit is checked between directories, so a single large directory may take the count
    // beyond it.
    while (!todo.empty() && files_.size() + dirs_.size() < 200000) {
        // The library takes a plain function pointer, so the callback below captures nothing and
        // gets its state through priv.
        Scan sc{fs, todo.back(), this, {}};
        todo.pop_back();
        ext2fs_dir_iterate2(
            fs, sc.dir, 0, nullptr,
            [](ext2_ino_t, int, struct ext2_dir_entry* d, int, int, char*, void* priv) -> int {
                auto* sc = static_cast<Scan*>(priv);
                std::string n(d->name, (size_t)ext2fs_dirent_name_len(d));
                if (n == "." || n == ".." || (sc->dir == EXT2_ROOT_INO && n == "lost+found")) return 0;
                struct ext2_inode in;
                // An entry skipped here is left alone for the whole run; for a directory that
                // includes everything beneath it.
                if (ext2fs_read_inode(sc->fs, d->inode, &in) || untouchable(in)) return 0;
                if (LINUX_S_ISDIR(in.i_mode)) {
                    sc->w->dirs_.push_back(d->inode);
                    sc->subdirs.push_back(d->inode);
                } else if (LINUX_S_ISREG(in.i_mode)) {
                    sc->w->files_.push_back({d->inode, sc->dir, n, EXT2_I_SIZE(&in), true});
                }
                return 0;
            },
            &sc);
        todo.insert(todo.end(), sc.subdirs.begin(), sc.subdirs.end());
    }
    stats_.user_files = files_.size();
    return "";
}

// May be called again, or without an open, and then does nothing. The handle and the name are
// dropped even when closing fails.
std::string Ext2Writer::close() {
    if (!fs_) return "";
    auto fs = static_cast<ext2_filsys>(fs_);
    errcode_t r = ext2fs_close_free(&fs);
    fs_ = nullptr;
    forget_target(name_);
    return r ? "closing the filesystem: " + ext_err(r) : "";
}

// Picks a random known directory as the parent; the root is in the list from open on. The running
// number keeps the names this writer makes apart, as in f1, d2, log3, and the log names are what
// step prefers for appends.
errcode_t Ext2Writer::create(std::mt19937_64& rng, bool dir) {
    auto fs = static_cast<ext2_filsys>(fs_);
    ext2_ino_t parent = dirs_[rng() % dirs_.size()];
    std::string name = (dir ? "d" : rng() % 3 == 0 ? "log" : "f") + std::to_string(++next_);
    errcode_t r;
    if (dir) {
        r = ext2fs_mkdir(fs, parent, 0, name.c_str());
        // A full directory is grown by a block and the call tried once more; a second failure goes
        // to the caller.
        if (r == EXT2_ET_DIR_NO_SPACE) {
            r = ext2fs_expand_dir(fs, parent);
            if (!r) r = ext2fs_mkdir(fs, parent, 0, name.c_str());
        }
        if (r) return r;
        // ext2fs_mkdir does not hand back the inode number, so the new name is looked up.
        ext2_ino_t ino;
        r = ext2fs_lookup(fs, parent, name.c_str(), (int)name.size(), nullptr, &ino);
        if (r) return r;
        dirs_.push_back(ino);
        stats_.dirs++;
        return 0;
    }
    ext2_ino_t ino;
    // This only finds a free inode. It counts as used once ext2fs_inode_alloc_stats2 below marks
    // it in the bitmap.
    r = ext2fs_new_inode(fs, parent, LINUX_S_IFREG | 0644, nullptr, &ino);
    if (r) return r;
    r = ext2fs_link(fs, parent, name.c_str(), ino, EXT2_FT_REG_FILE);
    if (r == EXT2_ET_DIR_NO_SPACE) {  // the directory grows by a block
        r = ext2fs_expand_dir(fs, parent);
        if (!r) r = ext2fs_link(fs, parent, name.c_str(), ino, EXT2_FT_REG_FILE);
    }
    if (r) return r;
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    struct ext2_inode inode;
    std::memset(&inode, 0, sizeof inode);
    inode.i_mode = LINUX_S_IFREG | 0644;
    inode.i_links_count = 1;
    // With fixed time the clock is the operation count, so operation 5 stamps 1700000005 and a
    // replay gives the same inodes.
    inode.i_atime = inode.i_ctime = inode.i_mtime = (uint32_t)(fixed_time_ ? 1700000000 + ops_ : time(nullptr));
    // Opening a handle on an empty inode sets up the extent header in the memory copy, so it has
    // to happen before that copy is written out.
    if (ext2fs_has_feature_extents(fs->super)) {
        ext2_extent_handle_t h;
        r = ext2fs_extent_open2(fs, ino, &inode, &h);
        if (r) return r;
        ext2fs_extent_free(h);
    }
    r = ext2fs_write_new_inode(fs, ino, &inode);
    if (r) return r;
    // Listed before its content is written, so a file whose first write fails is still known and
    // can be deleted later.
    files_.push_back({ino, parent, name, 0, false});
    stats_.created++;
    // A new file comes with content, as a saved document or a downloaded file does.
    return write_at(files_.back(), 0, 1 + rng() % (32 * 1024), rng);
}

// Writes len random bytes at off, growing the file where needed, and keeps the listed size in step
// with the file. After a failure the part already written stays.
errcode_t Ext2Writer::write_at(File& f, uint64_t off, uint64_t len, std::mt19937_64& rng) {
    auto fs = static_cast<ext2_filsys>(fs_);
    ext2_file_t file;
    errcode_t r = ext2fs_file_open(fs, f.ino, EXT2_FILE_WRITE, &file);
    if (r) return r;
    r = ext2fs_file_llseek(file, off, EXT2_SEEK_SET, nullptr);
    for (uint64_t done = 0; !r && done < len;) {
        unsigned n = (unsigned)std::min<uint64_t>(len - done, buf_.size());
        // Filled in 8-byte words; up to 7 bytes at the end keep what the buffer held before. For n
        // = 13, 8 bytes are new and 5 are old.
        for (unsigned i = 0; i + 8 <= n; i += 8) {
            uint64_t v = rng();
            std::memcpy(&buf_[i], &v, 8);
        }
        unsigned got = 0;
        r = ext2fs_file_write(file, buf_.data(), n, &got);
        if (!r && got != n) r = EXT2_ET_SHORT_WRITE;
        done += n;
        stats_.bytes += got;
    }
    f.size = ext2fs_file_get_size(file);  // as far as the write got
    // Closing flushes the library's buffer and can fail as well; an error from the write takes
    // precedence.
    errcode_t c = ext2fs_file_close(file);
    // The flag makes a user's file count once, however often it is written.
    if (f.user && !f.changed) f.changed = true, stats_.user_changed++;
    return r ? r : c;
}

// The last entry moves into slot i, so indexes, pointers and references into files_ are not valid
// across this call. The entry is copied first because its slot is overwritten.
errcode_t Ext2Writer::remove(size_t i) {
    auto fs = static_cast<ext2_filsys>(fs_);
    File f = files_[i];
    files_[i] = files_.back();
    files_.pop_back();
    errcode_t r = ext2fs_unlink(fs, f.parent, f.name.c_str(), f.ino, 0);
    struct ext2_inode inode;
    if (!r) r = ext2fs_read_inode(fs, f.ino, &inode);
    // Frees the file's blocks from the first to the last possible one.
    if (!r) r = ext2fs_punch(fs, f.ino, &inode, nullptr, 0, ~0ULL);
    // Read again because the punch changed the inode; writing back an older copy would bring back
    // references to freed blocks.
    if (!r) r = ext2fs_read_inode(fs, f.ino, &inode);
    if (!r) {
        // No links and a deletion time are what mark an inode as deleted on disk.
        inode.i_links_count = 0;
        inode.i_dtime = (uint32_t)(fixed_time_ ? 1700000000 + ops_ : time(nullptr));
        r = ext2fs_write_inode(fs, f.ino, &inode);
    }
    if (!r) ext2fs_inode_alloc_stats2(fs, f.ino, -1, 0);
    stats_.deleted++;
    // Deleting a user's file is a change too, unless an earlier write already counted it.
    if (f.user) stats_.user_changed += f.changed ? 0 : 1;
    return r;
}

// Carries out one random operation and flushes it. The random draws decide both the choices and
// the content, so adding or reordering a draw changes everything that follows for the same seed.
std::string Ext2Writer::step(std::mt19937_64& rng) {
    if (!fs_) return "the filesystem is not open";
    auto fs = static_cast<ext2_filsys>(fs_);
    ops_++;
    // A full filesystem keeps changing: below 10 % free blocks (or inodes) files are deleted to
    // make room before anything grows, as a machine's cleanup of old logs and caches does.
    auto room = [&] {
        // At least a tenth of the blocks and a twentieth of the inodes must be free: of 1000
        // blocks 100 will do and 99 will not, of 1000 inodes 50 will do.
        return ext2fs_free_blocks_count(fs->super) * 10 >= ext2fs_blocks_count(fs->super) &&
               (uint64_t)fs->super->s_free_inodes_count * 20 >= fs->super->s_inodes_count;
    };
    errcode_t r = 0;
    std::string what;
    // At most 8 deletions a step, so a very full filesystem is cleared over several steps and one
    // step stays short.
    for (int k = 0; !room() && !files_.empty() && k < 8 && !r; k++) {
        what = "delete to make room";
        r = remove(rng() % files_.size());
        stats_.room_deletes++;
    }
    // The mix of a working machine: appends to logs, rewrites in place, new and deleted files,
    // files saved anew (truncated and written), directories that grow.
    int kind = (int)(rng() % 100);
    // After a failed deletion no operation is tried. With no files left the choice is always to
    // create one, because the branches that pick a file take a remainder by files_.size().
    if (r) {
    } else if (files_.empty() || kind < 16) {
        what = "create a file", r = create(rng, false);
    } else if (kind < 19) {
        what = "make a directory", r = create(rng, true);
    } else if (kind < 56) {  // append, most often to a log
        File* f = &files_[rng() % files_.size()];
        // Draws again up to three times while the pick is not a log, so other files still get
        // appends now and then.
        for (int t = 0; t < 3 && f->name.rfind("log", 0) != 0; t++) f = &files_[rng() % files_.size()];
        what = "append to " + f->name, r = write_at(*f, f->size, 1 + rng() % (8 * 1024), rng);
        stats_.appended++;
    } else if (kind < 80) {  // rewrite inside the file (or extend a small one)
        File& f = files_[rng() % files_.size()];
        uint64_t len = 1 + rng() % (16 * 1024);
        // A file of 10000 bytes with len 4000 gives offsets 0 to 5999, so the write ends inside
        // it. A file no longer than len is written from 0 and may grow.
        uint64_t off = f.size > len ? rng() % (f.size - len) : 0;
        what = "rewrite " + f.name, r = write_at(f, off, len, rng);
        stats_.rewritten++;
    } else if (kind < 92) {  // saved anew: truncated, then written whole
        File& f = files_[rng() % files_.size()];
        ext2_file_t file;
        what = "save " + f.name;
        r = ext2fs_file_open(fs, f.ino, EXT2_FILE_WRITE, &file);
        if (!r) r = ext2fs_file_set_size2(file, 0);
        // Closed before write_at opens the file again: each handle works on its own copy of the
        // inode, and the two would disagree about the size.
        errcode_t c = r ? 0 : ext2fs_file_close(file);
        if (!r) r = c;
        if (!r) f.size = 0, r = write_at(f, 0, 1 + rng() % (64 * 1024), rng);
        stats_.saved++;
    } else {
        size_t i = rng() % files_.size();
        what = "delete " + files_[i].name, r = remove(i);
    }
    if (r && out_of_room(r)) {
        // No room after all (a large write on a small filesystem): make some and go on.
        stats_.full++;
        // If the deletion works, the step counts as done without an error, and what the failed
        // operation had already written stays.
        r = files_.empty() ? 0 : remove(rng() % files_.size());
        what = "delete to make room";
    }
    // Put into text now, because r is reused for the flush. The flush runs after an error too, and
    // the operation's own message takes precedence.
    std::string e = r ? what + ": " + ext_err(r) : "";
    // Everything the operation changed reaches the device before it ends.
    r = ext2fs_flush(fs);
    if (e.empty() && r) e = "flush: " + ext_err(r);
    return e;
}

}  // namespace qelsim
