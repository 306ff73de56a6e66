// Checks of the control protocol header that the compile-time asserts in
// the header cannot express: the command set as a whole, the size field of
// each command against the record it really moves, and records without
// hidden padding.

#include "include/qeldriver.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace {

// What each command carries, written down independently of the header's
// constants: number, value the agent sends, and the bytes really moved
// through the argument (0 = nothing read or written through it).
struct command_case {
	const char *name;
	uint32_t cmd;
	uint32_t nr;
	uint32_t value;
	size_t moved;
};

const command_case k_commands[] = {
	{"StartQL", QEL_IOCTL_START_QL, 21, 0x71482a15, 0},
	{"StopQL", QEL_IOCTL_STOP_QL, 22, 0x71482a16, sizeof(snap_shot_request)},
	{"GetQLList", QEL_IOCTL_GET_QL_LIST, 23, 0x40482a17, 16 * sizeof(session_list)},
	{"GetQLDev", QEL_IOCTL_GET_QL_DEV, 25, 0x71482a19, sizeof(snap_shot_request)},
	{"GetDevPath", QEL_IOCTL_GET_DEV_PATH, 26, 0x50042a1a, sizeof(get_string)},
	{"GetBackingFile", QEL_IOCTL_GET_BACKING_FILE, 27, 0x50042a1b, sizeof(get_string)},
	{"GetSessionError", QEL_IOCTL_GET_SESSION_ERROR, 28, 0x50042a1c, sizeof(get_string)},
	{"GetChangedRecords", QEL_IOCTL_GET_CHANGED_RECORDS, 29, 0x40182a1d, sizeof(change_recrod_request)},
	{"UnblockChangeRecords", QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 30, 0x40042a1e, 0},
	{"ListLokcs", QEL_IOCTL_LIST_LOCKS, 31, 0x40042a1f, 0},
	{"GetVersion", QEL_IOCTL_GET_VERSION, 32, 0x40082a20, sizeof(version_info)},
	{"GetQLList2", QEL_IOCTL_GET_QL_LIST2, 33, 0x40102a21, sizeof(session_list_request)},
	{"GetQLListCount", QEL_IOCTL_GET_QL_LIST_COUNT, 34, 0x40042a22, sizeof(int32_t)},
	{"Unload", QEL_IOCTL_UNLOAD, 35, 0x40042a23, 0},
	{"ErrorCTS", QEL_IOCTL_ERROR_CTS, 36, 0x40042a24, 0},
	{"SetCowFile", QEL_IOCTL_SET_COW_FILE, 37, 0x50082a25, sizeof(set_cow_file)},
	{"StartQL2", QEL_IOCTL_START_QL2, 38, 0x71482a26, sizeof(snap_shot_request)},
	{"RunIOThread", QEL_IOCTL_RUN_IO_THREAD, 39, 0x40182a27, sizeof(w5_thread_info)},
	{"ThreadWaitTimeout", QEL_IOCTL_THREAD_WAIT_TIMEOUT, 40, 0x71482a28, sizeof(snap_shot_request)},
	{"NoThreadShutdown", QEL_IOCTL_NO_THREAD_SHUTDOWN, 41, 0x71482a29, sizeof(snap_shot_request)},
	{"GetChangedRecordsV2", QEL_IOCTL_GET_CHANGED_RECORDS_V2, 42, 0x40182a2a, sizeof(change_recrod_request_v2)},
	{"SetDefaultRequestFnAbs", QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS, 44, 0x40082a2c, sizeof(uint64_t)},
	{"SetGetTaskIoprioFn", QEL_IOCTL_SET_GET_TASK_IOPRIO_FN, 45, 0x40082a2d, sizeof(uint64_t)},
};

TEST(QelHeaderCommands, TableCoversEveryCommandOnce)
{
	ASSERT_EQ(std::size(k_commands), size_t{QEL_IOCTL_COUNT});
	ASSERT_EQ(std::size(QEL_IOCTL_ALL), size_t{QEL_IOCTL_COUNT});

	std::set<uint32_t> values, nrs;
	for (const auto &c : k_commands) {
		EXPECT_TRUE(values.insert(c.cmd).second) << c.name << " value reused";
		EXPECT_TRUE(nrs.insert(qel_ioc_nr(c.cmd)).second) << c.name << " number reused";
	}
	// 24 and 43 are holes in the numbering, not commands.
	EXPECT_EQ(nrs.count(24), 0u);
	EXPECT_EQ(nrs.count(43), 0u);
	EXPECT_EQ(*nrs.begin(), 21u);
	EXPECT_EQ(*nrs.rbegin(), 45u);

	// QEL_IOCTL_ALL lists exactly the same set, in number order.
	std::set<uint32_t> all(std::begin(QEL_IOCTL_ALL), std::end(QEL_IOCTL_ALL));
	EXPECT_EQ(all, values);
	for (size_t i = 1; i < std::size(QEL_IOCTL_ALL); i++)
		EXPECT_LT(qel_ioc_nr(QEL_IOCTL_ALL[i - 1]), qel_ioc_nr(QEL_IOCTL_ALL[i]));
}

TEST(QelHeaderCommands, ValuesDecodeToTheirFields)
{
	for (const auto &c : k_commands) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.cmd, c.value);
		EXPECT_EQ(qel_ioc_nr(c.cmd), c.nr);
		EXPECT_EQ(qel_ioc_type(c.cmd), QEL_IOC_TYPE);
		EXPECT_EQ(qel_ioc_dir(c.cmd), QEL_IOC_DIR_WRITE);
		// Re-encoding the decoded parts gives the value back.
		EXPECT_EQ(QEL_IOC(qel_ioc_nr(c.cmd), qel_ioc_size(c.cmd)), c.cmd);
	}
}

// The size field equals the bytes the command moves, except for the
// commands whose size field has always been wrong or carries no record.
TEST(QelHeaderCommands, SizeFieldMatchesTheRecordMoved)
{
	for (const auto &c : k_commands) {
		SCOPED_TRACE(c.name);
		const uint32_t size_field = qel_ioc_size(c.cmd);
		switch (c.nr) {
		case 21:
			// The old start is refused without reading; its size field
			// still names the request it used to take.
			EXPECT_EQ(size_field, sizeof(snap_shot_request));
			break;
		case 23:
			// One entry in the size field, sixteen on the wire.
			EXPECT_EQ(size_field, sizeof(session_list));
			EXPECT_EQ(c.moved, QEL_GET_QL_LIST_BYTES);
			EXPECT_EQ(QEL_GET_QL_LIST_BYTES, 1152u);
			break;
		case 32:
			EXPECT_EQ(size_field, 8u);
			EXPECT_EQ(c.moved, 32u);
			break;
		case 30:
		case 31:
		case 34:
		case 35:
		case 36:
			EXPECT_EQ(size_field, 4u);
			EXPECT_LE(c.moved, 4u);
			break;
		default:
			EXPECT_EQ(size_field, c.moved);
			break;
		}
	}
}

TEST(QelHeaderCommands, OtherSizeFieldIsAnotherCommand)
{
	// The dispatcher compares whole values: a known number with another
	// size must not collide with any listed command.
	std::set<uint32_t> values(std::begin(QEL_IOCTL_ALL), std::end(QEL_IOCTL_ALL));
	for (uint32_t cmd : QEL_IOCTL_ALL) {
		const uint32_t nr = qel_ioc_nr(cmd), size = qel_ioc_size(cmd);
		for (uint32_t other : {0u, size - 1, size + 1, 12616u, 8u, 4u}) {
			if (other == size)
				continue;
			EXPECT_EQ(values.count(QEL_IOC(nr, other)), 0u)
				<< std::hex << cmd << " with size " << std::dec << other;
		}
	}
}

// Every record has its padding spelled out as fields, so that a record the
// agent zeroes and fills is fully defined on the wire: the fields add up to
// the record's size.
TEST(QelHeaderRecords, NoHiddenPadding)
{
	struct rec_case {
		const char *name;
		size_t size;
		size_t fields;
	};
	const snap_shot_request r{};
	const session_list sl{};
	const change_record_usr cr{};
	const change_recrod_request rq{};
	const change_recrod_request_v2 rq2{};
	const rec_case cases[] = {
		{"snap_shot_request", sizeof(r),
		 sizeof(r.id) + sizeof(r.major) + sizeof(r.minor) + sizeof(r.mode) +
			 sizeof(r.active_sessions) + sizeof(r.device_name) + sizeof(r.device_path) +
			 sizeof(r.backing_file) + sizeof(r.backing_dev) + sizeof(r.pad0) +
			 sizeof(r.time) + sizeof(r.bfree) + sizeof(r.sec_get_freez) +
			 sizeof(r.nsec_get_freez) + sizeof(r.sec_froze) + sizeof(r.nsec_froze)},
		{"session_list", sizeof(sl),
		 sizeof(sl.id) + sizeof(sl.pad0) + sizeof(sl.time) + sizeof(sl.changed_blocks) +
			 sizeof(sl.block_size) + sizeof(sl.sec_get_freez) + sizeof(sl.nsec_get_freez) +
			 sizeof(sl.sec_froze) + sizeof(sl.nsec_froze) + sizeof(sl.mode) + sizeof(sl.error)},
		{"change_record_usr", sizeof(cr),
		 sizeof(cr.major) + sizeof(cr.minor) + sizeof(cr.pad0) + sizeof(cr.start_sector) +
			 sizeof(cr.num_sectors)},
		{"change_recrod_request", sizeof(rq),
		 sizeof(rq.size) + sizeof(rq.tracking) + sizeof(rq.inqueue) + sizeof(rq.pad0) +
			 sizeof(rq.cru)},
		{"change_recrod_request_v2", sizeof(rq2),
		 sizeof(rq2.size) + sizeof(rq2.tracking) + sizeof(rq2.inqueue) + sizeof(rq2.pad0) +
			 sizeof(rq2.cru)},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.size, c.fields) << c.name;
}

} // namespace
