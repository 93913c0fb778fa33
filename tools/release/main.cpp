// velmora-release: makes the full and patch packages that velmora-service serves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/text/ascii_text.h"
#include "release/release_names.h"
#include "tools/release/delta_builder.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"

namespace fs = std::filesystem;

namespace {

// Written by hand, so a change to the commands or options declared in main must be made here as
// well.
const char* const kUsage =
    "Usage:\n"
    "  velmora-release [--releases DIR] full TREE VERSION\n"
    "  velmora-release [--releases DIR] patch OLD_TREE NEW_TREE FROM TO\n"
    "  velmora-release [--releases DIR] launcher TREE VERSION --platform win64|linux\n"
    "  velmora-release sample TREE VERSION --main-exe FILE [--blob-bytes N]\n"
    "  velmora-release keygen --out DIR [--name NAME]\n"
    "  velmora-release root --out FILE --threshold N [--timestamp-key FILE...\n"
    "                  [--timestamp-threshold N]] PUBLIC_KEY...\n"
    "  velmora-release [--releases DIR] sign --key FILE... [--serial N] [--expires-days D]\n"
    "  velmora-release [--releases DIR] cosign --key FILE...\n"
    "  velmora-release [--releases DIR] timestamp --key FILE... [--expires-hours H]\n"
    "  velmora-release [--releases DIR] rotate --root FILE --out FILE --threshold N\n"
    "                  [--timestamp-key FILE... [--timestamp-threshold N] | --no-timestamp]\n"
    "                  --key FILE... PUBLIC_KEY...\n"
    "  velmora-release COMMAND --help\n";

// The tool's usage lists each command's line; a command's own help keeps CLI11's.
class UsageFormatter : public CLI::Formatter {
public:
    // Subcommands take over the app's formatter when they are created, so this also runs for their
    // help; only the top-level app has no parent.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        return app->get_parent() != nullptr ? CLI::Formatter::make_usage(app, std::move(name)) : kUsage;
    }
};

// Numbers go through our one decimal parser; CLI11 then reads the plain digits left behind (its
// own reading would take a leading 0 for octal).
CLI::Validator decimal(std::size_t max_digits, std::uint64_t min = 0,
                       std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    // Must be attached with transform(), not check(): CLI11 discards changes to the text made by a
    // check, and this validator hands on its result by rewriting the text. The lambda copies the
    // limits because it runs during parsing, long after decimal() has returned.
    return CLI::Validator(
        [=](std::string& text) {
            const auto number = velmora::parse_decimal(text, max_digits);
            if (!number) return "needs a number, not '" + text + "'";
            // Both limits are included: decimal(7, 1, 2932896) takes 1 and 2932896 but refuses 0.
            // The text is still as typed at this point, so the message quotes what the user wrote.
            if (*number < min || *number > max)
                return "needs a number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + text +
                       "'";
            text = std::to_string(*number);
            // An empty string tells CLI11 that the value is accepted, and other text is the error
            // message. It has to be a std::string, since the lambda's return type is deduced from
            // all its returns.
            return std::string();
        },
        "");
}

// Returns the exit status so that main can report and leave in one statement. The status is the
// same 2 that an InputError gives.
int usage_error(const std::string& message) {
    std::cerr << "velmora-release: " << message << "\n"
              << "Try 'velmora-release --help'." << std::endl;
    return 2;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): CLI11 throws outside parse() only for a mistake in the fixed options
int main(int argc, char** argv) {
    // main runs in three stages: declare the options and bind them to local variables, parse, then
    // run the one command that was given. A subcommand copies the help flag, option defaults,
    // formatter and fallthrough setting of the app when it is added, so these have to be set
    // before the first add_subcommand.
    CLI::App app("", "velmora-release");
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_help_flag("-h,--help", "show this text");
    // A later option overrides an earlier one; the tool's own options may also follow a command.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.fallthrough();

    // Relative to the working directory unless an absolute path is given.
    fs::path releases = "releases";
    app.add_option("--releases", releases, "the service's releases folder (default: releases)")->type_name("DIR");

    // These variables are shared between commands: tree serves full, launcher and sample, while
    // out is a folder for keygen but a file for root and rotate. That works because at most one
    // command is accepted per run. CLI11 keeps references to them, so they must live until parsing
    // is done.
    fs::path tree, old_tree, new_tree, out, root_file;
    std::string version, from, to, key_name = "release", platform;
    velmora::release::SampleOptions sample;
    std::vector<fs::path> keys, public_keys;
    std::uint64_t threshold = 0;
    // Empty means that the option was not given, which lets sign tell a missing value from any
    // number the user could type.
    std::optional<std::uint64_t> serial, expires_days;
    std::uint64_t expires_hours = 24, timestamp_threshold = 1;
    std::vector<fs::path> timestamp_keys;
    bool no_timestamp = false;

    // target is generic because positionals are bound to both paths and strings. The empty type
    // name keeps CLI11's own type label out of the help.
    auto positional = [](CLI::App* command, const std::string& name, auto& target, const std::string& help) {
        command->add_option(name, target, help)->type_name("")->required();
    };
    // TakeAll replaces the app's default of keeping only the last value. Without
    // allow_extra_args(false), one --key would also swallow the words after it: in \"rotate ...
    // --key a.key new.pub\" the second file must reach PUBLIC_KEY.
    auto signing_keys = [&](CLI::App* command) {
        command->add_option("--key", keys, "a private key to sign with (repeat for several)")
            ->type_name("FILE")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    };
    auto public_key_list = [&](CLI::App* command) {
        command->add_option("PUBLIC_KEY", public_keys, "the public keys of the root")
            ->type_name("")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->required();
    };
    // With 18 digits the largest number is 999999999999999999, well inside 64 bits.
    auto threshold_option = [&](CLI::App* command) {
        command->add_option("--threshold", threshold, "how many of the keys must sign")
            ->type_name("N")
            ->required()
            ->transform(decimal(18));
    };

    // Adds the two timestamp options for root and rotate. The key option is returned so that
    // rotate can declare it incompatible with --no-timestamp.
    auto timestamp_role = [&](CLI::App* command) {
        CLI::Option* keys_option =
            command
                ->add_option("--timestamp-key", timestamp_keys,
                             "a public key of the timestamp role (repeat for several); its private\n"
                             "half may live on the service, which signs the timestamp")
                ->type_name("FILE")
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->allow_extra_args(false);
        // needs() makes a threshold without a single --timestamp-key a usage error. When only keys
        // are given, timestamp_threshold keeps its initial 1.
        command
            ->add_option("--timestamp-threshold", timestamp_threshold, "how many timestamp keys must sign (default: 1)")
            ->type_name("N")
            ->needs(keys_option)
            ->transform(decimal(18));
        return keys_option;
    };

    // The pointers returned by add_subcommand are kept because the dispatch after parsing asks
    // each one whether it was used.
    CLI::App* full = app.add_subcommand("full", "writes Velmora-{VERSION}.zip of the installation tree TREE");
    positional(full, "TREE", tree, "the installation tree");
    positional(full, "VERSION", version, "its version");

    CLI::App* patch = app.add_subcommand("patch",
                                         "writes patch-{FROM}-to-{TO}.zip with the files of NEW_TREE that\n"
                                         "OLD_TREE lacks or holds with other content, and beside it\n"
                                         "delta-{FROM}-to-{TO}.vdelta with the same files as binary deltas\n"
                                         "against OLD_TREE (left out when it is not smaller than the patch)");
    positional(patch, "OLD_TREE", old_tree, "the installation tree of FROM");
    positional(patch, "NEW_TREE", new_tree, "the installation tree of TO");
    positional(patch, "FROM", from, "the version the patch updates");
    positional(patch, "TO", to, "the version it brings");

    CLI::App* launcher = app.add_subcommand("launcher",
                                            "writes velmora-launcher-{VERSION}-{PLATFORM}.zip of the launcher tree\n"
                                            "TREE (its executable, libraries, plugins, assets and licences); the\n"
                                            "next sign offers it to the launchers of that platform");
    positional(launcher, "TREE", tree, "the launcher tree");
    positional(launcher, "VERSION", version, "its version");
    // IsMember compares exactly, so \"Win64\" is refused while parsing and make_launcher_package
    // sees only the two listed spellings.
    launcher->add_option("--platform", platform, "win64 or linux")
        ->type_name("PLATFORM")
        ->required()
        ->check(CLI::IsMember({"win64", "linux"}));

    CLI::App* sample_command = app.add_subcommand("sample",
                                                  "writes a sample installation tree of VERSION into TREE, with FILE\n"
                                                  "as its Velmora.exe");
    positional(sample_command, "TREE", tree, "the folder to write");
    positional(sample_command, "VERSION", version, "the version the sample shows");
    sample_command->add_option("--main-exe", sample.main_exe, "the program to install as Velmora.exe")
        ->type_name("FILE")
        ->required();
    // Twelve digits allow up to 999999999999 bytes. Without the option, the value that
    // SampleOptions starts with is used.
    sample_command->add_option("--blob-bytes", sample.blob_bytes, "size of the sample's data file (default: 8388608)")
        ->type_name("N")
        ->transform(decimal(12));

    CLI::App* keygen = app.add_subcommand("keygen",
                                          "writes an Ed25519 key pair: DIR/NAME.key (private, mode 0600; keep\n"
                                          "it offline, never on the service) and DIR/NAME.pub");
    keygen->add_option("--out", out, "the folder of the key pair")->type_name("DIR")->required();
    keygen->add_option("--name", key_name, "the key pair's file name (default: release)")->type_name("NAME");

    CLI::App* root = app.add_subcommand("root",
                                        "writes the first trust root (version 1) of the public keys, N of\n"
                                        "which must sign; the launcher is built with it");
    root->add_option("--out", out, "the root's file")->type_name("FILE")->required();
    threshold_option(root);
    timestamp_role(root);
    public_key_list(root);

    CLI::App* sign = app.add_subcommand("sign",
                                        "writes release.signed.json into the releases folder: the manifest\n"
                                        "with each package's size and sha-256, a serial and an expiry,\n"
                                        "signed by each key");
    signing_keys(sign);
    // The callback runs only if the option is present, so serial otherwise stays empty and the
    // choice is left to sign_release. Twenty digits are what the largest 64-bit number,
    // 18446744073709551615, needs.
    sign->add_option_function<std::uint64_t>(
            "--serial", [&](std::uint64_t n) { serial = n; }, "the serial (default: one above the current one)")
        ->type_name("N")
        ->transform(decimal(20));
    // The most days any run can add before 9999-12-31, the last day a document's date can hold;
    // sign itself refuses what would fall after it from today.
    sign->add_option_function<std::uint64_t>(
            "--expires-days", [&](std::uint64_t n) { expires_days = n; }, "days until it expires (default: 30)")
        ->type_name("D")
        ->transform(decimal(7, 1, 2932896));

    CLI::App* cosign = app.add_subcommand("cosign",
                                          "adds signatures by more keys to release.signed.json, its bytes\n"
                                          "unchanged, for key holders who sign one after the other");
    signing_keys(cosign);

    // The upper limit of --expires-hours below is the day limit of sign in hours: 2932896 * 24 =
    // 70389504.
    CLI::App* timestamp = app.add_subcommand("timestamp",
                                             "writes timestamp.signed.json: the sha-256 of release.signed.json\n"
                                             "with a short expiry, signed by each timestamp key; run it after\n"
                                             "every sign and again well within the expiry (a timer on the\n"
                                             "service), since launchers whose root has a timestamp role refuse\n"
                                             "a document without a fresh timestamp");
    // Declared here and not through signing_keys because the help text differs; it fills the same
    // keys variable under the same rules.
    timestamp->add_option("--key", keys, "a timestamp key to sign with (repeat for several)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    // The most hours any run can add before 9999-12-31.
    timestamp->add_option("--expires-hours", expires_hours, "hours until it expires (default: 24)")
        ->type_name("H")
        ->transform(decimal(9, 1, 70389504));

    CLI::App* rotate = app.add_subcommand("rotate",
                                          "writes root-{V}.json, the next root of the public keys and N, signed\n"
                                          "by the keys given (a threshold of the current root's keys and of the\n"
                                          "new ones), and the new root to --out for the next builds");
    rotate->add_option("--root", root_file, "the current root")->type_name("FILE")->required();
    rotate->add_option("--out", out, "the new root's file")->type_name("FILE")->required();
    threshold_option(rotate);
    CLI::Option* rotate_timestamp = timestamp_role(rotate);
    // Giving a new timestamp role and dropping the role contradict each other, so CLI11 refuses
    // the two options together and the dispatch need not decide between them.
    rotate
        ->add_flag("--no-timestamp", no_timestamp,
                   "the new root has no timestamp role (by default it keeps the current one's)")
        ->excludes(rotate_timestamp);
    signing_keys(rotate);
    public_key_list(rotate);

    // Zero commands pass the parser so that the check after it can give the tool's own message.
    // The limit of one is what allows the commands to share variables.
    app.require_subcommand(0, 1);
    // Subcommands copy the footer when they are created, so text set only now appears in the
    // top-level help alone.
    app.footer(
        "Packages are deterministic: the same tree gives the same bytes. A top-level\n"
        "version.txt is left out, since the launcher writes it.");
    // CallForHelp is itself a ParseError in CLI11, so its handler has to come first; otherwise
    // --help would be reported as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // help() passes on to the subcommand that was named, so \"sign --help\" prints the help of
        // sign and not the tool's usage.
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    if (app.get_subcommands().empty()) return usage_error("no command given");

    // From here on the work itself can fail. The commands report trouble by throwing, and the
    // handlers at the end turn that into a message and an exit status.
    try {
        if (full->parsed()) {
            auto result = velmora::release::make_full_package(tree, version, releases);
            std::cout << "wrote " << result.file.u8string() << " (" << result.files << " files, " << result.size
                      << " bytes)" << std::endl;
        } else if (patch->parsed()) {
            auto result = velmora::release::make_patch_package(old_tree, new_tree, from, to, releases);
            // Both packages are built in full before they are compared, since the delta's size is
            // not known earlier.
            auto delta = velmora::release::make_delta_package(old_tree, new_tree, from, to, releases);
            // Equal sizes count against the delta: at 5000 bytes each, only the patch stays.
            // Dropping the delta is a normal result and the exit status remains 0.
            if (delta.size >= result.size) {
                // This overload throws if the file cannot be deleted, so a rejected delta is not
                // left behind unnoticed.
                fs::remove(delta.file);
                std::cout << "velmora-release: no delta: " << delta.size << " bytes, not smaller than the patch"
                          << std::endl;
            } else {
                std::cout << "wrote " << delta.file.u8string() << " (" << delta.files << " files, " << delta.size
                          << " bytes)" << std::endl;
            }
            // Only a note on standard output: files missing from the new tree do not make the
            // command fail. The first name is printed as an example, which needs the list to be
            // non-empty.
            auto removed = velmora::release::removed_files(old_tree, new_tree);
            if (!removed.empty())
                std::cout << "velmora-release: note: " << removed.size() << " file(s) of " << old_tree.u8string()
                          << " are gone from " << new_tree.u8string()
                          << "; a patch cannot remove them (first: " << removed.front() << ")" << std::endl;
            std::cout << "wrote " << result.file.u8string() << " (" << result.files << " files, " << result.size
                      << " bytes)" << std::endl;
        } else if (launcher->parsed()) {
            auto result = velmora::release::make_launcher_package(tree, version, platform, releases);
            std::cout << "wrote " << result.file.u8string() << " (" << result.files << " files, " << result.size
                      << " bytes); sign the folder to offer it" << std::endl;
        } else if (sample_command->parsed()) {
            velmora::release::write_sample_tree(tree, version, sample);
            std::cout << "wrote the sample tree " << tree.u8string() << " (" << version << ")" << std::endl;
        } else if (keygen->parsed()) {
            auto files = velmora::release::generate_key_pair(out, key_name);
            std::cout << "wrote " << files.private_key.u8string() << " (private, keep it offline) and "
                      << files.public_key.u8string() << "; key id " << files.key_id << std::endl;
        } else if (root->parsed()) {
            // Without --timestamp-key the list is empty and the threshold still 1. The output
            // below therefore goes by the keys of the finished root and mentions a timestamp
            // threshold only if there are any.
            auto made = velmora::release::make_root(public_keys, static_cast<std::size_t>(threshold),
                                                    {timestamp_keys, static_cast<std::size_t>(timestamp_threshold)});
            std::ofstream file(out, std::ios::binary | std::ios::trunc);
            file << velmora::trust::root_text(made);
            // Closed before the test so that an error in flushing the last bytes is noticed. A
            // file that could not be opened is caught by the same test, since the stream is then
            // already in a failed state.
            file.close();
            if (!file) throw std::runtime_error("cannot write " + out.u8string());
            std::cout << "wrote the trust root " << out.u8string() << " (" << made.keys.size() << " keys, "
                      << made.threshold << " must sign; " << made.timestamp_keys.size() << " timestamp keys";
            if (!made.timestamp_keys.empty()) std::cout << ", " << made.timestamp_threshold << " must sign";
            std::cout << ")" << std::endl;
        } else if (sign->parsed()) {
            velmora::release::SignOptions options;
            options.keys = keys;
            // Passed on as an optional, so sign_release can see whether the user chose a serial.
            options.serial = serial;
            // Assigned only when given, which leaves the default of SignOptions in force
            // otherwise.
            if (expires_days) options.expires_days = *expires_days;
            auto signed_release = velmora::release::sign_release(releases, options);
            std::cout << "wrote " << signed_release.file.u8string() << " (serial " << signed_release.serial
                      << ", root version " << signed_release.root_version << ", expires " << signed_release.expires
                      << ", " << keys.size() << " signature(s))" << std::endl;
        } else if (cosign->parsed()) {
            const std::size_t count = velmora::release::cosign_release(releases, keys);
            std::cout << "signed " << (releases / velmora::release::kSignedReleaseName).u8string() << " (" << count
                      << " signature(s))" << std::endl;
        } else if (timestamp->parsed()) {
            auto stamped = velmora::release::timestamp_release(releases, keys, expires_hours);
            std::cout << "wrote " << stamped.file.u8string() << " (expires " << stamped.expires << ", " << keys.size()
                      << " signature(s))" << std::endl;
        } else if (rotate->parsed()) {
            // The optional carries three cases to rotate_root: empty when neither option was
            // given, which the help describes as keeping the current role; a TimestampKeys without
            // keys for --no-timestamp; and one with keys and threshold for a new role.
            std::optional<velmora::release::TimestampKeys> role;
            if (no_timestamp) role.emplace();
            if (!timestamp_keys.empty())
                role = velmora::release::TimestampKeys{timestamp_keys, static_cast<std::size_t>(timestamp_threshold)};
            auto rotated = velmora::release::rotate_root(releases, root_file, public_keys,
                                                         static_cast<std::size_t>(threshold), keys, out, role);
            std::cout << "wrote " << rotated.file.u8string() << " (root version " << rotated.root.version << ", "
                      << rotated.root.timestamp_keys.size() << " timestamp keys) and the new root " << out.u8string()
                      << std::endl;
        }
    } catch (const velmora::release::InputError& e) {
        // Status 2 says that the arguments or input files need changing, as with a usage error, so
        // a script can tell this from other failures.
        std::cerr << "velmora-release: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        // Other exceptions, such as a failed write or an error from std::filesystem, give status
        // 1.
        std::cerr << "velmora-release: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
