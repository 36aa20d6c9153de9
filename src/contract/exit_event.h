// The event a running proxy holds and the library sets to ask it to end.
// One definition for the library, the proxy and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : size_t { EXIT_EVENT_NAME_SIZE = 512 };

// "Talvenor Process <id> Please Exit" into out[EXIT_EVENT_NAME_SIZE].
inline void FormatExitEventName(uint32_t processId, char *out)
{
    std::snprintf(out, EXIT_EVENT_NAME_SIZE, "Talvenor Process %u Please Exit", processId);
}
