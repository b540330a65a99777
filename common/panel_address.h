// LB and LW addresses as every tool and the web panel take them: LB or LW in
// either case and a number in the one number grammar ("LW10"; "lw010" is
// LW10, "LB0x10" is LB16), within the panel's limits.
#pragma once

#include <stdint.h>

#include <string>

namespace tools {

struct PanelAddress {
    bool word = false;  // LW, else LB
    uint32_t number = 0;
};

// "LW10", "LB16": how an address is shown, whatever form it was given in.
std::string address_name(const PanelAddress &address);
// "LW0..LW9999" for the numbers below limit.
std::string area_range(bool word, uint32_t limit);

enum class AddressUse { read, write };

enum class AddressFault {
    none,
    not_an_address,  // not LB or LW and a number
    out_of_range,    // beyond the readable numbers
    read_only,       // readable, but beyond the writable numbers
};

// Parses text for reading or writing. On a refusal *why holds the one-line
// reason ("LW9000 is read-only (writable: LW0..LW8999)") and *address is
// left alone.
AddressFault parse_panel_address(const std::string &text, AddressUse use, PanelAddress *address,
                                 std::string *why);

}  // namespace tools
