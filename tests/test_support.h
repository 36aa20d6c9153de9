// Shared fixtures of the test suite: a fresh runtime directory per test
// process, a scratch directory per test, ports of our own, and helper
// processes (the test binary re-run with "--helper NAME ARGS...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test {

// A helper entry: runs in a child process; its answer is the exit code.
typedef int (*HelperMain)(const std::vector<std::string> &args);

// Registers a helper at static-initialisation time:
//   static test::HelperRegistration reg("name", &Fn);
struct HelperRegistration {
    HelperRegistration(const char *name, HelperMain main);
};

// Starts this test binary as helper `name` with the given arguments (each
// quoted for the command line). Null on failure.
OsHandle StartHelper(const std::string &name, const std::vector<std::string> &args, uint32_t *processId = nullptr);
// Waits (up to timeoutMs) for the helper to end; true when it did.
bool WaitProcess(OsHandle process, uint32_t timeoutMs);

// A directory of the running test's own, removed at the end of the process.
std::string ScratchDir();
// A fresh, empty subdirectory of ScratchDir().
std::string NewDir(const std::string &name);
std::string JoinPath(const std::string &dir, const std::string &file);
bool WriteFileBytes(const std::string &path, const std::string &bytes);
bool ReadFileBytes(const std::string &path, std::string *bytes);

// A TCP port below 32768 that was free a moment ago, drawn from a range
// that depends on the running test's name, so parallel tests keep apart.
uint16_t FreePort();

// How many rounds a soak test runs: `bounded` in the suite, `full` when
// RAZOVA_SOAK=full (scripts/soak.sh). Soak tests print what they survived
// as "soak: <figure>: <count>" lines for the script to collect.
uint32_t SoakCount(uint32_t bounded, uint32_t full);
void SoakFigure(const char *figure, uint64_t count);

// Quotes one argument by the Windows argument convention.
std::string QuoteArg(const std::string &arg);

// Sets an environment variable of this process, and so of the processes
// started in its scope; empty again afterwards.
struct ScopedEnvironment {
    const char *name;
    ScopedEnvironment(const char *n, const char *value) : name(n) { OsSetEnvironment(name, value); }
    ~ScopedEnvironment() { OsSetEnvironment(name, ""); }
};

// How long a test waits for what must come before it calls it a hang: a
// minute, which a sanitizer build or wine on two busy CPUs still fits.
const uint32_t HANG_MS = 60000;

// Polls `condition` every few ms until it holds or timeoutMs passed; for
// conditions the system does not signal (a file appearing, a pid gone).
template <typename F>
bool Eventually(F condition, uint32_t timeoutMs = HANG_MS)
{
    for (uint32_t waited = 0;; waited += 5) {
        if (condition()) return true;
        if (waited >= timeoutMs) return false;
        OsSleep(5);
    }
}

}  // namespace test
