// The small text helpers of every part of pxproxy: ASCII case, blanks and
// port numbers, one way everywhere, so that the control rules, the
// forwarding and the codings read a name or a port alike.
#pragma once

#include <cstdint>
#include <string>

// ASCII only: field names, tokens and host names are ASCII, and a byte
// above 127 must not compare equal to a letter.
char PxLower(char c);
std::string PxLowerText(std::string text);
// Whether a equals b, ASCII case-insensitively.
bool PxSameName(const std::string &a, const char *b);
// text without the spaces and tabs at either end.
std::string PxTrim(const std::string &text);
// Decimal digits only (leading zeros allowed), 1 to 65535.
bool PxParsePort(const std::string &text, uint16_t *port);
