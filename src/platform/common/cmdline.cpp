// Command-line splitting by the rules of the Windows C run-time library, so
// that a child started on POSIX sees the arguments it would see on Windows.
#include "platform/platform.h"

std::vector<std::string> OsSplitCommandLine(const char *commandLine)
{
    std::vector<std::string> args;
    if (!commandLine) return args;
    const char *p = commandLine;
    bool quoted = false;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string arg;  // begun even when it turns out empty, as "" gives
        for (;;) {
            size_t slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            bool literal = true;
            if (*p == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && p[1] == '"') {
                        ++p;  // "" inside quotes: one literal quote, still quoted
                    } else {
                        literal = false;
                        quoted = !quoted;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (*p == '\0' || (!quoted && (*p == ' ' || *p == '\t'))) break;
            if (literal) arg += *p;
            ++p;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string OsQuoteArgument(const std::string &arg)
{
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Back-slashes count only before a quote: doubled there, and one more
        // for a quote of the argument's own.
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}
