// cdready: shared declarations of the CD readiness checker's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Result bits. The caller ORs what every step returns; the exit status and
// the "RC=" line carry them.
enum : unsigned {
    RC_UNKNOWN_ERROR = 1,
    RC_NOHIDDEN = 2,
    RC_NOJOLIET = 4,
    RC_NO_DEVICE = 8,
    RC_NO_SUPERMOUNT_ENTRY = 16,
    RC_BAD_PARAMETER = 32,
    RC_CANNOT_OPEN_DEVICE = 64,
    RC_NOT_ROOT = 128,
    RC_NO_WRITE_ACCESS = 256,
    RC_NOT_ISO = 512,
    RC_SUPERMOUNT = 1024,
};

struct warning_row {
    unsigned bit;
    const char* message;
};
extern const warning_row warnings[11];

// Process-wide option flags, set once by the command line; a test resets them.
struct cdready_flags {
    int quiet_flag = 0;
    int debug_flag = 0;
    int iso_test_flag = 0;
    // --sbsector: with --iso, the first block of the session to read; -1 for none.
    int64_t sbsector = -1;
};
extern cdready_flags cdready;

constexpr size_t PATH_BUF = 4096;  // paths, messages, fstab lines
constexpr size_t NAME_BUF = 8193;  // decoded names and identifiers
constexpr size_t SECTOR = 2048;

// The little-endian half of an ISO 9660 both-byte-order 32-bit field.
inline uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Formats a message into a 4096-byte buffer and, unless --quiet, prints it
// with perror; errno is kept for the system's text.
void gated_perror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Debug dump (stdout).
void dump_bytes(const char* title, const unsigned char* bytes, int count);

// Names. convert_name gives 0 with the name the driver shows; NAME_NOT_SHOWN
// when the driver never shows the recorded name (a Joliet name its
// character set cannot hold, or that no path can address), with the
// recorded name in UTF-8 for messages; 1 when the name does not fit. *shown,
// when asked for, gets what the driver shows in either case. No joliet
// charset: the identifier is a plain ISO 9660 one.
class joliet_charset;
enum : int { NAME_NOT_SHOWN = 2 };
int normalize_iso_name(char* name);
int convert_name(const unsigned char* ident, int ident_len, const unsigned char* rr_name, int rr_len,
                 char* out, size_t out_size, const joliet_charset* joliet, std::string* shown = nullptr);
// 0 with the UTF-8 name that the udf driver shows for a UDF file identifier,
// 1 when the driver never shows it under its recorded name (out then holds
// a printable form of it for messages).
int convert_udf_name(const unsigned char* ident, int ident_len, char* out, size_t out_size);

// Directory walk.
class iso_reader;
void find_rr_name(const unsigned char* area, int count, const unsigned char** name, int* name_len);
// A name the driver cannot show (showable false) is never found.
int check_visible(const char* mount_root, const char* relative_path, const char* name, int hidden,
                  bool showable = true);
// How the mounted tree looks a name up (the isofs mount's options): which
// record a name opens when two records show alike.
struct lookup_rules {
    bool ignore_case = false;    // check=r: ASCII and Latin-1 letters without case
    bool trailing_dots = false;  // a Joliet tree: a name is looked up without its trailing dots
    bool hide = false;           // hidden records are never found
    bool showassoc = false;      // associated records are found
};
int walk_directory(iso_reader& reader, uint32_t extent, uint32_t data_length, const char* mount_root,
                   const char* relative_path, const joliet_charset* joliet, int* check_names, int* joliet_found,
                   const lookup_rules& rules = {});

// Volume descriptors. The session whose descriptors are read is the one the
// mount at mount_root shows (/proc/mounts and the drive); under --iso, the
// block that --sbsector names, else 0.
int check_iso_volume(const char* path, const char* mount_root);

// The UDF tree: 0 when the device holds a UDF tree that can be read, 1 when
// it holds none (the reason on standard error unless --quiet), -1 when it
// cannot be opened.
// The mount at mount_root says which session the udf driver read.
int probe_udf_volume(const char* path, const char* mount_root = "");
int check_udf_volume(const char* path, const char* mount_root);

// Mount root and device discovery.
int find_mount_root(const char* path, char* mount_point, dev_t dev);
int find_block_device(dev_t dev, char* device_name);
int find_supermount_entry(char* device_name, char* mount_point);
int dir_has_entries(const char* path);
// 1 when the /etc/fstab entry for the mount point path lets a user mount it.
int fstab_allows_user_mount(const char* path);

// Device step. The tree whose names the mounted files carry: the isofs
// driver shows the ISO 9660 tree (Joliet, Rock Ridge), the udf driver the
// UDF tree of the same disc.
enum disc_tree { TREE_ISO9660 = 0, TREE_UDF = 1 };
int run_mount(bool with_unhide, const char* path);
int locate_cd(const char* path, char* device_name, char* mount_point, int* mounted, int* tree);

// Command line, driver, report.
void print_help();
void print_warnings(int rc);
int cdready_main(int argc, char** argv);
