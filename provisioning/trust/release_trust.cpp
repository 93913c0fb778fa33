/*
 * Judges signed release documents and remembers between runs how far trust has advanced.
 * ReleaseTrust::accept ties the parts together: it loads the saved root and floor, walks the
 * rotations one version at a time, counts signers over the raw bytes, checks the timestamp if the
 * root asks for one, and only then parses the release and compares it with the floor. What changed
 * is saved even when the document is refused. Parsers and rules report failure as TrustError. The
 * configured root sits in one slot for the whole process, apart from the saved state.
 */
#include "provisioning/trust/release_trust.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "core/crypto/sha256.h"
#include "core/fs/home_dir.h"
#include "core/fs/private_file.h"
#include "core/text/ascii_text.h"
#include "core/text/base64.h"
#include "core/text/error_text.h"
#include "core/text/hex.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmora::trust {
namespace {

// Raw Ed25519 sizes: keys and signatures are held as bytes, and hex or base64 appears only in
// texts and headers.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// A state file or served document beyond this is no honest one.
constexpr std::uintmax_t kMaxStateBytes = 1024 * 1024;

// The parser marks -1 as signed and 1.0 as floating point, so both are refused here and no value
// can wrap around in the conversion.
std::uint64_t whole_number(const json& object, const char* name, const char* what) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) throw TrustError(std::string(what) + "缺少整数字段 " + name);
    return it->get<std::uint64_t>();
}

std::string text_of(const json& object, const char* name, const char* what) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) throw TrustError(std::string(what) + "缺少文本字段 " + name);
    return it->get<std::string>();
}

// Arrays, plain values and broken JSON all end as TrustError, so callers can look up fields
// without testing the kind again.
json parse_object(const std::string& text, const char* what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) throw TrustError(std::string(what) + "不是 JSON 对象");
    return value;
}

// The type lies within the signed bytes, so a document signed for one purpose is not taken for
// another.
void require_type(const json& object, const char* type, const char* what) {
    if (text_of(object, "type", what) != type) throw TrustError(std::string(what) + "的类型不是 " + type);
}

// A list of keys and how many of them must sign; `what` names the role for the texts.
std::size_t key_set(const json& object, const char* what, std::vector<std::string>& keys) {
    const std::size_t threshold = static_cast<std::size_t>(whole_number(object, "threshold", "根密钥文件"));
    auto list = object.find("keys");
    if (list == object.end() || !list->is_array() || list->empty())
        throw TrustError(std::string("根密钥文件中没有") + what);
    for (const json& key : *list) {
        auto raw = key.is_string() ? hex::decode(key.get<std::string>()) : std::nullopt;
        if (!raw || raw->size() != kKeySize) throw TrustError(std::string("根密钥文件中的") + what + "无效");
        // valid_signers() counts distinct keys. With one key listed twice, a threshold of 2 would
        // pass the range test below and yet never be reached.
        if (std::find(keys.begin(), keys.end(), *raw) != keys.end())
            throw TrustError(std::string("根密钥文件中的") + what + "重复");
        keys.push_back(*raw);
    }
    // A threshold of 0 would accept a document nobody signed, and one above the number of keys
    // could not be met.
    if (threshold == 0 || threshold > keys.size())
        throw TrustError(std::string("根密钥文件中") + what + "的签名门槛无效: " + std::to_string(threshold) + " / " +
                         std::to_string(keys.size()));
    return threshold;
}

Root root_of(const json& object) {
    const char* what = "根密钥文件";
    require_type(object, kRootType, what);
    Root root;
    root.version = whole_number(object, "version", what);
    // Versions count from 1, as they do for the root_version of a release.
    if (root.version == 0) throw TrustError("根密钥文件的版本无效");
    root.threshold = key_set(object, "公钥", root.keys);
    auto timestamp = object.find("timestamp");
    // The timestamp role is optional. accept() takes a timestamp_threshold above 0 as the sign
    // that it exists, and key_set() never returns 0.
    if (timestamp != object.end()) {
        if (!timestamp->is_object()) throw TrustError("根密钥文件中的 timestamp 不是 JSON 对象");
        root.timestamp_threshold = key_set(*timestamp, "时间戳公钥", root.timestamp_keys);
        // The timestamp key may live online; it must never count toward a release's threshold.
        for (const std::string& key : root.timestamp_keys)
            if (std::find(root.keys.begin(), root.keys.end(), key) != root.keys.end())
                throw TrustError("根密钥文件中的时间戳公钥同时是发布公钥");
    }
    return root;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (after H. Hinnant).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day comes last; January and February belong
    // to the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: -1 becomes -400 / 400 =
    // -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The term with 153 gives the days before the month, counted from March: 0 for March and 155 /
    // 5 = 31 for April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

CivilDate civil_from_days(std::int64_t z) {
    // Undoes days_from_civil step by step. Day 0 becomes 719468, which is era 4 and doe 135080.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0)
    // / 365 = 369, which leaves doy 306.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, and for these the year
    // goes up by one again. Doy 306 gives mp 10, day 1, month 1 and the year 369 + 1600 + 1 =
    // 1970.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// An absent file is a normal result and gives nullopt; one over the limit throws before its
// content is loaded into memory.
std::optional<std::string> read_small_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxStateBytes) throw TrustError("无法读取 " + file.u8string());
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) throw TrustError("无法读取 " + file.u8string());
    return text;
}

// A static inside the function is built on first use, so the slot does not depend on the order in
// which other globals are initialised.
std::optional<Root>& root_slot() {
    static std::optional<Root> root;
    return root;
}

}  // namespace

// The first 8 bytes of the hash, as 16 hex digits. The id only picks out which signatures to try
// for a key; whether one counts is decided by signature_valid().
std::string key_id(const std::string& public_key) { return hex::encode(sha256::of(public_key).substr(0, 8)); }

Root parse_root(const std::string& text) { return root_of(parse_object(text, "根密钥文件")); }

// Laid out by hand, so equal roots give equal text. save() stores this text and load() reads it
// back, so parse_root() must accept whatever is written here.
std::string root_text(const Root& root) {
    auto list = [](const std::vector<std::string>& keys, const char* indent) {
        std::string text;
        for (std::size_t i = 0; i < keys.size(); ++i)
            text += std::string(i ? ",\n" : "\n") + indent + "\"" + hex::encode(keys[i]) + "\"";
        return text;
    };
    std::string text = std::string("{\n  \"type\": \"") + kRootType +
                       "\",\n  \"version\": " + std::to_string(root.version) +
                       ",\n  \"threshold\": " + std::to_string(root.threshold) + ",\n  \"keys\": [" +
                       list(root.keys, "    ") + "\n  ]";
    // Written only when there are keys, because key_set() refuses an empty list and the text could
    // not be read back.
    if (!root.timestamp_keys.empty())
        text += ",\n  \"timestamp\": {\n    \"threshold\": " + std::to_string(root.timestamp_threshold) +
                ",\n    \"keys\": [" + list(root.timestamp_keys, "      ") + "\n    ]\n  }";
    return text + "\n}\n";
}

bool signature_valid(const std::string& public_key, const std::string& bytes, const std::string& signature) {
    // Ids and signatures come from outside, so a wrong length is an ordinary "not valid" and not
    // an error.
    if (public_key.size() != kKeySize || signature.size() != kSignatureSize) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing: OpenSSL wants no digest named here, and takes the whole
    // message in one call instead of in pieces.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The call returns 1 for a match, 0 for a mismatch and possibly a negative number for other
    // errors; a plain truth test would take the negative ones for a match.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

std::size_t valid_signers(const Root& root, const SignedDocument& document) {
    return valid_signers(root.keys, document);
}

// Counts keys, not signatures: for keys A and B, and signatures by A, A and an unknown C, the
// result is 1.
std::size_t valid_signers(const std::vector<std::string>& keys, const SignedDocument& document) {
    std::set<std::string> signers;
    for (const std::string& key : keys) {
        const std::string id = key_id(key);
        for (const Signature& s : document.signatures) {
            // A bad signature under the right id does not end the search, so a later good one by
            // the same key still counts. The cheap id comparison spares the costly check for
            // foreign signatures.
            if (s.key_id == id && signature_valid(key, document.bytes, s.value)) {
                signers.insert(key);
                break;
            }
        }
    }
    return signers.size();
}

// Gives "id=base64, id=base64", the form parse_signatures_header() reads.
std::string signatures_header(const std::vector<Signature>& signatures) {
    std::string value;
    for (const Signature& s : signatures) {
        if (!value.empty()) value += ", ";
        value += s.key_id + "=" + base64::encode(s.value);
    }
    return value;
}

std::vector<Signature> parse_signatures_header(const std::string& value) {
    std::vector<Signature> signatures;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string member = value.substr(start, end - start);
        start = end + 1;
        member = trim(member, kSpaceAndTab);
        // Empty members are skipped, so an empty header is no format error; it gives an empty
        // list, which then falls short of the threshold.
        if (member.empty()) continue;
        // Base64 may end in "=" too, so the first one is the separator: "ab=cd==" splits into "ab"
        // and "cd==".
        const auto equals = member.find('=');
        if (equals == std::string::npos) throw TrustError("签名头格式无效");
        Signature s;
        s.key_id = member.substr(0, equals);
        auto raw = base64::decode(member.substr(equals + 1));
        if (s.key_id.empty() || !raw || raw->size() != kSignatureSize) throw TrustError("签名头格式无效");
        s.value = std::move(*raw);
        signatures.push_back(std::move(s));
        // Bounds the verification work one header can cause. The test follows the insertion, so 64
        // signatures pass and the 65th throws.
        if (signatures.size() > 64) throw TrustError("签名头中的签名过多");
    }
    return signatures;
}

json envelope(const SignedDocument& document) {
    json signatures = json::array();
    for (const Signature& s : document.signatures)
        signatures.push_back({{"keyid", s.key_id}, {"sig", base64::encode(s.value)}});
    // The signed document travels as a JSON string and not as a nested object, so that its exact
    // bytes, which the signatures cover, come out again on the other side.
    return json{{"signed", document.bytes}, {"signatures", signatures}};
}

SignedDocument parse_envelope(const json& value) {
    // Also catches the discarded value that a parse without exceptions gives for broken JSON.
    if (!value.is_object()) throw TrustError("签名文档不是 JSON 对象");
    SignedDocument document;
    document.bytes = text_of(value, "signed", "签名文档");
    auto list = value.find("signatures");
    if (list == value.end() || !list->is_array()) throw TrustError("签名文档缺少 signatures");
    for (const json& entry : *list) {
        if (!entry.is_object()) throw TrustError("签名文档中的签名无效");
        Signature s;
        s.key_id = text_of(entry, "keyid", "签名");
        auto raw = base64::decode(text_of(entry, "sig", "签名"));
        if (!raw || raw->size() != kSignatureSize) throw TrustError("签名文档中的签名无效");
        s.value = std::move(*raw);
        document.signatures.push_back(std::move(s));
    }
    return document;
}

// A rotation needs the threshold of the current keys, which hand over, and that of the new keys,
// which shows that they can sign. The new root has to be parsed before its signatures are checked,
// since it names the keys for the second count; on any failure it is dropped and the caller keeps
// the current one.
Root verify_rotation(const Root& current, const SignedDocument& rotation) {
    Root next = root_of(parse_object(rotation.bytes, "根密钥轮换"));
    // Exactly one step at a time: after version 3 only 4 will do, so no rotation in the chain can
    // be left out.
    if (next.version != current.version + 1)
        throw TrustError("根密钥轮换的版本 " + std::to_string(next.version) + " 不接在 " +
                         std::to_string(current.version) + " 之后");
    const std::size_t by_current = valid_signers(current, rotation);
    if (by_current < current.threshold)
        throw TrustError("根密钥轮换 " + std::to_string(next.version) + " 的旧密钥签名不足: " +
                         std::to_string(by_current) + " / " + std::to_string(current.threshold));
    const std::size_t by_next = valid_signers(next, rotation);
    if (by_next < next.threshold)
        throw TrustError("根密钥轮换 " + std::to_string(next.version) +
                         " 的新密钥签名不足: " + std::to_string(by_next) + " / " + std::to_string(next.threshold));
    return next;
}

SignedFile signed_file(const json& record) {
    if (!record.is_object()) throw TrustError("签名的安装包记录不是 JSON 对象");
    SignedFile file;
    // The file name is optional, size and hash are not. A name that is present must still be text.
    if (record.contains("file")) file.file = text_of(record, "file", "签名的安装包记录");
    file.size = whole_number(record, "size", "签名的安装包记录");
    auto raw = hex::decode(text_of(record, "sha256", "签名的安装包记录"));
    if (!raw || raw->size() != 32) throw TrustError("签名的安装包记录中的 sha256 无效");
    file.sha256 = std::move(*raw);
    return file;
}

UtcTime to_utc_time(std::chrono::system_clock::time_point time) {
    // Rounds down, also for times before 1970, where a plain cast would round toward the later
    // second.
    return std::chrono::floor<std::chrono::seconds>(time);
}

UtcTime parse_utc_time(const std::string& text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    // sizeof counts the terminating zero, hence the 1 less: the text must have 20 characters.
    bool ok = text.size() == sizeof pattern - 1;
    for (std::size_t i = 0; ok && i < text.size(); ++i)
        ok = pattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) throw TrustError("时间格式无效: " + text.substr(0, 40));
    // The pattern has shown digits at all these places, so stoi cannot throw.
    auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
              s = number(17, 2);
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first, which keeps the index mo - 1 within the table. February 29 passes
    // for 2000 but not for 1900, and a leap second written as 60 is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 || mi > 59 ||
        s > 59)
        throw TrustError("时间无效: " + text);
    // 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
    const std::int64_t seconds =
        days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
    return UtcTime(std::chrono::seconds(seconds));
}

UtcTime latest_utc_time() { return parse_utc_time("9999-12-31T23:59:59Z"); }

std::string format_utc_time(UtcTime time) {
    const std::int64_t seconds = time.time_since_epoch().count();
    // Rounds down for times before 1970: -1 gives (-1 - 86399) / 86400 = day -1, and of_day is
    // 86399, which is 23:59:59 on 1969-12-31.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const std::int64_t of_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    // The format has four digits for the year; anything beyond could not be read back by
    // parse_utc_time().
    if (date.year < 0 || date.year > 9999) throw TrustError("时间超出可表示的范围");
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year), date.month,
                  date.day, static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                  static_cast<int>(of_day % 60));
    return text;
}

// Checks content and expiry but no signature; accept() calls it only after the signers have been
// counted.
Release parse_release(const std::string& bytes, std::chrono::system_clock::time_point now) {
    const char* what = "签名的版本信息";
    Release release;
    release.manifest = parse_object(bytes, what);
    require_type(release.manifest, kReleaseType, what);
    if (release.manifest.contains("root_version")) {
        release.root_version = whole_number(release.manifest, "root_version", what);
        if (release.root_version == 0) throw TrustError("签名的版本信息的根密钥版本无效");
    }
    release.serial = whole_number(release.manifest, "serial", what);
    release.expires = text_of(release.manifest, "expires", what);
    // The second named in "expires" is already too late, because equality counts as expired.
    if (to_utc_time(now) >= parse_utc_time(release.expires))
        throw TrustError("版本信息已过期 (" + release.expires + ")");
    auto full = release.manifest.find("full");
    // A release may come without a full package, but a record that is present must be complete,
    // version included.
    if (full != release.manifest.end()) {
        release.full = signed_file(*full);
        release.full_version = text_of(*full, "version", "签名的安装包记录");
    }
    return release;
}

Timestamp parse_timestamp(const std::string& bytes) {
    const char* what = "时间戳";
    const json value = parse_object(bytes, what);
    require_type(value, kTimestampType, what);
    Timestamp timestamp;
    auto raw = hex::decode(text_of(value, "release_sha256", what));
    if (!raw || raw->size() != 32) throw TrustError("时间戳中的 release_sha256 无效");
    timestamp.release_sha256 = std::move(*raw);
    timestamp.expires = text_of(value, "expires", what);
    // Called only for its exception: a malformed time is refused here, while accept() compares the
    // time with the clock.
    parse_utc_time(timestamp.expires);
    return timestamp;
}

std::string timestamp_text(const Timestamp& timestamp) {
    return std::string("{\"type\": \"") + kTimestampType + "\", \"release_sha256\": \"" +
           hex::encode(timestamp.release_sha256) + "\", \"expires\": \"" + timestamp.expires + "\"}\n";
}

ReleaseTrust::ReleaseTrust(Root built_in, fs::path state_file)
    : built_in_(std::move(built_in)), state_file_(std::move(state_file)) {}

// A missing file gives the built-in root and an initial floor, as on a first run. Content that
// cannot be used gives the same after a line of output.
ReleaseTrust::State ReleaseTrust::load() const {
    State state{built_in_, {}, false};
    try {
        const std::optional<std::string> text = read_small_file(state_file_);
        if (!text) return state;
        const char* what = "发布信任状态";
        const json value = parse_object(*text, what);
        if (value.contains("rotations") || value.contains("serial")) {
            // The earlier form: the whole chain and a serial that knew no root version.
            auto rotations = value.find("rotations");
            if (rotations != value.end() && rotations->is_array()) {
                for (const json& r : *rotations) {
                    try {
                        // Each stored rotation is verified again, starting from the built-in root.
                        // The first that does not fit ends the replay, and the root reached so far
                        // stays; accept() asks the service for what follows.
                        state.root = verify_rotation(state.root, parse_envelope(r));
                    } catch (const TrustError&) {
                        break;
                    }
                }
            }
            // A serial without a root version is filed under version 1, the lowest there is, so
            // any release made under a later root ranks above it.
            state.floor = {1, whole_number(value, "serial", what)};
            // Makes accept() save the state in the present form even if nothing else changes.
            state.rewrite = true;
            return state;
        }
        const Root kept = parse_root(text_of(value, "root", what));
        // The higher version wins, so an old state file cannot hold back a launcher that brings a
        // newer root. The floor below is taken over in either case.
        if (kept.version > built_in_.version) state.root = kept;
        auto floor = value.find("floor");
        if (floor == value.end() || !floor->is_object()) throw TrustError("发布信任状态缺少 floor");
        state.floor = {whole_number(*floor, "root_version", what), whole_number(*floor, "serial", what)};
    } catch (const TrustError& e) {
        // Refusing every release from now on would lock the user out for good; the
        // walk of the rotation chain brings the keys up to date again.
        std::cout << "[发布签名] 状态文件无法读取，从头开始: " << e.what() << std::endl;
        // A fresh state and not the local one, whose root may already have been replaced before
        // the floor turned out to be unreadable.
        return State{built_in_, {}, false};
    }
    return state;
}

void ReleaseTrust::save(const State& state) const {
    // The root is stored as text within a JSON string, so parse_root() applies the same checks to
    // it as to a root file.
    const json value{{"root", root_text(state.root)},
                     {"floor", {{"root_version", state.floor.root_version}, {"serial", state.floor.serial}}}};
    try {
        std::error_code ec;
        // The error code is not looked at: if the folder is missing, the write that follows fails
        // and reports it.
        fs::create_directories(state_file_.parent_path(), ec);
        write_private_file(state_file_, value.dump(2) + "\n");
    } catch (const std::exception& e) {
        std::cout << "[发布签名] 无法保存发布信任状态: " << log_text(e) << std::endl;
        // A failed save is a refusal. Otherwise a release would be accepted whose serial was not
        // recorded, and an older one could pass on the next run.
        throw TrustError("无法保存发布信任状态: " + user_text(e));
    }
}

Root ReleaseTrust::current_root() const { return load().root; }

Floor ReleaseTrust::floor() const { return load().floor; }

Release ReleaseTrust::accept(const SignedDocument& document, const std::optional<SignedDocument>& timestamp,
                             const FetchRoot& fetch_root, std::chrono::system_clock::time_point now) {
    State state = load();
    bool changed = state.rewrite;
    std::string refused;  // why the walk stopped short of a rotation the service offered
    // The walk ends when the service has no further rotation, when one is refused, or at the step
    // limit, which bounds a service that keeps offering more. The comparison with UINT64_MAX keeps
    // version + 1 from wrapping to 0.
    for (std::size_t step = 0; fetch_root && step < kMaxRotationSteps && state.root.version < UINT64_MAX; ++step) {
        try {
            const std::optional<SignedDocument> next = fetch_root(state.root.version + 1);
            if (!next) break;
            state.root = verify_rotation(state.root, *next);
            changed = true;
        } catch (const TrustError& e) {
            // A refused rotation does not yet refuse the document, which may be signed well enough
            // by the root reached so far. The reason is kept for a later refusal that it may
            // explain.
            refused = e.what();
            std::cout << "[发布签名] 根密钥轮换被拒绝: " << refused << std::endl;
            break;
        }
    }
    const Root& root = state.root;
    // What is learnt is kept whatever becomes of the document.
    auto refuse = [&](std::string why, bool with_walk) {
        // Verified rotations are saved before the refusal is thrown, so the next run starts from
        // them. If saving fails, its own TrustError takes the place of this one.
        if (changed) save(state);
        if (with_walk && !refused.empty()) why += "；" + refused;
        return TrustError(why);
    };

    // Counted with the root after the walk, and before anything inside the document is parsed.
    const std::size_t signers = valid_signers(root, document);
    if (signers < root.threshold)
        throw refuse("版本信息签名不足: " + std::to_string(signers) + " / " + std::to_string(root.threshold), true);
    if (root.timestamp_threshold > 0) {
        // Freshness: the document must be the one the timestamp role vouches for today.
        if (!timestamp) throw refuse("版本信息没有时间戳签名", false);
        // Only the timestamp keys count here; root_of() has made sure that none of them is a
        // release key as well.
        const std::size_t stamped = valid_signers(root.timestamp_keys, *timestamp);
        if (stamped < root.timestamp_threshold)
            throw refuse(
                "时间戳签名不足: " + std::to_string(stamped) + " / " + std::to_string(root.timestamp_threshold), false);
        Timestamp checked;
        try {
            checked = parse_timestamp(timestamp->bytes);
        } catch (const TrustError& e) {
            throw refuse(e.what(), false);
        }
        // Ties the timestamp to these exact bytes, so a fresh one made for another release does
        // not help an old document.
        if (checked.release_sha256 != sha256::of(document.bytes)) throw refuse("时间戳不是当前版本信息的", false);
        if (to_utc_time(now) >= parse_utc_time(checked.expires))
            throw refuse("时间戳已过期 (" + checked.expires + ")，服务器提供的版本信息可能不是最新的", false);
    }
    Release release;
    try {
        release = parse_release(document.bytes, now);
    } catch (const TrustError& e) {
        throw refuse(e.what(), false);
    }
    // The release was made under a root the walk did not reach, so the reason the walk stopped is
    // added to the message.
    if (release.root_version > root.version)
        throw refuse("版本信息按根密钥版本 " + std::to_string(release.root_version) + " 签名，已知的根密钥版本为 " +
                         std::to_string(root.version),
                     true);
    const Floor& floor = state.floor;
    // Root version first, then serial. With a floor of {2, 10}, {1, 50} and {2, 9} are refused,
    // {2, 10} passes and leaves the floor alone, and {3, 1} passes and becomes the new floor, so
    // serials may start again after a rotation.
    if (release.root_version < floor.root_version)
        throw refuse("版本信息的根密钥版本 " + std::to_string(release.root_version) + " 低于已接受的 " +
                         std::to_string(floor.root_version) + "，拒绝旧的版本信息",
                     false);
    if (release.root_version == floor.root_version && release.serial < floor.serial)
        throw refuse("版本信息的序号 " + std::to_string(release.serial) + " 低于已接受的 " +
                         std::to_string(floor.serial) + "，拒绝旧的版本信息",
                     false);
    if (release.root_version > floor.root_version || release.serial > floor.serial) {
        state.floor = {release.root_version, release.serial};
        changed = true;
    }
    // Comes before the return, so the caller gets no release whose floor is not on disk; if
    // nothing changed, the file is not written.
    if (changed) save(state);
    return release;
}

const std::optional<Root>& configured_root() { return root_slot(); }
void set_configured_root(std::optional<Root> root) { root_slot() = std::move(root); }

void load_launcher_root(const char* built_in_text, const fs::path& launcher_dir) {
    const fs::path file = launcher_dir / kRootFileName;
    std::optional<std::string> text;
    try {
        // A built-in text takes precedence, and the file next to the launcher is then not read at
        // all.
        text = built_in_text ? std::optional<std::string>(built_in_text) : read_small_file(file);
        if (!text) {
            // An empty slot means that no root is in use, and check_manifest() then takes
            // manifests without signatures.
            set_configured_root(std::nullopt);
            return;
        }
        set_configured_root(parse_root(*text));
    } catch (const std::exception& e) {
        std::cerr << "[发布签名] 信任根无法使用 (" << (built_in_text ? "built in" : file.u8string())
                  << "): " << e.what() << "；所有版本信息都将被拒绝" << std::endl;
        // The slot must not stay empty here, as that would turn the signature checks off. A root
        // without keys and with a threshold of 1 can be met by no signature.
        Root none;
        none.keys.clear();
        none.threshold = 1;
        set_configured_root(none);
    }
}

fs::path default_state_file() { return home_directory() / ".velmora" / "release_trust.json"; }

}  // namespace velmora::trust
