// webwrap: stands in for a web browser inside Wine; turns a Windows file name
// or file: URL into a host file URL and hands it to the host's `hostopen`.
// It imports kernel32 only: no C run-time, so its own entry and string routines.
#include <windows.h>

namespace {

constexpr char kFileScheme[] = "file://";
constexpr char kLocalhostSlash[] = "localhost/";
constexpr char kLocalhostUrl[] = "file://localhost";
constexpr char kCommand[] = "hostopen ";
constexpr DWORD kHostPathSize = MAX_PATH;

using UnixFileName = char*(CDECL*)(const WCHAR*);
UnixFileName unix_file_name;

// Copies a terminated string; returns where its terminator went, so that
// pieces can be appended in a row.
char* CopyString(char* dest, const char* src)
{
    while ((*dest = *src) != '\0') {
        ++dest;
        ++src;
    }
    return dest;
}

// Compares `count` bytes, stopping at the first pair that differs (so a
// shorter terminated string never reads past its terminator).
int CompareBytes(const char* a, const char* b, SIZE_T count)
{
    for (SIZE_T i = 0; i < count; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    return 0;
}

SIZE_T StringLength(const char* s)
{
    SIZE_T n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

[[noreturn]] void OutOfMemory()
{
    ExitProcess(1);
}

// Wine's host name of an ANSI Windows path, in a new 260-byte heap buffer, or
// nullptr when it has none (missing folder, UNC path, too long, not Wine).
char* ToHostPath(const char* path)
{
    if (!unix_file_name)
        unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("KERNEL32"), "wine_get_unix_file_name")));
    if (!unix_file_name)
        return nullptr;

    HANDLE heap = GetProcessHeap();
    char* result = static_cast<char*>(HeapAlloc(heap, 0, kHostPathSize));
    if (!result)
        OutOfMemory();
    WCHAR wide[MAX_PATH];
    char* unix_name = nullptr;
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) != 0)
        unix_name = unix_file_name(wide);
    // Today's Wine returns its own heap buffer rather than filling ours.
    if (unix_name && StringLength(unix_name) < kHostPathSize) {
        CopyString(result, unix_name);
        HeapFree(heap, 0, unix_name);
        return result;
    }
    if (unix_name)
        HeapFree(heap, 0, unix_name);
    HeapFree(heap, 0, result);
    return nullptr;
}

// RFC 3986 lets a path hold the unreserved characters, the sub-delimiters,
// ":", "@" and "/" as they are. Every other byte of a host file name is
// percent-encoded: "#" and "?" would start a fragment or a query, "%" an
// escape, and Wine would take bytes >= 0x80 for ANSI and hand on others.
bool IsPlainPathByte(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    for (const char* p = "-._~!$&'()*+,;=:@/"; *p != '\0'; ++p)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
}

char* AppendEncodedPath(char* out, const char* path)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsPlainPathByte(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0x0F];
        }
    }
    *out = '\0';
    return out;
}

// Appends `text` as one argument by the Windows rules: backslashes are
// doubled where a quote follows them, so that the receiver gets exactly
// `text` back, whatever quotes and backslashes it holds.
char* AppendQuoted(char* out, const char* text)
{
    *out++ = '"';
    SIZE_T backslashes = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\') {
            ++backslashes;
        } else {
            if (*p == '"') {
                for (SIZE_T i = 0; i <= backslashes; ++i)
                    *out++ = '\\';
            }
            backslashes = 0;
        }
        *out++ = *p;
    }
    for (SIZE_T i = 0; i < backslashes; ++i)
        *out++ = '\\';
    *out++ = '"';
    *out = '\0';
    return out;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR tail, int show)
{
    HANDLE heap = GetProcessHeap();
    SIZE_T tail_length = StringLength(tail);
    char* argument = static_cast<char*>(HeapAlloc(heap, 0, tail_length + 1));
    if (!argument)
        OutOfMemory();

    // The first argument, without its quotes; an unquoted tail is taken whole,
    // blanks included, so that unquoted names with blanks still work.
    const char* from = tail;
    if (*from == '"')
        ++from;
    char* to = argument;
    while (*from != '\0' && *from != '"')
        *to++ = *from++;
    *to = '\0';

    char* host_path = nullptr;
    // A Windows file name is a file name whole; a file URL's query or
    // fragment goes on after the converted path as it came.
    const char* suffix = "";
    if (CompareBytes(argument, kFileScheme, sizeof kFileScheme - 1) != 0) {
        HANDLE file = CreateFileA(argument, 0, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            host_path = ToHostPath(argument);
        }
    } else {
        char* path = argument + sizeof kFileScheme - 1;
        if (*path == '/')
            ++path;
        else if (CompareBytes(path, kLocalhostSlash, sizeof kLocalhostSlash - 1) == 0)
            path += sizeof kLocalhostSlash - 1;
        char* split = path;
        while (*split != '\0' && *split != '?' && *split != '#')
            ++split;
        char split_char = *split;
        *split = '\0';
        bool bar = path[0] != '\0' && path[1] == '|';
        if (bar)
            path[1] = ':';
        host_path = ToHostPath(path);
        // An unconverted URL goes on exactly as it came.
        *split = split_char;
        if (host_path)
            suffix = split;
        else if (bar)
            path[1] = '|';
    }

    const char* url = argument;
    if (host_path) {
        SIZE_T url_size = sizeof kLocalhostUrl + 3 * StringLength(host_path) + StringLength(suffix);
        char* converted = static_cast<char*>(HeapAlloc(heap, 0, url_size));
        if (!converted)
            OutOfMemory();
        CopyString(AppendEncodedPath(CopyString(converted, kLocalhostUrl), host_path), suffix);
        HeapFree(heap, 0, host_path);
        HeapFree(heap, 0, argument);
        argument = nullptr;
        url = converted;
    }

    // Worst case: a backslash doubled or a quote escaped for every byte; the
    // rest is the command, the two quotes and the terminator.
    SIZE_T size = sizeof kCommand + 2 * StringLength(url) + 2;
    char* command_line = static_cast<char*>(HeapAlloc(heap, 0, size));
    if (!command_line)
        OutOfMemory();
    AppendQuoted(CopyString(command_line, kCommand), url);

    STARTUPINFOA startup;
    char* bytes = reinterpret_cast<char*>(&startup);
    for (SIZE_T i = 0; i < sizeof startup; ++i)
        bytes[i] = 0;
    startup.cb = sizeof startup;
    startup.wShowWindow = static_cast<WORD>(show);
    PROCESS_INFORMATION started;
    if (!CreateProcessA(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
        return static_cast<int>(GetLastError());
    return 0;
}

// The process entry: skips the program name, quoted or not, and the blanks
// after it, as the Windows run-time start-up code does.
extern "C" [[noreturn]] void WebwrapStart()
{
    char* tail = GetCommandLineA();
    if (*tail == '"') {
        ++tail;
        while (*tail != '\0' && *tail != '"')
            ++tail;
        if (*tail == '"')
            ++tail;
    } else {
        while (static_cast<unsigned char>(*tail) > ' ')
            ++tail;
    }
    while (*tail != '\0' && static_cast<unsigned char>(*tail) <= ' ')
        ++tail;

    STARTUPINFOA startup;
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
    ExitProcess(static_cast<UINT>(WinMain(GetModuleHandleA(nullptr), nullptr, tail, show)));
}
