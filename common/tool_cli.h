// How every tool reads its command line: CLI11 underneath, with the tools'
// own --help text and one-line errors ("tool: message (try --help)" on
// standard error, exit status 2).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tools {

// The project's version, as --version prints it.
const char *version();

// An app named after the tool whose -h/--help prints usage and whose
// --version prints "<tool> <version>".
void setup_app(CLI::App &app, const std::string &usage);

// Parses argv; returns only when the command line is good. Help and version
// end the process with status 0, a refused command line with status 2.
void parse_or_exit(CLI::App &app, int argc, char **argv);

[[noreturn]] void usage_error(const std::string &tool, const std::string &message);

// An option that takes a path into *path; an empty one is refused as
// "NAME needs a path", since it would name no file yet look given.
CLI::Option *add_path_option(CLI::App &app, const std::string &name, std::string *path);

// --duration SECONDS into *seconds: a number more than 0 and at most
// kMaxDurationS (about 31 years: a bound, not a limit anyone meets).
constexpr double kMaxDurationS = 1e9;
CLI::Option *add_duration_option(CLI::App &app, double *seconds);

// text broken into lines of at most 79 characters for a usage text whose
// first line already holds column characters; the lines after it are
// indented to that column.
std::string wrap_usage(const std::string &text, size_t column);

}  // namespace tools
