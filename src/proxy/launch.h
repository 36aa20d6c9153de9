// Starting the proxy: control port, command line, process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state.h"

const uint16_t DEFAULT_CONTROL_PORT = 11523;

// Room for the longest line: five texts of 1023 characters, each of which
// may double in size when quoted, plus the switches and numbers.
enum : size_t { PROXY_COMMAND_LINE_SIZE = 5 * (4 + 2 + 2 * 1023) + 512 };

ResultCode ProcessStartup(const char *extraArgument, const char *proxyExePath, const char *proxyDirectory,
                          uint16_t startPort);
// The first port at or above startPort that a TCP socket can bind, or -1.
int32_t FindFreePort(uint16_t startPort);
// Writes the switches into buffer[size]; false (and nothing usable) when
// they would not fit. For the debug log the client cookie is shown by its
// length alone.
bool BuildProxyCommandLine(char *buffer, size_t size, bool forLog = false);
// 0 when the proxy process was created, -1 when it could not be.
int32_t StartPX();
// Stops the proxy and starts it again from the settings as they are now:
// the proxy takes its cache size and the clear switch only from its
// command line. True when the new one was created.
bool RestartPX();

// Appends text to out as one command-line argument between double quotes:
// a quote inside becomes \" and back-slashes before a quote or before the
// closing quote are doubled, so that whatever the text holds it reaches
// the proxy as exactly that one argument. Texts without quotes and without
// trailing back-slashes come out as "text".
void AppendQuotedText(char *out, size_t size, size_t *length, const char *text);
