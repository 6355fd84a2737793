#pragma once
// The load and the scheduling a bench's figures were taken under.
//
// ./run bench keeps every core busy with Linux processes at nice 19 and runs
// the host (and its Wine server) under SCHED_FIFO where the machine allows
// it: that is what Windows does with idle-class applications beside the
// driver's time-critical threads. It says what applied in
// HOLBRIX_BENCH_CONDITIONS, which the bench prints beside its figures.
//
// HOLBRIX_BENCH_WINE_LOAD=1 brings back the bench's own load: copies of the
// program started with `--load` (BenchLoadSpin) in IDLE_PRIORITY_CLASS. Wine
// maps no priority class to Linux scheduling here, so they run at equal
// weight with the driver's threads.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Whether this process runs under a Linux real-time policy (read through
// Wine's Z: drive; false where that cannot be read).
inline bool BenchUnderRealTimePolicy()
{
    HANDLE stat = CreateFileW(L"Z:\\proc\\self\\stat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (stat == INVALID_HANDLE_VALUE)
        return false;
    char text[2048] = {};
    DWORD got = 0;
    ReadFile(stat, text, sizeof text - 1, &got, nullptr);
    CloseHandle(stat);
    // The fields after the command's closing parenthesis start at the
    // state (field 3); the policy is field 41.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr)
        return false;
    for (int n = 2; n < 41 && field != nullptr; ++n)
        field = std::strchr(field + 1, ' ');
    if (field == nullptr)
        return false;
    const long policy = std::strtol(field + 1, nullptr, 10);
    return policy == 1 || policy == 2 || policy == 6;  // SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
}

class BenchLoad {
public:
    BenchLoad()
    {
        // The load processes would inherit a real-time policy and spin above
        // everything else on the machine.
        if (BenchUnderRealTimePolicy()) {
            m_refused = true;
            return;
        }
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        for (DWORD i = 0; i < info.dwNumberOfProcessors; ++i) {
            wchar_t command[MAX_PATH + 16];
            std::swprintf(command, MAX_PATH + 16, L"\"%ls\" --load", self);
            STARTUPINFOW startup = {};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process = {};
            if (CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS,
                               nullptr, nullptr, &startup, &process)) {
                CloseHandle(process.hThread);
                m_processes.push_back(process.hProcess);
            }
        }
    }
    ~BenchLoad()
    {
        for (HANDLE process : m_processes) {
            TerminateProcess(process, 0);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
    }
    BenchLoad(const BenchLoad&) = delete;
    BenchLoad& operator=(const BenchLoad&) = delete;
    size_t Count() const { return m_processes.size(); }
    bool Refused() const { return m_refused; }

private:
    std::vector<HANDLE> m_processes;
    bool m_refused = false;
};

[[noreturn]] inline void BenchLoadSpin()
{
    volatile unsigned long long n = 0;
    for (;;)
        n = n + 1;
}

// A period bench's conditions: its own load when asked for, and what ./run
// says applied. Lives for the bench's measurement.
class BenchConditions {
public:
    BenchConditions()
    {
        const char* wineLoad = std::getenv("HOLBRIX_BENCH_WINE_LOAD");
        if (wineLoad != nullptr && std::strcmp(wineLoad, "1") == 0)
            m_load = std::make_unique<BenchLoad>();
    }

    // The line to print before the figures, without its parentheses.
    std::string Text() const
    {
        std::string text;
        char own[160];
        if (m_load == nullptr)
            own[0] = '\0';
        else if (m_load->Refused())
            std::snprintf(own, sizeof own,
                          "load: none (HOLBRIX_BENCH_WINE_LOAD=1, but this process is real-time and its load "
                          "would inherit that); ");
        else
            std::snprintf(own, sizeof own,
                          "load: %zu idle-class Windows processes, at equal weight with the host under Wine; ",
                          m_load->Count());
        text = own;
        const char* given = std::getenv("HOLBRIX_BENCH_CONDITIONS");
        if (given != nullptr && *given != '\0')
            text += given;
        else
            text += m_load == nullptr ? "no load started by this program; the rest not given (./run bench sets "
                                        "HOLBRIX_BENCH_CONDITIONS)"
                                      : "the rest not given (./run bench sets HOLBRIX_BENCH_CONDITIONS)";
        return text;
    }
    // Appended to a figure line taken under the bench's own load.
    const char* FigureNote() const
    {
        return m_load != nullptr && m_load->Count() != 0 ? " (idle-class Windows load at equal weight)" : "";
    }

private:
    std::unique_ptr<BenchLoad> m_load;
};
