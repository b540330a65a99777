/*
 * Sets up a CLI11 app and turns each outcome of parsing into a return, a text on standard output
 * with status 0, or one line on standard error with status 2. setup_app has to run before
 * parse_or_exit, because it stores the usage text that help prints and lets unknown arguments
 * through to be reported here. The option helpers check values in callbacks that CLI11 runs while
 * parsing, and their ValidationError ends in the same one-line report.
 */
#include "tool_cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

#include <vector>

namespace tools {
namespace {

// The usage text of the app being parsed; one app per process.
std::string g_usage;

constexpr size_t kUsageWidth = 79;

}  // namespace

const char *version() { return PLC_PROJECT_VERSION; }

std::string wrap_usage(const std::string &text, size_t column) {
    std::string wrapped;
    // Counts the columns used on the current line; equal to column means the line has no word yet,
    // so no space goes before the next one.
    size_t line = column;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word: at 70 columns a word of 8 fits exactly (79), one of
        // 9 moves to the next line. A word too long for a whole line is not split.
        if (line > column && line + 1 + word.size() > kUsageWidth) {
            wrapped += "\n" + std::string(column, ' ');
            line = column;
        } else if (line > column) {
            wrapped += ' ';
            ++line;
        }
        wrapped += word;
        line += word.size();
        at = end + 1;
    }
    return wrapped;
}

void setup_app(CLI::App &app, const std::string &usage) {
    g_usage = usage;
    app.set_help_flag("-h,--help");
    // The name is read here, so the app must have it before this call.
    app.set_version_flag("--version", app.get_name() + " " + version());
    // Extras are reported here, in the tools' own words.
    app.allow_extras();
}

[[noreturn]] void usage_error(const std::string &tool, const std::string &message) {
    fprintf(stderr, "%s: %s (try --help)\n", tool.c_str(), message.c_str());
    exit(2);
}

void parse_or_exit(CLI::App &app, int argc, char **argv) {
    const std::string tool = app.get_name();
    // The more specific exceptions come first: all of them derive from ParseError, whose handler
    // would otherwise report help and version as errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        fputs(g_usage.c_str(), stdout);
        exit(0);
    } catch (const CLI::CallForVersion &e) {
        printf("%s\n", e.what());
        exit(0);
    } catch (const CLI::ArgumentMismatch &e) {
        // "--baud: ...": the option came more than once, or lacks its value.
        std::string what = e.what();
        size_t colon = what.find(':');
        if (colon != std::string::npos && what.compare(0, 2, "--") == 0) {
            const std::string name = what.substr(0, colon);
            const CLI::Option *option = app.get_option_no_throw(name);
            const size_t times = option != nullptr ? option->count() : 0;
            // "--baud 9600 --baud 19200" leaves two results and reads "given twice"; a single
            // option without its value leaves none and falls through to "needs a value".
            if (times > 1)
                usage_error(tool, "option '" + name + "' given " +
                                      (times == 2 ? "twice" : std::to_string(times) + " times"));
            usage_error(tool, "option '" + name + "' needs a value");
        }
        usage_error(tool, what);
    } catch (const CLI::ParseError &e) {
        usage_error(tool, e.what());
    }
    // Ends at the first extra, since usage_error does not return. A lone "-" counts as an
    // argument, not an option.
    for (const std::string &extra : app.remaining()) {
        if (extra.size() > 1 && extra[0] == '-')
            usage_error(tool, "unknown option '" + extra + "'");
        usage_error(tool, "unexpected argument '" + extra + "'");
    }
}

CLI::Option *add_path_option(CLI::App &app, const std::string &name, std::string *path) {
    // The name is copied into the callback but path is kept as a pointer, so its target must live
    // until parsing is done.
    return app.add_option_function<std::string>(name, [name, path](const std::string &v) {
        if (v.empty())
            throw CLI::ValidationError(name + " needs a path");
        *path = v;
    });
}

CLI::Option *add_duration_option(CLI::App &app, double *seconds) {
    return app.add_option_function<std::string>("--duration", [seconds](const std::string &v) {
        char *end = nullptr;
        // strtod sets errno on a range error but does not clear it, so an old value would refuse a
        // good number.
        errno = 0;
        const double d = strtod(v.c_str(), &end);
        // Each test stops a different input: an empty text converts nothing, "10s" leaves a rest,
        // and "inf" and "nan" parse but are not finite. NaN would pass both comparisons, hence the
        // isfinite test.
        if (errno != 0 || end == v.c_str() || *end != '\0' || !std::isfinite(d) || d <= 0 ||
            d > kMaxDurationS)
            throw CLI::ValidationError("bad --duration '" + v +
                                       "' (seconds, more than 0 and at most 1000000000)");
        *seconds = d;
    });
}

}  // namespace tools
