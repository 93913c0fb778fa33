/*
 * Builds ZIP archives field by field, so that tests can make ones whose headers contradict their
 * contents. raw_zip() appends a local record per member to the output and collects the central
 * directory in a second string, then joins the two and adds the end records. Values set in a
 * member replace the computed ones, while the name and the data bytes are written as they are.
 * Numbers are stored low byte first.
 */
#include "raw_zip.h"

#include <zlib.h>

namespace velmora::test {

namespace {

// Bits above the low 16 are dropped: 70000 is written as 4464.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Only method 8 compresses. With any other number the data goes in unchanged, under that method's
// label.
std::string stored_bytes(const RawMember& m) { return m.method == 8 ? raw_deflate(m.data) : m.data; }

}  // namespace

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string raw_deflate(const std::string& data) {
    z_stream z = {};
    // Negative window bits leave out the zlib header and checksum, which ZIP members do not carry.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives room for the worst case, so the single Z_FINISH call can complete; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string raw_local_record(const RawMember& m) {
    const std::string stored = stored_bytes(m);
    std::string out;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, m.flags);
    put16(out, m.method);
    put32(out, 0x00210000);
    put32(out, m.crc.value_or(crc_of(m.data)));
    put32(out, static_cast<std::uint32_t>(m.compressed_size.value_or(stored.size())));
    put32(out, static_cast<std::uint32_t>(m.declared_size.value_or(m.data.size())));
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += stored;
    return out;
}

std::string raw_zip(const std::vector<RawMember>& members, const RawOptions& options) {
    std::string out;  // the archive after the prefix
    std::string central;
    // With a prefix of 100 bytes the first member's offset is 100 when offsets are adjusted and 0
    // otherwise.
    const std::uint64_t base = options.adjust_offsets ? options.prefix.size() : 0;
    for (const RawMember& m : members) {
        const std::string stored = stored_bytes(m);
        const std::uint32_t crc = m.crc.value_or(crc_of(m.data));
        const std::uint64_t size = m.declared_size.value_or(m.data.size());
        const std::uint64_t compressed = m.compressed_size.value_or(stored.size());
        // Taken before the record is appended, when out.size() is still the place where it will
        // start. An explicit local_header lets several entries point at one record.
        const std::uint64_t offset = base + m.local_header.value_or(out.size());
        if (!m.directory_only) out += raw_local_record(m);

        std::string extra = m.central_extra;
        // The ZIP64 field holds three 8-byte values, hence 24, in the order the format fixes. The
        // 32-bit fields below are then all ones, which sends readers here.
        if (options.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, compressed);
            put64(extra, offset);
        }
        put32(central, 0x02014b50);
        // The 3 in the high byte declares a Unix host, so readers take the upper half of the
        // external attributes, written below, as the file mode.
        put16(central, (3 << 8) | 20);
        put16(central, 20);
        put16(central, m.flags);
        put16(central, m.method);
        put32(central, 0x00210000);
        put32(central, crc);
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(compressed));
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(size));
        put16(central, static_cast<std::uint32_t>(m.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, m.unix_mode << 16);
        put32(central, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
        central += m.name;
        central += extra;
    }
    // Must be read before the directory is appended, or it would point at its end.
    const std::uint64_t directory_offset = base + out.size();
    out += central;
    if (options.zip64) {
        const std::uint64_t record = base + out.size();
        put32(out, 0x06064b50);
        // Counts what follows this field: two 2-byte, two 4-byte and four 8-byte values, 4 + 8 +
        // 32 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, central.size());
        put64(out, directory_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator leads readers to the ZIP64 end record, so its position was saved before that
        // record was written.
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, options.zip64 ? 0xffff : static_cast<std::uint32_t>(members.size()));
    put16(out, options.zip64 ? 0xffff : static_cast<std::uint32_t>(members.size()));
    put32(out, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, options.zip64 ? 0xffffffff : static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    // The prefix is added last, so out.size() never included it above; base alone accounts for it.
    return options.prefix + out;
}

// The CRC ties the field to the name in the header, and readers should ignore the field when they
// differ; another for_name therefore makes a stale one. The length counts 1 version byte and 4 CRC
// bytes, so a 3-byte name gives 8.
std::string unicode_path(const std::string& for_name, const std::string& unicode) {
    std::string field;
    put16(field, 0x7075);
    put16(field, static_cast<std::uint32_t>(5 + unicode.size()));
    field += '\x01';
    put32(field, crc_of(for_name));
    field += unicode;
    return field;
}

}  // namespace velmora::test
