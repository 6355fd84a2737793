#pragma once
// Processes that keep every core busy at the lowest priority, as ordinary
// applications do beside the driver's time-critical threads. The program
// starts copies of itself with `--load`, which only spin (BenchLoadSpin).
#include <windows.h>

#include <cstdio>
#include <vector>

class BenchLoad {
public:
    BenchLoad()
    {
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

private:
    std::vector<HANDLE> m_processes;
};

[[noreturn]] inline void BenchLoadSpin()
{
    volatile unsigned long long n = 0;
    for (;;)
        n = n + 1;
}
