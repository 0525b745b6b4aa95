// SPDX-License-Identifier: MIT
// Firmware packages through the command line, as a build without keys (ours
// from CI) and as one that trusts the test key: what check-image says, and
// what reaches the simulated dongle, nothing or the whole image. The
// packages are made by gcab and jcat-tool (tests/firmware/make-packages.sh).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/CliRun.h"

namespace {

enum class Build { NoKeys, TestKey };

// Picks the executable for a case; every value other than TestKey runs the keyless binary.
const char* Binary(Build build)
{
    return build == Build::TestKey ? Q7_UPGRADE_CLI_TEST_KEY_BINARY : Q7_UPGRADE_CLI_BINARY;
}

// Joins the package directory from Q7_TEST_PACKAGES with a file name, for example "/tmp/p" and
// "good.cab" give "/tmp/p/good.cab". With the variable unset the path becomes "/good.cab", so the
// marker check in SetUp fails and the test is skipped.
std::string Package(const std::string& name)
{
    const char* dir = std::getenv("Q7_TEST_PACKAGES");
    return std::string(dir ? dir : "") + "/" + name;
}

class CliPackages : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // Without the marker file each test reports as skipped instead of failing every case on a
        // package that was never built.
        if (!std::filesystem::exists(Package(".complete")))
            GTEST_SKIP() << "no packages from make-packages.sh (gcab and jcat-tool missing?)";
    }

    // Runs one build with the given arguments and parses its stdout into events. It points both
    // XDG_STATE_HOME and LOCALAPPDATA at the fixture's m_state, so runs in the same test see one
    // shared state directory. The history checks at the end of the release test count records left
    // by the runs before them.
    CliRun RunWith(Build build, const std::vector<std::string>& args)
    {
        SubprocessOptions options;
        options.env.emplace("XDG_STATE_HOME", m_state);
        options.env.emplace("LOCALAPPDATA", m_state);
        options.env.emplace("Q7_SIMULATED_TIME", "virtual");
        CliRun run;
        run.process = RunProgram(Binary(build), args, options);
        // Stdout is read line by line. Lines that ParseJsonLine rejects, such as plain text
        // output, are dropped. Every accepted event is kept in order.
        std::istringstream lines(run.process.out);
        for (std::string line; std::getline(lines, line);)
            if (auto e = ParseJsonLine(line)) {
                // If more than one result event appears, the last one wins.
                if (const auto* r = e->As<ResultEvent>())
                    run.result = r->result;
                run.events.push_back(std::move(*e));
            }
        return run;
    }
};

// True only when some progress event reports more than 0 percent. A run that emits only 0 percent,
// or no progress at all, counts as having written nothing to the dongle.
bool Wrote(const CliRun& run)
{
    return std::any_of(run.events.begin(), run.events.end(), [](const RunEvent& e) {
        const auto* p = e.As<ProgressEvent>();
        return p && p->percent > 0;
    });
}

}  // namespace

TEST_F(CliPackages, CheckImageSaysWhatAPackageIsAndWhetherARealDongleGetsIt)
{
    // Each row gives the expected exit code and JSON verdict: 0 for good, 1 for unverified, 2 for
    // refused. It also lists text fragments that must appear somewhere in the plain output; their
    // order is not checked.
    const struct {
        Build build;
        const char* file;
        int exitCode;
        const char* verdict;
        std::vector<const char*> says;
    } cases[] = {
        {Build::TestKey,
         "good.cab",
         0,
         "good",
         {"cabinet package", "for: USB\\VID_1D79&PID_05C1 (GUID 71c43b9e-7d6f-5a5e-9042-74f9b040aa89)",
          "version: 0001.0210", "checksum: matches", "signature: verified with key ", "placeholder: no",
          "good: a real dongle gets it"}},
        {Build::NoKeys, "good.cab", 1, "unverified", {"signature: not checked", "trusted keys: 0"}},
        {Build::TestKey, "unsigned.cab", 1, "unverified", {"signature: unsigned", "--allow-unsigned"}},
        {Build::NoKeys, "plain.bin", 1, "unverified", {"plain image", "signature: unsigned", "usable but unverified"}},
        {Build::TestKey, "plain.bin", 1, "unverified", {"--allow-unsigned"}},
        {Build::TestKey, "detached/firmware.bin", 0, "good", {"detached JCat", "verified with key"}},
        {Build::TestKey, "other-key.cab", 2, "refused", {"signature: bad", "refused: "}},
        {Build::TestKey, "tampered-image.cab", 2, "refused", {"refused: the metainfo gives firmware.bin the SHA-256"}},
        {Build::TestKey, "tampered-metainfo.cab", 2, "refused", {"signature of firmware.metainfo.xml"}},
        {Build::TestKey, "tampered-signature.cab", 2, "refused", {"signature of firmware.bin"}},
        {Build::NoKeys, "other-device.cab", 2, "refused", {"another device"}},
        {Build::NoKeys, "wrong-checksum.cab", 2, "refused", {"SHA-256"}},
        {Build::NoKeys, "missing.cab", 2, "refused", {"missing.cab"}},
    };
    // Every package is checked twice, once as text and once with --json, and both runs must give
    // the same exit code.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.build == Build::TestKey ? " (test key)" : " (no keys)"));
        const CliRun text = RunWith(c.build, {"check-image", Package(c.file)});
        EXPECT_EQ(text.process.exitCode, c.exitCode) << text.process.out << text.process.err;
        // Each fragment is searched for on its own, so a row only proves that those words are
        // present, not the whole wording.
        for (const char* part : c.says)
            EXPECT_NE(text.process.out.find(part), std::string::npos) << part << "\n" << text.process.out;
        const CliRun json = RunWith(c.build, {"check-image", "--json", Package(c.file)});
        EXPECT_EQ(json.process.exitCode, c.exitCode);
        // Parsing without exceptions turns output that is not JSON into a discarded value. The
        // ASSERT below then fails with the raw output instead of the test throwing.
        const auto doc = nlohmann::json::parse(json.process.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << json.process.out;
        // The defaults mean a missing verdict compares as "" and a missing exit_code as -1, so
        // neither can match a row by accident.
        EXPECT_EQ(doc.value("verdict", ""), c.verdict);
        EXPECT_EQ(doc.value("exit_code", -1), c.exitCode);
    }
}

TEST_F(CliPackages, ADongleGetsTheWholeImageOrNothing)
{
    // Each row gives the expected exit code and whether any data reached the dongle. An empty
    // "says" matches any output, because find("") returns 0.
    const struct {
        Build build;
        std::vector<std::string> args;  // after "upgrade --json"
        int exitCode;
        bool written;
        const char* says;  // in the result's step and message, or on stderr
    } cases[] = {
        {Build::TestKey, {"--image", Package("good.cab"), "--simulate=real"}, 0, true, ""},
        {Build::TestKey, {"--image", Package("good-stored.cab"), "--simulate=real"}, 0, true, ""},
        {Build::TestKey, {"--image", Package("detached/firmware.bin"), "--simulate=real"}, 0, true, ""},
        {Build::NoKeys, {"--image", Package("good.cab"), "--simulate=real"}, 0, true, ""},
        {Build::NoKeys, {"--image", Package("plain.bin"), "--simulate=real"}, 0, true, ""},
        {Build::TestKey, {"--image", Package("unsigned.cab"), "--simulate=real"}, 1, false, "--allow-unsigned"},
        {Build::TestKey, {"--image", Package("plain.bin"), "--simulate=real"}, 1, false, "unverified"},
        {Build::TestKey, {"--image", Package("unsigned.cab"), "--simulate=real", "--allow-unsigned"}, 0, true, ""},
        {Build::TestKey, {"--image", Package("unsigned.cab"), "--simulate"}, 0, true, ""},
        {Build::TestKey, {"--image", Package("other-key.cab"), "--simulate"}, 2, false, "does not verify"},
        {Build::TestKey, {"--image", Package("tampered-image.cab"), "--simulate"}, 2, false, "SHA-256"},
        {Build::NoKeys, {"--image", Package("tampered-image.cab"), "--simulate"}, 2, false, "SHA-256"},
        {Build::TestKey, {"--image", Package("tampered-metainfo.cab"), "--simulate"}, 2, false, "metainfo"},
        {Build::TestKey, {"--image", Package("tampered-signature.cab"), "--simulate"}, 2, false, "signature"},
        {Build::TestKey, {"--image", Package("other-device.cab"), "--simulate"}, 2, false, "another device"},
        {Build::TestKey, {"--image", Package("wrong-checksum.cab"), "--simulate"}, 2, false, "SHA-256"},
        {Build::TestKey, {"--image", Package("duplicate.cab"), "--simulate"}, 2, false, "more than once"},
    };
    // Each row is appended to "upgrade --json", so the package path is always args[1] and the
    // simulate option args[2].
    for (const auto& c : cases) {
        std::vector<std::string> args{"upgrade", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Indexing args[1] and args[2] relies on every row having at least three arguments.
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + (c.build == Build::TestKey ? " (test key)" : " (no keys)"));
        const CliRun run = RunWith(c.build, args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.out << run.process.err;
        EXPECT_EQ(Wrote(run), c.written) << run.process.out;
        // Stderr, the failed step and the message are joined with no separator. Without a result
        // event only stderr is searched.
        const std::string said = run.process.err + (run.result ? run.result->failedStep + run.result->message : "");
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // Three ends are told apart here. A written image must end in PASS. An exit code of 2
        // means the package was refused before any JSON event was printed. Anything else, here
        // exit code 1, must be the refusal of an unverified image for a real dongle, reported
        // through a result.
        if (c.written) {
            // PASS: the dongle's running checksums over what it took match the whole image.
            ASSERT_TRUE(run.result) << run.process.out;
            EXPECT_EQ(run.result->outcome, Outcome::Pass);
        } else if (c.exitCode == 2) {
            EXPECT_TRUE(run.events.empty()) << "refused before any dongle was looked for: " << run.process.out;
        } else {
            ASSERT_TRUE(run.result) << run.process.out;
            EXPECT_EQ(run.result->failedStep, "image refused (not for a real dongle)");
        }
    }
}

// A work order names the firmware: a station given another image does not start,
// and nothing reaches a dongle.
TEST_F(CliPackages, AStationStartsOnlyWithTheImageItsWorkOrderNames)
{
    // The expected digest is taken from check-image's own JSON for good.cab, so the test does not
    // depend on the package's bytes.
    const CliRun checked = RunWith(Build::NoKeys, {"check-image", "--json", Package("good.cab")});
    const std::string sha = nlohmann::json::parse(checked.process.out, nullptr, false).value("sha256", "");
    ASSERT_EQ(sha.size(), 64u) << checked.process.out;
    std::string upper = sha;
    // An uppercase copy checks that --expect-sha256 accepts either case. The cast to unsigned char
    // keeps std::toupper defined for every byte value.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const struct {
        std::string image;
        std::vector<std::string> expect;
        int exitCode;
        const char* says;  // on stderr
    } cases[] = {
        {"good.cab", {"--expect-sha256", sha, "--expect-version", "0001.0210"}, 0, ""},
        {"good.cab", {"--expect-sha256", upper}, 0, ""},
        {"good.cab", {"--expect-sha256", std::string(64, '0')}, 2, "(--expect-sha256): the station did not start"},
        {"good.cab", {"--expect-version", "0001.0209"}, 2, "is version 0001.0210, not 0001.0209"},
        {"plain.bin", {"--expect-version", "0001.0210"}, 2, "names no release version"},
        {"good.cab", {"--expect-sha256", "abc"}, 2, "64 hex digits"},
    };
    for (const auto& c : cases) {
        // Every row runs a station with one simulated dongle ("--simulate=1") from the keyless
        // build, followed by the row's expectations.
        std::vector<std::string> args{"station", "--json", "--simulate=1", "--image", Package(c.image)};
        args.insert(args.end(), c.expect.begin(), c.expect.end());
        // The trace indexes expect[0] and expect[1], so every row needs at least two expectation
        // arguments.
        SCOPED_TRACE(c.image + " " + c.expect[0] + " " + c.expect[1]);
        const CliRun run = RunWith(Build::NoKeys, args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.out << run.process.err;
        EXPECT_NE(run.process.err.find(c.says), std::string::npos) << run.process.err;
        // Data reaches the dongle exactly when the station starts, which is when the exit code is
        // 0.
        EXPECT_EQ(Wrote(run), c.exitCode == 0) << run.process.out;
    }
}

// A station whose image every real dongle would refuse does not start, instead of failing each dongle
// on the line; against simulated dongles it runs. Its first lines name the image and the operator.
TEST_F(CliPackages, AStationStartsForRealDonglesOnlyWithAnImageTheyMayGet)
{
    const struct {
        Build build;
        std::string image;               // empty: the built-in placeholder
        std::vector<std::string> extra;  // none: the system's HID
        int exitCode;
        const char* says;  // on stderr
    } cases[] = {
        {Build::NoKeys, "", {}, 2, "the image is a placeholder"},
        {Build::NoKeys, "", {"--simulate=ok,real"}, 2, "the image is a placeholder"},
        {Build::NoKeys, "", {"--simulate=1"}, 0, ""},
        {Build::TestKey, "plain.bin", {}, 2, "is unverified"},
        {Build::TestKey, "plain.bin", {"--simulate=real"}, 2, "is unverified"},
        {Build::TestKey, "plain.bin", {"--simulate=real", "--allow-unsigned"}, 0, ""},
        {Build::TestKey, "good.cab", {"--simulate=real"}, 0, ""},
        {Build::NoKeys, "plain.bin", {"--simulate=real"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"station", "--json", "--operator", "Ana"};
        // Leaving out --image makes the station use its built-in placeholder, as the row comment
        // on the image field states.
        if (!c.image.empty())
            args.insert(args.end(), {"--image", Package(c.image)});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(c.image + " " + (c.extra.empty() ? "hidraw" : c.extra[0]) +
                     (c.build == Build::TestKey ? " (test key)" : " (no keys)"));
        const CliRun run = RunWith(c.build, args);
        EXPECT_EQ(run.process.exitCode, c.exitCode) << run.process.out << run.process.err;
        EXPECT_NE(run.process.err.find(c.says), std::string::npos) << run.process.err;
        // A station that does not start must print no JSON event at all, which shows it never
        // looked for a dongle.
        if (c.exitCode != 0) {
            EXPECT_TRUE(run.events.empty()) << "no dongle was looked for: " << run.process.out;
            continue;
        }
        ASSERT_FALSE(run.events.empty());
        // The first event of a started station must be its ready event, carrying the operator name
        // and the identity of the image.
        const auto* ready = run.events.front().As<ReadyEvent>();
        ASSERT_TRUE(ready) << run.process.out;
        EXPECT_EQ(ready->operatorName, "Ana");
        // The placeholder flag must be set exactly for the rows that gave no image.
        EXPECT_EQ(ready->image.placeholder, c.image.empty());
        EXPECT_EQ(ready->image.sha256.size(), 64u);
        // Only good.cab runs on the test-key build, so only it is checked as verified, with a key
        // fingerprint and its release version.
        if (c.image == "good.cab") {
            EXPECT_EQ(ready->image.version, "0001.0210");
            EXPECT_EQ(ready->image.signature, "verified");
            EXPECT_FALSE(ready->image.keyFingerprint.empty());
        }
        EXPECT_TRUE(Wrote(run)) << run.process.out;
    }
}

// A package's release against the one the dongle runs, decided after Get Version and before
// anything is written. good.cab is release 0001.0210.
TEST_F(CliPackages, ADongleGetsAReleaseOnlyWhenItIsNewerUnlessToldOtherwise)
{
    const struct {
        const char* image;
        const char* runs;  // the simulated dongle's version
        std::vector<std::string> extra;
        Outcome outcome;
        bool written;
        const char* after;  // the version read after the run
        const char* says;   // in the result's step and message
    } cases[] = {
        {"good.cab", "0001.0209", {}, Outcome::Pass, true, "0001.0210", ""},
        {"good.cab", "0001.020F", {}, Outcome::Pass, true, "0001.0210", ""},
        {"good.cab", "0001.0210", {}, Outcome::Current, false, "", "already runs 0001.0210"},
        {"good.cab", "0001.0210", {"--allow-reinstall"}, Outcome::Pass, true, "0001.0210", ""},
        {"good.cab", "0001.0300", {}, Outcome::Fail, false, "", "version check"},
        {"good.cab", "0002.0000", {"--allow-reinstall"}, Outcome::Fail, false, "", "--allow-older"},
        {"good.cab", "0001.0300", {"--allow-older"}, Outcome::Pass, true, "0001.0210", ""},
        // A plain image names no release: written, and the dongle's version stays what it reports.
        {"plain.bin", "0001.0300", {}, Outcome::Pass, true, "0001.0300", ""},
    };
    for (const auto& c : cases) {
        // "version=" plus the row's version is passed as the separate argument after --simulate.
        std::vector<std::string> args{"upgrade",        "--json",     "--image",
                                      Package(c.image), "--simulate", std::string("version=") + c.runs};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(std::string(c.image) + " to a dongle running " + c.runs +
                     (c.extra.empty() ? "" : " " + c.extra[0]));
        const CliRun run = RunWith(Build::NoKeys, args);
        ASSERT_TRUE(run.result) << run.process.out << run.process.err;
        EXPECT_EQ(run.result->outcome, c.outcome) << run.process.out;
        // The exit code is derived from the outcome, so a row only names the outcome.
        EXPECT_EQ(run.process.exitCode, ExitCodeOf(c.outcome));
        EXPECT_EQ(Wrote(run), c.written) << run.process.out;
        // versionAfter stays empty when nothing was written. For the plain image it is the version
        // the dongle reports.
        EXPECT_EQ(run.result->versionAfter, c.after);
        EXPECT_NE((run.result->failedStep + run.result->message).find(c.says), std::string::npos)
            << run.result->failedStep << ": " << run.result->message;
    }

    // A station counts the dongle that was current apart, and the history keeps it.
    const CliRun station = RunWith(Build::NoKeys, {"station", "--json", "--image", Package("good.cab"),
                                                   "--simulate=version=0001.0210,ok"});
    EXPECT_EQ(station.process.exitCode, 0) << station.process.out << station.process.err;
    std::optional<StationSummary> summary;
    // Only the last summary event is kept.
    for (const RunEvent& e : station.events)
        if (const auto* s = e.As<SummaryEvent>())
            summary = s->summary;
    ASSERT_TRUE(summary) << station.process.out;
    EXPECT_EQ(summary->current, 1);
    EXPECT_EQ(summary->passed, 1);
    // The upgrade's CURRENT run above, and the station's.
    const CliRun history = RunWith(Build::NoKeys, {"history", "--result", "current", "--json"});
    // The history output is counted as one record per line. Two CURRENT records are expected: the
    // upgrade loop's equal-version row and the station's current dongle.
    EXPECT_EQ(std::count(history.process.out.begin(), history.process.out.end(), '\n'), 2) << history.process.out;

    // Every record says which package it was: the user's file (not the station's private copy), its
    // release, its signature state and its component.
    const CliRun all = RunWith(Build::NoKeys, {"history", "--json"});
    std::istringstream lines(all.process.out);
    int records = 0;
    // ++records sits in the loop header, so the plain.bin records skipped by continue are still
    // counted.
    for (std::string line; std::getline(lines, line); ++records) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        if (j.value("image_file", "") == "plain.bin") {
            // The "?" default tells a missing release_version apart from the empty one that a
            // plain image must have.
            EXPECT_EQ(j.value("release_version", "?"), "") << "a plain image names no release: " << line;
            continue;
        }
        EXPECT_EQ(j.value("image_file", ""), "good.cab") << line;
        EXPECT_EQ(j.value("release_version", ""), "0001.0210") << line;
        // Every record here comes from the keyless build, so its signature state is "unchecked".
        EXPECT_EQ(j.value("signature", ""), "unchecked") << line;
        EXPECT_FALSE(j.value("component_id", "").empty()) << line;
    }
    // This is only a lower bound on the records that the runs earlier in this test left in the
    // shared state directory.
    EXPECT_GE(records, 9) << all.process.out;
}
