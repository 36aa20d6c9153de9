// Asking the proxy to end: through the named event it holds while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { EXIT_EVENT_NAME_SIZE = 512 };

// "Talvenor Process <id> Please Exit" into out[EXIT_EVENT_NAME_SIZE].
void FormatExitEventName(uint32_t processId, char *out);
void SignalProxyExit();
void StopProxy();
