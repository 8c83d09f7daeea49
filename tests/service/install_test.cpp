// "check" and "install" through the service against the test server: the manifest, the
// archive, the staging folder beside the app, and the hand-over to the swap.
#include "install_fixture.h"

#include <regex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kivotest {
namespace {

// Drives the service through whole "check" and "install" requests and looks at what each leaves
// behind: the answer, the folders beside the app and the restart count. A test sets an offer with
// offer() or offerArchive(), or overwrites manifestBody and archiveBody, and then sends a request
// with ask(). The server handler reads those members when a request comes in, so one service can
// meet several offers in turn. A successful install keeps its service busy until cancelRestart()
// drops the staged update, while a failed one must free it by itself. The texts below are what the
// page gets, and several causes share one text.
constexpr const char* kGeneric = "서버 연결 또는 저장 위치를 확인해 주세요.";
constexpr const char* kServerText = "서버가 요청을 처리하지 못했어요. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kNotNewer = "새 버전을 다시 확인해 주세요.";
constexpr const char* kArchive = "업데이트 파일이 일치하지 않아요.";
constexpr const char* kToolFailed = "설치 파일을 검증하지 못했어요.";
constexpr const char* kMismatch = "설치할 앱이 일치하지 않아요.";
constexpr const char* kBusy = "진행 중인 작업을 마친 뒤 업데이트해 주세요.";

TEST_F(InstallTest, CheckAnswersTheVerifiedReleaseWithoutSendingAnything) {
    auto s = service(server->url());
    for (std::int64_t build : {11, 10, 3}) {  // not newer is fine for "check"
        offer(build);
        auto answer = ask(*s, {{"action", "check"}});
        ASSERT_TRUE(answer.result) << answer.error.value_or("");
        // Build and size come from the offer made in this round, so an answer remembered from an
        // earlier round would not match.
        EXPECT_EQ(*answer.result,
                  (json{{"build", build}, {"version", "2.0.0"}, {"size", archiveBody.size()}, {"notes", "고친 것들"}}));
    }
    auto sent = server->received();
    // Three checks make three requests, all for the manifest: "check" does not fetch the archive.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/v1/release/mac");
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
    EXPECT_EQ(sent[0].headers.count("content-type"), 0u);
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(InstallTest, CheckRefusesManifestsTheAppCannotTrust) {
    auto s = service(server->url());
    // Spaces alone are not JSON and would give the generic text if they were parsed. The server
    // text shows that the size is refused first.
    manifestBody = std::string(16'385, ' ');  // over the manifest limit
    EXPECT_EQ(ask(*s, {{"action", "check"}}).error, kServerText);
    manifestBody = "{\"signed\":\"" + std::string(16'384 - 14, 'A') + "\"}";  // exactly the limit: read, then refused
    EXPECT_EQ(ask(*s, {{"action", "check"}}).error, "업데이트 서명을 확인하지 못했어요.");
    offer(11);
    // The description matches the archive on offer in build, hash and size, and only the signing
    // key differs. The refusal can therefore come from nothing but the signature.
    manifestBody = manifest(
            releaseDescription(11, "mac", kivo::sha256Hex(archiveBody), static_cast<std::int64_t>(archiveBody.size()))
                    .dump(),
            UpdateKey::other());
    EXPECT_EQ(ask(*s, {{"action", "check"}}).error, "업데이트 서명을 확인하지 못했어요.");

    // A release file whose key is not base64 fails every check.
    writeFile(kivo::releaseFileOf(bundle()), R"({"build":10,"version":"1.0.0","rsa":"not base64!"})");
    offer(11);
    // A new service is made after the file is written. It still starts, because the key text is
    // not judged while the release file is read; the bad key shows up when a manifest has to be
    // verified.
    EXPECT_EQ(ask(*service(server->url()), {{"action", "check"}}).error, "업데이트 서명을 확인하지 못했어요.");
}

TEST_F(InstallTest, InstallStagesTheNewAppBesideTheRunningOneAndAsksToRestart) {
    auto s = service(server->url());
    auto answer = ask(*s, {{"action", "install"}, {"build", 11}});
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ((*answer.result)["build"], 11);
    EXPECT_EQ(restarts, 1);
    // The install does not end with its answer. The service stays busy until the restart happens
    // or is cancelled.
    EXPECT_TRUE(s->installing());

    auto folders = stagingFolders();
    ASSERT_EQ(folders.size(), 1u);
    // The name is a fixed prefix and an upper-case UUID in groups of 8, 4, 4, 4 and 12 digits.
    // regex_match must cover the whole name, so extra characters at either end fail.
    EXPECT_TRUE(std::regex_match(
            folders[0], std::regex(R"(\.kivo-update-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})")))
            << folders[0];
    auto staging = apps() / folders[0];
    EXPECT_EQ(s->staged(), staging);
    EXPECT_EQ(modeOf(staging), 0700u);
    // The archive holds KivoPortable.app, yet the folder holds just New.app: the app is renamed
    // and no archive or unpacking leftovers stay beside it.
    EXPECT_EQ(entriesStartingWith(staging, ""), std::vector<std::string>{"New.app"});
    EXPECT_EQ(kivo::KivoConfig::read(kivo::releaseFileOf(staging / "New.app")).build, 11);
    // Staging must not touch the running app, which still reports build 10 until the swap.
    EXPECT_EQ(KivoConfigBuild(), 10);
    EXPECT_TRUE(fs::is_empty(temporary()));

    // Staged: no second install; other actions still run.
    EXPECT_EQ(ask(*s, {{"action", "install"}, {"build", 11}}).error, kBusy);
    EXPECT_TRUE(ask(*s, {{"action", "check"}}).result);

    // A refused quit drops the update; install works again.
    s->cancelRestart();
    EXPECT_FALSE(s->installing());
    EXPECT_FALSE(s->staged());
    EXPECT_TRUE(stagingFolders().empty());
    // The build may arrive as 11.0, since a page's numbers can be floating point. A whole value is
    // accepted, while 11.5 is refused in the table further down.
    EXPECT_TRUE(ask(*s, {{"action", "install"}, {"build", 11.0}}).result);
    EXPECT_EQ(stagingFolders().size(), 1u);
    EXPECT_EQ(restarts, 2);
}

TEST_F(InstallTest, TheGateAndTheSecondReadyCheck) {
    auto s = service(server->url());
    windowReady = false;
    EXPECT_EQ(ask(*s, {{"action", "install"}, {"build", 11}}).error, kBusy);
    // A missing callback counts as not ready, so a service that was never connected to a window
    // cannot install.
    s->ready = nullptr;
    EXPECT_EQ(ask(*s, {{"action", "install"}, {"build", 11}}).error, kBusy);
    // Both refusals come before the manifest is requested.
    EXPECT_TRUE(server->received().empty());

    // Ready at the gate, closing by the time the update is staged: the update is dropped.
    int asked = 0;
    // Replaces the fixture's callback with one that says yes on the first call and no afterwards.
    // The error text differs from kBusy, which tells the second check from the gate.
    s->ready = [&] { return ++asked == 1; };
    EXPECT_EQ(ask(*s, {{"action", "install"}, {"build", 11}}).error, "작업을 마친 뒤 다시 시도해 주세요.");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(s->installing());
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(InstallTest, EveryFailedInstallLeavesNothingBehindAndAllowsAnotherInstall) {
    TempDir notes;
    struct Case {
        const char* name;
        // Run just before the request, not when the table is built, because the cases all write to
        // the same server members.
        std::function<void()> offerIt;
        json build;  // the request's "build"; null: missing
        const char* text;
    } cases[] = {
            {"same build", [&] { offer(10); }, 10, kNotNewer},
            {"older build", [&] { offer(9); }, 9, kNotNewer},
            {"build as text", [&] { offer(11); }, "11", kNotNewer},
            {"build missing", [&] { offer(11); }, nullptr, kNotNewer},
            {"build a fraction", [&] { offer(11); }, 11.5, kNotNewer},
            {"another build requested", [&] { offer(12); }, 11, kNotNewer},
            {"archive one byte short",
             [&] {
                 // The manifest was signed for the full archive, so removing a byte afterwards
                 // leaves the announced size one too high.
                 offer(11);
                 archiveBody.pop_back();
             },
             11, kArchive},
            {"hash in upper case",
             [&] {
                 // The digest is right and only its letter case differs, so this case pins down
                 // that the comparison is exact.
                 offer(11);
                 std::string upper = kivo::sha256Hex(archiveBody);
                 for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 offerArchive(11, archiveBody, upper);
             },
             11, kArchive},
            {"wrong hash",
             [&] {
                 // offer() builds a proper archive first; offerArchive() then signs a new manifest
                 // for the same bytes with another hash.
                 offer(11);
                 offerArchive(11, archiveBody, std::string(64, 'f'));
             },
             11, kArchive},
            {"archive larger than announced",
             [&] {
                 // The size is taken before the extra byte is added, while the hash covers the
                 // longer body. Length is thus the sole mismatch. Too many bytes give the server
                 // text, unlike too few, which pass the download and fail the archive check.
                 offer(11);
                 auto size = static_cast<std::int64_t>(archiveBody.size());
                 offerArchive(11, archiveBody + "x", std::nullopt, size);
             },
             11, kServerText},
            {"archive missing",
             [&] {
                 // The handler builds the download path from offeredBuild, so it now serves
                 // /download/99/mac.zip. The manifest still names build 11, and the request for
                 // that archive gets a 404.
                 offer(11);
                 offeredBuild = 99;
             },
             11, kServerText},
            {"not a zip", [&] { offerArchive(11, std::string(3000, 'z')); }, 11, kToolFailed},
            {"no app in the zip", [&] { offer(11, std::nullopt, kIdentifier, "Other.app"); }, 11, kToolFailed},
            {"the app names another build", [&] { offer(11, 12); }, 11, kMismatch},
            {"another bundle identifier", [&] { offer(11, std::nullopt, "studio.example.other"); }, 11, kMismatch},
            {"no bundle identifier", [&] { offer(11, std::nullopt, ""); }, 11, kMismatch},
            {"no release file in the app",
             [&] {
                 // The release file is removed before zipping, so hash, size and identifier all
                 // hold and the install fails on reading the new app's build.
                 TempDir source;
                 writeBundle(source.path() / "KivoPortable.app", kIdentifier, 11);
                 fs::remove(kivo::releaseFileOf(source.path() / "KivoPortable.app"));
                 offerArchive(11, zipFolder(source.path(), "KivoPortable.app"));
             },
             11, kGeneric},
    };
    // One service runs through all cases. If a failure left it busy, the next case would get kBusy
    // instead of its own text.
    auto s = service(server->url());
    for (auto& c : cases) {
        c.offerIt();
        json request = {{"action", "install"}};
        // A null here means that the key is left out of the request, not that null is sent.
        if (!c.build.is_null()) request["build"] = c.build;
        auto answer = ask(*s, request);
        EXPECT_EQ(answer.error, c.text) << c.name;
        EXPECT_FALSE(answer.result) << c.name;
        EXPECT_FALSE(s->installing()) << c.name;
        EXPECT_TRUE(stagingFolders().empty()) << c.name;
        EXPECT_TRUE(fs::is_empty(temporary())) << c.name;
        expectBundleUntouched();
    }
    // Checked once after the loop: none of the failures may have asked for a restart.
    EXPECT_EQ(restarts, 0);
    // After all that, a good release installs.
    offer(11);
    EXPECT_TRUE(ask(*s, {{"action", "install"}, {"build", 11}}).result);
}

TEST_F(InstallTest, AQuitRefusedDuringTheDownloadStillLeavesOneGuardedUpdate) {
    // Answers the manifest at once but pauses for 300 ms after the archive's head. That leaves
    // time to act during the download and stays well below the fixture's idle limits of 1,000 and
    // 2,000 ms.
    auto slowArchive = [this](const ReceivedRequest& r) {
        if (r.path == "/v1/release/mac") return ScriptedResponse::status(200, manifestBody);
        auto response = ScriptedResponse::status(200, archiveBody);
        response.stallAfterHead = std::chrono::milliseconds(300);
        return response;
    };
    server->setHandler(slowArchive);
    auto s = service(server->url());
    int answers = 0;
    // Calls receive() directly, because ask() would run the loop until the answer is there. A
    // success adds 1 and an error 100, so a total of exactly 1 means one answer, and a good one.
    s->receive({true, std::string("ombrel://atelier/index.html")}, {{"action", "install"}, {"build", 11}},
               [&](std::optional<json> result, std::optional<std::string>) { answers += result ? 1 : 100; });
    // The second request is the one for the archive, so from here on the download is under way.
    ASSERT_TRUE(loop->runUntil([&] { return server->received().size() == 2; }));
    s->cancelRestart();  // the worker refused a quit while the archive was on its way
    // cancelRestart() clears the busy state but does not stop the running download.
    EXPECT_FALSE(s->installing());
    ASSERT_TRUE(loop->runUntil([&] { return answers > 0; }));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(s->staged().has_value());
    // Once the update is staged the service must be busy again. Otherwise a second install could
    // start beside the first, which is still waiting for its restart.
    EXPECT_TRUE(s->installing());
    EXPECT_EQ(stagingFolders().size(), 1u);
    EXPECT_EQ(ask(*s, {{"action", "install"}, {"build", 11}}).error, kBusy);
}

// A main loop that can start no worker thread for the archive's download.
class NoSecondThread : public TestLoop {
public:
    void background(std::function<void()> work, std::function<void()> done) override {
        // Throws what std::thread throws when the system has no thread to give. The count goes up
        // first, so the test can see that the second start was reached; the first one, for the
        // manifest, runs normally.
        if (++started == 2) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        TestLoop::background(std::move(work), std::move(done));
    }
    int started = 0;
};

TEST_F(InstallTest, ADownloadThatCannotStartEndsTheInstall) {
    auto tasks = std::make_shared<NoSecondThread>();
    // Built by hand because the fixture's service() passes its own loop. For the same reason the
    // request goes through call() with this loop and not through ask().
    kivo::KivoService s(true, environment(server->url()), tasks);
    s.ready = [] { return true; };
    auto answer = call(s, *tasks, {{"action", "install"}, {"build", 11}});
    EXPECT_EQ(tasks->started, 2);
    // The exception must become one answer to the page, neither lost nor reported twice.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.error, kGeneric);
    EXPECT_FALSE(s.installing());
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(InstallTest, TwoAppsWithoutIdentifiersMatch) {
    // Writes over the app from SetUp(). In the table above a new app without an identifier is
    // refused because the running app has one; when both lack it, they count as equal.
    writeBundle(bundle(), "", 10);
    offer(11, std::nullopt, "");
    auto s = service(server->url());
    EXPECT_TRUE(ask(*s, {{"action", "install"}, {"build", 11}}).result);
}

TEST_F(InstallTest, FinishRestartHandsTheStagedUpdateToTheSwapScript) {
    TempDir record;
    auto recorder = record.path() / "sh";
    auto arguments = record.path() / "arguments";
    // The fake shell writes its arguments with a NUL after each, since the script argument may
    // contain line breaks. It writes to a ".part" file and renames it, so the file appears under
    // its final name only when it is complete.
    writeFile(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + arguments.string() +
                                ".part' && mv '" + arguments.string() + ".part' '" + arguments.string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    auto e = environment(server->url());
    e.tools.shell = recorder;
    auto s = service(e);
    std::vector<fs::path> revealed;
    s->reveal = [&](const fs::path& p) { revealed.push_back(p); };

    s->finishRestart();  // nothing staged: nothing happens
    ASSERT_TRUE(ask(*s, {{"action", "install"}, {"build", 11}}).result);
    s->finishRestart();
    // The shell runs as a process of its own, so the test waits for its file, for up to 500 times
    // 10 ms, or about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(arguments); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string all = readFile(arguments);
    std::vector<std::string> got;
    // Cuts the text at each NUL. With "-c\0x\0" the first round finds z = 2 and takes "-c", the
    // second starts at 3 and takes "x", and the search from 5 finds nothing and ends the loop.
    for (std::size_t b = 0, z; (z = all.find('\0', b)) != std::string::npos; b = z + 1)
        got.push_back(all.substr(b, z - b));
    // After "sh -c" and the script, the next argument becomes $0. The script therefore sees the
    // process id as $1, the running app as $2 and the staging folder as $3, and this order must
    // match what it reads.
    EXPECT_EQ(got, (std::vector<std::string>{"-c", kivo::swapScript(), "kivo-update", std::to_string(::getpid()),
                                             bundle().string(), s->staged()->string()}));
    EXPECT_TRUE(revealed.empty());

    // A shell that cannot start: the staged folder is shown and kept.
    auto e2 = environment(server->url());
    e2.tools.shell = record.path() / "no-such-shell";
    auto s2 = service(e2);
    s2->reveal = [&](const fs::path& p) { revealed.push_back(p); };
    // Drops the first service's update, so that the folder of s2 is the one left beside the app.
    s->cancelRestart();
    ASSERT_TRUE(ask(*s2, {{"action", "install"}, {"build", 11}}).result);
    s2->finishRestart();
    // The loop is not run in between, so reveal has been called by the time finishRestart()
    // returns.
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], *s2->staged());
    EXPECT_TRUE(fs::exists(*s2->staged() / "New.app"));
}

}  // namespace
}  // namespace kivotest
