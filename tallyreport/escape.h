// tallyreport: how a name from the log is written in each format, so that no
// name can act on a terminal, forge a line or a cell, or print like another.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// A JSON string, quotes included. Control characters (C0, DEL and C1) are
// JSON escapes of the same code point, so that the file itself is safe to
// show; bytes that are not UTF-8 are "#xHH".
void json_string(std::string& out, std::string_view s);

// One CSV field (RFC 4180): a field with a comma, a quote or a line break is
// quoted, and its quotes doubled. A cell that a spreadsheet would take for a
// formula (one that begins with '=', '+', '-', '@', a tab or a carriage
// return) is prefixed with a single quote; so is one that begins with a
// single quote, so that the prefix is always the writer's. cell is scratch.
void csv_field(std::string& out, std::string_view s, std::string& cell);

// For a terminal: C0, DEL and C1 controls, characters the C library cannot
// print, and bytes that are not UTF-8 are escaped ("#xHH" for each byte), so
// that no name can act on the terminal or forge a line. Under a locale that
// is not UTF-8 every byte from 0x80 up is escaped: there they may be C1
// controls. A name wider than limit columns (0: no limit) is cut, with a
// mark. Returns the columns that out takes on the terminal.
size_t shown(std::string& out, std::string_view s, bool utf8, size_t limit);

// For an HTML page, in element text (SVG's included) and in quoted attribute
// values alike: '&', '<', '>', '"' and '\'' become character references, so
// that no name can end an element, open a tag or leave an attribute. The
// C0, DEL and C1 controls, Unicode's noncharacters and bytes that are not
// UTF-8 are "#xHH" for each byte, as in the table: HTML forbids them even
// as character references.
void html_text(std::string& out, std::string_view s);
