// cdready: reads a disc's mount options from /proc/mounts and asks the
// drive where its sessions start, as the isofs and udf drivers do.
#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The kernel writes a blank, tab, newline and backslash of a path as \ooo.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char* d = field.c_str() + i + 1;
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
                out += (char)((d[0] - '0') << 6 | (d[1] - '0') << 3 | (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// A decimal option value, as the kernel prints it with %u; -1 when it is none.
int64_t number(const std::string& value)
{
    if (value.empty() || value.size() > 10)
        return -1;
    for (char c : value)
        if (c < '0' || c > '9')
            return -1;
    const int64_t v = strtoll(value.c_str(), nullptr, 10);
    return v <= UINT32_MAX ? v : -1;
}

}  // namespace

disc_mount parse_disc_mount(const std::string& mounts, const char* mount_root)
{
    disc_mount found;
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        if (!(fields >> device >> point >> type >> options) || unescape(point) != mount_root)
            continue;
        disc_mount m;
        m.found = true;
        m.fstype = type;
        std::istringstream opts(options);
        for (std::string o; std::getline(opts, o, ',');) {
            const size_t eq = o.find('=');
            const std::string key = o.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : o.substr(eq + 1);
            if (key == "sbsector")
                m.sbsector = number(value);
            else if (key == "session")
                m.session = number(value);
            else if (key == "lastblock")
                m.lastblock = number(value);
            else if (key == "anchor")
                m.anchor = number(value);
            else if (key == "iocharset")
                m.iocharset = value;
            else if (key == "check" && value.size() == 1)
                m.check = value[0];
            else if (key == "hide")
                m.hide = true;
            else if (key == "showassoc" || key == "unhide")
                m.showassoc = true;
        }
        found = m;  // a later line is a mount on top of an earlier one
    }
    return found;
}

disc_mount read_disc_mount(const char* mount_root)
{
    const int fd = open("/proc/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[8192];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buf, (size_t)got);
    close(fd);
    return parse_disc_mount(text, mount_root);
}

drive_answers ask_drive(int fd, int track)
{
    drive_answers a;
    if (track > 0) {
        cdrom_tocentry te{};
        te.cdte_track = (uint8_t)track;
        te.cdte_format = CDROM_LBA;
        if (ioctl(fd, CDROMREADTOCENTRY, &te) == 0) {
            a.toc_read = true;
            a.toc_data_track = (te.cdte_ctrl & CDROM_DATA_TRACK) != 0;
            a.toc_start = (uint32_t)te.cdte_addr.lba;
        }
    }
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    if (ioctl(fd, CDROMMULTISESSION, &ms) == 0) {
        a.multisession_read = true;
        a.xa = ms.xa_flag != 0;
        a.multisession_start = (uint32_t)ms.addr.lba;
    }
    return a;
}

uint32_t iso_session_start(const disc_mount& m, const drive_answers& drive)
{
    if (m.sbsector >= 0)
        return (uint32_t)m.sbsector;
    // session=N asks for TOC track N + 1; a track that cannot be read or
    // holds audio is logged by the driver, which then goes on as without it.
    if (m.session >= 0 && drive.toc_read && drive.toc_data_track)
        return drive.toc_start;
    // The drive's answer is valid only for an XA disc.
    if (drive.multisession_read && drive.xa)
        return drive.multisession_start;
    return 0;
}

uint32_t udf_session_start(const disc_mount& m, const drive_answers& drive)
{
    if (m.session >= 0)
        return (uint32_t)m.session;
    if (drive.multisession_read && drive.xa)
        return drive.multisession_start;
    return 0;
}
