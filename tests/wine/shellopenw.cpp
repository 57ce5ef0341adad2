// Unicode Win32 test program for the Wine suites, beside the ANSI shellopen:
// opens a whole table of URLs and files in one start, each the way its row
// asks (through the shell's Unicode or ANSI calls, Wine's start or rundll32,
// or by starting a program with an exact command line), and after each one
// collects what the recording hostopen was given.
//   shellopenw BATCH RECORD WAIT_MS QUIET_MS
// BATCH: UTF-16LE lines "WAY<TAB>EXPECT<TAB>TARGET[<TAB>PROGRAM]", where
// EXPECT is 1 when something is to reach hostopen, 0 when nothing is. The
// text is taken as it is, unpaired surrogates too. RECORD: the folder that
// the recorder makes (count, then 1, 2, ...: one file per argument). It
// waits up to WAIT_MS for the record of a row that expects one, QUIET_MS
// for one that does not. Prints "acp=N", then one line a row:
//   WAY<TAB>SAID<TAB>RECORD
// SAID: ShellExecute[W|A] "result=N" (N > 32 is success); ShellExecuteEx[W|A]
// "ok=B error=E[ exit=X]" (X: the started program's exit code); start,
// rundll32, run "exit=X"; "ansi=none" for the ANSI ways and rundll32 when
// the ANSI code page cannot hold the target exactly (nothing is called). RECORD: "-" for nothing, else the count and each argument in
// hex, blank-separated. A row that was to start a program and started none
// (Wine now and then fails a start) runs once more, and its line ends
// "<TAB>again". It stops with 3 when the records of three rows in a row did
// not come.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring record_folder;

std::string ReadWholeFile(const std::wstring& path, bool* ok)
{
    std::string data;
    *ok = false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        data.append(chunk, got);
    CloseHandle(file);
    *ok = true;
    return data;
}

void RemoveRecord()
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((record_folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do
            DeleteFileW((record_folder + L"\\" + found.cFileName).c_str());
        while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(record_folder.c_str());
}

// Waits up to `ms` for the record; returns it as "COUNT HEX HEX...", or "-".
std::string TakeRecord(DWORD ms)
{
    DWORD waited = 0;
    while (GetFileAttributesW(record_folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (waited >= ms)
            return "-";
        Sleep(50);
        waited += 50;
    }
    bool ok = false;
    std::string count = ReadWholeFile(record_folder + L"\\count", &ok);
    while (!count.empty() && (count.back() == '\n' || count.back() == '\r'))
        count.pop_back();
    std::string out = ok ? count : "?";
    int n = ok ? atoi(count.c_str()) : 0;
    for (int i = 1; i <= n; ++i) {
        std::string arg = ReadWholeFile(record_folder + L"\\" + std::to_wstring(i), &ok);
        out += ' ';
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char c : arg) {
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
        if (arg.empty())
            out += ok ? "" : "?";
    }
    RemoveRecord();
    return out;
}

// Waits for a started program, bounded, and returns its exit code (1234
// when it did not end in time).
DWORD WaitForExit(HANDLE process)
{
    DWORD code = 1234;
    if (WaitForSingleObject(process, 20000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

// Starts a program with exactly this command line and waits for it.
std::string Run(const std::wstring& program, std::wstring command, bool* started)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &child)) {
        *started = false;
        return "cannot start: " + std::to_string(GetLastError());
    }
    CloseHandle(child.hThread);
    DWORD code = WaitForExit(child.hProcess);
    *started = code == 0;
    return "exit=" + std::to_string(code);
}

std::wstring SystemProgram(const wchar_t* name)
{
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, n) + L"\\" + name;
}

// The target in the ANSI code page, when the code page holds it exactly
// (no best-fit letters: those would name another file).
bool ToAnsi(const std::wstring& wide, std::string* ansi)
{
    if (wide.empty()) {
        ansi->clear();
        return true;
    }
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                0, nullptr, &lossy);
    if (n <= 0 || lossy)
        return false;
    ansi->assign(n, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), ansi->data(), n,
                        nullptr, nullptr);
    std::wstring back(wide.size() * 2 + 1, L'\0');
    int m = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi->data(), n, back.data(),
                                static_cast<int>(back.size()));
    return m > 0 && back.compare(0, m, wide) == 0 && static_cast<size_t>(m) == wide.size();
}

std::string Open(const std::wstring& way, const std::wstring& target, const std::wstring& program, bool* started)
{
    *started = false;
    if (way == L"ShellExecuteW") {
        auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        *started = result > 32;
        return "result=" + std::to_string(static_cast<long long>(result));
    }
    if (way == L"ShellExecuteExW") {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = target.c_str();
        info.nShow = SW_SHOWNORMAL;
        BOOL ok = ShellExecuteExW(&info);
        std::string said = "ok=" + std::to_string(ok ? 1 : 0) + " error=" + std::to_string(ok ? 0 : GetLastError());
        if (ok && info.hProcess) {
            DWORD code = WaitForExit(info.hProcess);
            said += " exit=" + std::to_string(code);
            *started = true;
        }
        return said;
    }
    if (way == L"ShellExecuteA" || way == L"ShellExecuteExA") {
        std::string ansi;
        if (!ToAnsi(target, &ansi))
            return "ansi=none";
        if (way == L"ShellExecuteA") {
            auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteA(nullptr, "open", ansi.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
            *started = result > 32;
            return "result=" + std::to_string(static_cast<long long>(result));
        }
        SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = "open";
        info.lpFile = ansi.c_str();
        info.nShow = SW_SHOWNORMAL;
        BOOL ok = ShellExecuteExA(&info);
        std::string said = "ok=" + std::to_string(ok ? 1 : 0) + " error=" + std::to_string(ok ? 0 : GetLastError());
        if (ok && info.hProcess) {
            said += " exit=" + std::to_string(WaitForExit(info.hProcess));
            *started = true;
        }
        return said;
    }
    // cmd's start takes its first quoted text as the window title: an empty
    // title goes first, as a batch file that opens a URL writes it.
    if (way == L"start")
        return Run(SystemProgram(L"cmd.exe"), L"cmd /c start \"\" \"" + target + L"\"", started);
    // rundll32 hands the rest of its command line to the entry as it is;
    // url.dll has an ANSI entry only, so the text goes through the ANSI code
    // page, best-fit letters and all, before the shell sees it.
    if (way == L"rundll32") {
        std::string ansi;
        if (!ToAnsi(target, &ansi))
            return "ansi=none";
        return Run(SystemProgram(L"rundll32.exe"), L"rundll32.exe url.dll,FileProtocolHandler " + target, started);
    }
    if (way == L"run")
        return Run(program, target, started);
    return "unknown way";
}

std::vector<std::wstring> SplitTabs(const std::wstring& line)
{
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find(L'\t', start);
        fields.push_back(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
        if (tab == std::wstring::npos)
            return fields;
        start = tab + 1;
    }
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 5) {
        fprintf(stderr, "usage: shellopenw BATCH RECORD WAIT_MS QUIET_MS\n");
        return 64;
    }
    bool ok = false;
    std::string bytes = ReadWholeFile(argv[1], &ok);
    if (!ok) {
        printf("cannot read the batch\n");
        return 2;
    }
    std::wstring batch(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i])
                                        | static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    record_folder = argv[2];
    DWORD wait_ms = wcstoul(argv[3], nullptr, 10);
    DWORD quiet_ms = wcstoul(argv[4], nullptr, 10);
    // The shell starts programs with COM set up, as an application has it.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    printf("acp=%u\n", GetACP());
    fflush(stdout);

    // Records that were due and never came, in a row: a recorder that cannot
    // write would otherwise cost the whole wait on every row.
    int silent = 0;
    size_t start = 0;
    while (start < batch.size()) {
        size_t end = batch.find(L'\n', start);
        if (end == std::wstring::npos)
            end = batch.size();
        std::vector<std::wstring> fields = SplitTabs(batch.substr(start, end - start));
        start = end + 1;
        if (fields.size() < 3) {
            printf("malformed\t-\t-\n");
            continue;
        }
        const std::wstring& way = fields[0];
        bool expect = fields[1] == L"1";
        std::wstring program = fields.size() > 3 ? fields[3] : L"";
        RemoveRecord();
        bool started = false;
        std::string said = Open(way, fields[2], program, &started);
        bool again = expect && !started && said != "ansi=none";
        if (again) {
            RemoveRecord();
            said = Open(way, fields[2], program, &started);
        }
        std::string record = said == "ansi=none" ? "-" : TakeRecord(expect && started ? wait_ms : quiet_ms);
        char way_name[64];
        WideCharToMultiByte(CP_UTF8, 0, way.c_str(), -1, way_name, sizeof way_name, nullptr, nullptr);
        printf("%s\t%s\t%s%s\n", way_name, said.c_str(), record.c_str(), again ? "\tagain" : "");
        fflush(stdout);
        silent = expect && started && record == "-" ? silent + 1 : 0;
        if (silent == 3) {
            printf("the recorder wrote nothing for 3 rows in a row: stopped\n");
            return 3;
        }
    }
    return 0;
}
