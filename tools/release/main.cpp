// velmora-release: makes the full and patch packages that velmora-service serves.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/text/ascii_text.h"
#include "release/release_names.h"
#include "tools/release/delta_builder.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "Usage:\n"
    "  velmora-release [--releases DIR] full TREE VERSION\n"
    "  velmora-release [--releases DIR] patch OLD_TREE NEW_TREE FROM TO\n"
    "  velmora-release sample TREE VERSION --main-exe FILE [--blob-bytes N]\n"
    "  velmora-release keygen --out DIR [--name NAME]\n"
    "  velmora-release root --out FILE --threshold N PUBLIC_KEY...\n"
    "  velmora-release [--releases DIR] sign --key FILE... [--serial N] [--expires-days D]\n"
    "  velmora-release [--releases DIR] cosign --key FILE...\n"
    "  velmora-release [--releases DIR] rotate --root FILE --out FILE --threshold N\n"
    "                  --key FILE... PUBLIC_KEY...\n"
    "\n"
    "  full    writes Velmora-{VERSION}.zip of the installation tree TREE\n"
    "  patch   writes patch-{FROM}-to-{TO}.zip with the files of NEW_TREE that\n"
    "          OLD_TREE lacks or holds with other content, and beside it\n"
    "          delta-{FROM}-to-{TO}.vdelta with the same files as binary deltas\n"
    "          against OLD_TREE (left out when it is not smaller than the patch)\n"
    "  sample  writes a sample installation tree of VERSION into TREE, with FILE\n"
    "          as its Velmora.exe\n"
    "  keygen  writes an Ed25519 key pair: DIR/NAME.key (private, mode 0600; keep\n"
    "          it offline, never on the service) and DIR/NAME.pub (default NAME: release)\n"
    "  root    writes the first trust root (version 1) of the public keys, N of\n"
    "          which must sign; the launcher is built with it\n"
    "  sign    writes release.signed.json into the releases folder: the manifest\n"
    "          with each package's size and sha-256, a serial (default: one above\n"
    "          the current one) and an expiry (default: 30 days), signed by each key\n"
    "  cosign  adds signatures by more keys to release.signed.json, its bytes\n"
    "          unchanged, for key holders who sign one after the other\n"
    "  rotate  writes root-{V}.json, the next root of the public keys and N, signed\n"
    "          by the keys given (a threshold of the current root's keys and of the\n"
    "          new ones), and the new root to --out for the next builds\n"
    "\n"
    "  --releases DIR   the service's releases folder (default: releases)\n"
    "  --main-exe FILE  the program to install as Velmora.exe (sample)\n"
    "  --blob-bytes N   size of the sample's data file (default: 8388608)\n"
    "  --key FILE       a private key to sign with (repeat for several)\n"
    "  --help           show this text\n"
    "\n"
    "Packages are deterministic: the same tree gives the same bytes. A top-level\n"
    "version.txt is left out, since the launcher writes it.\n";

int usage_error(const std::string& message) {
    std::cerr << "velmora-release: " << message << "\n"
              << "Try 'velmora-release --help'." << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path releases = "releases";
    velmora::release::SampleOptions sample;
    std::vector<fs::path> keys;
    fs::path out, root_file;
    std::string key_name = "release";
    std::optional<std::uint64_t> serial, threshold, expires_days;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--releases" || a == "--main-exe" || a == "--blob-bytes" || a == "--key" || a == "--out" ||
            a == "--root" || a == "--name" || a == "--serial" || a == "--threshold" || a == "--expires-days") {
            if (i + 1 >= argc) return usage_error("option " + a + " needs a value");
            std::string v = argv[++i];
            const std::optional<std::uint64_t> n = velmora::parse_decimal(v, 18);
            if (a == "--releases") {
                releases = fs::u8path(v);
            } else if (a == "--main-exe") {
                sample.main_exe = fs::u8path(v);
            } else if (a == "--key") {
                keys.push_back(fs::u8path(v));
            } else if (a == "--out") {
                out = fs::u8path(v);
            } else if (a == "--root") {
                root_file = fs::u8path(v);
            } else if (a == "--name") {
                key_name = v;
            } else if (!n) {
                return usage_error(a + " needs a number, not '" + v + "'");
            } else if (a == "--blob-bytes") {
                if (v.size() > 12) return usage_error("--blob-bytes needs a number, not '" + v + "'");
                sample.blob_bytes = static_cast<std::size_t>(*n);
            } else if (a == "--serial") {
                serial = n;
            } else if (a == "--threshold") {
                threshold = n;
            } else {
                expires_days = n;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return usage_error("unknown option " + a);
        args.push_back(a);
    }
    if (args.empty()) return usage_error("no command given");
    const std::string& command = args[0];
    try {
        velmora::release::PackageResult result;
        if (command == "full") {
            if (args.size() != 3) return usage_error("full needs TREE and VERSION");
            result = velmora::release::make_full_package(fs::u8path(args[1]), args[2], releases);
        } else if (command == "patch") {
            if (args.size() != 5) return usage_error("patch needs OLD_TREE, NEW_TREE, FROM and TO");
            fs::path old_tree = fs::u8path(args[1]), new_tree = fs::u8path(args[2]);
            result = velmora::release::make_patch_package(old_tree, new_tree, args[3], args[4], releases);
            auto delta = velmora::release::make_delta_package(old_tree, new_tree, args[3], args[4], releases);
            if (delta.size >= result.size) {
                fs::remove(delta.file);
                std::cout << "velmora-release: no delta: " << delta.size << " bytes, not smaller than the patch"
                          << std::endl;
            } else {
                std::cout << "wrote " << delta.file.u8string() << " (" << delta.files << " files, " << delta.size
                          << " bytes)" << std::endl;
            }
            auto removed = velmora::release::removed_files(old_tree, new_tree);
            if (!removed.empty())
                std::cout << "velmora-release: note: " << removed.size() << " file(s) of " << old_tree.u8string()
                          << " are gone from " << new_tree.u8string()
                          << "; a patch cannot remove them (first: " << removed.front() << ")" << std::endl;
        } else if (command == "sample") {
            if (args.size() != 3) return usage_error("sample needs TREE and VERSION");
            if (sample.main_exe.empty()) return usage_error("sample needs --main-exe FILE");
            velmora::release::write_sample_tree(fs::u8path(args[1]), args[2], sample);
            std::cout << "wrote the sample tree " << args[1] << " (" << args[2] << ")" << std::endl;
            return 0;
        } else if (command == "keygen") {
            if (args.size() != 1 || out.empty()) return usage_error("keygen needs --out DIR");
            auto files = velmora::release::generate_key_pair(out, key_name);
            std::cout << "wrote " << files.private_key.u8string() << " (private, keep it offline) and "
                      << files.public_key.u8string() << "; key id " << files.key_id << std::endl;
            return 0;
        } else if (command == "root") {
            if (args.size() < 2 || out.empty() || !threshold)
                return usage_error("root needs --out FILE, --threshold N and public keys");
            std::vector<fs::path> pubs;
            for (std::size_t i = 1; i < args.size(); ++i) pubs.push_back(fs::u8path(args[i]));
            auto root = velmora::release::make_root(pubs, static_cast<std::size_t>(*threshold));
            std::ofstream file(out, std::ios::binary | std::ios::trunc);
            file << velmora::trust::root_text(root);
            file.close();
            if (!file) throw std::runtime_error("cannot write " + out.u8string());
            std::cout << "wrote the trust root " << out.u8string() << " (" << root.keys.size() << " keys, "
                      << root.threshold << " must sign)" << std::endl;
            return 0;
        } else if (command == "sign") {
            if (args.size() != 1) return usage_error("sign takes no arguments besides its options");
            velmora::release::SignOptions options;
            options.keys = keys;
            options.serial = serial;
            if (expires_days) options.valid_for = std::chrono::hours(24 * *expires_days);
            auto signed_release = velmora::release::sign_release(releases, options);
            std::cout << "wrote " << signed_release.file.u8string() << " (serial " << signed_release.serial
                      << ", expires " << signed_release.expires << ", " << keys.size() << " signature(s))" << std::endl;
            return 0;
        } else if (command == "cosign") {
            if (args.size() != 1) return usage_error("cosign takes no arguments besides its options");
            const std::size_t count = velmora::release::cosign_release(releases, keys);
            std::cout << "signed " << (releases / velmora::release::kSignedReleaseName).u8string() << " (" << count
                      << " signature(s))" << std::endl;
            return 0;
        } else if (command == "rotate") {
            if (args.size() < 2 || out.empty() || root_file.empty() || !threshold)
                return usage_error("rotate needs --root FILE, --out FILE, --threshold N, --key FILE and public keys");
            std::vector<fs::path> pubs;
            for (std::size_t i = 1; i < args.size(); ++i) pubs.push_back(fs::u8path(args[i]));
            auto rotated = velmora::release::rotate_root(releases, root_file, pubs,
                                                         static_cast<std::size_t>(*threshold), keys, out);
            std::cout << "wrote " << rotated.file.u8string() << " (root version " << rotated.root.version
                      << ") and the new root " << out.u8string() << std::endl;
            return 0;
        } else {
            return usage_error("unknown command '" + command + "'");
        }
        std::cout << "wrote " << result.file.u8string() << " (" << result.files << " files, " << result.size
                  << " bytes)" << std::endl;
    } catch (const velmora::release::InputError& e) {
        std::cerr << "velmora-release: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "velmora-release: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
