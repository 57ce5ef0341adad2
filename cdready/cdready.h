// cdready: shared declarations of the CD readiness checker's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iconv.h>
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
};
extern cdready_flags cdready;

constexpr size_t PATH_BUF = 4096;  // paths, messages, fstab lines
constexpr size_t NAME_BUF = 8193;  // decoded names and identifiers
constexpr size_t SECTOR = 2048;

const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);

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

// Names.
int normalize_iso_name(char* name);
int convert_name(const unsigned char* ident, int ident_len, const unsigned char* rr_name, int rr_len,
                 char* out, size_t out_size, iconv_t converter);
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
int walk_directory(iso_reader& reader, uint32_t extent, uint32_t data_length, const char* mount_root,
                   const char* relative_path, iconv_t converter, int* check_names, int* joliet_found);

// Volume descriptors.
int check_iso_volume(const char* path, const char* mount_root);

// The UDF tree: 0 when the device holds a UDF tree that can be read, 1 when
// it holds none (the reason on standard error unless --quiet), -1 when it
// cannot be opened.
int probe_udf_volume(const char* path);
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
