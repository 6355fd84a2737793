// HolbrixProbe: what a user or support runs when audio fails. It finds the
// ASIO drivers as a host of its own bitness does, creates one, reports what
// it says, streams through it, measures its round trip through a loopback
// cable beside what it reports, and opens its control panel.
//   HolbrixProbe list
//   HolbrixProbe info [name]
//   HolbrixProbe stream [name] --seconds N --buffer S [--loopback] [--wav file] [--plot file]
//   HolbrixProbe latency [name] [--sizes 128,256,512,1024] [--seconds N] [--plot file]
//   HolbrixProbe panel [name]
#include <windows.h>

#include <CLI/CLI.hpp>

#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "probe_exit.h"
#include "probe_text.h"

namespace {

using namespace probe;

int Run(int argc, wchar_t** argv)
{
    const std::string bits = std::to_string(sizeof(void*) * 8);
    CLI::App app{"HolbrixProbe (" + bits +
                     "-bit): checks ASIO drivers as a " + bits + "-bit host sees them.\n"
                     "Exit codes: 0 works, 2 wrong command line, 10 no such driver, 11 creation "
                     "failed, 12 init failed, 13 streaming failed, 14 WAV file not written, 15 "
                     "control panel failed, 16 the probe itself failed, 17 no impulse came back through the "
                     "loopback, 18 the plot not written.",
                 "HolbrixProbe"};
    app.require_subcommand(1);

    std::string name = Utf8(kDefaultDriver);
    const std::string nameHelp = "the driver's name as 'list' shows it (default: " + name + ")";
    CLI::App* list = app.add_subcommand("list", "the ASIO drivers registered for " + bits +
                                                    "-bit hosts, their CLSID and DLL");
    CLI::App* info = app.add_subcommand(
        "info", "creates the driver as a host does and prints what it reports");
    info->add_option("name", name, nameHelp);
    CLI::App* stream = app.add_subcommand(
        "stream", "plays a tone on the outputs, records the inputs to a WAV file, and times "
                  "bufferSwitch");
    StreamOptions streamOptions;
    std::string wavPath = Utf8(streamOptions.wavPath);
    stream->add_option("name", name, nameHelp);
    stream->add_option("--seconds", streamOptions.seconds, "how long to stream")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    stream->add_option("--buffer", streamOptions.bufferSize,
                       "buffer size in frames (default: the driver's preferred size)")
        ->check(CLI::Range(1, 1 << 20));
    stream->add_flag("--loopback", streamOptions.loopback,
                     "the outputs are cabled to the inputs: measure the round trip with impulses");
    stream->add_option("--wav", wavPath, "where the inputs' recording goes")->capture_default_str();
    std::string streamPlot;
    stream->add_option("--plot", streamPlot,
                       "a PNG file: the intervals between bufferSwitch calls over the run, the "
                       "nominal period marked, and their histogram");
    CLI::App* latency = app.add_subcommand(
        "latency", "the outputs are cabled to the inputs: the round trip of impulses at each "
                   "buffer size beside what getLatencies reports");
    LatencyOptions latencyOptions;
    std::string latencyPlot;
    latency->add_option("name", name, nameHelp);
    latency->add_option("--sizes", latencyOptions.sizes, "the buffer sizes, in frames")
        ->delimiter(',')
        ->check(CLI::Range(1L, 1L << 20))
        ->capture_default_str();
    latency->add_option("--seconds", latencyOptions.seconds,
                        "how long each size streams at least (its impulses are never closer than "
                        "twice the reported round trip)")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    latency->add_option("--plot", latencyPlot,
                        "a PNG file: measured (min..max, median) and reported round trip against "
                        "the buffer size");
    CLI::App* panel = app.add_subcommand("panel", "opens the driver's control panel");
    panel->add_option("name", name, nameHelp);

    // CLI11 reads UTF-8; the wide command line keeps names in any language.
    std::vector<std::string> utf8;
    for (int i = 0; i < argc; ++i)
        utf8.push_back(Utf8(argv[i]));
    std::vector<const char*> args;
    for (const std::string& each : utf8)
        args.push_back(each.c_str());
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        return Fail(kExitUsage, "wrong command line: " + std::string(error.what()),
                    "run 'HolbrixProbe --help'");
    }

    const std::wstring wideName = Wide(name);
    if (*list)
        return RunList();
    if (*info)
        return RunInfo(wideName);
    if (*panel)
        return RunPanel(wideName);
    if (*latency) {
        latencyOptions.name = wideName;
        latencyOptions.plotPath = Wide(latencyPlot);
        return RunLatency(latencyOptions);
    }
    streamOptions.name = wideName;
    streamOptions.wavPath = Wide(wavPath);
    streamOptions.plotPath = Wide(streamPlot);
    return RunStream(streamOptions);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    SetConsoleOutputCP(CP_UTF8);
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        return Fail(kExitInternal, std::string("the probe failed: ") + error.what(),
                    "report this with the command line you ran");
    } catch (...) {
        return Fail(kExitInternal, "the probe failed", "report this with the command line you ran");
    }
}
