/*
 * Registers command-line options with CLI11 as callbacks that pass the raw text to the tools' own
 * parsers and turn a refusal into an exception through refuse_value. The callbacks run while the
 * command line is parsed and write through pointers captured at registration, so the targets must
 * outlive the parse. An option that is not given leaves its target as it was.
 */
#include "line_options.h"

#include <CLI/CLI.hpp>

namespace tools {

void refuse_value(const std::string &option, const std::string &value,
                  const std::string &expected) {
    throw CLI::ValidationError("bad " + option + " '" + value + "' (" + expected + ")");
}

void add_line_options(CLI::App &app, LineSettings *line) {
    app.add_option_function<std::string>("--baud", [line](const std::string &v) {
        if (!parse_rate(v, &line->baud))
            refuse_value("--baud", v, "one of " + rate_list());
    });
    app.add_option_function<std::string>("--parity", [line](const std::string &v) {
        if (!parse_parity(v, &line->parity))
            refuse_value("--parity", v, kParityChoices);
    });
    app.add_option_function<std::string>("--data-bits", [line](const std::string &v) {
        if (!parse_data_bits(v, &line->data_bits))
            refuse_value("--data-bits", v, "7 or 8");
    });
    app.add_option_function<std::string>("--stop-bits", [line](const std::string &v) {
        if (!parse_stop_bits(v, &line->stop_bits))
            refuse_value("--stop-bits", v, "1 or 2");
    });
}

// The callback runs after this function has returned, so name and min_count are captured by copy.
// With min_count 2 a refusal asks for "2 or more values 0..65535".
void add_register_option(CLI::App &app, const std::string &name, size_t min_count,
                         std::vector<uint16_t> *values) {
    app.add_option_function<std::string>(name, [name, min_count, values](const std::string &v) {
        if (!parse_register_list(v, min_count, values))
            refuse_value(name, v,
                         (min_count > 1 ? std::to_string(min_count) + " or more" : "one or more") +
                             " values 0..65535 or 0x0..0xFFFF, comma separated");
    });
}

void add_number_option(CLI::App &app, const std::string &name, long min, long max, int *value) {
    app.add_option_function<std::string>(name, [name, min, max, value](const std::string &v) {
        long n;
        // refuse_value throws, so n is never read unset. The cast below relies on the caller
        // choosing min and max within int.
        if (!parse_number(v, min, max, &n))
            refuse_value(name, v, range_text(min, max));
        *value = static_cast<int>(n);
    });
}

}  // namespace tools
