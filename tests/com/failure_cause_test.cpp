// A call that fails tells the host why: the driver as the class factory
// makes it, on a simulated device that refuses one thing at a time, for both
// back ends. getErrorMessage gives the cause, within the host's 124 bytes,
// and the log's line for the call carries the same words.
#include <gtest/gtest.h>
#include <windows.h>
#include <audioclient.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com_test_env.h"
#include "device_sim/ks_device_sim.h"
#include "device_sim/wasapi_device_sim.h"
#include "diagnostics/log.h"
#include "host/factory_driver.h"
#include "host/private_driver_files.h"
#include "host/test_host.h"
#include "ks/discovery.h"
#include "settings/setting.h"
#include "test_env.h"

namespace {

constexpr size_t kHostMessageBytes = 124;

class FailingCall : public ::testing::Test {
protected:
    void Write(const wchar_t* key, int value) { m_files.Write(key, value); }
    std::vector<std::wstring> LogTexts()
    {
        std::vector<std::wstring> texts;
        // A log with no line yet holds only its byte-order mark.
        if (testenv::ReadBytes(m_files.LogPath()).size() > 2) {
            EXPECT_TRUE(comtest::ReadLogTexts(m_files.LogPath(), texts));
        }
        return texts;
    }

    PrivateDriverFiles m_files;
};

void NoCallbackSwitch(long, ASIOBool) {}
void NoCallbackRate(ASIOSampleRate) {}
long NoCallbackMessage(long, long, void*, double*) { return 0; }
ASIOTime* NoCallbackTimeInfo(ASIOTime* time, long, ASIOBool) { return time; }

}  // namespace

TEST_F(FailingCall, TheFailingCallSaysWhyInGetErrorMessageAndTheLog)
{
    using devsim::KsDeviceSim;
    using devsim::WasapiDeviceSim;
    const struct {
        const char* what;
        int apiMode, wasapiMode;
        bool atStart;  // init succeeds; start fails
        std::function<void(KsDeviceSim*, WasapiDeviceSim*)> refuse;
        const wchar_t* logPrefix;
        const char* cause;
    } cases[] = {
        {"KS: no pin opens on the render filter", 0, 0, false,
         [](KsDeviceSim* ks, WasapiDeviceSim*) {
             ks->FailPinCreation(devsim::HolbrixPath(), devsim::kHolbrixRenderPin, ERROR_GEN_FAILURE);
         },
         L"KS", "the device's render filter opened no pin in 44100 Hz, 16-bit, 4 channels"},
        {"KS: the pins refuse to run", 0, 0, true,
         [](KsDeviceSim* ks, WasapiDeviceSim*) { ks->RefuseStateChanges(ERROR_GEN_FAILURE); },
         L"KS", "the device's render pin did not start (hr 0x80004005): the device may be gone"},
        {"KS: no audio filter at all", 0, 0, false,
         [](KsDeviceSim* ks, WasapiDeviceSim*) { ks->FailClassDevs(true); }, L"KS",
         "no KS audio capture filter of the device (vid_"},
        {"WASAPI exclusive: the render endpoint refuses the format", 1, 1, false,
         [](KsDeviceSim*, WasapiDeviceSim* wasapi) {
             wasapi->SetFormatAnswer(eRender, AUDCLNT_E_UNSUPPORTED_FORMAT);
         },
         L"WASAPI",
         "the device's render endpoint refuses 44100 Hz, 16-bit, 4 channels in exclusive mode "
         "(hr 0x88890008)"},
        {"WASAPI shared: the capture endpoint refuses the format", 1, 0, false,
         [](KsDeviceSim*, WasapiDeviceSim* wasapi) {
             wasapi->SetFormatAnswer(eCapture, AUDCLNT_E_UNSUPPORTED_FORMAT);
         },
         L"WASAPI",
         "the device's capture endpoint refuses 44100 Hz, 16-bit, 4 channels in shared mode "
         "(hr 0x88890008)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(L"APIMode", c.apiMode);
        Write(L"WASAPIMode", c.wasapiMode);
        std::unique_ptr<KsDeviceSim> ks;
        std::unique_ptr<WasapiDeviceSim> wasapi;
        if (c.apiMode == 0)
            ks = std::make_unique<KsDeviceSim>(devsim::TypicalSystem());
        else
            wasapi = std::make_unique<WasapiDeviceSim>(devsim::TypicalEndpoints());
        c.refuse(ks.get(), wasapi.get());
        const size_t linesBefore = LogTexts().size();
        {
            TestHost host(CreateThroughFactory());
            ASSERT_NE(nullptr, host.Driver());
            char message[kHostMessageBytes + 32];
            host.Driver()->getErrorMessage(message);
            EXPECT_STREQ("Error", message) << "before anything failed";

            const ASIOBool found = host.Driver()->init(nullptr);
            if (c.atStart) {
                ASSERT_EQ(ASIOTrue, found);
                ASIOBufferInfo infos[8];
                for (int i = 0; i < 8; ++i)
                    infos[i] = ASIOBufferInfo{i < 4 ? ASIOTrue : ASIOFalse, i % 4, {nullptr, nullptr}};
                ASIOCallbacks callbacks = {NoCallbackSwitch, NoCallbackRate, NoCallbackMessage,
                                           NoCallbackTimeInfo};
                ASSERT_EQ(ASE_OK, host.Driver()->createBuffers(infos, 8, 512, &callbacks));
                EXPECT_EQ(ASE_NotPresent, host.Driver()->start());
                host.Driver()->disposeBuffers();
            } else {
                EXPECT_EQ(ASIOFalse, found);
            }
            std::memset(message, 0x55, sizeof message);
            host.Driver()->getErrorMessage(message);
            const void* end = std::memchr(message, '\0', kHostMessageBytes);
            ASSERT_NE(nullptr, end) << "the text ends within the host's 124 bytes";
            const std::string text = message;
            EXPECT_EQ(0u, text.find(c.cause)) << text;
            // The log's line for the call, with the same cause.
            const std::wstring wanted = std::wstring(c.logPrefix) + L" - " +
                                        (c.atStart ? L"start" : L"init") + L" failed: " +
                                        std::wstring(text.begin(), text.end());
            const std::vector<std::wstring> texts = LogTexts();
            int foundLines = 0;
            for (size_t i = linesBefore; i < texts.size(); ++i)
                foundLines += texts[i] == wanted ? 1 : 0;
            EXPECT_EQ(1, foundLines) << testenv::Narrow(wanted);
        }
        ReleaseKsDevice();
    }
}
