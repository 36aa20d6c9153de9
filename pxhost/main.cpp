// pxhost: a command-line host that loads the library the way any host does
// (through the loader, by ordinal): a foreground session driven from
// standard input, one-shot commands for scripts, and a scripted demo.
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"

namespace {

// Printed on standard output when asked for, and on standard error behind the message when the
// command line is wrong. It ends in its own newline, so neither place adds one.
const char USAGE[] = "usage: pxhost COMMAND [OPTIONS]\n"
                     "  run --dir DIR ...     a session in the foreground, commands on standard input\n"
                     "  demo                  a short scripted session showing every feature\n"
                     "  cache-info DIR        cache sizes: current, maximum and default\n"
                     "  stats DIR             the statistics, decoded\n"
                     "  clear-cache DIR       clear the proxy's cache\n"
                     "  status [DIR|--port N] the running proxy's status\n"
                     "  events DIR            follow the events of the pxhost run in DIR\n"
                     "  --help, --version\n"
                     "'pxhost COMMAND --help' describes each command and its exit codes.\n"
                     "--json (run and the one-shot commands) prints one JSON object per answer\n"
                     "or event instead of a line. Options common to the library commands:\n"
                     "  --library PATH  the library (default: its usual name, beside pxhost first)\n"
                     "  --proxy PATH    pxproxy (default: beside pxhost)\n";

}  // namespace

// The handler gets the arguments shifted by one, with its own name at index 0: `pxhost stats D
// --json` calls StatsCommand with argc 3 and argv "stats", "D", "--json". That is why the handlers
// start parsing at 1.
int main(int argc, char **argv)
{
    pxhost::IgnoreBrokenPipes();
    // Without an argument the name stays empty, matches no row below and ends at "a command is
    // missing".
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return pxhost::EXIT_OK;
    }
    if (command == "--version") {
        std::printf("pxhost %d.%d.%d\n", RAZOVA_VERSION_MAJOR, RAZOVA_VERSION_MINOR, RAZOVA_VERSION_PATCH);
        return pxhost::EXIT_OK;
    }
    // A new command needs a row here and a line in USAGE; nothing ties the two together.
    struct {
        const char *name;
        int (*run)(int, char **);
    } const commands[] = {
        {"run", &pxhost::RunCommand},
        {"demo", &pxhost::DemoCommand},
        {"cache-info", &pxhost::CacheInfoCommand},
        {"stats", &pxhost::StatsCommand},
        {"clear-cache", &pxhost::ClearCacheCommand},
        {"status", &pxhost::StatusCommand},
        {"events", &pxhost::EventsCommand},
    };
    // Names match whole and in their exact case. The handler's return value becomes the process's
    // exit code.
    for (const auto &c : commands)
        if (command == c.name) return c.run(argc - 1, argv + 1);
    // The joined string is a temporary that lives until the call is over, so its c_str() holds
    // while fprintf reads it.
    std::fprintf(stderr, "pxhost: %s\n%s",
                 command.empty() ? "a command is missing" : ("unknown command " + command).c_str(), USAGE);
    return pxhost::EXIT_USAGE;
}
