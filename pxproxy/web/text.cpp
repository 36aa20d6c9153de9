// The shared text helpers (see text.h).
#include "text.h"

// Folds, compares, trims and parses short texts byte by byte without the C locale; the case-blind
// helpers go through PxLower, so bytes above 127 pass unchanged.
char PxLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string PxLowerText(std::string text)
{
    for (char &c : text) c = PxLower(c);
    return text;
}

bool PxSameName(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (PxLower(a[i]) != PxLower(b[i])) return false;
    // Both must end together: "Host" against "Hos" stops at i = 3 and fails.
    return i == a.size() && !b[i];
}

std::string PxTrim(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

bool PxParsePort(const std::string &text, uint16_t *port)
{
    if (text.empty()) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Tested at each digit, so n never exceeds 655359 and cannot wrap, however long the text.
        if (n > 65535) return false;
    }
    if (n == 0) return false;
    *port = static_cast<uint16_t>(n);
    return true;
}
