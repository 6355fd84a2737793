#pragma once
// The probe's exit codes: 0 when everything asked for works, and one code per
// kind of failure, so that a script or a support person can tell them apart.
// None is 1 or 3: those are what a crashed or aborted program leaves.
#include <string>

namespace probe {

enum ProbeExit : int {
    kExitOk = 0,
    kExitUsage = 2,          // the command line is wrong
    kExitNoDriver = 10,      // no such driver in this bitness's registry view
    kExitCreateFailed = 11,  // the driver's DLL is missing, does not load, or creation failed
    kExitInitFailed = 12,    // init answered ASIOFalse
    kExitStreamFailed = 13,  // createBuffers, start or the stream itself failed
    kExitWavFailed = 14,     // the WAV file cannot be written
    kExitPanelFailed = 15,   // controlPanel failed
    kExitInternal = 16,      // the probe itself failed (out of memory, say)
    kExitNoImpulse = 17,     // the outputs are said to be cabled to the inputs, and nothing came back
    kExitPlotFailed = 18,    // the plot's PNG file cannot be written
};

// Prints the one-line failure report to standard error:
//   "HolbrixProbe: <what>. Next: <next>" and returns the code.
int Fail(ProbeExit code, const std::string& what, const std::string& next);

}  // namespace probe
