// The WASAPI driver object on the simulated system: settings, discovery,
// stream set-up, both threads, bit-exact samples, faults and host call orders.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/handle.h"
#include "host/process_counts.h"
#include "settings/setting.h"
#include "driver_inspector.h"
#include "wasapi_backend/endpoint_discovery.h"
#include "wasapi_backend/stream_setup.h"
#include "wasapi_backend/wasapi_streaming.h"
#include "wasapi_fixture.h"

using namespace devsim;
using namespace wasapitest;

namespace {

constexpr LONGLONG kBlock512 = 116099;
constexpr LONGLONG kBlock192 = 43537;
constexpr LONGLONG kPeriod133 = 30159;  // 133 frames, rounded up

// Streams until the host has seen `switches` switches, then stops.
void StreamFor(Rig& rig, size_t switches)
{
    ASSERT_EQ(ASE_OK, rig.driver->start());
    EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= switches; }))
        << "only " << rig.host.host.SwitchCount() << " switches";
    EXPECT_EQ(ASE_OK, rig.driver->stop());
}

// The rendered stream after the pre-roll (bufferFrames of silence) against
// what the host wrote, channel by channel: absent channels must be silent.
void ExpectRenderedExactly(const std::vector<int16_t>& rendered, UINT32 preroll,
                           const std::vector<long>& outputs, uint64_t frames)
{
    ASSERT_GE(rendered.size(), (preroll + frames) * 4);
    for (size_t k = 0; k < static_cast<size_t>(preroll) * 4; ++k)
        ASSERT_EQ(0, rendered[k]) << "pre-roll sample " << k;
    for (uint64_t n = 0; n < frames; ++n) {
        for (long ch = 0; ch < 4; ++ch) {
            const bool present = std::find(outputs.begin(), outputs.end(), ch) != outputs.end();
            const int16_t expected = present ? OutputSample(n, ch) : 0;
            ASSERT_EQ(expected, rendered[(preroll + n) * 4 + static_cast<uint64_t>(ch)])
                << "frame " << n << " channel " << ch;
        }
    }
}

}  // namespace

// --- settings -------------------------------------------------------------------

TEST_F(WasapiTest, WasapiModeAndPreferredSizeFollowTheSettingsFile)
{
    const struct {
        const char* what;
        std::vector<std::pair<const wchar_t*, int>> keys;
        int mode;
        long preferred;
    } cases[] = {
        {"no keys", {}, 1, 512},
        {"shared", {{L"WASAPIMode", 0}, {L"DefSampleSize", 192}}, 0, 192},
        {"2 is exclusive", {{L"WASAPIMode", 2}, {L"DefSampleSize", 128}}, 1, 512},
        {"-1 is exclusive", {{L"WASAPIMode", -1}, {L"DefSampleSize", 1056}}, 1, 512},
        {"exclusive", {{L"WASAPIMode", 1}, {L"DefSampleSize", 1024}}, 1, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(g_pSetting->Path().c_str());
        WriteConfig(c.keys);
        CGrenlowWASAPI* driver = Create();
        EXPECT_EQ(c.mode, driver->Mode());
        EXPECT_TRUE(LogHas(L"WASAPIMode = " + std::to_wstring(c.mode)));
        EXPECT_STREQ(c.mode == 0 ? L"-WASAPI(S)" : L"-WASAPI(E)", driver->AudioPathText());
        long mn = 0, mx = 0, pref = 0, gran = 0;
        EXPECT_EQ(ASE_OK, driver->getBufferSize(&mn, &mx, &pref, &gran));
        EXPECT_EQ(192, mn);
        EXPECT_EQ(1024, mx);
        EXPECT_EQ(c.preferred, pref);
        EXPECT_EQ(32, gran);
        long in = -1, out = -1;
        EXPECT_EQ(ASE_OK, driver->getLatencies(&in, &out));
        // Before start (and here before init), what the endpoints usually
        // make of 512 frames: in shared mode an endpoint buffer of two
        // 441-frame periods kept two periods full; in exclusive
        // mode one buffer of the usual shortest period (3 ms, 133 frames);
        // and one capture packet with the mode's cushion (2 ms shared, 1 ms
        // exclusive).
        EXPECT_EQ(c.mode == 0 ? 512 + 441 + 88 : 512 + 133 + 44, in);
        EXPECT_EQ(c.mode == 0 ? 512 + 882 : 512 + 133, out);
        char name[32];
        driver->getDriverName(name);
        EXPECT_STREQ("ASIO Holbrix", name);
        EXPECT_EQ(0u, driver->NonDelegatingRelease());
    }
}

TEST_F(WasapiTest, WithoutAnyEndpointNothingStartsAndStopStillAnswers)
{
    WasapiDeviceSim sim;
    CGrenlowWASAPI* driver = Create();
    EXPECT_EQ(ASE_OK, driver->stop());  // before any start
    EXPECT_TRUE(LogHas(L"WASAPI - Stop"));
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    EXPECT_EQ(ASE_NotPresent, driver->start());
    ASIOBufferInfo info = {ASIOFalse, 0, {nullptr, nullptr}};
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(&info, 1, 512, nullptr));
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    EXPECT_TRUE(LogHas(L"WASAPI - Destructor"));
    EXPECT_EQ(0, sim.LiveObjects());
}

// --- discovery ------------------------------------------------------------------

TEST_F(WasapiTest, DiscoveryTakesTheDevicesEndpointsAndTheirMasks)
{
    struct Case {
        const char* what;
        std::vector<EndpointSpec> endpoints;
        bool found;
        std::wstring renderId;
        DWORD renderMask;
        DWORD captureMask;
        DescriptionAnswer answer;
    };
    std::vector<EndpointSpec> upper = TypicalEndpoints();
    upper[2].interfacePath = HolbrixPath(true);
    upper[3].interfacePath = HolbrixPath(true);
    std::vector<EndpointSpec> noGuid = TypicalEndpoints();
    noGuid[0].guidText.clear();  // the codec's render endpoint, listed first
    std::vector<EndpointSpec> badGuid = TypicalEndpoints();
    badGuid[0].guidText = L"{not a guid}";
    std::vector<EndpointSpec> twice = TypicalEndpoints();
    twice[0].interfacePath = HolbrixPath(false, L"6&aaaa&0&0000");
    std::vector<EndpointSpec> noFormat = TypicalEndpoints(0x33, 0x3);
    noFormat[2].hasDeviceFormat = false;
    noFormat[3].deviceFormatBytes = 23;  // too short to hold a mask
    std::vector<EndpointSpec> inactive = TypicalEndpoints();
    inactive[2].state = DEVICE_STATE_DISABLED;
    const Case cases[] = {
        {"typical", TypicalEndpoints(), true, L"holbrix-out", 0x3300, 0x0F00, DescriptionAnswer::Normal},
        {"the endpoint's own masks", TypicalEndpoints(0x33, 0x3), true, L"holbrix-out", 0x33, 0x3,
         DescriptionAnswer::Normal},
        {"identity in upper case", upper, true, L"holbrix-out", 0x3300, 0x0F00, DescriptionAnswer::Normal},
        {"an endpoint without GUID ends the search", noGuid, false, L"", 0, 0, DescriptionAnswer::Normal},
        {"a GUID that does not parse ends it", badGuid, false, L"", 0, 0, DescriptionAnswer::Normal},
        {"two matching: the first", twice, true, L"codec-out", 0x3, 0x0F00, DescriptionAnswer::Normal},
        {"unreadable or short device format: defaults", noFormat, true, L"holbrix-out", 0x3300, 0x0F00,
         DescriptionAnswer::Normal},
        {"disabled endpoints are not examined", inactive, false, L"", 0, 0, DescriptionAnswer::Normal},
        {"strings outside the answer", TypicalEndpoints(), true, L"holbrix-out", 0x3300, 0x0F00,
         DescriptionAnswer::OutsideStrings},
        {"an unterminated path ends at the buffer", TypicalEndpoints(), true, L"holbrix-out", 0x3300,
         0x0F00, DescriptionAnswer::Unterminated},
        {"null strings match nothing", TypicalEndpoints(), false, L"", 0, 0, DescriptionAnswer::NullStrings},
        {"a size of 0", TypicalEndpoints(), false, L"", 0, 0, DescriptionAnswer::ZeroSize},
        {"a size past any record", TypicalEndpoints(), false, L"", 0, 0, DescriptionAnswer::HugeSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiDeviceSim sim(c.endpoints);
        sim.SetDescriptionAnswer(c.answer);
        CGrenlowWASAPI* driver = Create();
        EXPECT_EQ(c.found ? ASIOTrue : ASIOFalse, driver->init(nullptr));
        EXPECT_EQ(0, sim.DirectSoundLoaded()) << "every load of dsound freed";
        if (c.found) {
            EXPECT_EQ(c.renderMask, driver->ChannelMask(StreamSide::Render));
            EXPECT_EQ(c.captureMask, driver->ChannelMask(StreamSide::Capture));
            ASSERT_EQ(ASE_OK, driver->start());
            EXPECT_EQ(ASE_OK, driver->stop());
            const std::vector<InitializeCall> calls = sim.Initializes();
            ASSERT_EQ(2u, calls.size());
            EXPECT_EQ(c.renderId, calls[1].endpoint);
            EXPECT_EQ(c.renderMask, calls[1].channelMask);
            EXPECT_EQ(c.captureMask, calls[0].channelMask);
        }
        EXPECT_EQ(0u, driver->NonDelegatingRelease());
        EXPECT_EQ(0, sim.LiveObjects()) << "every interface released";
    }
}

TEST_F(WasapiTest, DiscoveryFailuresAnswerFalse)
{
    const struct {
        const char* what;
        void (*fault)(WasapiDeviceSim&);
        bool clientKept;  // the render client stays in its field
    } cases[] = {
        {"no enumerator", [](WasapiDeviceSim& s) { s.FailEnumerator(E_OUTOFMEMORY); }, false},
        {"no dsound.dll", [](WasapiDeviceSim& s) { s.SetDirectSoundPresent(false); }, false},
        {"format answered with a closest match",
         [](WasapiDeviceSim& s) { s.SetFormatAnswer(eRender, S_FALSE); }, true},
        {"format refused", [](WasapiDeviceSim& s) { s.SetFormatAnswer(eRender, AUDCLNT_E_UNSUPPORTED_FORMAT); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiDeviceSim sim(TypicalEndpoints());
        c.fault(sim);
        CGrenlowWASAPI* driver = Create();
        EXPECT_EQ(ASIOFalse, driver->init(nullptr));
        EXPECT_EQ(c.clientKept, driver->Client(StreamSide::Render) != nullptr);
        EXPECT_EQ(nullptr, driver->Client(StreamSide::Capture)) << "capture is not tried after render failed";
        EXPECT_EQ(ASE_NotPresent, driver->start());
        EXPECT_EQ(0u, driver->NonDelegatingRelease());
        EXPECT_EQ(0, sim.LiveObjects());
    }
}

TEST_F(WasapiTest, ASecondDiscoveryReleasesTheFirstClient)
{
    WasapiDeviceSim sim(TypicalEndpoints());
    CGrenlowWASAPI* driver = Create();
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    const int held = sim.LiveObjects();
    EXPECT_EQ(2, held);  // one client per side, nothing else
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_EQ(4, sim.Activations());
    EXPECT_EQ(held, sim.LiveObjects());
    EXPECT_EQ(0u, driver->NonDelegatingRelease());
    EXPECT_EQ(0, sim.LiveObjects());
}

TEST_F(WasapiTest, DescriptionRecordIsTheRecordOfThisBuild)
{
    EXPECT_EQ(sizeof(void*) == 8 ? 56u : 40u, sizeof(DescriptionRecord));
}

// --- stream set-up ----------------------------------------------------------------

// Shared mode asks for the ASIO block (render) and the engine's buffer
// (capture); exclusive mode for the endpoint's shortest period in whole
// frames, whatever the buffer size (the simulator's 3 ms: 133 frames).
TEST_F(WasapiTest, InitializeAsksForTheBlockTimeOfTheMode)
{
    EXPECT_EQ(43537, AsioBlockTime(192));
    EXPECT_EQ(58049, AsioBlockTime(256));
    EXPECT_EQ(116099, AsioBlockTime(512));
    EXPECT_EQ(232199, AsioBlockTime(1024));
    constexpr AUDCLNT_SHAREMODE kShared = AUDCLNT_SHAREMODE_SHARED;
    constexpr AUDCLNT_SHAREMODE kExclusive = AUDCLNT_SHAREMODE_EXCLUSIVE;
    const struct {
        int mode;  // WASAPIMode in the settings file
        AUDCLNT_SHAREMODE shareMode;
        long size;
        LONGLONG capture;
        LONGLONG render;
    } cases[] = {{0, kShared, 512, 200000, kBlock512}, {1, kExclusive, 192, kPeriod133, kPeriod133},
                 {0, kShared, 192, 200000, kBlock192}, {1, kExclusive, 512, kPeriod133, kPeriod133}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode * 10000 + c.size);
        WriteConfig({{L"WASAPIMode", c.mode}});
        WasapiDeviceSim sim(TypicalEndpoints());
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, c.size));
        StreamFor(rig, 4);
        const std::vector<InitializeCall> calls = sim.Initializes();
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ(L"holbrix-in", calls[0].endpoint);  // capture first
        EXPECT_EQ(L"holbrix-out", calls[1].endpoint);
        for (const InitializeCall& call : calls) {
            EXPECT_EQ(c.shareMode, call.mode);
            EXPECT_EQ(0x000C0000u, call.flags);
            EXPECT_EQ(call.duration, call.periodicity);
        }
        EXPECT_EQ(c.capture, calls[0].duration);
        EXPECT_EQ(c.render, calls[1].duration);
    }
}

// A system that holds shared mode to no periodicity refuses the one asked
// for: each stream is initialised again without it, and streams, at every
// start; the log says so once.
TEST_F(WasapiTest, SharedInitializeThatRefusesAPeriodicityIsAskedAgainWithout)
{
    WriteConfig({{L"WASAPIMode", 0}});
    WasapiDeviceSim sim(TypicalEndpoints());
    sim.RefuseSharedPeriodicity(true);
    Rig rig(Create());
    ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
    ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 512));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        rig.host.host.ClearSwitches();
        StreamFor(rig, 6);
        EXPECT_GE(rig.host.host.SwitchCount(), 6u);
    }
    // (A used client answers that it is initialised already, and a fresh one is found.)
    std::vector<InitializeCall> calls = sim.Initializes();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const InitializeCall& c) { return c.result == AUDCLNT_E_ALREADY_INITIALIZED; }),
                calls.end());
    ASSERT_EQ(8u, calls.size()) << "each stream of each start: refused, then without";
    for (size_t i = 0; i < calls.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(E_INVALIDARG, calls[i].result);
        EXPECT_EQ(calls[i].duration, calls[i].periodicity);
        EXPECT_EQ(S_OK, calls[i + 1].result);
        EXPECT_EQ(0, calls[i + 1].periodicity);
        EXPECT_EQ(calls[i].duration, calls[i + 1].duration);
    }
    const std::vector<std::wstring> texts = LogTexts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(),
                            L"WASAPI - shared-mode Initialize refused a periodicity: initialised without one"));
}

// An exclusive endpoint that refuses its own shortest period, for its
// alignment or because it does not take it: the stream is set up again on a
// new client at the size it says (or at its default period), streams, and
// getLatencies tells that size; the log says so once per stream.
TEST_F(WasapiTest, AnExclusivePeriodTheEndpointRefusesIsAskedAgainAtOneItTakes)
{
    const struct {
        const char* what;
        UINT32 alignment, shortestTaken;  // the simulated endpoint's
        HRESULT refusal;
        LONGLONG retry;
        UINT32 frames;
        const wchar_t* line;
    } cases[] = {
        {"not aligned", 128, 0, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 58050, 256,
         L"WASAPI - the render endpoint takes no buffer of 133 frames: 256 frames instead"},
        {"shortest period not taken", 0, 441, AUDCLNT_E_INVALID_DEVICE_PERIOD, 100000, 441,
         L"WASAPI - the render endpoint refused its shortest period (hr 0x88890020): 441 frames instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logFrom = LogTexts().size();
        WriteConfig({{L"WASAPIMode", 1}});
        WasapiDeviceSim sim(TypicalEndpoints());
        sim.SetExclusiveAlignment(c.alignment);
        sim.SetExclusiveShortestPeriod(c.shortestTaken);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
        StreamFor(rig, 10);
        EXPECT_GE(rig.host.host.SwitchCount(), 10u);
        const std::vector<InitializeCall> calls = sim.Initializes();
        ASSERT_EQ(4u, calls.size()) << "each stream: refused, then on a new client at a size it takes";
        for (size_t i = 0; i < calls.size(); i += 2) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.refusal, calls[i].result);
            EXPECT_EQ(kPeriod133, calls[i].duration);
            EXPECT_EQ(S_OK, calls[i + 1].result);
            EXPECT_EQ(calls[i + 1].duration, calls[i + 1].periodicity);
            EXPECT_EQ(c.retry, calls[i + 1].duration);
        }
        EXPECT_EQ(c.frames, sim.BufferFrames(eRender));
        long input = 0, output = 0;
        ASSERT_EQ(ASE_OK, rig.driver->getLatencies(&input, &output));
        EXPECT_EQ(192 + static_cast<long>(c.frames), output);
        EXPECT_EQ(192 + static_cast<long>(c.frames) + 44, input);
        const std::vector<std::wstring> texts = LogTexts();
        EXPECT_EQ(1, std::count(texts.begin() + static_cast<std::ptrdiff_t>(logFrom), texts.end(), c.line));
    }
}

TEST_F(WasapiTest, StartStopStartTakesFreshClientsAndBeginsAtZero)
{
    WasapiDeviceSim sim(TypicalEndpoints());
    Rig rig(Create());
    ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
    ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0, 1, 2, 3}, 192));
    StreamFor(rig, 6);
    const std::vector<int16_t> first = sim.Rendered();
    rig.host.host.ClearSwitches();
    rig.host.inputFrames.clear();
    const size_t renderedBefore = first.size();
    StreamFor(rig, 6);
    // Two activations at init, two more through the already-initialised path.
    EXPECT_EQ(4, sim.Activations());
    const std::vector<InitializeCall> calls = sim.Initializes();
    ASSERT_EQ(6u, calls.size());
    EXPECT_EQ(AUDCLNT_E_ALREADY_INITIALIZED, calls[2].result);
    EXPECT_EQ(S_OK, calls[3].result);
    EXPECT_EQ(AUDCLNT_E_ALREADY_INITIALIZED, calls[4].result);
    EXPECT_EQ(S_OK, calls[5].result);
    for (const std::wstring& t : LogTexts())
        EXPECT_EQ(std::wstring::npos, t.find(L"Initialize fail")) << testenv::Narrow(t);
    // bufferPosition back at 0: the second run renders from the first frame again.
    const std::vector<int16_t> all = sim.Rendered();
    const std::vector<int16_t> second(all.begin() + static_cast<std::ptrdiff_t>(renderedBefore), all.end());
    ExpectRenderedExactly(second, sim.BufferFrames(eRender), {0, 1, 2, 3}, 4 * 192);
}

TEST_F(WasapiTest, SetUpFailuresAreLoggedOnlyForInitialize)
{
    const struct {
        const char* what;
        EDataFlow flow;
        const wchar_t* line;
        size_t initializes;  // capture failing: render is not touched
    } cases[] = {
        {"capture", eCapture, L"Capture Initialize fail hr = 0x8889000a", 1},
        {"render", eRender, L"Render Initialize fail hr = 0x8889000a", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiDeviceSim sim(TypicalEndpoints());
        sim.FailInitialize(c.flow, AUDCLNT_E_DEVICE_IN_USE);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 512));
        EXPECT_EQ(ASE_NotPresent, rig.driver->start());
        EXPECT_FALSE(CDriverInspector::Running(*rig.driver));
        EXPECT_EQ(0u, rig.host.host.SwitchCount()) << "no start-up switch";
        EXPECT_FALSE(CDriverInspector::HasRenderThread(*rig.driver) || CDriverInspector::HasCaptureThread(*rig.driver));
        EXPECT_TRUE(LogHas(c.line));
        EXPECT_EQ(c.initializes, sim.Initializes().size());
    }
}

// --- streaming --------------------------------------------------------------------

TEST_F(WasapiTest, RenderIsBitExactAndAlternatesInBothModes)
{
    const struct {
        int mode;
        long size;
        std::vector<long> outputs;
    } cases[] = {{1, 192, {0, 1, 2, 3}}, {0, 512, {3, 1, 0, 2}}, {1, 512, {0, 2}}, {0, 256, {1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode * 10000 + c.size);
        WriteConfig({{L"WASAPIMode", c.mode}});
        WasapiDeviceSim sim(TypicalEndpoints());
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({}, c.outputs, c.size));
        StreamFor(rig, 40);
        const size_t switches = rig.host.host.SwitchCount();
        for (size_t i = 0; i < switches; ++i)
            ASSERT_EQ(static_cast<long>(i % 2), rig.host.host.Switch(i).index) << "switch " << i;
        const DWORD self = GetCurrentThreadId();
        EXPECT_EQ(self, rig.host.host.Switch(0).threadId);
        EXPECT_EQ(self, rig.host.host.Switch(1).threadId);
        EXPECT_NE(self, rig.host.host.Switch(2).threadId) << "a driver thread calls the host";
        const UINT32 endpointBuffer = sim.BufferFrames(eRender);
        // Shared mode keeps the buffer two engine periods full.
        const UINT32 preroll = c.mode == 0 ? SharedRenderFill(endpointBuffer, kSharedPeriodFrames) : endpointBuffer;
        const std::vector<RenderPacket> packets = sim.RenderPackets();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_TRUE(packets.front().silent);
        EXPECT_EQ(preroll, packets.front().frames);
        uint64_t audioFrames = 0;
        for (size_t i = 1; i < packets.size() && !packets[i].silent; ++i)
            audioFrames += packets[i].frames;
        // Every frame of the host's halves up to the last switch but one went out,
        // bit for bit (a fill that the stop cut short sends nothing).
        EXPECT_GE(audioFrames + preroll + static_cast<uint64_t>(c.size),
                  static_cast<uint64_t>(switches - 2) * static_cast<uint64_t>(c.size));
        ExpectRenderedExactly(sim.Rendered(), preroll, c.outputs, audioFrames);
        // Behind the last audio at most one endpoint buffer of silence: queued
        // only when the endpoint had room for it when the loop ended.
        if (packets.size() > 2 && packets.back().silent) {
            EXPECT_EQ(endpointBuffer, packets.back().frames);
        }
        if (c.mode == 1) {
            for (size_t i = 1; i + 1 < packets.size(); ++i)
                EXPECT_EQ(endpointBuffer, packets[i].frames) << "exclusive: the whole buffer each event";
        }
        EXPECT_TRUE(LogHas(L"WASAPI - Render Buffer size = " + std::to_wstring(endpointBuffer)));
    }
}

TEST_F(WasapiTest, CaptureArrivesWholeAndInStepOnTheirChannels)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        WriteConfig({{L"WASAPIMode", mode}});
        WasapiDeviceSim sim(TypicalEndpoints());
        sim.SetCaptureGenerator(CountingCapture);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({3, 1, 0, 2}, {0}, 256));
        StreamFor(rig, 240);
        const CaptureInStep check = CheckCaptureInStep(rig.host.inputFrames);
        const CCaptureQueue::Counts counts = rig.driver->CaptureQueue().Stats();
        SCOPED_TRACE(::testing::Message() << "queue: written " << counts.written << ", delivered "
                                          << counts.delivered << ", silence " << counts.silenceFilled
                                          << ", dropped " << counts.dropped << ", corrections "
                                          << counts.corrections << ", lead-in " << check.leadIn);
        // Fast clock: nothing is late, so after the lead-in every frame is
        // the capture, at one offset, never repeated or skipped.
        EXPECT_GT(check.captured, rig.host.inputFrames.size() / 2);
        EXPECT_EQ(0u, check.silent);
        EXPECT_EQ(0u, check.outOfStep);
        EXPECT_EQ(0u, check.broken);
        long input = 0, output = 0;
        ASSERT_EQ(ASE_OK, rig.driver->getLatencies(&input, &output));
        EXPECT_EQ(static_cast<size_t>(input - 256), check.leadIn) << "the lead-in is the cushion";
    }
}

TEST_F(WasapiTest, QueueSizeFollowsTheCaptureBuffer)
{
    const struct {
        UINT32 buffer;
        uint32_t blockFrames;
    } cases[] = {{882, 7056}, {441, 3528}, {440, 3528}, {192, 3528}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        WasapiDeviceSim sim(TypicalEndpoints());
        sim.SetBufferFrames(eCapture, c.buffer);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 512));
        StreamFor(rig, 4);
        EXPECT_EQ(c.blockFrames, rig.driver->CaptureQueue().Capacity());
        EXPECT_TRUE(LogHas(L"WASAPI - Capture Buffer size = " + std::to_wstring(c.buffer)));
        EXPECT_TRUE(LogHas(L"WASAPI - BlockFrames = " + std::to_wstring(c.blockFrames)));
    }
    EXPECT_EQ(56448u, BlockFrames(882) * 8);
    EXPECT_EQ(28224u, BlockFrames(440) * 8);
}

TEST_F(WasapiTest, SilentPacketsAreSilenceInTimeAndWithoutInputsTheQueueStillMoves)
{
    for (bool inputs : {true, false}) {
        SCOPED_TRACE(inputs);
        WasapiDeviceSim sim(TypicalEndpoints());
        sim.SetCaptureGenerator(CountingCapture);
        sim.SetSilentCapturePackets(3, 2);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers(inputs ? std::vector<long>{0, 1, 2, 3}
                                                        : std::vector<long>{},
                                                 {0}, 512));
        StreamFor(rig, 30);
        const CCaptureQueue::Counts counts = rig.driver->CaptureQueue().Stats();
        const uint32_t packet = sim.BufferFrames(eCapture);  // exclusive: one endpoint buffer
        EXPECT_GT(counts.delivered, 2u * packet);
        EXPECT_EQ(0u, counts.silenceFilled);
        EXPECT_EQ(0u, counts.dropped);
        if (!inputs)
            continue;
        // Packets 3 and 4 came as silence where they belong; the frames after
        // them keep the offset of those before.
        const CaptureInStep check = CheckCaptureInStep(rig.host.inputFrames);
        EXPECT_EQ(2u * packet, check.silent);
        EXPECT_EQ(0u, check.outOfStep);
        EXPECT_EQ(0u, check.broken);
    }
}

TEST_F(WasapiTest, NothingFromAnEarlierRunReachesTheInputs)
{
    WasapiDeviceSim sim(TypicalEndpoints());
    sim.SetCaptureGenerator(CountingCapture);
    sim.DelayCaptureService(50);  // the capture thread comes late
    Rig rig(Create());
    ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
    ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0, 1, 2, 3}, {0}, 192));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        rig.host.host.ClearSwitches();
        rig.host.inputFrames.clear();
        const uint64_t madeBefore = sim.CaptureFramesMade();
        ASSERT_EQ(ASE_OK, rig.driver->start());
        EXPECT_TRUE(WaitUntil([&] { return sim.CaptureFramesMade() > madeBefore + 20000; }));
        EXPECT_EQ(ASE_OK, rig.driver->stop());
        const CaptureInStep check = CheckCaptureInStep(rig.host.inputFrames);
        EXPECT_GT(check.leadIn, 0u);
        EXPECT_GT(check.captured, 0u);
        EXPECT_EQ(0u, check.broken);
        // Every frame handed over is this run's. (The endpoint lost what came
        // while the capture thread was late, so the offset moved then.)
        EXPECT_GE(check.lowest, static_cast<long long>(madeBefore));
    }
}

TEST_F(WasapiTest, FaultsNeverHangStopOrTheDestructor)
{
    // What the stream does once the fault is there.
    enum class After { GoesOn, StandsStill, NeverStarts };
    const struct {
        const char* what;
        void (*fault)(WasapiDeviceSim&);
        After after;
        bool midStream;  // the fault comes once streaming runs
    } cases[] = {
        {"render GetBuffer fails at times", [](WasapiDeviceSim& s) { s.FailGetBuffer(eRender, 5, E_FAIL); },
         After::GoesOn, true},
        {"capture GetBuffer fails at times", [](WasapiDeviceSim& s) { s.FailGetBuffer(eCapture, 5, E_FAIL); },
         After::GoesOn, true},
        {"the pre-roll fails", [](WasapiDeviceSim& s) { s.FailGetBuffer(eRender, 1, E_FAIL); },
         After::NeverStarts, false},
        {"render GetBuffer always fails",
         [](WasapiDeviceSim& s) { s.FailGetBuffer(eRender, 1000000, AUDCLNT_E_DEVICE_INVALIDATED); },
         After::StandsStill, true},
    };
    // Render events the device signals after the fault before the host's
    // count is judged: many times the wakes that one buffer takes.
    constexpr uint64_t kEventsAfterFault = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiDeviceSim sim(TypicalEndpoints());
        if (!c.midStream)
            c.fault(sim);
        Rig rig(Create());
        ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
        ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
        const size_t logFrom = LogTexts().size();
        ASSERT_EQ(ASE_OK, rig.driver->start());
        const auto lost = [&] {
            const std::vector<std::wstring> texts = LogTexts();
            return std::any_of(texts.begin() + static_cast<std::ptrdiff_t>(std::min(logFrom, texts.size())),
                               texts.end(), [](const std::wstring& t) {
                                   return t.find(L"stream lost") != std::wstring::npos;
                               });
        };
        switch (c.after) {
        case After::GoesOn: {
            EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= 10; }));
            c.fault(sim);
            // Skipped wake-ups only: the host goes on being called.
            const size_t seen = rig.host.host.SwitchCount();
            EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= seen + 20; }))
                << "the stream stopped at " << rig.host.host.SwitchCount() << " switches";
            EXPECT_FALSE(lost());
            break;
        }
        case After::StandsStill: {
            EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= 10; }));
            c.fault(sim);
            const size_t seen = rig.host.host.SwitchCount();
            const uint64_t events = sim.Stats(eRender).events;
            EXPECT_TRUE(WaitUntil([&] { return sim.Stats(eRender).events >= events + kEventsAfterFault; }));
            // The render thread was woken all along: the host is called no more
            // (beyond the two halves already handed over when the fault came:
            // one under way, one waiting for it).
            EXPECT_LE(rig.host.host.SwitchCount(), seen + 2);
            EXPECT_TRUE(WaitUntil(lost)) << "the lost stream is not logged";
            break;
        }
        case After::NeverStarts:
            // The render thread gives up before the streams start.
            EXPECT_TRUE(WaitUntil(lost)) << "the render thread's failure is not logged";
            EXPECT_EQ(2u, rig.host.host.SwitchCount()) << "only the start-up switches";
            break;
        }
        EXPECT_EQ(ASE_OK, rig.driver->stop());
        EXPECT_FALSE(CDriverInspector::HasRenderThread(*rig.driver) || CDriverInspector::HasCaptureThread(*rig.driver));
        EXPECT_EQ(0, sim.Registrations());
    }
}

// Without the scheduler's "Pro Audio" task both streaming threads run at
// time-critical priority (the host's one step below), and the object says so
// once in the log.
TEST_F(WasapiTest, WithoutTheSchedulerTheThreadsStreamAtTimeCriticalPriority)
{
    WasapiDeviceSim sim(TypicalEndpoints());
    sim.SetSchedulerPresent(false);
    Rig rig(Create());
    ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
    ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    rig.host.host.onSwitch = [&](long, size_t n) {
        if (n >= 2)
            priority = GetThreadPriority(GetCurrentThread());
    };
    const std::wstring line =
        L"WASAPI - the \"Pro Audio\" scheduler task was refused: streaming threads at time-critical priority";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        rig.host.host.ClearSwitches();
        ASSERT_EQ(ASE_OK, rig.driver->start());
        EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= 20; })) << "streaming runs";
        EXPECT_EQ(ASE_OK, rig.driver->stop());
        // bufferSwitch comes on the host-callback thread, one step below the
        // threads that feed the endpoints.
        EXPECT_EQ(THREAD_PRIORITY_HIGHEST, priority.load()) << "the host-callback thread's priority";
    }
    rig.host.host.onSwitch = nullptr;
    const std::vector<std::wstring> texts = LogTexts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), line)) << "said once";
    EXPECT_EQ(0, std::count_if(texts.begin(), texts.end(), [](const std::wstring& t) {
                  return t.find(L"stream lost") != std::wstring::npos;
              }));
    EXPECT_EQ(0, sim.Registrations());
}

TEST_F(WasapiTest, AnEndpointThatDisappearsMidStream)
{
    const struct {
        const wchar_t* gone;
        bool takesReset;
        const wchar_t* line;  // how the lost stream's log line begins
    } cases[] = {
        {L"holbrix-out", true, L"WASAPI - stream lost: the render endpoint "},
        {L"holbrix-in", true, L"WASAPI - stream lost: the capture endpoint "},
        {L"holbrix-out", false, L"WASAPI - stream lost: the render endpoint "},
    };
    for (const auto& c : cases) {
        const wchar_t* gone = c.gone;
        SCOPED_TRACE(testenv::Narrow(gone));
        SCOPED_TRACE(c.takesReset);
        WasapiDeviceSim sim(TypicalEndpoints());
        {
            Rig rig(Create());
            rig.host.host.answers.resetSelector = c.takesReset;
            ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
            ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
            ASSERT_EQ(ASE_OK, rig.driver->start());
            EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= 10; }));
            // "... is gone" when it went quiet, "... keeps failing" when a call
            // found it gone first; either way once.
            const std::wstring told =
                c.takesReset ? L", reset requested" : L", the host takes no reset request";
            const auto lines = [&] {
                int n = 0;
                for (const std::wstring& t : LogTexts())
                    n += t.rfind(c.line, 0) == 0 && t.size() > told.size() &&
                                 t.compare(t.size() - told.size(), told.size(), told) == 0
                             ? 1
                             : 0;
                return n;
            };
            sim.RemoveEndpoint(gone);
            // Its events stop: the driver finds out by asking the quiet endpoint.
            WaitUntil([&] { return lines() > 0; }, 2000);
            EXPECT_EQ(ASE_OK, rig.driver->stop());
            EXPECT_EQ(1, lines());
            EXPECT_EQ(c.takesReset ? 1 : 0, rig.host.host.MessageCount(kAsioResetRequest));
            // Started again: the endpoint is gone, nothing starts.
            EXPECT_EQ(ASE_NotPresent, rig.driver->start());
            EXPECT_EQ(ASIOFalse, rig.driver->init(nullptr));
        }
        EXPECT_EQ(0, sim.LiveObjects());
    }
}

namespace {

// A WASAPI object whose n-th streaming thread cannot be created.
class CThreadlessWASAPI : public CGrenlowWASAPI {
public:
    CThreadlessWASAPI(HRESULT* hr, int failAt) : CGrenlowWASAPI(nullptr, hr), m_failAt(failAt) {}

protected:
    HANDLE CreateStreamingThread(LPTHREAD_START_ROUTINE entry, DWORD* id) override
    {
        if (m_created++ == m_failAt)
            return nullptr;
        return CGrenlowWASAPI::CreateStreamingThread(entry, id);
    }

private:
    int m_failAt;
    int m_created = 0;
};

// Such an object, found and with buffers, in a rig.
void MakeThreadlessRig(int failAt, std::unique_ptr<Rig>& rig)
{
    HRESULT hr = S_OK;
    auto* object = new CThreadlessWASAPI(&hr, failAt);
    object->NonDelegatingAddRef();
    ASSERT_EQ(S_OK, hr);
    rig = std::make_unique<Rig>(object);
    ASSERT_EQ(ASIOTrue, rig->driver->init(nullptr));
    ASSERT_EQ(ASE_OK, rig->host.CreateBuffers({0}, {0}, 192));
}

}  // namespace

// A streaming thread that cannot be made: start fails with its cause, after
// a whole stop, and a later start makes both threads and streams.
TEST_F(WasapiTest, AThreadThatCannotBeCreated)
{
    const std::wstring failed = L"WASAPI - start failed: the streaming threads could not be started";
    for (int failAt : {0, 1}) {  // capture, then render
        SCOPED_TRACE(failAt);
        WasapiDeviceSim sim(TypicalEndpoints());
        std::unique_ptr<Rig> made;
        ASSERT_NO_FATAL_FAILURE(MakeThreadlessRig(failAt, made));
        Rig& rig = *made;
        const size_t before = LogTexts().size();
        EXPECT_EQ(ASE_NotPresent, rig.driver->start());
        EXPECT_FALSE(CDriverInspector::Running(*rig.driver));
        EXPECT_FALSE(CDriverInspector::HasRenderThread(*rig.driver) || CDriverInspector::HasCaptureThread(*rig.driver));
        char text[124];
        rig.driver->getErrorMessage(text);
        EXPECT_STREQ("the streaming threads could not be started", text);
        // The stop that ends what start began comes first, then the cause;
        // a capture thread that did start may log its own lines between.
        const std::vector<std::wstring> lines = LogTexts();
        const auto from = lines.begin() + static_cast<std::ptrdiff_t>(before);
        const auto stopLine = std::find(from, lines.end(), L"WASAPI - Stop");
        ASSERT_NE(lines.end(), stopLine);
        EXPECT_NE(lines.end(), std::find(stopLine, lines.end(), failed));
        EXPECT_EQ(1, std::count(from, lines.end(), failed));
        EXPECT_EQ(ASE_OK, rig.driver->stop());
        StreamFor(rig, 10);
        EXPECT_EQ(0, sim.Registrations());
    }
}

// --- host call orders ----------------------------------------------------------------

TEST_F(WasapiTest, HostCallOrdersNeitherCrashNorHang)
{
    const struct {
        const char* what;
        void (*order)(Rig&, WasapiDeviceSim&);
    } cases[] = {
        {"start without createBuffers",
         [](Rig& r, WasapiDeviceSim& s) {
             ASSERT_EQ(ASE_OK, r.driver->start());
             EXPECT_TRUE(WaitUntil([&] { return s.Stats(eRender).events >= 10; }));
             EXPECT_EQ(0u, r.host.host.SwitchCount());
             EXPECT_EQ(ASE_OK, r.driver->stop());
         }},
        {"start twice, init while running",
         [](Rig& r, WasapiDeviceSim& s) {
             ASSERT_EQ(ASE_OK, r.host.CreateBuffers({0}, {0}, 192));
             ASSERT_EQ(ASE_OK, r.driver->start());
             EXPECT_EQ(ASE_OK, r.driver->start());
             EXPECT_EQ(ASIOTrue, r.driver->init(nullptr));
             EXPECT_EQ(2, s.Activations());
             EXPECT_TRUE(WaitUntil([&] { return r.host.host.SwitchCount() >= 10; }));
             EXPECT_EQ(ASE_OK, r.driver->stop());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WasapiDeviceSim sim(TypicalEndpoints());
        {
            Rig rig(Create());
            ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
            c.order(rig, sim);
        }
        EXPECT_TRUE(WaitUntil([&] { return sim.LiveObjects() == 0; })) << "the object and its clients went";
        EXPECT_EQ(0, sim.Registrations());
    }
}

// --- what the simulator keeps of its own ------------------------------------------------

// The handle checks of the host tests count the process's handles around a
// driver object while one simulator lives on: a handle that the simulator
// makes mid-run, the first time two threads meet on its lock, would be
// counted as the driver's. Here the sim's clock thread is held inside the
// lock (in the capture generator) while this thread asks the sim for its
// device frame.
TEST_F(WasapiTest, TheSimulatorKeepsNoHandleFromItsLockBeingContended)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        WriteConfig({{L"WASAPIMode", mode}});
        // What the process keeps from its first stream is not counted.
        {
            WasapiDeviceSim warm(TypicalEndpoints());
            Rig rig(Create());
            ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
            ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
            StreamFor(rig, 10);
        }
        WasapiDeviceSim sim(TypicalEndpoints());
        const CHandle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const CHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(inside && go);
        const size_t handlesBefore = hostcount::Handles();
        const std::vector<HANDLE> ownBefore = hostcount::OwnHandles();
        std::atomic<bool> held{false};
        const HANDLE insideEvent = inside.Get(), goEvent = go.Get();
        sim.SetCaptureGenerator([&held, insideEvent, goEvent](uint64_t, int16_t* samples) {
            std::fill(samples, samples + 4, int16_t{0});
            if (held.exchange(true))
                return;
            SetEvent(insideEvent);
            WaitForSingleObject(goEvent, kWatchdogMs);
            Sleep(200);  // the asking thread is waiting on the lock by now
        });
        {
            Rig rig(Create());
            ASSERT_EQ(ASIOTrue, rig.driver->init(nullptr));
            ASSERT_EQ(ASE_OK, rig.host.CreateBuffers({0}, {0}, 192));
            ASSERT_EQ(ASE_OK, rig.driver->start());
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(insideEvent, kWatchdogMs));
            SetEvent(goEvent);
            sim.DeviceFrame();  // waits for the generator to leave the lock
            EXPECT_TRUE(WaitUntil([&] { return rig.host.host.SwitchCount() >= 10; }));
            EXPECT_EQ(ASE_OK, rig.driver->stop());
        }  // the host releases the object
        // The driver's thread handles close as the threads go.
        const bool settled = WaitUntil([&] { return hostcount::Handles() <= handlesBefore; });
        std::string left;
        for (HANDLE h : hostcount::OwnHandles())
            if (std::find(ownBefore.begin(), ownBefore.end(), h) == ownBefore.end())
                left += " " + hostcount::HandleKind(h);
        EXPECT_TRUE(settled) << hostcount::Handles() << " handles, " << handlesBefore
                             << " before; new:" << left;
    }
}
