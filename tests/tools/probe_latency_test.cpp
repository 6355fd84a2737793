// The probe's latency command as users check a driver with it, on the
// simulated interface with its outputs cabled to its inputs: the driver made
// by its class factory in this process (the shipped DLL cannot reach the
// simulator), streaming Kernel Streaming on the simulator's real-time clock.
// The round trip counted from the frame an impulse is written to the frame
// it comes back in is what getLatencies reports, within one device packet;
// without the cable the command says where it played and listened.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "device_sim/ks_device_sim.h"
#include "host/factory_driver.h"
#include "ks/discovery.h"
#include "host/private_driver_files.h"
#include "output_file.h"
#include "probe_exit.h"
#include "test_env.h"

namespace {

// One device packet: the grain of what the driver knows of where the device
// stands when its streams begin.
constexpr long kPacketFrames = 45;
constexpr int kTries = 4;

// The probe's standard output and error, into a file for the length of one call.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::wstring& path) : m_path(path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        m_file = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        m_out = _dup(1);
        m_err = _dup(2);
        _dup2(m_file, 1);
        _dup2(m_file, 2);
    }
    ~CapturedOutput() { Restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string Text()
    {
        Restore();
        const std::vector<unsigned char> bytes = testenv::ReadBytes(m_path);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    void Restore()
    {
        if (m_file < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        _dup2(m_out, 1);
        _dup2(m_err, 2);
        _close(m_out);
        _close(m_err);
        _close(m_file);
        m_file = -1;
    }

    std::wstring m_path;
    int m_file = -1;
    int m_out = -1;
    int m_err = -1;
};

// Render requests that came after the device had run dry beyond each
// start's own first one, and captured frames lost mid-stream: the machine
// held a stream up, which moves the round trip at the device itself.
uint64_t HeldUp(const devsim::KsDeviceSim& sim, size_t starts)
{
    const uint64_t late = sim.Stats(devsim::HolbrixPath(), devsim::kHolbrixRenderPin).lateRequests;
    const uint64_t lost = sim.Stats(devsim::HolbrixPath(), devsim::kHolbrixCapturePin).lostMidStream;
    return (late > starts ? late - starts : 0) + lost;
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ProbeLatency, MeasuredRoundTripIsWhatGetLatenciesReportsAndNoCableIsSaid)
{
    const struct {
        const char* what;
        bool cabled;
        std::vector<long> sizes;
        int exitCode;
    } cases[] = {
        {"outputs cabled to inputs, 128 and 512", true, {128, 512}, probe::kExitOk},
        {"nothing cabled, 256", false, {256}, probe::kExitNoImpulse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateDriverFiles files;
        files.Write(L"APIMode", 0);
        testenv::TempFolder folder;
        probe::LatencyOptions options;
        options.sizes = c.sizes;
        std::vector<probe::LatencyRow> rows;
        std::string output;
        int code = -1;
        // A busy machine (CI has two cores) can hold a stream up: such a run
        // is made again, up to a bound.
        std::string heldUp;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            devsim::KsDeviceSim sim(devsim::TypicalSystem(), devsim::Clock::RealTime);
            if (c.cabled)
                sim.SetLoopback(0);
            else
                sim.SetCaptureGenerator([](uint64_t, int16_t samples[4]) {
                    for (int channel = 0; channel < 4; ++channel)
                        samples[channel] = 0;
                });
            IASIO* driver = CreateThroughFactory();
            ASSERT_NE(nullptr, driver);
            ASSERT_EQ(ASIOTrue, driver->init(nullptr));
            probe::OutputFile plot;
            ASSERT_TRUE(plot.Open(folder.File(L"latency.png")));
            {
                CapturedOutput captured(folder.File(L"output.txt"));
                code = probe::MeasureLatencies(driver, options, plot, &rows);
                output = captured.Text();
            }
            driver->Release();
            // The pins are the process's: the next simulator's init must
            // find its own, not this one's, whose handles die with it.
            ReleaseKsDevice();
            const uint64_t held = HeldUp(sim, c.sizes.size());
            if (held == 0)
                break;
            heldUp += "\n  run " + std::to_string(attempt) + ": " + std::to_string(held) +
                      " late requests or lost frames";
        }
        std::printf("%s%s\n", output.c_str(), heldUp.c_str());
        ASSERT_EQ(c.exitCode, code) << output;
        if (!c.cabled) {
            ASSERT_EQ(1u, rows.size());
            EXPECT_TRUE(rows[0].roundTrips.empty());
            EXPECT_FALSE(testenv::FileExists(folder.File(L"latency.png"))) << "a plot of nothing";
            const std::string line =
                "HolbrixProbe: no impulse came back at 256 frames: played on the outputs \"OUT 0\", "
                "\"OUT 1\", \"OUT 2\", \"OUT 3\", listened on the inputs \"IN 0\", \"IN 1\", \"IN 2\", "
                "\"IN 3\" for one reaching -12 dBFS. Next: ";
            EXPECT_NE(std::string::npos, output.find(line)) << output;
            EXPECT_EQ(1, Count(output, "HolbrixProbe: ")) << "one failure line:\n" << output;
            continue;
        }
        ASSERT_EQ(c.sizes.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const probe::LatencyRow& row = rows[i];
            SCOPED_TRACE(row.bufferSize);
            EXPECT_EQ(c.sizes[i], row.bufferSize);
            EXPECT_EQ(20u, row.impulses);
            EXPECT_EQ(20u, row.roundTrips.size());
            const long reported = row.inputLatency + row.outputLatency;
            EXPECT_GT(reported, 2 * row.bufferSize);
            EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(row.medianFrames), kPacketFrames);
            EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(row.minFrames), kPacketFrames);
            EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(row.maxFrames), kPacketFrames);
        }
        EXPECT_TRUE(testenv::FileExists(folder.File(L"latency.png")));
    }
}

}  // namespace
