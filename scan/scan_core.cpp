/*
 * Works through a scan plan one try at a time: sets the line, sends one poll, judges what came
 * back and reports it to the listener. run_scan drives the loop and judge turns each finished
 * exchange into a hit, a near miss or silence, with classify adding the line monitor's description
 * and near_miss_hint the advice. Unless all tries were requested, the first hit leaves at most one
 * more try, the same address at the other stop bits. Failures and interruptions leave the loop by
 * the same exit as success, so the device is restored and the listener told in those cases too.
 */
#include "scan_core.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <numeric>

#include "line_monitor.h"
#include "modbus_frame.h"
#include "monotonic_clock.h"

namespace scan {
namespace {

// "4800 and 19200": the rates beside baud in the driver's table.
std::string neighbour_rates(int32_t baud) {
    // At either end of the table only one neighbour exists and is named alone; a negative row
    // gives an empty string.
    int row = plc::rate_row(baud);
    // The table runs fastest first: the slower neighbour is named first.
    std::vector<std::string> rates;
    if (row >= 0 && row + 1 < plc::kRateCount)
        rates.push_back(std::to_string(plc::kRateTable[row + 1].bits_per_second));
    if (row > 0)
        rates.push_back(std::to_string(plc::kRateTable[row - 1].bits_per_second));
    if (rates.size() == 2)
        return rates[0] + " and " + rates[1];
    return rates.empty() ? std::string() : rates[0];
}

// The request itself came back: an adapter that hears its own sending.
bool starts_with_echo(const std::vector<uint8_t> &bytes, const uint8_t *request) {
    // The size test keeps memcmp within the received bytes. Only the start is compared, so an echo
    // followed by a real reply is recognised too.
    return bytes.size() >= static_cast<size_t>(plc::kRequestSize) &&
           memcmp(bytes.data(), request, plc::kRequestSize) == 0;
}

// What a near miss means and what to try next.
std::string near_miss_hint(const TryResult &result, const plc::ReplyCheck &check,
                           const uint8_t *request) {
    const LineSettings &line = result.attempt.line;
    const std::string rate = std::to_string(line.baud);
    const std::string elsewhere = "try the other framings at " + rate + " (--rates " + rate +
                                  " --all) and the rates beside it (" + neighbour_rates(line.baud) +
                                  ")";
    // Tested before the reply kinds, since an echo would otherwise get advice about rates and
    // framings that cannot cure it.
    if (starts_with_echo(result.bytes, request))
        return "the request came back as it was sent: the adapter hears its own sending "
               "(an RS-485 adapter whose receiver stays on, or a loopback), and the driver "
               "would take the echo for the reply: switch the echo off";
    switch (check.kind) {
        case plc::ReplyKind::wrong_slave:
            // Without a matching CRC the address byte proves nothing, so that case falls through
            // to the general hint at the end.
            if (check.crc_matches)
                return "a sound reply from slave " + std::to_string(check.slave) +
                       " to a request for slave " + std::to_string(result.attempt.slave) +
                       ": the line is right, but the device answers at an address it was "
                       "not asked at";
            break;
        case plc::ReplyKind::bad_crc:
            return "a reply of the right shape whose CRC does not match: the rate is right "
                   "or close and a bit now and then is lost; " +
                   elsewhere + ", then look at the wiring and the line's termination";
        case plc::ReplyKind::truncated:
            return "fewer bytes than a reply, then silence: " + elsewhere;
        default:
            break;
    }
    return "bytes that make no reply: a device answers near this setting; " + elsewhere;
}

// The line monitor's reading of what the driver read: the request, then
// the reply as one frame, however many reads it took (a loaded machine
// reads a slow reply in pieces with gaps that are not on the wire).
void classify(const LineSettings &line, const uint8_t *request, const Exchange &exchange,
              TryResult *result) {
    // Needs at least one received piece, because pieces.front() is read below; judge returns for
    // an empty exchange before calling this.
    line::LineMonitor monitor(line, exchange.write_end_ns);
    monitor.add_listener([result](const line::FrameEvent &event) {
        if (event.direction != line::Direction::rx || event.kind == line::FrameKind::timeout)
            return;
        // The monitor may report several frames for one reply: the first names the kind, while the
        // texts of all are joined with "; ".
        if (result->kind.empty())
            result->kind = line::kind_name(event.kind);
        result->text += (result->text.empty() ? "" : "; ") + event.text;
    });
    monitor.bytes(line::Direction::tx, request, plc::kRequestSize, exchange.write_end_ns);
    // All bytes are passed at the time of the first piece, which hides the gaps between reads from
    // the monitor.
    monitor.bytes(line::Direction::rx, exchange.bytes.data(),
                  static_cast<int>(exchange.bytes.size()), exchange.pieces.front().t_ns);
    monitor.finish(exchange.end_ns);
}

TryResult judge(const Try &attempt, const Exchange &exchange) {
    TryResult result;
    result.attempt = attempt;
    // Counted from the end of sending, so the time the request itself took is left out.
    result.elapsed_ns = exchange.end_ns - exchange.write_end_ns;
    result.bytes = exchange.bytes;
    if (exchange.bytes.empty()) {
        result.outcome = Outcome::silent;
        return result;
    }
    // Built from the same kPollRequest values as the poll in run_scan. The two must stay alike, or
    // the reply would be checked, and an echo compared, against a request that was not sent.
    const plc::ReadRequest request{attempt.slave, plc::kPollRequest.first, plc::kPollRequest.count};
    uint8_t frame[plc::kRequestSize];
    plc::build_read_request(request, frame);
    classify(attempt.line, frame, exchange, &result);

    // The driver's own check decides; an exception reply is a sound frame
    // too: the line is right, only the registers are refused.
    plc::ReplyCheck check = plc::check_read_reply(request, exchange.bytes.data(),
                                                  static_cast<int>(exchange.bytes.size()));
    if (check.kind == plc::ReplyKind::valid) {
        result.outcome = Outcome::hit;
        result.registers.assign(check.registers, check.registers + request.count);
    } else if (check.kind == plc::ReplyKind::exception) {
        result.outcome = Outcome::hit;
        result.exception = true;
        result.exception_code = check.exception_code;
    } else {
        // The hint reads the attempt and the bytes from result, so both are filled in before this
        // call.
        result.outcome = Outcome::near_miss;
        result.hint = near_miss_hint(result, check, frame);
    }
    return result;
}

// Index of line among the plan's settings, or -1.
int setting_index(const ScanPlan &plan, const LineSettings &line) {
    for (size_t k = 0; k < plan.settings.size(); ++k) {
        if (same_setting(plan.settings[k], line))
            return static_cast<int>(k);
    }
    return -1;
}

// Marks the hits whose line at the other stop bits answered at the same address.
void mark_twins(std::vector<TryResult> *hits) {
    // Runs once the scan is over, because a hit's twin may have been tried after it. Each hit is
    // compared with the whole list.
    for (TryResult &hit : *hits) {
        const LineSettings twin = stop_bit_twin(hit.attempt.line);
        hit.twin_answers = std::any_of(hits->begin(), hits->end(), [&](const TryResult &other) {
            return other.attempt.slave == hit.attempt.slave &&
                   same_setting(other.attempt.line, twin);
        });
    }
}

}  // namespace

const char *outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::hit:
            return "hit";
        case Outcome::near_miss:
            return "near_miss";
        case Outcome::silent:
            return "silent";
        case Outcome::refused:
            return "refused";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new outcome is not handled.
    return "silent";
}

ScanSummary run_scan(ScanDevice &device, const ScanRequest &request, int stop_fd,
                     ScanListener &listener) {
    const ScanPlan &plan = request.plan;
    // Tries are numbered setting by setting, so try k is address k % slaves of setting k / slaves.
    // With 5 addresses, try 12 is the third address of the third setting.
    const int slaves = static_cast<int>(plan.slaves.size());
    ScanSummary summary;
    summary.planned = plan.tries();
    listener.planned(plan, device.pseudo_terminal());
    const int64_t start_ns = plc::monotonic_ns();

    // Holds try numbers in the order they run. It starts as 0, 1, 2 and so on, and gains one entry
    // when a hit's twin is moved forward.
    std::vector<int> order(static_cast<size_t>(summary.planned));
    std::iota(order.begin(), order.end(), 0);
    std::vector<bool> done(order.size(), false);
    // An upper estimate that assumes silence everywhere; each finished try takes its full silent
    // time off, even if it was answered sooner.
    int64_t left_ns = worst_case_ns(plan);
    bool line_set = false;
    LineSettings current;
    bool last_try = false;

    // Walks by index and asks for the size each round, because the insert below may grow the
    // vector and move its storage.
    for (size_t q = 0; q < order.size(); ++q) {
        const int k = order[q];
        // Skips the remaining addresses of a setting the device has refused.
        if (done[static_cast<size_t>(k)])
            continue;
        const Try attempt = plan.at(k);
        listener.trying(summary.done + 1, summary.planned, attempt, left_ns);

        // The line is set once per setting, not per address. After a refusal line_set is false, so
        // the next try sets the line whatever current holds.
        if (!line_set || !same_setting(current, attempt.line)) {
            LineSettings kept;
            std::string error;
            line_set = device.set_line(attempt.line, &kept, &error);
            current = attempt.line;
            // Error text means the device failed and ends the scan. A false return without text
            // means only that this setting was refused, and the scan goes on.
            if (!error.empty()) {
                summary.failure = error;
                break;
            }
            if (!line_set) {
                // Every address at this setting is refused alike.
                const int first = k - k % slaves;
                for (int s = first; s < first + slaves; ++s) {
                    if (!done[static_cast<size_t>(s)]) {
                        done[static_cast<size_t>(s)] = true;
                        ++summary.done;
                        left_ns -= silent_try_ns(attempt.line);
                    }
                }
                TryResult refused;
                // Taken after all the setting's addresses were counted, so the listener sees one
                // result whose index jumps, for example from 10 to 15.
                refused.index = summary.done;
                refused.attempt = attempt;
                refused.outcome = Outcome::refused;
                refused.kept = kept;
                summary.refused.push_back(refused);
                listener.tried(refused);
                if (last_try)
                    break;
                continue;
            }
        }

        const plc::ReadRequest poll{attempt.slave, plc::kPollRequest.first,
                                    plc::kPollRequest.count};
        Exchange exchange = device.exchange(poll, plc::reply_waits(attempt.line), stop_fd);
        // Checked before the write and read errors: an interrupted exchange is neither judged nor
        // counted as done, and is no failure.
        if (exchange.interrupted) {
            summary.interrupted = true;
            break;
        }
        if (!exchange.written) {
            summary.failure =
                device.path() + ": the request cannot be written: " +
                (exchange.write_error == ETIMEDOUT ? std::string("the line takes no bytes")
                                                   : std::string(strerror(exchange.write_error)));
            break;
        }
        if (exchange.read_error != 0) {
            summary.failure =
                device.path() + ": " +
                (exchange.read_error == EIO ? std::string("the line hung up")
                                            : std::string(strerror(exchange.read_error)));
            break;
        }
        done[static_cast<size_t>(k)] = true;
        left_ns -= silent_try_ns(attempt.line);
        TryResult result = judge(attempt, exchange);
        result.index = ++summary.done;
        if (result.outcome == Outcome::hit)
            summary.hits.push_back(result);
        else if (result.outcome == Outcome::near_miss)
            summary.near_misses.push_back(result);
        listener.tried(result);

        // Stands before the hit test, so an answering twin does not set off a search for its own
        // twin.
        if (last_try)
            break;
        if (result.outcome == Outcome::hit && !request.all) {
            // A receiver checks the first stop bit alone, so a device set to
            // one answers at the other too: that line is tried next, and last.
            last_try = true;
            int twin = setting_index(plan, stop_bit_twin(attempt.line));
            if (twin < 0)
                break;
            // The same address within the twin's setting: with 5 addresses, k = 12 and twin = 3
            // this gives 3 * 5 + 2 = 17.
            int twin_try = twin * slaves + k % slaves;
            // The twin may come earlier in the plan and have been tried already; then nothing is
            // left to do.
            if (done[static_cast<size_t>(twin_try)])
                break;
            left_ns = silent_try_ns(stop_bit_twin(attempt.line));
            // Placed directly after the current entry, so it runs next. The entries behind it are
            // not reached, as last_try ends the loop after it.
            order.insert(order.begin() + static_cast<long>(q) + 1, twin_try);
        }
    }
    mark_twins(&summary.hits);
    summary.elapsed_ns = plc::monotonic_ns() - start_ns;
    // The device is put back before anything is said: saying it may wait
    // on a slow output.
    device.restore();
    listener.finished(summary);
    return summary;
}

}  // namespace scan
