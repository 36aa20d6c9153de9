// The networks requests may go to. Checked on the address itself, before
// any connect; a name other than "localhost" is only looked up when no
// limit is set, so that a limited proxy never asks a resolver.
#include "web.h"

namespace {

bool ParseDotted(const std::string &text, uint32_t *address)
{
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        uint32_t part = 0;
        // At most three digits are read, so part cannot overflow; a fourth digit stays unread and
        // fails the dot or end check below. Leading zeros are still decimal: 010 is 10.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            part = part * 10 + static_cast<uint32_t>(text[i++] - '0');
        if (i == start || part > 255) return false;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *address = value;
    return true;
}

bool ParseItem(const std::string &item, PxNetwork *network)
{
    size_t slash = item.find('/');
    uint32_t address = 0;
    if (!ParseDotted(item.substr(0, slash), &address)) return false;
    uint32_t bits = 32;
    if (slash != std::string::npos) {
        const std::string b = item.substr(slash + 1);
        if (b.empty() || b.size() > 2) return false;
        bits = 0;
        for (char c : b) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + static_cast<uint32_t>(c - '0');
        }
        if (bits > 32) return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its zero mask separately; /24 gives
    // 0xFFFFFF00.
    network->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    network->address = address & network->mask;
    return true;
}

}  // namespace

bool PxParseDestinationRule(const std::string &text, PxDestinationRule *rule, std::string *error)
{
    // Filled aside and copied at the end, so a bad item leaves *rule as it was.
    PxDestinationRule parsed;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = text.find_first_of(", \t", i);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(i, end - i);
        PxNetwork network;
        if (!ParseItem(item, &network)) {
            *error = "\"" + item + "\" is not a network (a.b.c.d or a.b.c.d/bits)";
            return false;
        }
        parsed.allowed.push_back(network);
        parsed.limited = true;
        i = end;
    }
    *rule = parsed;
    return true;
}

bool PxDestinationAllowed(const PxDestinationRule &rule, uint32_t address)
{
    if (!rule.limited) return true;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);
    const uint32_t host = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                          (static_cast<uint32_t>(b[2]) << 8) | b[3];
    for (const PxNetwork &n : rule.allowed)
        if ((host & n.mask) == n.address) return true;
    return false;
}
