// The command line. Every switch carries its value attached ("-p11523",
// "-u" followed directly by the name), except "-x", whose value is the next
// argument. Values the library can legitimately produce but that mean
// nothing here (a parent port outside 1..65535, a size of 0 or less) are
// tolerated with a warning, so that no stored setting can keep the proxy
// from starting; text that is not a number where one is needed is refused.
#include <algorithm>
#include <climits>
#include <cstring>

#include "switches.h"
#include "platform/platform.h"
#include "razova/razova.h"

// Turns the argument vector into a PxSwitches: PxParseSwitches resets the result, lets
// SwitchParser::One consume the arguments from left to right, then checks the rules that span
// several switches. One picks the field by the argument's second character, and its numeric
// helpers all rest on PxParseInteger. The parser only borrows the caller's result, warnings and
// error, so a refusal is a false return with the error text already written, while a tolerated
// value adds a warning and parsing goes on. After a refusal the result may be partly filled.
bool PxParseInteger(const std::string &text, int64_t *value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // No digit is left here for an empty text and for a lone "-"; both are refused rather than
    // read as 0.
    if (i == text.size()) return false;
    uint64_t magnitude = 0;
    // The negative side reaches one further, to 9223372036854775808, so that INT64_MIN can be
    // read. That magnitude does not fit an int64_t, which is why the digits are gathered unsigned.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude cannot wrap. For a positive number at
        // 922337203685477580, a next digit of 7 gives a bound of 922337203685477580 and passes; an
        // 8 gives 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

std::string PxVersionText()
{
    return std::to_string(RAZOVA_VERSION_MAJOR) + "." + std::to_string(RAZOVA_VERSION_MINOR) + "." +
           std::to_string(RAZOVA_VERSION_PATCH);
}

const char *PxUsageText()
{
    return "usage: pxproxy -p<port> [-S<MB>] [-K] [-P<parent ip>] [-u<screen name>] [-d<port>] [-D<port>]\n"
           "               [-s<port> -l<port>] [-G<extra>] [-A<client ip>] [-a<cookie>] [-x <n>]\n"
           "               [-c<0|1>] [-Z] [-H<host pid>] [-N<networks, e.g. 127.0.0.0/8>]\n"
           "               [-b<address to listen on besides 127.0.0.1> -C<credentials file>]\n"
           "               [-L<access log file, or - for standard error>]\n"
           "               [-Y[<KiB of subresources a parent pushes per page, default 2048>]]\n";
}

namespace {

enum SwitchValue { VALUE_NONE, VALUE_TEXT, VALUE_NUMBER, VALUE_PORT, VALUE_NEXT_NUMBER };

struct SwitchParser {
    PxSwitches *out;
    std::vector<std::string> *warnings;
    std::string *error;

    // The constant false lets a caller record the message and refuse the argument in a single
    // return statement.
    bool Fail(const std::string &arg, const std::string &why)
    {
        *error = "switch \"" + arg + "\": " + why;
        return false;
    }

    // A port a parent may listen on; anything else leaves the port unset.
    bool ParentPort(const std::string &arg, const std::string &value, int32_t *port)
    {
        int64_t n = 0;
        if (!PxParseInteger(value, &n)) return Fail(arg, "the port is not a decimal number");
        // Out of range is not a refusal: "-d0" adds a warning, leaves -1 and lets parsing go on.
        // It also undoes a valid port from an earlier "-d".
        if (n < 1 || n > 65535) {
            warnings->push_back("switch \"" + arg + "\": port outside 1..65535, ignored");
            *port = -1;
            return true;
        }
        *port = static_cast<int32_t>(n);
        return true;
    }

    // Both bounds are inclusive. *n is written before the range test, so it can hold a value
    // outside them when this returns false.
    bool Number(const std::string &arg, const std::string &value, int64_t low, int64_t high, int64_t *n)
    {
        if (!PxParseInteger(value, n)) return Fail(arg, "the value is not a decimal number");
        if (*n < low || *n > high)
            return Fail(arg, "the value is outside " + std::to_string(low) + ".." + std::to_string(high));
        return true;
    }

    // Marks the field as set even for an empty value, so a bare "-P" is recorded as present but
    // empty.
    static void Text(PxText *field, const std::string &value)
    {
        field->set = true;
        field->value = value;
    }

    // One argument, with *next the index of the argument after it.
    bool One(const std::vector<std::string> &args, size_t *next)
    {
        const std::string &arg = args[*next];
        // Steps past the argument before any return, which is what moves the caller's loop on. In
        // the "-x" case *next then names the value.
        ++*next;
        // Refuses "" and "-" as well, so that arg[1] below is a real character.
        if (arg.size() < 2 || arg[0] != '-') return Fail(arg, "not a switch");
        const char letter = arg[1];
        const std::string value = arg.substr(2);
        int64_t n = 0;
        switch (letter) {
        case 'p':
            // Port 0 must stay out: PxParseSwitches reads it as the switch not having been given.
            if (!Number(arg, value, 1, 65535, &n)) return false;
            out->port = static_cast<uint16_t>(n);
            return true;
        case 'S':
            if (!PxParseInteger(value, &n)) return Fail(arg, "the size is not a decimal number");
            // "-S0" and "-S-5" both end as 0, the same as no "-S" at all.
            if (n <= 0) {
                warnings->push_back("switch \"" + arg + "\": no usable size, the default is used");
                n = 0;
            } else if (n < PX_MIN_CACHE_MB || n > PX_MAX_CACHE_MB) {
                // The library never sets a size outside its range; a size
                // beyond it would only fill the disk (or be no cache at all).
                const int64_t clamped = n < PX_MIN_CACHE_MB ? PX_MIN_CACHE_MB : PX_MAX_CACHE_MB;
                warnings->push_back("switch \"" + arg + "\": the size is outside " + std::to_string(PX_MIN_CACHE_MB) +
                                    ".." + std::to_string(PX_MAX_CACHE_MB) + " MB; " + std::to_string(clamped) +
                                    " MB is used");
                // "-S10" becomes 32 and "-S5000" becomes 1024, so the narrowing below loses
                // nothing.
                n = clamped;
            }
            out->cacheSizeMB = static_cast<uint32_t>(n);
            return true;
        case 'K':
        case 'Z':
            if (!value.empty()) return Fail(arg, "takes no value");
            (letter == 'K' ? out->clearCache : out->zFlag) = true;
            return true;
        case 'P': Text(&out->parentIp, value); return true;
        case 'u': Text(&out->screenName, value); return true;
        case 'G': Text(&out->extraArgument, value); return true;
        case 'N': Text(&out->destinations, value); return true;
        case 'L':
            if (value.empty()) return Fail(arg, "the access log's file is missing (\"-L-\" for standard error)");
            Text(&out->accessLog, value);
            return true;
        case 'b': Text(&out->listenAddress, value); return true;
        case 'C': Text(&out->credentialsFile, value); return true;
        case 'Y':
            // A bare "-Y" means 2048 KiB. A written value starts at 1, because 0 stands for
            // pushing being off, and ends at 1048576 KiB, which is 1 GiB.
            if (value.empty()) n = PX_PUSH_DEFAULT_KB;
            else if (!Number(arg, value, 1, 1024 * 1024, &n)) return false;
            out->pushBudgetKB = static_cast<uint32_t>(n);
            return true;
        case 'A': Text(&out->clientIp, value); return true;
        case 'a': Text(&out->clientCookie, value); return true;
        case 'd': return ParentPort(arg, value, &out->parentCompressedPort);
        case 'D': return ParentPort(arg, value, &out->parentUncompressedPort);
        case 's': return ParentPort(arg, value, &out->sslPort);
        case 'l': return ParentPort(arg, value, &out->sslParentPort);
        case 'x':
            if (!value.empty()) return Fail(arg, "the value goes in the next argument (\"-x 1\")");
            // Has to come before args[*next] is read, since "-x" may be the last argument.
            if (*next == args.size()) return Fail(arg, "the value is missing");
            // The next argument is the value even when it starts with '-': "-x -1" gives -1, while
            // "-x -K" is refused as not a number.
            if (!Number(arg + " " + args[*next], args[*next], INT32_MIN, INT32_MAX, &n)) return false;
            // Skips the value too, or the loop would take it for a switch of its own.
            ++*next;
            out->ppFlag = static_cast<int32_t>(n);
            return true;
        case 'c':
            if (!Number(arg, value, 0, 1, &n)) return false;
            out->compression = static_cast<int32_t>(n);
            return true;
        case 'H':
            // The comparison is made in 64 bits, so 4294967295 passes and still fits hostPid.
            if (!Number(arg, value, 1, UINT32_MAX, &n)) return false;
            out->hasHost = true;
            out->hostPid = static_cast<uint32_t>(n);
            return true;
        default: return Fail(arg, "unknown switch");
        }
    }
};

}  // namespace

int PxParseSwitches(const std::vector<std::string> &args, PxSwitches *out, std::vector<std::string> *warnings,
                    std::string *error)
{
    *out = PxSwitches();
    SwitchParser parser{out, warnings, error};
    // There is no increment here because One advances i by one, or by two for "-x". A repeated
    // switch overwrites the earlier one.
    for (size_t i = 0; i < args.size();)
        if (!parser.One(args, &i)) return PX_EXIT_USAGE;
    if (out->port == 0) {
        *error = "the control port switch -p<port> is missing";
        return PX_EXIT_USAGE;
    }
    if (out->listenAddress.set) {
        // The dot count demands all four parts, so a short form such as "10.1" is refused whatever
        // OsParseIPv4 makes of it.
        const uint32_t address = OsParseIPv4(out->listenAddress.value.c_str());
        if (address == OS_INADDR_NONE ||
            std::count(out->listenAddress.value.begin(), out->listenAddress.value.end(), '.') != 3) {
            *error = "switch \"-b" + out->listenAddress.value + "\": not a dotted IPv4 address";
            return PX_EXIT_USAGE;
        }
        // Beyond loopback anyone may connect: only proven children are served.
        if (!out->credentialsFile.set || out->credentialsFile.value.empty()) {
            *error = "switch \"-b" + out->listenAddress.value +
                     "\": a proxy listening beyond loopback admits signed children only; give -C<credentials file>";
            return PX_EXIT_USAGE;
        }
    }
    // This covers "-C" without "-b"; with "-b" an empty value has already been refused above.
    if (out->credentialsFile.set && out->credentialsFile.value.empty()) {
        *error = "switch \"-C\": the credentials file is missing";
        return PX_EXIT_USAGE;
    }
    return 0;
}
