#include "probe_exit.h"

#include <cstdio>

namespace probe {

int Fail(ProbeExit code, const std::string& what, const std::string& next)
{
    // Whatever the probe printed so far comes first, also when both go to one file.
    std::fflush(stdout);
    std::fprintf(stderr, "HolbrixProbe: %s. Next: %s\n", what.c_str(), next.c_str());
    std::fflush(stderr);
    return code;
}

}  // namespace probe
