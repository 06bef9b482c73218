#include "verinfo/strinfo.h"

#include "common/codec.h"
#include "common/utf8.h"

namespace corvane {
namespace {

// The block seen from its child's start: the child's length, value length (and
// type) precede the key and are not part of the block.
class Block {
public:
    Block(std::span<const uint8_t> bytes, bool wide) : bytes_(bytes), wide_(wide), hdr_(wide ? 6 : 4) {}
    size_t Header() const { return hdr_; }
    // The child position `p` (relative to the child start) lies at block offset p - hdr.
    bool Has(size_t p, size_t n) const { return p >= hdr_ && p - hdr_ + n <= bytes_.size(); }
    uint16_t U16(size_t p) const { return GetU16(bytes_.data() + (p - hdr_)); }
    uint8_t U8(size_t p) const { return bytes_[p - hdr_]; }
    bool Wide() const { return wide_; }
    // A NUL-terminated text at `p` that ends before `end`; `next` is after its NUL.
    bool Text(size_t p, size_t end, std::string* out, size_t* next) const {
        out->clear();
        const size_t unit = wide_ ? 2 : 1;
        for (; p + unit <= end && Has(p, unit); p += unit) {
            uint32_t c = wide_ ? U16(p) : U8(p);
            if (c == 0) {
                *next = p + unit;
                return true;
            }
            if (!wide_) {
                *out += char(c);
                continue;
            }
            if (c >= 0xD800 && c <= 0xDBFF && p + 4 <= end && Has(p + 2, 2)) {
                uint32_t lo = U16(p + 2);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    p += 2;
                }
            }
            AppendUtf8(out, c);
        }
        *next = p;
        return false;  // no NUL within the node: cut there
    }

private:
    std::span<const uint8_t> bytes_;
    bool wide_;
    size_t hdr_;
};

size_t Align4(size_t p) { return (p + 3) & ~size_t(3); }

// The children of the node whose children start at `p` and which ends at `end`:
// calls `fn(childStart, childEnd)` for each whole child.
template <typename Fn>
void Children(const Block& b, size_t p, size_t end, Fn fn) {
    for (p = Align4(p); p + b.Header() <= end && b.Has(p, 2);) {
        const size_t len = b.U16(p);
        if (len < b.Header() || p + len > end) return;
        fn(p, p + len);
        p = Align4(p + len);
    }
}

}  // namespace

std::vector<VersionString> DecodeStringInfo(std::span<const uint8_t> block) {
    std::vector<VersionString> out;
    if (block.size() < 2) return out;
    const bool wide = block[0] != 0 && block[1] == 0;
    const Block b(block, wide);
    // The StringFileInfo child spans the block, less the bytes that followed it.
    const size_t end = block.size();
    std::string key;
    size_t next = 0;
    if (!b.Text(b.Header(), end, &key, &next)) return out;
    Children(b, next, end, [&](size_t table, size_t tableEnd) {
        std::string lang;
        size_t after = 0;
        if (!b.Text(table + b.Header(), tableEnd, &lang, &after)) return;
        Children(b, after, tableEnd, [&](size_t str, size_t strEnd) {
            VersionString v;
            v.table = lang;
            size_t valueAt = 0, unused = 0;
            if (!b.Text(str + b.Header(), strEnd, &v.key, &valueAt) || v.key.empty()) return;
            const uint16_t valueLength = b.U16(str + 2);
            if (valueLength > 0) b.Text(Align4(valueAt), strEnd, &v.value, &unused);
            out.push_back(std::move(v));
        });
    });
    return out;
}

std::string VersionStringValue(const std::vector<VersionString>& strings, std::string_view key) {
    for (const VersionString& v : strings)
        if (v.key == key) return v.value;
    return {};
}

std::string DottedVersion(uint32_t ms, uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
}

}  // namespace corvane
