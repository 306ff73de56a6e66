/*
 * qeldriver.h - control records and command numbers of the qeldriver
 * control device (character major 120, "qeldriver").
 *
 * This header is the wire format between the module and the backup agent.
 * Both sides include it, so every layout here is the x86-64 layout of the
 * module's own structures: int is 32 bits, long and pointers 64 bits, each
 * field aligned to its size. The padding the compiler would insert is
 * written out as explicit fields so that a zeroed record really is zero on
 * the wire. Sizes and offsets are asserted below; change none of them
 * without changing both sides.
 *
 * Addresses of arrays in the agent's memory (session_list_request::sl,
 * change_recrod_request::cru) are carried as 64-bit user addresses, not as
 * pointers: the module must never dereference them, only hand them to
 * copy_to_user().
 */
#ifndef QELDRIVER_H
#define QELDRIVER_H

#include <cstddef>
#include <cstdint>

/* ------------------------------------------------------------------ */
/* Identity                                                            */

inline constexpr uint64_t QEL_VERSION_MAJOR = 4;
inline constexpr uint64_t QEL_VERSION_MINOR = 6;
inline constexpr uint64_t QEL_VERSION_MAINT = 680;
inline constexpr uint64_t QEL_VERSION_BUILD = 446;

/* Control device: character major 120, minors 0..255. */
inline constexpr int32_t QEL_CTL_MAJOR = 120;
inline constexpr int32_t QEL_CTL_MINORS = 256;
inline constexpr char QEL_CTL_NAME[] = "qeldriver";

/* Snapshot devices "qel%d": block major 121, registered as "clone". */
inline constexpr int32_t QEL_CLONE_MAJOR = 121;
inline constexpr char QEL_CLONE_NAME[] = "clone";

/* ------------------------------------------------------------------ */
/* snap_shot_request::mode bits                                        */

/* The agent asks for change tracking of the device. */
inline constexpr int32_t QEL_MODE_TRACKING = 0x1;
/* Set by the module in the answer of a successful start. */
inline constexpr int32_t QEL_MODE_STARTED = 0x2;
/* The backing file is the agent's own, served by the I/O thread it lends
 * (USER_SPACE_FILE); a start without it is refused. */
inline constexpr int32_t QEL_MODE_USER_SPACE_FILE = 0x4;

/* ------------------------------------------------------------------ */
/* Records                                                             */

inline constexpr size_t QEL_DEVICE_NAME_LEN = 256;
inline constexpr size_t QEL_PATH_LEN = 4096;

/* Request and answer of the session commands (start, stop, describe, wait,
 * no-thread shutdown). */
struct snap_shot_request {
	int32_t id;             /* clone_id, the N of "qel%d"; -2 from a start: backing file in use */
	int32_t major;          /* device to snapshot */
	int32_t minor;
	int32_t mode;           /* QEL_MODE_* */
	int32_t active_sessions; /* started sessions, in the answer of a start or stop */
	char device_name[QEL_DEVICE_NAME_LEN];
	char device_path[QEL_PATH_LEN];
	char backing_file[QEL_PATH_LEN];
	char backing_dev[QEL_PATH_LEN];
	uint32_t pad0;
	uint64_t time;          /* snapshot time, wall-clock seconds */
	uint64_t bfree;         /* free-space figure, kept in the session */
	uint64_t sec_get_freez; /* how long the freeze took */
	uint64_t nsec_get_freez;
	uint64_t sec_froze;     /* how long the device stayed frozen */
	uint64_t nsec_froze;
};

/* One entry of a session listing. */
struct session_list {
	int32_t id;
	uint32_t pad0;
	uint64_t time;
	uint64_t changed_blocks;
	uint64_t block_size;
	uint64_t sec_get_freez;
	uint64_t nsec_get_freez;
	uint64_t sec_froze;
	uint64_t nsec_froze;
	int32_t mode;
	int32_t error;
};

/* A text query about one session (device path, backing file, error). */
struct get_string {
	int32_t id;
	char string[QEL_PATH_LEN];
};

/* Change record as delivered by the first drain command. */
struct change_record_usr {
	uint16_t major;
	uint16_t minor;
	uint32_t pad0;
	uint64_t start_sector;
	uint64_t num_sectors;
};

/* Change record as delivered by the second drain command. */
struct change_record_usr_v2 {
	uint64_t major;
	uint64_t minor;
	uint64_t start_sector;
	uint64_t num_sectors;
};

/* Second session listing: the agent says how many entries its array holds. */
struct session_list_request {
	int32_t size;           /* entries in the agent's array */
	uint32_t pad0;
	uint64_t sl;            /* user address of session_list[size] */
};

/* Drain of the change record queue, first version. */
struct change_recrod_request {
	int32_t size;           /* records the agent's array holds */
	int32_t tracking;
	int32_t inqueue;
	uint32_t pad0;
	uint64_t cru;           /* user address of change_record_usr[size] */
};

/* Drain of the change record queue, second version. */
struct change_recrod_request_v2 {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	uint32_t pad0;
	uint64_t cru;           /* user address of change_record_usr_v2[size] */
};

struct version_info {
	uint64_t major;
	uint64_t minor;
	uint64_t maint;
	uint64_t build;
};

struct set_cow_file {
	int32_t id;
	int32_t fd;
	char backing_file[QEL_PATH_LEN];
};

/* The thread the agent lends to a session, with its backing file and its
 * staging buffer. */
struct w5_thread_info {
	int32_t id;             /* the agent's number for the thread */
	int32_t session_id;
	int32_t file_fd;
	int32_t buffer_size;
	uint64_t user_addr;     /* user address of the staging buffer */
};

/* ------------------------------------------------------------------ */
/* Command numbers                                                     */

/*
 * Every command has the shape of an ioctl "write" code: direction 01 in
 * bits 30-31, a size in bits 16-29, type 0x2a in bits 8-15, the command in
 * bits 0-7. The direction does not tell where data moves (most commands
 * also write back), and the size field is not always the size moved: see
 * QEL_GET_QL_LIST_BYTES and the version command below.
 */
inline constexpr uint32_t QEL_IOC_TYPE = 0x2a;
inline constexpr uint32_t QEL_IOC_DIR_WRITE = 1;

constexpr uint32_t QEL_IOC(uint32_t nr, uint32_t size)
{
	return 0x40000000u | (size << 16) | 0x2a00u | nr;
}

constexpr uint32_t qel_ioc_nr(uint32_t cmd) { return cmd & 0xffu; }
constexpr uint32_t qel_ioc_type(uint32_t cmd) { return (cmd >> 8) & 0xffu; }
constexpr uint32_t qel_ioc_size(uint32_t cmd) { return (cmd >> 16) & 0x3fffu; }
constexpr uint32_t qel_ioc_dir(uint32_t cmd) { return cmd >> 30; }

/* Sessions */
inline constexpr uint32_t QEL_IOCTL_START_QL =
	QEL_IOC(21, sizeof(snap_shot_request));          /* refused: old request format */
inline constexpr uint32_t QEL_IOCTL_STOP_QL =
	QEL_IOC(22, sizeof(snap_shot_request));
/* The first listing moves 16 session_list entries (1152 bytes) both ways,
 * although its size field says one entry (72). */
inline constexpr uint32_t QEL_GET_QL_LIST_ENTRIES = 16;
inline constexpr size_t QEL_GET_QL_LIST_BYTES = QEL_GET_QL_LIST_ENTRIES * sizeof(session_list);
inline constexpr uint32_t QEL_IOCTL_GET_QL_LIST =
	QEL_IOC(23, sizeof(session_list));
inline constexpr uint32_t QEL_IOCTL_GET_QL_DEV =
	QEL_IOC(25, sizeof(snap_shot_request));
inline constexpr uint32_t QEL_IOCTL_GET_DEV_PATH =
	QEL_IOC(26, sizeof(get_string));
inline constexpr uint32_t QEL_IOCTL_GET_BACKING_FILE =
	QEL_IOC(27, sizeof(get_string));
inline constexpr uint32_t QEL_IOCTL_GET_SESSION_ERROR =
	QEL_IOC(28, sizeof(get_string));
inline constexpr uint32_t QEL_IOCTL_GET_CHANGED_RECORDS =
	QEL_IOC(29, sizeof(change_recrod_request));
/* Commands 30, 31, 34, 35 and 36 carry a size field of 4 and no record
 * (34 writes back one int). */
inline constexpr uint32_t QEL_IOCTL_UNBLOCK_CHANGE_RECORDS = QEL_IOC(30, 4);
inline constexpr uint32_t QEL_IOCTL_LIST_LOCKS = QEL_IOC(31, 4);
/* The version command's size field says 8 but it writes a whole
 * version_info (32 bytes). */
inline constexpr uint32_t QEL_IOCTL_GET_VERSION = QEL_IOC(32, 8);
inline constexpr uint32_t QEL_IOCTL_GET_QL_LIST2 =
	QEL_IOC(33, sizeof(session_list_request));
inline constexpr uint32_t QEL_IOCTL_GET_QL_LIST_COUNT = QEL_IOC(34, 4);
inline constexpr uint32_t QEL_IOCTL_UNLOAD = QEL_IOC(35, 4);
inline constexpr uint32_t QEL_IOCTL_ERROR_CTS = QEL_IOC(36, 4);
inline constexpr uint32_t QEL_IOCTL_SET_COW_FILE =
	QEL_IOC(37, sizeof(set_cow_file));               /* accepted and ignored */
inline constexpr uint32_t QEL_IOCTL_START_QL2 =
	QEL_IOC(38, sizeof(snap_shot_request));
inline constexpr uint32_t QEL_IOCTL_RUN_IO_THREAD =
	QEL_IOC(39, sizeof(w5_thread_info));
inline constexpr uint32_t QEL_IOCTL_THREAD_WAIT_TIMEOUT =
	QEL_IOC(40, sizeof(snap_shot_request));
inline constexpr uint32_t QEL_IOCTL_NO_THREAD_SHUTDOWN =
	QEL_IOC(41, sizeof(snap_shot_request));
inline constexpr uint32_t QEL_IOCTL_GET_CHANGED_RECORDS_V2 =
	QEL_IOC(42, sizeof(change_recrod_request_v2));
/* Kernel function binding: the argument is the address of an 8-byte
 * kernel address. */
inline constexpr uint32_t QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS = QEL_IOC(44, 8);
inline constexpr uint32_t QEL_IOCTL_SET_GET_TASK_IOPRIO_FN = QEL_IOC(45, 8);

/* Numbers 24 and 43 are not commands. */
inline constexpr uint32_t QEL_IOCTL_COUNT = 23;

/* Every command, in command-number order (for dispatch tables and for
 * agents that probe the whole set). */
inline constexpr uint32_t QEL_IOCTL_ALL[QEL_IOCTL_COUNT] = {
	QEL_IOCTL_START_QL,
	QEL_IOCTL_STOP_QL,
	QEL_IOCTL_GET_QL_LIST,
	QEL_IOCTL_GET_QL_DEV,
	QEL_IOCTL_GET_DEV_PATH,
	QEL_IOCTL_GET_BACKING_FILE,
	QEL_IOCTL_GET_SESSION_ERROR,
	QEL_IOCTL_GET_CHANGED_RECORDS,
	QEL_IOCTL_UNBLOCK_CHANGE_RECORDS,
	QEL_IOCTL_LIST_LOCKS,
	QEL_IOCTL_GET_VERSION,
	QEL_IOCTL_GET_QL_LIST2,
	QEL_IOCTL_GET_QL_LIST_COUNT,
	QEL_IOCTL_UNLOAD,
	QEL_IOCTL_ERROR_CTS,
	QEL_IOCTL_SET_COW_FILE,
	QEL_IOCTL_START_QL2,
	QEL_IOCTL_RUN_IO_THREAD,
	QEL_IOCTL_THREAD_WAIT_TIMEOUT,
	QEL_IOCTL_NO_THREAD_SHUTDOWN,
	QEL_IOCTL_GET_CHANGED_RECORDS_V2,
	QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS,
	QEL_IOCTL_SET_GET_TASK_IOPRIO_FN,
};

/* ------------------------------------------------------------------ */
/* Layout checks: these bind the module and the agent.                 */

#define QEL_ASSERT_FIELD(rec, field, off) \
	static_assert(offsetof(rec, field) == (off), #rec "::" #field " offset")

static_assert(sizeof(snap_shot_request) == 12616, "snap_shot_request size");
QEL_ASSERT_FIELD(snap_shot_request, id, 0);
QEL_ASSERT_FIELD(snap_shot_request, major, 4);
QEL_ASSERT_FIELD(snap_shot_request, minor, 8);
QEL_ASSERT_FIELD(snap_shot_request, mode, 12);
QEL_ASSERT_FIELD(snap_shot_request, active_sessions, 16);
QEL_ASSERT_FIELD(snap_shot_request, device_name, 20);
QEL_ASSERT_FIELD(snap_shot_request, device_path, 276);
QEL_ASSERT_FIELD(snap_shot_request, backing_file, 4372);
QEL_ASSERT_FIELD(snap_shot_request, backing_dev, 8468);
QEL_ASSERT_FIELD(snap_shot_request, pad0, 12564);
QEL_ASSERT_FIELD(snap_shot_request, time, 12568);
QEL_ASSERT_FIELD(snap_shot_request, bfree, 12576);
QEL_ASSERT_FIELD(snap_shot_request, sec_get_freez, 12584);
QEL_ASSERT_FIELD(snap_shot_request, nsec_get_freez, 12592);
QEL_ASSERT_FIELD(snap_shot_request, sec_froze, 12600);
QEL_ASSERT_FIELD(snap_shot_request, nsec_froze, 12608);

static_assert(sizeof(session_list) == 72, "session_list size");
QEL_ASSERT_FIELD(session_list, id, 0);
QEL_ASSERT_FIELD(session_list, pad0, 4);
QEL_ASSERT_FIELD(session_list, time, 8);
QEL_ASSERT_FIELD(session_list, changed_blocks, 16);
QEL_ASSERT_FIELD(session_list, block_size, 24);
QEL_ASSERT_FIELD(session_list, sec_get_freez, 32);
QEL_ASSERT_FIELD(session_list, nsec_get_freez, 40);
QEL_ASSERT_FIELD(session_list, sec_froze, 48);
QEL_ASSERT_FIELD(session_list, nsec_froze, 56);
QEL_ASSERT_FIELD(session_list, mode, 64);
QEL_ASSERT_FIELD(session_list, error, 68);

static_assert(sizeof(get_string) == 4100, "get_string size");
QEL_ASSERT_FIELD(get_string, id, 0);
QEL_ASSERT_FIELD(get_string, string, 4);

static_assert(sizeof(change_record_usr) == 24, "change_record_usr size");
QEL_ASSERT_FIELD(change_record_usr, major, 0);
QEL_ASSERT_FIELD(change_record_usr, minor, 2);
QEL_ASSERT_FIELD(change_record_usr, pad0, 4);
QEL_ASSERT_FIELD(change_record_usr, start_sector, 8);
QEL_ASSERT_FIELD(change_record_usr, num_sectors, 16);

static_assert(sizeof(change_record_usr_v2) == 32, "change_record_usr_v2 size");
QEL_ASSERT_FIELD(change_record_usr_v2, major, 0);
QEL_ASSERT_FIELD(change_record_usr_v2, minor, 8);
QEL_ASSERT_FIELD(change_record_usr_v2, start_sector, 16);
QEL_ASSERT_FIELD(change_record_usr_v2, num_sectors, 24);

static_assert(sizeof(session_list_request) == 16, "session_list_request size");
QEL_ASSERT_FIELD(session_list_request, size, 0);
QEL_ASSERT_FIELD(session_list_request, pad0, 4);
QEL_ASSERT_FIELD(session_list_request, sl, 8);
static_assert(sizeof(session_list_request::sl) == 8, "sl is an 8-byte user address");

static_assert(sizeof(change_recrod_request) == 24, "change_recrod_request size");
QEL_ASSERT_FIELD(change_recrod_request, size, 0);
QEL_ASSERT_FIELD(change_recrod_request, tracking, 4);
QEL_ASSERT_FIELD(change_recrod_request, inqueue, 8);
QEL_ASSERT_FIELD(change_recrod_request, pad0, 12);
QEL_ASSERT_FIELD(change_recrod_request, cru, 16);
static_assert(sizeof(change_recrod_request::cru) == 8, "cru is an 8-byte user address");

static_assert(sizeof(change_recrod_request_v2) == 24, "change_recrod_request_v2 size");
QEL_ASSERT_FIELD(change_recrod_request_v2, size, 0);
QEL_ASSERT_FIELD(change_recrod_request_v2, tracking, 4);
QEL_ASSERT_FIELD(change_recrod_request_v2, inqueue, 8);
QEL_ASSERT_FIELD(change_recrod_request_v2, pad0, 12);
QEL_ASSERT_FIELD(change_recrod_request_v2, cru, 16);
static_assert(sizeof(change_recrod_request_v2::cru) == 8, "cru is an 8-byte user address");

static_assert(sizeof(version_info) == 32, "version_info size");
QEL_ASSERT_FIELD(version_info, major, 0);
QEL_ASSERT_FIELD(version_info, minor, 8);
QEL_ASSERT_FIELD(version_info, maint, 16);
QEL_ASSERT_FIELD(version_info, build, 24);

static_assert(sizeof(set_cow_file) == 4104, "set_cow_file size");
QEL_ASSERT_FIELD(set_cow_file, id, 0);
QEL_ASSERT_FIELD(set_cow_file, fd, 4);
QEL_ASSERT_FIELD(set_cow_file, backing_file, 8);

static_assert(sizeof(w5_thread_info) == 24, "w5_thread_info size");
QEL_ASSERT_FIELD(w5_thread_info, id, 0);
QEL_ASSERT_FIELD(w5_thread_info, session_id, 4);
QEL_ASSERT_FIELD(w5_thread_info, file_fd, 8);
QEL_ASSERT_FIELD(w5_thread_info, buffer_size, 12);
QEL_ASSERT_FIELD(w5_thread_info, user_addr, 16);

static_assert(QEL_GET_QL_LIST_BYTES == 1152, "first listing moves 16 entries");

/* The command values the agent has always sent. */
static_assert(QEL_IOCTL_START_QL == 0x71482a15u);
static_assert(QEL_IOCTL_STOP_QL == 0x71482a16u);
static_assert(QEL_IOCTL_GET_QL_LIST == 0x40482a17u);
static_assert(QEL_IOCTL_GET_QL_DEV == 0x71482a19u);
static_assert(QEL_IOCTL_GET_DEV_PATH == 0x50042a1au);
static_assert(QEL_IOCTL_GET_BACKING_FILE == 0x50042a1bu);
static_assert(QEL_IOCTL_GET_SESSION_ERROR == 0x50042a1cu);
static_assert(QEL_IOCTL_GET_CHANGED_RECORDS == 0x40182a1du);
static_assert(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042a1eu);
static_assert(QEL_IOCTL_LIST_LOCKS == 0x40042a1fu);
static_assert(QEL_IOCTL_GET_VERSION == 0x40082a20u);
static_assert(QEL_IOCTL_GET_QL_LIST2 == 0x40102a21u);
static_assert(QEL_IOCTL_GET_QL_LIST_COUNT == 0x40042a22u);
static_assert(QEL_IOCTL_UNLOAD == 0x40042a23u);
static_assert(QEL_IOCTL_ERROR_CTS == 0x40042a24u);
static_assert(QEL_IOCTL_SET_COW_FILE == 0x50082a25u);
static_assert(QEL_IOCTL_START_QL2 == 0x71482a26u);
static_assert(QEL_IOCTL_RUN_IO_THREAD == 0x40182a27u);
static_assert(QEL_IOCTL_THREAD_WAIT_TIMEOUT == 0x71482a28u);
static_assert(QEL_IOCTL_NO_THREAD_SHUTDOWN == 0x71482a29u);
static_assert(QEL_IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182a2au);
static_assert(QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS == 0x40082a2cu);
static_assert(QEL_IOCTL_SET_GET_TASK_IOPRIO_FN == 0x40082a2du);

#undef QEL_ASSERT_FIELD

#endif /* QELDRIVER_H */
