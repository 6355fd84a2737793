#include "wav_file.h"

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

bool WavFile::Write(int channels, uint32_t sampleRate, const int16_t* samples, size_t count)
{
    if (!m_file.IsOpen() || channels <= 0)
        return false;
    const uint64_t dataBytes = static_cast<uint64_t>(count) * sizeof(int16_t);
    if (dataBytes > kMaxDataBytes) {
        m_file.SetError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    const std::vector<unsigned char> header =
        WavHeader(channels, sampleRate, static_cast<uint32_t>(dataBytes));
    if (!m_file.Write(header.data(), header.size()) || !m_file.Write(samples, dataBytes))
        return false;
    m_file.Keep();
    return true;
}

}  // namespace probe
