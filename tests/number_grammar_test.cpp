// One number grammar for every front end: the parsers themselves, panelctl's
// addresses and values, its simulator commands, modbus-sim's options and live
// commands and panel-host's options, each against the one table of texts.
#include <signal.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_socket.h"
#include "host_harness.h"
#include "line_text.h"
#include "number_cases.h"
#include "number_grammar.h"
#include "panel_address.h"

namespace plc_test {
namespace {

// A refusal of a command line: status 2 and one line on standard error.
void expect_usage_refusal(const CommandResult &r, const std::string &words) {
    // Nothing may reach standard output, so a command that refuses its arguments must do so before
    // it prints any result.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.out, "");
}

// What a refusal names: the text as given, or an unknown option where a
// command line reads it as one (a value of an option is read as the value).
std::string refused_words(const std::string &text, const std::string &words) {
    // With a start position of 0, rfind matches only at the beginning, so this is a prefix test:
    // "--5" is refused as an unknown option, while "-5" keeps the caller's words.
    return text.rfind("--", 0) == 0 ? "unknown option '" + text + "'" : words;
}

// How a refusal names an LW address: by its number where it has one.
std::string shown_lw(const NumberText &t) {
    // A number is shown in plain decimal, so a text 0x10 of value 16 appears as LW16. Negative
    // numbers, texts with a leading plus and the value LONG_MAX appear as they were typed.
    // Indexing an empty text is defined and yields a null character.
    const bool plain = t.number && t.value >= 0 && t.value != LONG_MAX && t.text[0] != '+';
    return "LW" + (plain ? std::to_string(t.value) : t.text);
}

// Words of the simulator's command language never hold blanks.
bool is_word(const std::string &text) {
    return !text.empty() && text.find(' ') == std::string::npos;
}

// The accepted texts of the table within min..max, joined by commas.
std::string accepted_list(long min, long max, std::vector<long> *values) {
    // The list and the values grow in step, so the value at index k belongs to entry k of the
    // list; callers use k as the register number. Values are appended, so the vector must arrive
    // empty.
    std::string list;
    for (const NumberText &t : number_texts()) {
        if (!takes(t, min, max))
            continue;
        list += (list.empty() ? "" : ",") + t.text;
        values->push_back(t.value);
    }
    return list;
}

// Runs each text through the number parser and the address parser in this process, so a failure
// here points at the grammar and not at a front end's use of it.
TEST(NumberGrammar, TheParsersTakeExactlyTheTable) {
    for (const NumberText &t : number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        // The second range also admits the negative half of a signed 16-bit word: -1 is refused by
        // the first range and taken by the second.
        for (const auto &range : {std::make_pair(0L, 65535L), std::make_pair(-32768L, 65535L)}) {
            long value = -99;
            const bool took = tools::parse_number(t.text, range.first, range.second, &value);
            EXPECT_EQ(took, takes(t, range.first, range.second));
            if (took) {
                EXPECT_EQ(value, t.value);
            }
        }
        // The lower-case prefix must be accepted too, and address_name must give it back as LW
        // with the number in plain decimal.
        tools::PanelAddress a;
        std::string why;
        const tools::AddressFault fault =
            tools::parse_panel_address("lw" + t.text, tools::AddressUse::write, &a, &why);
        EXPECT_EQ(fault == tools::AddressFault::none, takes(t, 0, 8999)) << why;
        if (fault == tools::AddressFault::none) {
            EXPECT_TRUE(a.word);
            EXPECT_EQ(a.number, static_cast<uint32_t>(t.value));
            EXPECT_EQ(tools::address_name(a), "LW" + std::to_string(t.value));
        } else {
            // Both sides are truth values: 9000 to 9999 must be refused as read-only, and any
            // other refused text must give a different fault.
            EXPECT_EQ(fault == tools::AddressFault::read_only, takes(t, 9000, 9999)) << why;
            // The command line tools promise refusals of a single line, so the reason may not hold
            // a line break.
            EXPECT_EQ(why.find('\n'), std::string::npos);
        }
    }
}

TEST(NumberGrammar, ParityAndFramingHaveOneNameEach) {
    for (uint8_t code = 0; code < 3; ++code) {
        // No parity code is 9, so a parser that reports success without storing a result fails the
        // next comparison.
        uint8_t parsed = 9;
        EXPECT_TRUE(tools::parse_parity(tools::parity_name(code), &parsed));
        EXPECT_EQ(parsed, code);
        tools::LineSettings line;
        line.parity = code;
        tools::LineSettings back;
        ASSERT_TRUE(tools::parse_framing(tools::framing_text(line), &back));
        EXPECT_EQ(back.parity, code);
    }
    // A code without a name is not shown as one that has a name.
    EXPECT_STREQ(tools::parity_name(3), "unknown");
    // Code 7 has no name, so the framing keeps its data and stop bits and shows a question mark
    // for the parity.
    EXPECT_EQ(tools::framing_text(tools::LineSettings{9600, 7, 8, 1}), "8?1");
    // Names match exactly: other letter case, abbreviations and a trailing blank are refused, and
    // a refusal leaves the output as it was.
    for (const char *text : {"", "NONE", "Even", "e", "mark", "space", "even "}) {
        uint8_t parsed = 9;
        EXPECT_FALSE(tools::parse_parity(text, &parsed)) << text;
        EXPECT_EQ(parsed, 9);
    }
}

// panelctl get and set, with LW read and written directly in the host's area.
TEST(NumberGrammar, PanelctlAddressesAndValues) {
    RunningHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    uint16_t *words = static_cast<uint16_t *>(shmat(host.ids().lw_shmid, nullptr, 0));
    // shmat reports failure as -1 and not as a null pointer.
    ASSERT_NE(words, reinterpret_cast<uint16_t *>(-1));
    // XOR with a constant gives each address a different word, so a read from the wrong address
    // shows. LW100 starts as 0x0064 ^ 0x5A5A = 0x5A3E, which is 23102.
    for (uint32_t n = 2; n < 10000; ++n)
        words[n] = static_cast<uint16_t>(n ^ 0x5A5A);
    constexpr uint32_t kTarget = 100;
    for (const NumberText &t : number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        if (t.number && t.value >= 0 && t.value < 2)
            continue;  // LW0 and LW1 are the driver's
        CommandResult got = panelctl(host.state_file(), {"get", "LW" + t.text});
        if (takes(t, 0, 9999)) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, std::to_string(t.value ^ 0x5A5A) + "\n");
        } else {
            expect_usage_refusal(got, shown_lw(t));
        }

        // Writing stops at 8999 although reading goes on to 9999. No word of the starting pattern
        // equals 0xBEEF, so finding it proves that the write arrived.
        CommandResult set_at = panelctl(host.state_file(), {"set", "LW" + t.text, "0xBEEF"});
        if (takes(t, 0, 8999)) {
            EXPECT_EQ(set_at.status, 0) << set_at.err;
            EXPECT_EQ(words[t.value], 0xBEEF);
            // Puts the pattern back, because another text of the table may name the same address
            // and read it.
            words[t.value] = static_cast<uint16_t>(t.value ^ 0x5A5A);
        } else {
            expect_usage_refusal(set_at, shown_lw(t));
        }

        // Set anew for each text, so that a refused value can be seen to have left the word alone.
        words[kTarget] = 0x1234;
        CommandResult set_to = panelctl(host.state_file(), {"set", "LW100", t.text});
        if (takes(t, -32768, 65535)) {
            EXPECT_EQ(set_to.status, 0) << set_to.err;
            // The cast gives the two's complement word: -1 is stored as 65535 and -32768 as
            // 0x8000.
            EXPECT_EQ(words[kTarget], static_cast<uint16_t>(t.value));
        } else {
            expect_usage_refusal(set_to,
                                 refused_words(t.text, "bad value '" + t.text + "' for LW100"));
            EXPECT_EQ(words[kTarget], 0x1234);
        }
    }
    shmdt(words);
}

// panel-host's registers option, and panelctl's simulator commands that the
// host's simulator parses.
TEST(NumberGrammar, PanelHostOptionsAndPanelctlSimCommands) {
    std::vector<long> values;
    const std::string list = accepted_list(0, 65535, &values);
    RunningHost host({"--lb0", "0", "--sim-pattern", "fixed", "--sim-registers", list});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    // This check must come before the loop below, which overwrites HR0 and does not restore it.
    for (size_t k = 0; k < values.size(); ++k) {
        CommandResult r = panelctl(host.state_file(), {"sim", "get", "HR" + std::to_string(k)});
        EXPECT_EQ(r.out, "HR" + std::to_string(k) + " " + std::to_string(values[k]) + "\n")
            << r.err;
    }
    for (const NumberText &t : number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        if (!is_word(t.text))
            continue;
        CommandResult set = panelctl(host.state_file(), {"sim", "set", "HR0", t.text});
        CommandResult get = panelctl(host.state_file(), {"sim", "get", "HR0"});
        if (takes(t, 0, 65535)) {
            EXPECT_EQ(set.status, 0) << set.err;
            EXPECT_EQ(get.out, "HR0 " + std::to_string(t.value) + "\n");
        } else {
            // Status 2 means that panelctl took the text for an option and refused it itself;
            // status 1 reports a value refused by the simulator.
            EXPECT_EQ(set.status, t.text.rfind("--", 0) == 0 ? 2 : 1);
            EXPECT_NE(set.err.find(refused_words(t.text, "bad value '" + t.text + "' for HR0")),
                      std::string::npos)
                << set.err;
        }
    }
    TempDir dir;
    for (const NumberText &t : number_texts()) {
        // Accepted texts were already tried together in the list above. Here each refused one
        // follows a good entry, which must not save the list; the leading "0," also keeps a text
        // with dashes from looking like an option.
        if (takes(t, 0, 65535))
            continue;
        SCOPED_TRACE("'" + t.text + "'");
        CommandResult r = run_command({kPanelHost, "--state-file", dir.file("state"), "--duration",
                                       "0.1", "--sim-registers", "0," + t.text});
        expect_usage_refusal(r, "bad --sim-registers '0," + t.text + "'");
    }
}

// modbus-sim's options and the commands on its control socket.
TEST(NumberGrammar, ModbusSimOptionsAndLiveCommands) {
    TempDir dir;
    PtyPair line;
    std::vector<long> values;
    const std::string list = accepted_list(0, 65535, &values);
    const std::string control = dir.file("control.sock");
    Process sim({kModbusSimTool, "--fd", std::to_string(line.master()), "--registers", list,
                 "--holding", "65536", "--fill", "address", "--control", control});
    ASSERT_TRUE(wait_for_line(sim, "^ready$", deadline_in(10000))) << sim.err();
    // A refused command still counts as a completed exchange: its answer begins with "error: ",
    // and only a failed exchange is reported here.
    auto command = [&](const std::string &text) {
        std::string answer, error;
        EXPECT_TRUE(modbus_sim::send_control_command(control, text, &answer, &error)) << error;
        return answer;
    };
    // The listed values, then each register its own address.
    auto value_at = [&](long n) { return n < static_cast<long>(values.size()) ? values[n] : n; };
    for (size_t k = 0; k < values.size(); ++k)
        EXPECT_EQ(command("get HR" + std::to_string(k)),
                  "HR" + std::to_string(k) + " " + std::to_string(values[k]));
    // This register lies beyond the listed values, so it starts out holding its own address.
    constexpr int kFilled = 40000;
    for (const NumberText &t : number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        if (!is_word(t.text))
            continue;
        // The same text is tried as a value and then as an address. If it means 40000, the set
        // stores 40000 in HR40000, which is also what the get expects.
        const std::string set = command("set HR" + std::to_string(kFilled) + " " + t.text);
        const std::string get = command("get HR" + t.text);
        if (takes(t, 0, 65535)) {
            EXPECT_EQ(set, "ok: set HR" + std::to_string(kFilled) + " " + std::to_string(t.value));
            EXPECT_EQ(get,
                      "HR" + std::to_string(t.value) + " " + std::to_string(value_at(t.value)));
            // Restores the register's own address, so that a later text naming HR40000 still reads
            // the expected value.
            command("set HR" + std::to_string(kFilled) + " " + std::to_string(kFilled));
        } else {
            EXPECT_EQ(set.rfind("error: bad value '" + t.text + "'", 0), 0u) << set;
            EXPECT_EQ(get.rfind("error: ", 0), 0u) << get;
        }
    }
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(5000));
    EXPECT_EQ(sim.exit_status(), 0) << sim.err();

    for (const NumberText &t : number_texts()) {
        SCOPED_TRACE("'" + t.text + "'");
        // A text with leading dashes stands where the option's value belongs, so it is refused as
        // a bad value and not as an unknown option.
        if (!takes(t, 0, 65535))
            expect_usage_refusal(run_command({kModbusSimTool, "--fd", "0", "--registers", t.text}),
                                 "bad --registers '" + t.text + "'");
        // The slave address has a narrower range, so 0 and 248 are refused here although both are
        // good register values.
        if (!takes(t, 1, 247))
            expect_usage_refusal(run_command({kModbusSimTool, "--fd", "0", "--slave", t.text}),
                                 "bad --slave '" + t.text + "'");
    }
}

}  // namespace
}  // namespace plc_test
