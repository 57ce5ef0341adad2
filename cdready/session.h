// cdready: what the mount of a disc shows in /proc/mounts, and the session
// whose descriptors the driver read.
#pragma once

#include <cstdint>
#include <string>

// The options of a disc's mount that change what the driver shows.
struct disc_mount {
    bool found = false;       // /proc/mounts has a line for the mount root
    std::string fstype;
    int64_t sbsector = -1;    // isofs sbsector=: the session's first block
    int64_t session = -1;     // isofs session=: a session number (TOC track less one); udf: a block
    int64_t lastblock = -1;   // udf lastblock=: the block taken as the last recorded one
    int64_t anchor = -1;      // udf anchor=: a block looked at first for the anchor
    std::string iocharset;    // isofs iocharset=, "" when not shown
    char check = 0;           // isofs check=: 'r' compares names without case, 's' with; 0 when not shown
    bool hide = false;        // isofs hide: hidden entries are not looked up
    bool showassoc = false;   // isofs showassoc (and unhide): associated entries are looked up
};

// The last line of `mounts` (the text of /proc/mounts) whose mount point is
// mount_root: the mount on top. Fields are unescaped as the kernel escapes
// them (\040 and the like).
disc_mount parse_disc_mount(const std::string& mounts, const char* mount_root);
// The same from this process's /proc/mounts; nothing found when it cannot be read.
disc_mount read_disc_mount(const char* mount_root);

// What a CD drive answered, or nothing when the device is no CD drive.
struct drive_answers {
    bool toc_read = false;       // the TOC entry of the track asked for
    bool toc_data_track = false;
    uint32_t toc_start = 0;
    bool multisession_read = false;
    bool xa = false;
    uint32_t multisession_start = 0;
};
// Asks the drive behind fd for the start of TOC track `track` (0: none
// asked) and for the start of its last session.
drive_answers ask_drive(int fd, int track);

// The first block of the session that the isofs driver reads: sbsector=
// when given; else, with session=N, the start of TOC track N + 1 when it is
// a data track; else the last session's start when the drive says the disc
// is an XA disc; else 0. A loop device or an image answers nothing: 0.
uint32_t iso_session_start(const disc_mount& m, const drive_answers& drive);
// The first block of the session where the udf driver looks for its
// anchor: session= when given, else the last session's start on an XA
// disc, else 0.
uint32_t udf_session_start(const disc_mount& m, const drive_answers& drive);
