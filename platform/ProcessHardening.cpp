/*
 * Tries both the dumpable flag and the core limit, even if the first fails, and reports whether
 * both succeeded.
 */
#include "platform/ProcessHardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace torvane {

bool keepSecretsOutOfDumps() {
    bool dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    bool core = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return dumpable && core;
}

}  // namespace torvane
