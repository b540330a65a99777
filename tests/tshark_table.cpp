/*
 * Runs tshark over a capture and splits its tab-separated output into rows, with columns in the
 * order the fields were asked for.
 */
#include "tshark_table.h"

#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace capture_test {

std::vector<std::vector<std::string>> tshark_fields(const std::string &tshark,
                                                    const std::string &path,
                                                    const std::vector<std::string> &fields) {
    std::vector<std::string> args = {tshark, "-r",    path, "-o", "mbrtu.crc_verification:TRUE",
                                     "-T",   "fields"};
    for (const std::string &field : fields) {
        args.push_back("-e");
        args.push_back(field);
    }
    plc_test::CommandResult result = plc_test::run_command(args, kToolTimeoutMs);
    // A fatal ASSERT needs a void function, so a failed run is recorded here and whatever was
    // printed is still returned.
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
        std::vector<std::string> row;
        size_t at = 0;
        for (size_t tab; (tab = text.find('\t', at)) != std::string::npos; at = tab + 1)
            row.push_back(text.substr(at, tab - at));
        // The rest after the last tab counts even when empty: "a\t\t" gives "a", "", "", so absent
        // fields keep their column.
        row.push_back(text.substr(at));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace capture_test
