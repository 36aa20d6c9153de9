// Another process that listens on a port of the test's choosing and records
// every connection and byte it gets: a stranger on the control port.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace test {

struct Squatter {
    OsHandle process = nullptr;
    uint32_t pid = 0;
    uint16_t port = 0;
    std::string record;  // "connections bytes" then the bytes, written when it ends
    OsHandle quit = nullptr;

    Squatter() = default;
    Squatter(const Squatter &) = delete;
    Squatter &operator=(const Squatter &) = delete;
    ~Squatter();
};

// Holds the owner rule strict for a test, also under wine (see
// OsAcceptUnnamedListenerOwners); back to the suite's default afterwards.
struct StrictListenerOwners {
    StrictListenerOwners() { OsAcceptUnnamedListenerOwners(false); }
    ~StrictListenerOwners() { OsAcceptUnnamedListenerOwners(OsRunningUnderWine()); }
};

// Starts it on port; true once it listens there.
bool StartSquatter(Squatter *s, uint16_t port);
// Ends it after it has taken every connection still waiting; what it got.
bool StopSquatter(Squatter *s, int *connections, std::string *bytes);

}  // namespace test
