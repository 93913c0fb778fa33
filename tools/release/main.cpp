// velmora-release: makes the full and patch packages that velmora-service serves.
#include <iostream>
#include <string>
#include <vector>

#include "tools/release/release_tool.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "Usage:\n"
    "  velmora-release [--releases DIR] full TREE VERSION\n"
    "  velmora-release [--releases DIR] patch OLD_TREE NEW_TREE FROM TO\n"
    "  velmora-release sample TREE VERSION --main-exe FILE [--blob-bytes N]\n"
    "\n"
    "  full    writes Velmora-{VERSION}.zip of the installation tree TREE\n"
    "  patch   writes patch-{FROM}-to-{TO}.zip with the files of NEW_TREE that\n"
    "          OLD_TREE lacks or holds with other content\n"
    "  sample  writes a sample installation tree of VERSION into TREE, with FILE\n"
    "          as its Velmora.exe\n"
    "\n"
    "  --releases DIR   the service's releases folder (default: releases)\n"
    "  --main-exe FILE  the program to install as Velmora.exe (sample)\n"
    "  --blob-bytes N   size of the sample's data file (default: 8388608)\n"
    "  --help           show this text\n"
    "\n"
    "Packages are deterministic: the same tree gives the same bytes. A top-level\n"
    "version.txt is left out, since the launcher writes it.\n";

int usage_error(const std::string& message) {
    std::cerr << "velmora-release: " << message << "\n" << "Try 'velmora-release --help'." << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path releases = "releases";
    velmora::release::SampleOptions sample;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--releases" || a == "--main-exe" || a == "--blob-bytes") {
            if (i + 1 >= argc) return usage_error("option " + a + " needs a value");
            std::string v = argv[++i];
            if (a == "--releases") {
                releases = fs::u8path(v);
            } else if (a == "--main-exe") {
                sample.main_exe = fs::u8path(v);
            } else {
                if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
                    return usage_error("--blob-bytes needs a number, not '" + v + "'");
                sample.blob_bytes = static_cast<std::size_t>(std::stoull(v));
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
