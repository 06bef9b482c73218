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
    const int32_t size = hDCGetObjectSize(view.pool, kBiosTextId);
    std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
    if (size > 0 && hDCReadObject(view.pool, kBiosTextId, bytes.data(), 0, uint32_t(size)) != size) {
        *error = "the BIOS text (object 65) cannot be read";
        return 0;
    }
    const bool captured = size > 0 && bytes[0] == kSeparator;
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
    if (size < 0) {
        *out += "BIOS text: none\n";
    } else if (!captured) {
        *out += "BIOS text: not read on this machine\n";
    } else {
        *out += "BIOS text: " + std::to_string(runs.size()) + " runs, " + std::to_string(size) + " bytes\n";
        for (const std::string& r : runs) *out += "  " + r + "\n";
    }
    return 1;
}

const InventorySectionRegistrar kBios("--bios", "bios", PrintBios, "the BIOS text");

}  // namespace
}  // namespace corvane::tools
