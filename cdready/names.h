// cdready: the character set in which the isofs driver shows Joliet names.
#pragma once

#include <cstdint>
#include <iconv.h>
#include <string>

// The mount's iocharset=: UTF-8, ISO 8859-1 (the kernel's own tables, done
// here), or any other table the kernel has, through the system's converter
// of the same name.
class joliet_charset {
public:
    joliet_charset() = default;
    joliet_charset(const joliet_charset&) = delete;
    joliet_charset& operator=(const joliet_charset&) = delete;
    ~joliet_charset();

    // false when the system has no converter for that name.
    bool open(const std::string& iocharset);
    bool utf8() const { return kind_ == kind::utf8; }
    // Printable ASCII is shown as itself, a byte a unit (UTF-8 and Latin-1).
    bool ascii_as_itself() const { return kind_ != kind::other; }
    // Appends one UTF-16 unit as the driver's table writes it (a surrogate
    // is a unit of its own): false, appending nothing, when the table has
    // no character for it.
    bool append_unit(uint16_t unit, std::string* out) const;

private:
    enum class kind { utf8, latin1, other } kind_ = kind::utf8;
    iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
};

// What the driver shows for a Joliet identifier: *shown, and true when that
// is the recorded name (a program that asks for the recorded name finds it).
// Otherwise *recorded holds the recorded name in UTF-8 for messages, with
// "?" for what cannot be printed.
bool joliet_name(const unsigned char* ident, int ident_len, const joliet_charset& charset, std::string* shown,
                 std::string* recorded);
