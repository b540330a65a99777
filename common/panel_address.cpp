/*
 * Turns text such as "lw010" into a PanelAddress and turns addresses back into text. Parsing
 * checks the form first, then the readable range, then the writable one, so the fault returned is
 * the first that applies. Both outputs follow one pattern: a refusal fills *why, success fills
 * *address.
 */
#include "panel_address.h"

#include <limits.h>

#include "number_grammar.h"
#include "plc_driver.h"

namespace tools {

std::string address_name(const PanelAddress &address) {
    return (address.word ? "LW" : "LB") + std::to_string(address.number);
}

std::string area_range(bool word, uint32_t limit) {
    const std::string area = word ? "LW" : "LB";
    // The limit is exclusive: 9000 with word set gives "LW0..LW8999". A limit of 0 would wrap in
    // the subtraction.
    return area + "0.." + area + std::to_string(limit - 1);
}

AddressFault parse_panel_address(const std::string &text, AddressUse use, PanelAddress *address,
                                 std::string *why) {
    const bool area_named = text.size() >= 2 && (text[0] == 'L' || text[0] == 'l') &&
                            (text[1] == 'B' || text[1] == 'b' || text[1] == 'W' || text[1] == 'w');
    if (!area_named) {
        *why = "'" + text + "' is not an address (" + area_range(false, PLC_READ_LIMIT) + " or " +
               area_range(true, PLC_READ_LIMIT) + ")";
        return AddressFault::not_an_address;
    }
    const bool word = text[1] == 'W' || text[1] == 'w';
    const std::string digits = text.substr(2);
    if (!is_number(digits, false)) {
        *why = "'" + text + "' is not an address (" + area_range(word, PLC_READ_LIMIT) + ")";
        return AddressFault::not_an_address;
    }
    long n;
    // A number too large for a long is named as it was written.
    const std::string name = parse_number(digits, 0, LONG_MAX, &n)
                                 ? (word ? "LW" : "LB") + std::to_string(n)
                                 : (word ? "LW" : "LB") + digits;
    // The parse above accepts up to LONG_MAX just to get a normalised name for the message; this
    // one applies the panel's bound and leaves in n the number that is stored.
    if (!parse_number(digits, 0, PLC_READ_LIMIT - 1, &n)) {
        *why = name + " is out of range (" + area_range(word, PLC_READ_LIMIT) + ")";
        return AddressFault::out_of_range;
    }
    // Reached with n already inside the readable range, so a write to LW9000 is called read-only,
    // not out of range.
    if (use == AddressUse::write && n >= static_cast<long>(PLC_WRITE_LIMIT)) {
        *why = name + " is read-only (writable: " + area_range(word, PLC_WRITE_LIMIT) + ")";
        return AddressFault::read_only;
    }
    address->word = word;
    address->number = static_cast<uint32_t>(n);
    return AddressFault::none;
}

}  // namespace tools
