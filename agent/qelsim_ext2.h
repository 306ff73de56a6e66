// Real ext2/3/4 content for the main job, through e2fsprogs' libext2fs: an I/O manager of ours
// turns the library's block reads and writes into calls of a BlockTarget (bios on a simulated
// device, or reads of a freeze view), file operations change the live filesystem, and a file
// tree (names, sizes, modes, content hashes) can be read from any image.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qelsim {

// Byte-addressed storage for the I/O manager. Each returns 0 or a negative errno.
struct BlockTarget {
    uint64_t bytes = 0;
    std::function<int(uint64_t off, void* buf, size_t len)> read;
    std::function<int(uint64_t off, const void* buf, size_t len)> write;  // null: read-only
};

// One file or directory of a tree.
struct TreeEntry {
    uint32_t mode = 0;
    uint64_t size = 0;
    std::string sha256;  // regular files: of the content (other kinds: empty)
    bool operator==(const TreeEntry& o) const { return mode == o.mode && size == o.size && sha256 == o.sha256; }
};
using Tree = std::map<std::string, TreeEntry>;  // path from the root -> entry

// The block size of the ext2/3/4 filesystem the target holds (0: none libext2fs can open).
unsigned ext_block_size(const BlockTarget& t);
// Reads the whole tree; "" or the error.
std::string read_tree(const BlockTarget& t, Tree* tree);
std::string read_tree_file(const std::string& path, Tree* tree);
// The same of the filesystem at [offset, offset + bytes) of an image file.
std::string read_tree_file(const std::string& path, uint64_t offset, uint64_t bytes, Tree* tree);
// What a region holds when it is no ext2/3/4, in words (libblkid's probe: "vfat", "swap",
// "no filesystem found").
std::string probe_content(const BlockTarget& t);
// The first difference between two trees in words ("" when equal).
std::string tree_difference(const Tree& want, const Tree& got);

// The last whole lines of a tool's output on one line, at most about `chars` characters.
std::string output_tail(const std::string& out, size_t chars);
// Runs "e2fsck -fn FILE"; "" when it exits 0 (clean), else its exit status and last lines.
std::string fsck_clean(const std::string& file);
// Makes an ext4 filesystem of `bytes` in a sparse file with mkfs.ext4 -d from a small directory
// of its own; "" or the error.
std::string make_ext4(const std::string& file, uint64_t bytes, unsigned block_size);

// The live filesystem changed file by file. One operation at a time (the library is not
// thread-safe); each operation writes all it changed (data, inodes, bitmaps, super block)
// before it returns, so a freeze that waits for it sees a consistent filesystem.
// What the writers did, in counts of operations (and the bytes of file data written).
struct WriterStats {
    uint64_t created = 0, dirs = 0, appended = 0, rewritten = 0, saved = 0, deleted = 0;
    uint64_t room_deletes = 0;  // deleted to make room on a full filesystem
    uint64_t full = 0;          // operations that found no room
    uint64_t user_files = 0;    // regular files that were there before the run
    uint64_t user_changed = 0;  // of those, changed or deleted
    uint64_t bytes = 0;
};

class Ext2Writer {
public:
    ~Ext2Writer();
    // Why the writers must not change this filesystem ("" when they may): a journal that needs
    // recovery, a filesystem marked with errors.
    static std::string refusal(const BlockTarget& t);
    // "" or the error. fixed_time: every time the library stamps (inodes, the super block's
    // write time) is a fixed clock, so a replayed run writes the same bytes. The files already
    // there (the user's own) are changed too.
    std::string open(const BlockTarget& t, bool fixed_time);
    // One operation in the mix of a working machine: append (mostly to logs), rewrite in place,
    // save anew, create, delete, make a directory; on a full filesystem files are deleted to make
    // room first. "" or the error.
    std::string step(std::mt19937_64& rng);
    uint64_t operations() const { return ops_; }
    const WriterStats& stats() const { return stats_; }
    std::string close();

private:
    struct File {
        uint32_t ino, parent;
        std::string name;
        uint64_t size;
        bool user;  // there before the run
        bool changed = false;
    };
    long create(std::mt19937_64& rng, bool dir);
    long write_at(File& f, uint64_t off, uint64_t len, std::mt19937_64& rng);
    long remove(size_t i);
    void* fs_ = nullptr;  // ext2_filsys
    std::string name_;
    std::vector<File> files_;
    std::vector<uint32_t> dirs_;
    uint64_t ops_ = 0, next_ = 0;
    bool fixed_time_ = false;
    std::vector<unsigned char> buf_;
    WriterStats stats_;
};

}  // namespace qelsim
