#include "wav_file.h"

#include <algorithm>

namespace probe {

namespace {

constexpr uint16_t kPcmFormat = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint32_t kHeaderBytes = 44;
// RIFF sizes are 32-bit: the data may not reach 4 GiB with the header.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

void Put16(std::vector<unsigned char>& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void Put32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
}

void PutTag(std::vector<unsigned char>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

std::vector<unsigned char> WavHeader(int channels, uint32_t sampleRate, uint32_t dataBytes)
{
    const uint16_t blockAlign = static_cast<uint16_t>(channels * (kBitsPerSample / 8));
    std::vector<unsigned char> header;
    header.reserve(kHeaderBytes);
    PutTag(header, "RIFF");
    Put32(header, kHeaderBytes - 8 + dataBytes);
    PutTag(header, "WAVE");
    PutTag(header, "fmt ");
    Put32(header, 16);
    Put16(header, kPcmFormat);
    Put16(header, static_cast<uint16_t>(channels));
    Put32(header, sampleRate);
    Put32(header, sampleRate * blockAlign);
    Put16(header, blockAlign);
    Put16(header, kBitsPerSample);
    PutTag(header, "data");
    Put32(header, dataBytes);
    return header;
}

WavFile::~WavFile()
{
    if (m_file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(m_file);
    if (!m_complete)
        DeleteFileW(m_path.c_str());
}

bool WavFile::Open(const std::wstring& path)
{
    m_path = path;
    m_file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    m_error = m_file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return m_file != INVALID_HANDLE_VALUE;
}

bool WavFile::Write(int channels, uint32_t sampleRate, const int16_t* samples, size_t count)
{
    if (m_file == INVALID_HANDLE_VALUE || channels <= 0)
        return false;
    const uint64_t dataBytes = static_cast<uint64_t>(count) * sizeof(int16_t);
    if (dataBytes > kMaxDataBytes) {
        m_error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    const std::vector<unsigned char> header =
        WavHeader(channels, sampleRate, static_cast<uint32_t>(dataBytes));
    DWORD written = 0;
    if (!WriteFile(m_file, header.data(), static_cast<DWORD>(header.size()), &written, nullptr) ||
        written != header.size()) {
        m_error = GetLastError();
        return false;
    }
    // In pieces: WriteFile takes a 32-bit count.
    constexpr uint64_t kPiece = 1u << 24;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
    for (uint64_t done = 0; done < dataBytes;) {
        const DWORD piece = static_cast<DWORD>(std::min(kPiece, dataBytes - done));
        if (!WriteFile(m_file, bytes + done, piece, &written, nullptr) || written != piece) {
            m_error = GetLastError();
            return false;
        }
        done += piece;
    }
    m_complete = true;
    return true;
}

}  // namespace probe
