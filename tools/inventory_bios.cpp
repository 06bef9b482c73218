// `cvadmin inventory FILE --bios`: the BIOS text the client captured, one text run
// a line.
#include <string>
#include <vector>

#include "tmshare/tminv.h"
#include "tools/inventory.h"

namespace corvane::tools {
namespace {

constexpr uint8_t kSeparator = 0x10;

// The runs of the object: the texts between 0x10 bytes; the zero bytes that pad a
// machine-type block are no text.
std::vector<std::string> Runs(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> runs;
    std::string run;
    for (uint8_t b : bytes) {
        if (b == kSeparator) {
            if (!run.empty()) runs.push_back(run);
            run.clear();
        } else if (b != 0) {
            run += char(b);
        }
    }
    if (!run.empty()) runs.push_back(run);
    return runs;
}

int PrintBios(const InventoryView& view, bool json, std::string* out, std::string* error) {
    std::vector<uint8_t> bytes;
    const ObjectState state = ReadWholeObject(view.pool, kBiosTextId, &bytes);
    if (state == ObjectState::Damaged) {
        *error = DamagedObjectText(kBiosTextId);
        return 0;
    }
    const bool captured = !bytes.empty() && bytes[0] == kSeparator;
    const std::vector<std::string> runs = Runs(bytes);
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

const InventorySectionRegistrar kBios("--bios", "bios", PrintBios, "the BIOS text");

}  // namespace
}  // namespace corvane::tools
