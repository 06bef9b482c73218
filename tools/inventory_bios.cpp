// `cvadmin inventory FILE --bios`: the BIOS text the client captured, one text run
// a line.
#include <string>
#include <vector>

#include "tmshare/invread.h"
#include "tmshare/tminv.h"
#include "tools/inventory.h"

namespace corvane::tools {
namespace {

// A damaged object fails the whole inventory, while a missing one still renders. In JSON, "not
// captured" is null and otherwise the value is an array of runs. The text view also tells a
// missing object apart from one that holds no capture.
int PrintBios(const InventoryView& view, bool json, std::string* out, std::string* error) {
    std::vector<uint8_t> bytes;
    const ObjectState state = ReadWholeObject(view.pool, kBiosTextId, &bytes);
    if (state == ObjectState::Damaged) {
        *error = DamagedObjectText(kBiosTextId);
        return 0;
    }
    const bool captured = BiosTextCaptured(bytes);
    const std::vector<std::string> runs = BiosTextRuns(bytes);
    if (json) {
        if (!captured) {
            *out += "null";
            return 1;
        }
        *out += "[";
        for (size_t i = 0; i < runs.size(); ++i) *out += (i ? "," : "") + JsonString(runs[i]);
        *out += "]";
        return 1;
    }
    // Missing is tested before the capture check, so a file without the object reads "none" rather
    // than "not read".
    if (state == ObjectState::Missing) {
        *out += "BIOS text: none\n";
    } else if (!captured) {
        *out += "BIOS text: not read on this machine\n";
    } else {
        *out += "BIOS text: " + std::to_string(runs.size()) + " runs, " + std::to_string(bytes.size()) + " bytes\n";
        for (const std::string& r : runs) *out += "  " + r + "\n";
    }
    return 1;
}

// Registers --bios, with no argument words.
const InventorySectionRegistrar kBios("--bios", "bios", PrintBios, "the BIOS text");

}  // namespace
}  // namespace corvane::tools
