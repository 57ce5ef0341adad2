// webwrap: stands in for a web browser inside Wine; turns a Windows file name
// or file: URL into a host file URL and hands it to the host's `hostopen`.
// It imports kernel32 only: no C run-time, so its own entry and string routines.
// Its text stays UTF-16 from the command line to the hand-off, and what it
// hands on is ASCII: neither the ANSI code page nor the host's locale can
// change a character on the way.
#include <windows.h>

namespace {

constexpr WCHAR kFileScheme[] = L"file://";
constexpr WCHAR kLocalhostSlash[] = L"localhost/";
constexpr char kLocalhostUrl[] = "file://localhost";
constexpr char kCommand[] = "hostopen ";
// The host's PATH_MAX, terminator included: a longer path names no file
// that the host's own calls can open.
constexpr SIZE_T kHostPathSize = 4096;

using UnixFileName = char*(CDECL*)(const WCHAR*);
UnixFileName unix_file_name;

SIZE_T StringLength(const WCHAR* s)
{
    SIZE_T n = 0;
    while (s[n] != L'\0')
        ++n;
    return n;
}

SIZE_T StringLength(const char* s)
{
    SIZE_T n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// Compares `count` units, stopping at the first pair that differs (so a
// shorter terminated string never reads past its terminator).
int CompareUnits(const WCHAR* a, const WCHAR* b, SIZE_T count)
{
    for (SIZE_T i = 0; i < count; ++i)
        if (a[i] != b[i])
            return a[i] - b[i];
    return 0;
}

bool IsHighSurrogate(WCHAR c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Every surrogate is one half of a pair: a lone one stands for no character,
// and nothing that is handed on could say which was meant.
bool IsWellFormed(const WCHAR* s)
{
    for (; *s != L'\0'; ++s) {
        if (IsHighSurrogate(*s) && IsLowSurrogate(s[1]))
            ++s;
        else if (IsHighSurrogate(*s) || IsLowSurrogate(*s))
            return false;
    }
    return true;
}

bool IsAscii(const WCHAR* s, const WCHAR* end)
{
    for (; s != end; ++s)
        if (*s >= 0x80)
            return false;
    return true;
}

bool IsAlpha(WCHAR c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsDigit(WCHAR c)
{
    return c >= L'0' && c <= L'9';
}

// The length of the scheme before the first ":" (RFC 3986: a letter, then
// letters, digits, "+", "-" and "."), or 0 when there is none. A scheme of
// one letter is a drive, as Windows reads it.
SIZE_T SchemeLength(const WCHAR* s)
{
    if (!IsAlpha(s[0]))
        return 0;
    SIZE_T n = 1;
    while (IsAlpha(s[n]) || IsDigit(s[n]) || s[n] == L'+' || s[n] == L'-' || s[n] == L'.')
        ++n;
    return s[n] == L':' && n >= 2 ? n : 0;
}

[[noreturn]] void OutOfMemory()
{
    ExitProcess(1);
}

void* Allocate(SIZE_T size)
{
    void* p = HeapAlloc(GetProcessHeap(), 0, size);
    if (!p)
        OutOfMemory();
    return p;
}

void Release(void* p)
{
    HeapFree(GetProcessHeap(), 0, p);
}

// Wine's host name of a Windows path, in a heap buffer of the process, or
// nullptr when it has none (missing folder, a name the host's character set
// cannot hold, longer than the host takes, not Wine).
char* ToHostPath(const WCHAR* path)
{
    if (!unix_file_name)
        unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("KERNEL32"), "wine_get_unix_file_name")));
    if (!unix_file_name)
        return nullptr;
    // Today's Wine returns a buffer from the process heap.
    char* unix_name = unix_file_name(path);
    if (unix_name && StringLength(unix_name) >= kHostPathSize) {
        Release(unix_name);
        return nullptr;
    }
    return unix_name;
}

// Writes ASCII text, or only counts it when `at` is null: each piece of the
// outgoing line is measured by the same code that writes it.
struct Writer {
    WCHAR* at;
    SIZE_T count;

    void Put(WCHAR c)
    {
        if (at)
            *at++ = c;
        ++count;
    }
    void Put(const char* s)
    {
        for (; *s != '\0'; ++s)
            Put(static_cast<WCHAR>(*s));
    }
    void PutEscaped(unsigned char byte)
    {
        static const char kHex[] = "0123456789ABCDEF";
        Put(L'%');
        Put(static_cast<WCHAR>(kHex[byte >> 4]));
        Put(static_cast<WCHAR>(kHex[byte & 0x0F]));
    }
    // One character (a surrogate pair whole) as its percent-encoded UTF-8;
    // returns the units it took.
    SIZE_T PutEncodedCharacter(const WCHAR* s)
    {
        DWORD c = *s;
        SIZE_T units = 1;
        if (IsHighSurrogate(s[0]) && IsLowSurrogate(s[1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            units = 2;
        }
        if (c < 0x80) {
            PutEscaped(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            PutEscaped(static_cast<unsigned char>(0xC0 | (c >> 6)));
            PutEscaped(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            PutEscaped(static_cast<unsigned char>(0xE0 | (c >> 12)));
            PutEscaped(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            PutEscaped(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            PutEscaped(static_cast<unsigned char>(0xF0 | (c >> 18)));
            PutEscaped(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
            PutEscaped(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            PutEscaped(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
        return units;
    }
    // RFC 3987's mapping of the characters of an IRI: ASCII as it is (the
    // URL's own escapes included), every other character as percent-encoded
    // UTF-8.
    void PutIriText(const WCHAR* s, const WCHAR* end)
    {
        while (s != end) {
            if (*s < 0x80)
                Put(*s++);
            else
                s += PutEncodedCharacter(s);
        }
    }
    void PutIriHost(const WCHAR* host, const WCHAR* end);
    void PutIri(const WCHAR* iri);
};

// A full stop of IDNA: ".", and the ideographic, fullwidth and halfwidth
// ideographic full stops that RFC 3490 reads as the same.
bool IsLabelDot(WCHAR c)
{
    return c == L'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

bool IsLdh(WCHAR c)
{
    return IsAlpha(c) || IsDigit(c) || c == L'-';
}

// RFC 3987 turns a host name's labels into their IDNA ASCII form one by one.
// Labels in ASCII stay as given (case and escapes too). Wine's IdnToAscii
// refuses every non-ASCII label under IDN_USE_STD3_ASCII_RULES, so the STD3
// rule (letters, digits and inner hyphens) is checked here on what it gives;
// a label it will not convert keeps the generic form, percent-encoded UTF-8,
// which browsers decode and convert themselves.
void Writer::PutIriHost(const WCHAR* host, const WCHAR* end)
{
    const WCHAR* label = host;
    for (;;) {
        const WCHAR* stop = label;
        while (stop != end && !IsLabelDot(*stop))
            ++stop;
        int length = static_cast<int>(stop - label);
        bool done = false;
        if (!IsAscii(label, stop) && label[0] != L'-' && stop[-1] != L'-') {
            WCHAR ace[64];
            int n = IdnToAscii(IDN_ALLOW_UNASSIGNED, label, length, ace, 64);
            bool ldh = n > 0 && ace[0] != L'-' && ace[n - 1] != L'-';
            for (int i = 0; ldh && i < n; ++i)
                ldh = IsLdh(ace[i]);
            if (ldh) {
                for (int i = 0; i < n; ++i)
                    Put(ace[i]);
                done = true;
            }
        }
        if (!done)
            PutIriText(label, stop);
        if (stop == end)
            return;
        Put(L'.');
        label = stop + 1;
    }
}

// The URI of an IRI (RFC 3987, 3.1): the host name of an authority
// ("scheme://user@host:port") in its IDNA form, everything else by the
// generic rule. A text without a scheme and authority has no host name.
void Writer::PutIri(const WCHAR* iri)
{
    const WCHAR* end = iri + StringLength(iri);
    SIZE_T scheme = SchemeLength(iri);
    if (scheme == 0 || iri[scheme + 1] != L'/' || iri[scheme + 2] != L'/') {
        PutIriText(iri, end);
        return;
    }
    const WCHAR* authority = iri + scheme + 3;
    const WCHAR* authority_end = authority;
    while (authority_end != end && *authority_end != L'/' && *authority_end != L'?' && *authority_end != L'#')
        ++authority_end;
    const WCHAR* host = authority;
    for (const WCHAR* p = authority; p != authority_end; ++p)
        if (*p == L'@')
            host = p + 1;
    const WCHAR* host_end = host;
    if (*host == L'[') {
        while (host_end != authority_end && *host_end != L']')
            ++host_end;
    } else {
        while (host_end != authority_end && *host_end != L':')
            ++host_end;
    }
    PutIriText(iri, host);
    if (*host == L'[' || IsAscii(host, host_end))
        PutIriText(host, host_end);
    else
        PutIriHost(host, host_end);
    PutIriText(host_end, end);
}

// RFC 3986 lets a path hold the unreserved characters, the sub-delimiters,
// ":", "@" and "/" as they are. Every other byte of a host file name is
// percent-encoded: "#" and "?" would start a fragment or a query, "%" an
// escape, and bytes >= 0x80 are no URL text at all.
bool IsPlainPathByte(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (const char* p = "-._~!$&'()*+,;=:@/"; *p != '\0'; ++p)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
}

// "file://localhost", the encoded host path, and a file URL's query or
// fragment as it came (in its URI form).
void PutFileUrl(Writer& out, const char* host_path, const WCHAR* suffix)
{
    out.Put(kLocalhostUrl);
    for (const char* p = host_path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsPlainPathByte(c))
            out.Put(static_cast<WCHAR>(c));
        else
            out.PutEscaped(c);
    }
    out.PutIriText(suffix, suffix + StringLength(suffix));
}

// Appends `text` as one argument by the Windows rules: backslashes are
// doubled where a quote follows them, so that the receiver gets exactly
// `text` back, whatever quotes and backslashes it holds.
WCHAR* AppendQuoted(WCHAR* out, const WCHAR* text)
{
    *out++ = L'"';
    SIZE_T backslashes = 0;
    for (const WCHAR* p = text; *p != L'\0'; ++p) {
        if (*p == L'\\') {
            ++backslashes;
        } else {
            if (*p == L'"') {
                for (SIZE_T i = 0; i <= backslashes; ++i)
                    *out++ = L'\\';
            }
            backslashes = 0;
        }
        *out++ = *p;
    }
    for (SIZE_T i = 0; i < backslashes; ++i)
        *out++ = L'\\';
    *out++ = L'"';
    *out = L'\0';
    return out;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR tail, int show)
{
    WCHAR* argument = static_cast<WCHAR*>(Allocate((StringLength(tail) + 1) * sizeof(WCHAR)));

    // The first argument, without its quotes; an unquoted tail is taken whole,
    // blanks included, so that unquoted names with blanks still work.
    const WCHAR* from = tail;
    if (*from == L'"')
        ++from;
    WCHAR* to = argument;
    while (*from != L'\0' && *from != L'"')
        *to++ = *from++;
    *to = L'\0';

    char* host_path = nullptr;
    // A Windows file name is a file name whole; a file URL's query or
    // fragment goes on after the converted path as it came.
    const WCHAR* suffix = L"";
    // A file name that Wine does not convert goes on as it came only while it
    // is ASCII. Beyond ASCII it has no host form: it is a file that the host's
    // character set cannot name (a C locale, say) or a missing one, and any
    // other spelling could name another file.
    bool unnamed = false;
    if (CompareUnits(argument, kFileScheme, sizeof kFileScheme / sizeof(WCHAR) - 1) != 0) {
        HANDLE file = CreateFileW(argument, 0, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            host_path = ToHostPath(argument);
        }
        unnamed = !host_path && SchemeLength(argument) == 0 && !IsAscii(argument, argument + StringLength(argument));
    } else {
        WCHAR* path = argument + sizeof kFileScheme / sizeof(WCHAR) - 1;
        if (*path == L'/')
            ++path;
        else if (CompareUnits(path, kLocalhostSlash, sizeof kLocalhostSlash / sizeof(WCHAR) - 1) == 0)
            path += sizeof kLocalhostSlash / sizeof(WCHAR) - 1;
        WCHAR* split = path;
        while (*split != L'\0' && *split != L'?' && *split != L'#')
            ++split;
        WCHAR split_char = *split;
        *split = L'\0';
        bool bar = path[0] != L'\0' && path[1] == L'|';
        if (bar)
            path[1] = L':';
        host_path = ToHostPath(path);
        unnamed = !host_path && !IsAscii(path, split);
        // An unconverted URL goes on exactly as it came.
        *split = split_char;
        if (host_path)
            suffix = split;
        else if (bar)
            path[1] = L'|';
    }
    if (unnamed)
        return ERROR_FILE_NOT_FOUND;

    Writer measure{ nullptr, 0 };
    if (host_path)
        PutFileUrl(measure, host_path, suffix);
    else
        measure.PutIri(argument);
    WCHAR* url = static_cast<WCHAR*>(Allocate((measure.count + 1) * sizeof(WCHAR)));
    Writer write{ url, 0 };
    if (host_path)
        PutFileUrl(write, host_path, suffix);
    else
        write.PutIri(argument);
    url[write.count] = L'\0';
    if (host_path)
        Release(host_path);
    Release(argument);

    // Worst case: a backslash doubled or a quote escaped for every unit; the
    // rest is the command, the two quotes and the terminator.
    SIZE_T command_length = sizeof kCommand - 1;
    WCHAR* command_line = static_cast<WCHAR*>(Allocate((command_length + 2 * write.count + 3) * sizeof(WCHAR)));
    for (SIZE_T i = 0; i < command_length; ++i)
        command_line[i] = static_cast<WCHAR>(kCommand[i]);
    AppendQuoted(command_line + command_length, url);

    STARTUPINFOW startup;
    char* bytes = reinterpret_cast<char*>(&startup);
    for (SIZE_T i = 0; i < sizeof startup; ++i)
        bytes[i] = 0;
    startup.cb = sizeof startup;
    startup.wShowWindow = static_cast<WORD>(show);
    PROCESS_INFORMATION started;
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return static_cast<int>(GetLastError());
    return 0;
}

// The process entry: refuses a command line that is not UTF-16, then skips
// the program name, quoted or not, and the blanks after it, as the Windows
// run-time start-up code does.
extern "C" [[noreturn]] void WebwrapStart()
{
    WCHAR* tail = GetCommandLineW();
    if (!IsWellFormed(tail))
        ExitProcess(ERROR_INVALID_PARAMETER);
    if (*tail == L'"') {
        ++tail;
        while (*tail != L'\0' && *tail != L'"')
            ++tail;
        if (*tail == L'"')
            ++tail;
    } else {
        while (*tail > L' ')
            ++tail;
    }
    while (*tail != L'\0' && *tail <= L' ')
        ++tail;

    STARTUPINFOA startup;
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
    ExitProcess(static_cast<UINT>(wWinMain(GetModuleHandleA(nullptr), nullptr, tail, show)));
}
