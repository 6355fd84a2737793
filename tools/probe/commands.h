#pragma once
// The probe's commands. Each returns the process's exit code (probe_exit.h).
#include <string>

namespace probe {

constexpr const wchar_t* kDefaultDriver = L"ASIO Holbrix Driver";

int RunList();
int RunInfo(const std::wstring& name);
int RunPanel(const std::wstring& name);

struct StreamOptions {
    std::wstring name = kDefaultDriver;
    long seconds = 5;
    long bufferSize = 0;  // 0: the driver's preferred size
    bool loopback = false;
    std::wstring wavPath = L"HolbrixProbe-inputs.wav";
};
int RunStream(const StreamOptions& options);

}  // namespace probe
