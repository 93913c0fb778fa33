// velmora-release as a program: usage, exit statuses, output in the releases folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "provisioning/trust/release_trust.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// A status of -1 means that the program did not exit by itself, for example because a signal ended
// it.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the program through the shell with both streams sent to files in a folder of its own, then
// reads them back. args goes into the command line as it stands, so callers must put paths in
// single quotes.
Outcome run(const std::string& args) {
    velmora::test::TempDir d;
    std::string command = std::string("'") + VELMORA_RELEASE_EXE + "' " + args + " >'" + (d / "out").u8string() +
                          "' 2>'" + (d / "err").u8string() + "'";
    int raw = std::system(command.c_str());
    Outcome r;
    // system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512, and
    // WEXITSTATUS takes the 2 out of it.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream o(d / "out"), e(d / "err");
    r.out.assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return r;
}

TEST(ReleaseCli, HelpPrintsUsage) {
    Outcome r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
    EXPECT_NE(r.out.find("patch OLD_TREE NEW_TREE FROM TO"), std::string::npos);
    EXPECT_NE(r.out.find("launcher TREE VERSION --platform win64|linux"), std::string::npos);
}

// The tree exists and holds a file, so the cases that use it with bad arguments fail for the
// arguments alone. The last launcher case is the reverse: its platform is one the usage text
// names, but the tree holds nothing except Velmora.exe.
TEST(ReleaseCli, WrongArgumentsAndUnreadableTreesExitWithTwo) {
    velmora::test::TempDir d;
    fs::create_directories(d / "tree");
    std::ofstream(d / "tree" / "Velmora.exe") << "x";
    const std::string tree = "'" + (d / "tree").u8string() + "'";
    // Every element has to be a std::string for the braced list to have one deducible type, hence
    // the explicit std::string around bare literals.
    for (const std::string& args :
         {std::string(), std::string("bogus"), std::string("full"), "full " + tree, "full " + tree + " 1.0.0 extra",
          "full " + tree + " 1.x", "full '" + (d / "missing").u8string() + "' 1.0.0", "patch " + tree + " 1.0.0",
          "patch " + tree + " '" + (d / "missing").u8string() + "' 1.0.0 1.1.0", "--frobnicate full " + tree + " 1.0.0",
          std::string("--releases"), "sample " + tree + " 1.0.0", "sample " + tree + " 1.0.0 --main-exe /nonexistent",
          "launcher " + tree + " 1.0.1", "launcher " + tree + " 1.0.1 --platform mac",
          "launcher " + tree + " 1.0.1 --platform win64"}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("velmora-release: "), std::string::npos) << args;
    }
}

TEST(ReleaseCli, WritesIntoTheReleasesFolder) {
    velmora::test::TempDir d;
    std::ofstream(d / "main") << "#!/bin/sh\n";
    const std::string q = "'", rel = q + (d / "rel").u8string() + q;
    // Both sample trees are inputs to the commands below, so a failure here ends the test instead
    // of causing misleading ones later.
    ASSERT_EQ(
        run("sample '" + (d / "a").u8string() + "' 1.0.0 --blob-bytes 1000 --main-exe '" + (d / "main").u8string() + q)
            .status,
        0);
    ASSERT_EQ(
        run("sample '" + (d / "b").u8string() + "' 1.1.0 --blob-bytes 1000 --main-exe '" + (d / "main").u8string() + q)
            .status,
        0);
    // Here --releases stands before the command, while the patch and launcher runs put it last;
    // both positions must lead to the same folder.
    Outcome full = run("--releases " + rel + " full '" + (d / "a").u8string() + "' 1.0.0");
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_NE(full.out.find("Velmora-1.0.0.zip"), std::string::npos);
    Outcome patch =
        run("patch '" + (d / "a").u8string() + "' '" + (d / "b").u8string() + "' 1.0.0 1.1.0 --releases " + rel);
    EXPECT_EQ(patch.status, 0) << patch.err;
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "Velmora-1.0.0.zip"));
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "patch-1.0.0-to-1.1.0.zip"));
    fs::create_directories(d / "launcher-tree");
    std::ofstream(d / "launcher-tree" / "velmora-launcher") << "#!/bin/sh\n";
    Outcome launcher =
        run("launcher '" + (d / "launcher-tree").u8string() + "' 1.0.1 --platform linux --releases " + rel);
    EXPECT_EQ(launcher.status, 0) << launcher.err;
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "velmora-launcher-1.0.1-linux.zip"));
}

// Walks one releases folder through the life of its keys: make them, write a root, sign, hand over
// to a new key, then add and drop a timestamp role. The second list of commands runs against what
// the first one left behind.
TEST(ReleaseCli, KeygenRootSignAndRotate) {
    velmora::test::TempDir d;
    const std::string q = "'";
    auto p = [&](const std::string& name) { return q + (d / name).u8string() + q; };
    fs::create_directories(d / "rel");
    std::ofstream(d / "rel" / "Velmora-1.0.0.zip") << "zip";
    // The order matters, as each command uses files made by earlier ones. The rotation to
    // root2.json is signed with both the old release.key and the incoming next.key, and afterwards
    // next.key signs alone.
    for (const std::string& args :
         {"keygen --out " + p("keys"), "keygen --out " + p("keys") + " --name next",
          "root --out " + p("root.json") + " --threshold 1 " + p("keys/release.pub"),
          "--releases " + p("rel") + " sign --key " + p("keys/release.key") + " --expires-days 2",
          "--releases " + p("rel") + " rotate --root " + p("root.json") + " --out " + p("root2.json") +
              " --threshold 1 --key " + p("keys/release.key") + " --key " + p("keys/next.key") + " " +
              p("keys/next.pub"),
          // Root 2 starts the serials afresh.
          "--releases " + p("rel") + " sign --key " + p("keys/next.key") + " --serial 1",
          // A root with a timestamp role, whose key signs the timestamp of the document.
          "keygen --out " + p("keys") + " --name online",
          "root --out " + p("stamped.json") + " --threshold 1 --timestamp-key " + p("keys/online.pub") + " " +
              p("keys/release.pub"),
          "--releases " + p("rel") + " timestamp --key " + p("keys/online.key") + " --expires-hours 12",
          "--releases " + p("rel") + " rotate --root " + p("stamped.json") + " --out " + p("stamped2.json") +
              " --threshold 1 --no-timestamp --key " + p("keys/release.key") + " " + p("keys/release.pub")}) {
        // A failed step does not stop the loop, so the args in the message show the first command
        // that broke the chain.
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "release.signed.json"));
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "root-2.json"));
    EXPECT_TRUE(fs::is_regular_file(d / "root2.json"));
    EXPECT_TRUE(fs::is_regular_file(d / "rel" / "timestamp.signed.json"));
    // Reads the roots back to show that --timestamp-key stored exactly one key and that the later
    // rotation with --no-timestamp removed it.
    EXPECT_EQ(velmora::trust::parse_root(velmora::test::read_file(d / "stamped.json")).timestamp_keys.size(), 1u);
    EXPECT_TRUE(velmora::trust::parse_root(velmora::test::read_file(d / "stamped2.json")).timestamp_keys.empty());
    // Usage faults and refusals exit with 2: a key kept, a serial that does not grow, a missing key.
    for (const std::string& args :
         {"keygen --out " + p("keys"),
          "--releases " + p("rel") + " sign --key " + p("keys/release.key") + " --serial 1",
          "--releases " + p("rel") + " sign", std::string("keygen"),
          "root --out " + p("r.json") + " " + p("keys/release.pub"),
          "--releases " + p("rel") + " sign --key " + p("keys/release.pub"),
          // A role needs keys, and a rotation either keeps, replaces or drops it.
          "root --out " + p("r.json") + " --threshold 1 --timestamp-threshold 1 " + p("keys/release.pub"),
          "--releases " + p("rel") + " rotate --root " + p("stamped.json") + " --out " + p("r.json") +
              " --threshold 1 --no-timestamp --timestamp-key " + p("keys/online.pub") + " --key " +
              p("keys/release.key") + " " + p("keys/release.pub"),
          "--releases " + p("rel") + " timestamp --key " + p("keys/online.key") + " --expires-hours 0"}) {
        // The first of these is the same keygen command that succeeded above; it is refused now
        // because its key files exist.
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    }
}

TEST(ReleaseCli, NumbersAreDecimalInRangeAndALaterOptionWins) {
    velmora::test::TempDir d;
    const std::string q = "'";
    auto p = [&](const std::string& name) { return q + (d / name).u8string() + q; };
    fs::create_directories(d / "rel");
    std::ofstream(d / "rel" / "Velmora-1.0.0.zip") << "zip";
    ASSERT_EQ(run("keygen --out " + p("keys")).status, 0);
    // The folder "elsewhere" is never created by the test. Each use of sign appends a second
    // --releases, so success also shows that the later one was taken.
    const std::string sign = "--releases " + p("elsewhere") + " sign --key " + p("keys/release.key");
    // A leading zero does not make octal; --releases may follow the command and the last one counts.
    Outcome r = run(sign + " --serial 010 --releases " + p("rel"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Read as octal, 010 would be 8; the output must say 10.
    EXPECT_NE(r.out.find("(serial 10,"), std::string::npos) << r.out;
    // Far expiries are written as they are; one after 9999-12-31, which no document can hold, is refused.
    for (const char* days : {"0", "2932897", "18446744073709551615"}) {
        // Zero is below the range, 2932897 is one above its top, and the last value is 2^64 - 1,
        // which would overflow if it were multiplied into seconds. The message must name the
        // option.
        r = run(sign + " --serial 11 --expires-days " + std::string(days) + " --releases " + p("rel"));
        EXPECT_EQ(r.status, 2) << days;
        EXPECT_NE(r.err.find("--expires-days"), std::string::npos) << r.err;
    }
    // 2932896 days is the distance from 1970-01-01 to 9999-12-31, so the option accepts the
    // number, but counted from today it passes the last date and fails with a different message.
    r = run(sign + " --serial 11 --expires-days 2932896 --releases " + p("rel"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the expiry would fall after 9999-12-31T23:59:59Z"), std::string::npos) << r.err;
    // Serial 11 is still free here, since the refused calls above must not have used it up.
    r = run(sign + " --serial 11 --expires-days 100000 --releases " + p("rel"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto expires = r.out.find("expires ");
    // Without this stop, npos + 8 would wrap round to 7 and the year would be read from an
    // unrelated place.
    ASSERT_NE(expires, std::string::npos) << r.out;
    const int year = std::stoi(r.out.substr(expires + 8, 4));
    // 100000 days are about 273.8 years, so a clock in 2025 gives 2298 or 2299. Held as signed
    // 64-bit nanoseconds since 1970, the sum of about 1.04e19 would pass the limit of 9.22e18 and
    // wrap to the early 1700s.
    EXPECT_GE(year, 2298);  // 100000 days from now, nowhere near 1716
    EXPECT_LE(year, 2400);
    // Any serial up to 2^64 - 1.
    r = run(sign + " --serial 18446744073709551616 --releases " + p("rel"));
    // This serial is 2^64, one more than 64 bits hold; it must be refused, not wrapped to 0.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--serial"), std::string::npos) << r.err;
    // The largest serial comes last because serials have to grow: after it no higher one is left
    // for this root.
    r = run(sign + " --serial 18446744073709551615 --releases " + p("rel"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(serial 18446744073709551615, root version 1,"), std::string::npos) << r.out;
    // An option of another command is refused rather than ignored.
    r = run("keygen --out " + p("keys") + " --name other --serial 5");
    EXPECT_EQ(r.status, 2);
    // The refusal has to come before any work is done, so no key file may appear.
    EXPECT_FALSE(fs::exists(d / "keys" / "other.key"));
}

}  // namespace
