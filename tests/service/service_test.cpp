// The "kivoService" entry, the dispatcher, the key files and the feedback calls.
#include "service_fixture.h"

#include <sys/stat.h>

namespace kivotest {
namespace {

constexpr const char* kGeneric = "서버 연결 또는 저장 위치를 확인해 주세요.";
constexpr const char* kServerText = "서버가 요청을 처리하지 못했어요. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kBusyText = "요청이 많아요. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kBadKey = "피드백 연결 키를 확인하세요.";
// 2 times 1,048,576 bytes: the largest feedback answer that is accepted, and the size above which
// a download gets the longer idle limit.
constexpr std::size_t kLimit = 2'097'152;

using ServiceTest = ServiceFixture;

TEST_F(ServiceTest, RefusesMessagesThatAreNotFromTheIndexPageOrNotARequest) {
    auto s = service();
    const char* index = "ombrel://atelier/index.html";
    struct Case {
        const char* name;
        bool mainFrame;
        const char* uri;  // nullptr: the frame's URL is unknown
        json body;
    } cases[] = {
            {"sub-frame", false, index, {{"action", "info"}}},
            {"other page", true, "ombrel://atelier/other.html", {{"action", "info"}}},
            {"index with a query", true, "ombrel://atelier/index.html?a=1", {{"action", "info"}}},
            {"frame without URL", true, nullptr, {{"action", "info"}}},
            {"text body", true, index, "info"},
            {"list body", true, index, json::array({"info"})},
            {"no body", true, index, nullptr},
            {"action missing", true, index, {{"build", 3}}},
            {"action a number", true, index, {{"action", 1}}},
    };
    for (const auto& c : cases) {
        kivo::MessageFrame frame{c.mainFrame, c.uri ? std::optional<std::string>(c.uri) : std::nullopt};
        // Uses call() instead of ask(), because the frame has to be given here.
        auto answer = call(*s, *loop, c.body, frame);
        // A refusal is still an answer: the page must hear back exactly once.
        EXPECT_EQ(answer.calls, 1) << c.name;
        EXPECT_FALSE(answer.result) << c.name;
        EXPECT_EQ(answer.error, "요청을 확인하세요.") << c.name;
    }
}

TEST_F(ServiceTest, WithoutAReadableReleaseFileEveryActionSaysSo) {
    // Each entry fails in its own way: no file, no JSON, a build given as text, a missing "rsa", a
    // build with a fraction, and a list instead of an object.
    const char* files[] = {nullptr,
                           "not json",
                           R"({"build":"10","version":"1","rsa":""})",
                           R"({"build":10,"version":"1"})",
                           R"({"build":10.5,"version":"1","rsa":""})",
                           "[1]"};
    for (const char* contents : files) {
        auto release = bundle() / "Contents/Resources/Kivo/release.json";
        // Removing a file that is not there is no error, so this also works for the first entry
        // and after it.
        fs::remove(release);
        if (contents) writeFile(release, contents);
        auto s = service();
        // The service can still be made. It just has no configuration, and the page learns of it
        // from the answers.
        EXPECT_FALSE(s->config());
        // The unknown action gets the same text as the others, which shows that the release file
        // is checked before the action's name.
        for (const char* action : {"info", "check", "mine", "nothing-like-this"}) {
            auto answer = ask(*s, {{"action", action}});
            EXPECT_EQ(answer.error, "앱 버전 정보를 찾을 수 없어요.")
                    << (contents ? contents : "(no file)") << " " << action;
        }
    }
}

TEST_F(ServiceTest, InfoAnswersFromTheReleaseFileAndTellsWhetherAnAdminKeyExists) {
    auto s = service();
    auto answer = ask(*s, {{"action", "info"}});
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(*answer.result,
              (json{{"version", "1.0.0"}, {"build", 10}, {"platform", "mac"}, {"qa", false}, {"developer", false}}));
    // Any admin.key counts, whatever it holds.
    writeFile(keyFolder() / "admin.key", "not a key");
    // The same service now sees the file, so its existence is looked up again for each "info".
    answer = ask(*s, {{"action", "info"}});
    ASSERT_TRUE(answer.result);
    EXPECT_EQ((*answer.result)["developer"], true);
    // "inbox" needs the key itself, reads the file and refuses its contents, while "info" asked
    // only whether the file exists.
    EXPECT_EQ(ask(*s, {{"action", "inbox"}}).error, kBadKey);
}

TEST_F(ServiceTest, ActionsMatchExactly) {
    auto s = service();
    // No trimming, no change of case and no matching by prefix: "info " and "submit2" are as
    // unknown as the empty text.
    for (const char* action : {"Info", "INFO", "info ", "", "submit2", "release"})
        EXPECT_EQ(ask(*s, {{"action", action}}).error, "알 수 없는 요청입니다.") << action;
}

TEST_F(ServiceTest, WithoutKeysNothingIsSentAndNoFileIsMade) {
    // Answers every request with {}, so the expected results below cannot have come from the
    // server.
    TestServer server([](const ReceivedRequest&) { return ScriptedResponse::status(200, "{}"); });
    auto s = service(server.url());
    EXPECT_EQ(ask(*s, {{"action", "mine"}}).result, (json{{"items", json::array()}, {"more", false}}));
    EXPECT_EQ(ask(*s, {{"action", "unread"}}).result, (json{{"count", 0}}));
    // "seen" without a key has nothing to report to the server and answers with a count of 0.
    EXPECT_EQ(ask(*s, {{"action", "seen"}, {"id", 3}}).result, (json{{"count", 0}}));
    for (const char* admin : {"inbox", "pending", "comment"})
        EXPECT_EQ(ask(*s, {{"action", admin}}).error, "개발자 연결이 필요해요.") << admin;
    EXPECT_TRUE(server.received().empty());
    // Looking for a key must not create its folder, not even the outer one. That is left to
    // "submit".
    EXPECT_FALSE(fs::exists(configHome() / "studio.ombrel.kivodesk"));
}

TEST_F(ServiceTest, SubmitCreatesThePrivateKeyOnceAndSendsTheRequestWithIt) {
    TestServer server([](const ReceivedRequest&) { return ScriptedResponse::status(200, R"({"id":"a/1"})"); });
    auto s = service(server.url());
    mode_t old = ::umask(0);  // the modes must come from the service, not from the umask
    auto answer = ask(*s, {{"action", "submit"}, {"text", "경로 a/b"}, {"n", 2}});
    ::umask(old);
    // The umask is restored before this line, because a failing ASSERT leaves the test at once and
    // would otherwise leave the umask at 0 for the tests that follow.
    ASSERT_TRUE(answer.result) << answer.error.value_or("");
    EXPECT_EQ(*answer.result, (json{{"id", "a/1"}}));

    // The outer folder is new as well, so both levels must be private and not just the last one.
    EXPECT_EQ(modeOf(configHome() / "studio.ombrel.kivodesk"), 0700u);
    EXPECT_EQ(modeOf(keyFolder()), 0700u);
    EXPECT_EQ(modeOf(keyFolder() / "client.key"), 0600u);
    std::string key = readFile(keyFolder() / "client.key");
    EXPECT_TRUE(isKeyText(key)) << key;

    auto sent = server.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/submit");
    // The key goes out exactly as it stands in the file, which holds no line break at its end.
    EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + key);
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
    EXPECT_EQ(sent[0].headers.count("cookie"), 0u);
    // Compact, without "action", every "/" escaped.
    EXPECT_EQ(sent[0].body, R"({"n":2,"text":"경로 a\/b"})");

    // Later calls reuse the key; "mine" now goes to the server too.
    ASSERT_TRUE(ask(*s, {{"action", "submit"}, {"text", "again"}}).result);
    ASSERT_TRUE(ask(*s, {{"action", "mine"}}).result);
    // received() returns the requests so far, so the list is fetched again and now holds all
    // three.
    sent = server.received();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].headers["authorization"], "Bearer " + key);
    EXPECT_EQ(sent[2].path, "/v1/mine");
    // "action" is taken out of the body, which leaves an empty object for a request without other
    // fields.
    EXPECT_EQ(sent[2].body, "{}");
    // The second "submit" must not have written a new key, or the server would see a different
    // sender.
    EXPECT_EQ(readFile(keyFolder() / "client.key"), key);
}

TEST_F(ServiceTest, KeyFilesAreTrimmedAndMustBe64LowerCaseDigits) {
    TestServer server([](const ReceivedRequest&) { return ScriptedResponse::status(200, R"({"count":4})"); });
    auto s = service(server.url());
    const std::string digits(64, 'a');
    struct Case {
        // White space is removed at both ends only, so a space between two halves of 32 digits is
        // refused. Bytes that are not UTF-8 fail while the text is read, which gives the generic
        // error and not the one for a bad key.
        std::string contents;
        const char* error;  // nullptr: accepted
    } cases[] = {
            {digits, nullptr},
            {digits + "\n", nullptr},
            {"  \t" + digits + "\r\n\n", nullptr},
            {"\u00a0" + digits + "\u3000\u2028", nullptr},  // Unicode spaces and line breaks count too
            {"\u200b" + digits, kBadKey},                   // a zero-width space is no white space
            {std::string(63, 'a'), kBadKey},
            {std::string(65, 'a'), kBadKey},
            {std::string(64, 'A'), kBadKey},
            {digits.substr(0, 32) + " " + digits.substr(32), kBadKey},
            {"", kBadKey},
            {digits + "\xff", kGeneric},  // not UTF-8 text
    };
    fs::create_directories(keyFolder());
    for (const auto& c : cases) {
        // The file changes under a running service, so the key must be read anew for each request.
        writeFile(keyFolder() / "client.key", c.contents);
        auto answer = ask(*s, {{"action", "unread"}});
        if (c.error) {
            // The replace handler is needed for the case with the byte 0xFF: by default dump()
            // throws on text that is not UTF-8. The cut to 70 characters keeps the message short.
            EXPECT_EQ(answer.error, c.error)
                    << json(c.contents.substr(0, 70)).dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            EXPECT_EQ(answer.result, (json{{"count", 4}})) << answer.error.value_or("");
            // The server must get the 64 digits without the white space around them.
            EXPECT_EQ(server.received().back().headers["authorization"], "Bearer " + digits);
        }
    }
    // A broken client.key is never replaced by "submit".
    writeFile(keyFolder() / "client.key", "broken");
    EXPECT_EQ(ask(*s, {{"action", "submit"}}).error, kBadKey);
    EXPECT_EQ(readFile(keyFolder() / "client.key"), "broken");
}

TEST_F(ServiceTest, QaModeUsesAThrowAwayFolderAndSendsNothing) {
    TestServer server([](const ReceivedRequest&) { return ScriptedResponse::status(200, "{}"); });
    auto s = service(environment(server.url(), {"KivoPortable", "--qa-mode"}));
    EXPECT_TRUE(s->qa());
    // The support folder lies three levels below the temporary folder. Two are the usual ones, as
    // in keyFolder(); the third, outermost one belongs to this launch.
    EXPECT_EQ(s->support().parent_path().parent_path().parent_path(), temporary());
    // The path is fixed when the service is made, but the folder is not created until something is
    // written to it.
    EXPECT_FALSE(fs::exists(s->support()));

    auto info = ask(*s, {{"action", "info"}});
    ASSERT_TRUE(info.result);
    EXPECT_EQ((*info.result)["qa"], true);
    EXPECT_EQ((*info.result)["developer"], false);
    EXPECT_EQ(ask(*s, {{"action", "mine"}}).result, (json{{"items", json::array()}, {"more", false}}));
    const char* qaText = "QA에서는 원격 전송을 사용하지 않아요.";
    EXPECT_EQ(ask(*s, {{"action", "check"}}).error, qaText);
    EXPECT_EQ(ask(*s, {{"action", "submit"}, {"text", "x"}}).error, qaText);
    // "submit" creates its key before the sending is refused, so the key exists even in QA mode,
    // but in the folder of this launch.
    EXPECT_TRUE(isKeyText(readFile(s->support() / "client.key")));
    EXPECT_TRUE(server.received().empty());
    // The user's real support folder must stay untouched in QA mode.
    EXPECT_FALSE(fs::exists(keyFolder()));

    // Only the exact switch counts; each launch gets a new folder.
    auto other = service(environment(server.url(), {"KivoPortable", "--qa-mode"}));
    EXPECT_NE(other->support(), s->support());
    EXPECT_FALSE(service(environment(server.url(), {"KivoPortable", "--qa-mode=1", "qa-mode"}))->qa());
}

// The server's answer to "unread", and what the page gets.
TEST_F(ServiceTest, FeedbackAnswersAreCheckedForStatusSizeAndForm) {
    // Builds a JSON object of exactly the given size. The text around the value takes 8
    // characters, so padded(10) is {"a":"xx"}, which is 10 bytes long.
    auto padded = [](std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
    struct Case {
        const char* name;
        ScriptedResponse response;
        // A list is answered as an empty object, but a bare number is refused. The status is
        // judged before the size, so a 429 with too long a body still gives the busy text. 204 is
        // refused like 500, although it is a success code in HTTP.
        std::optional<json> result;
        const char* error;
    } cases[] = {
            {"object", ScriptedResponse::status(200, R"({"count":2,"p":"a\/b"})"), json{{"count", 2}, {"p", "a/b"}},
             nullptr},
            {"exactly the limit", ScriptedResponse::status(200, padded(kLimit)),
             json{{"a", std::string(kLimit - 8, 'x')}}, nullptr},
            {"exactly the limit, no length", ScriptedResponse::status(200, padded(kLimit), true),
             json{{"a", std::string(kLimit - 8, 'x')}}, nullptr},
            {"one byte over", ScriptedResponse::status(200, padded(kLimit + 1)), std::nullopt, kServerText},
            {"one byte over, no length", ScriptedResponse::status(200, padded(kLimit + 1), true), std::nullopt,
             kServerText},
            {"far over, no length", ScriptedResponse::status(200, std::string(8 * kLimit, ' '), true), std::nullopt,
             kServerText},
            {"a list", ScriptedResponse::status(200, "[1,2]"), json::object(), nullptr},
            {"a number", ScriptedResponse::status(200, "3"), std::nullopt, kGeneric},
            {"not JSON", ScriptedResponse::status(200, "<html>"), std::nullopt, kGeneric},
            {"empty", ScriptedResponse::status(200, ""), std::nullopt, kGeneric},
            {"429", ScriptedResponse::status(429, R"({"count":1})"), std::nullopt, kBusyText},
            {"429, over the limit", ScriptedResponse::status(429, padded(kLimit + 1)), std::nullopt, kBusyText},
            {"500", ScriptedResponse::status(500, "{}"), std::nullopt, kServerText},
            {"204", ScriptedResponse::status(204, ""), std::nullopt, kServerText},
            {"302", ScriptedResponse::status(302, "{}", false, "Location: /v1/elsewhere\r\n"), std::nullopt,
             kServerText},
            {"307", ScriptedResponse::status(307, "{}", false, "Location: /v1/elsewhere\r\n"), std::nullopt,
             kServerText},
    };
    fs::create_directories(keyFolder());
    // Without a key "unread" would answer 0 by itself and none of these responses would be
    // fetched.
    writeFile(keyFolder() / "client.key", std::string(64, 'b'));
    for (auto& c : cases) {
        TestServer server([&](const ReceivedRequest&) { return c.response; });
        auto s = service(server.url());
        auto answer = ask(*s, {{"action", "unread"}});
        EXPECT_EQ(answer.calls, 1) << c.name;
        EXPECT_EQ(answer.result, c.result) << c.name;
        // Turns both missing values into "", so one comparison covers successes and failures.
        EXPECT_EQ(answer.error ? *answer.error : "", c.error ? c.error : "") << c.name;
        EXPECT_EQ(server.received().size(), 1u) << c.name << ": a redirect is never followed";
        // A transfer must not leave a file behind, whether it was accepted, refused for its size
        // or stopped midway.
        EXPECT_TRUE(fs::is_empty(temporary())) << c.name;
    }
}

TEST_F(ServiceTest, BrokenServersGetTheGenericTextWithinTheTimeOuts) {
    struct Case {
        const char* name;
        ScriptedResponse response;
    } cases[] = {
            {"silent after the head",
             [] {
                 auto r = ScriptedResponse::status(200, R"({"count":1})");
                 // 20 seconds of silence against an idle limit of 1 second, so the idle limit ends
                 // the transfer.
                 r.stallAfterHead = std::chrono::milliseconds(20000);
                 return r;
             }()},
            {"dripping past the whole time-out",
             [] {
                 auto r = ScriptedResponse::status(200, "{\"a\":\"" + std::string(200, 'x') + "\"}");
                 // A byte every 200 ms never reaches the idle limit of 1 second. The 208 bytes
                 // would take about 40 seconds, so the limit of 4 seconds for the whole transfer
                 // has to end it.
                 r.dripEvery = std::chrono::milliseconds(200);
                 return r;
             }()},
            {"cut off",
             [] {
                 auto r = ScriptedResponse::status(200, R"({"count":1,"more":"................"})");
                 // The connection ends in the middle of the object. The part that did arrive must
                 // not be taken as the answer.
                 r.cutAfter = 10;
                 return r;
             }()},
    };
    fs::create_directories(keyFolder());
    writeFile(keyFolder() / "client.key", std::string(64, 'c'));
    for (auto& c : cases) {
        TestServer server([&](const ReceivedRequest&) { return c.response; });
        auto s = service(server.url());
        // The steady clock does not jump when the system time is changed, so the measured time can
        // be relied on.
        auto started = std::chrono::steady_clock::now();
        auto answer = ask(*s, {{"action", "seen"}});
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(answer.error, kGeneric) << c.name;
        // Idle 1 s and whole 4 s: far less than the server would keep it waiting.
        EXPECT_LT(took, std::chrono::milliseconds(10000)) << c.name;
        EXPECT_TRUE(fs::is_empty(temporary())) << c.name;
    }
}

// A server that falls silent: the transfer is cut once the limit has passed without a byte,
// counted from the last byte, not before; downloads above 2,097,152 bytes get the larger limit.
struct Silence {
    const char* name;
    bool appLimits;  // the app's own limits (15 s and 90 s); otherwise 1 s and 3 s
    // The size limit handed to fetch(), which also selects the idle limit: kLimit gets the small
    // one, kLimit + 1 the large one.
    std::uint64_t limit;
    std::chrono::milliseconds stall;
    // The bytes sent before the pause. With 21 of the body's 29 bytes sent at once, 8 are left; at
    // one every 500 ms they take 4 seconds, four times the idle limit but without a full second of
    // silence.
    std::size_t bodyBeforeStall;
    std::chrono::milliseconds dripEvery;
    bool cut;
};

// GoogleTest finds this function through the type's namespace and uses it to print the parameter.
// Without it, failures would show the raw bytes of the struct.
void PrintTo(const Silence& c, std::ostream* out) { *out << c.name; }

class SilenceTest : public ServiceFixture, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilenceTest, IsCutOnlyOnceTheLimitPassesWithoutAByte) {
    const Silence& c = GetParam();
    auto response = ScriptedResponse::status(200, R"({"count":1,"more":"........"})");
    response.stallAfterHead = c.stall;
    response.bodyBeforeStall = c.bodyBeforeStall;
    response.dripEvery = c.dripEvery;
    TestServer server([&](const ReceivedRequest&) { return response; });
    auto e = environment(server.url());
    if (c.appLimits) {
        // A default-made Environment carries the app's own limits, so these cases test the real
        // values and not copies of them.
        const kivo::KivoService::Environment app;
        e.smallIdle = app.smallIdle;
        e.largeIdle = app.largeIdle;
        e.total = app.total;
    } else {
        // Wider than the fixture's values on purpose: a silence of 2 seconds must lie clearly
        // between the two idle limits, and the drip of 4 seconds must fit into the whole time.
        e.smallIdle = std::chrono::milliseconds(1000);
        e.largeIdle = std::chrono::milliseconds(3000);
        e.total = std::chrono::milliseconds(8000);
    }
    auto s = service(e);
    std::exception_ptr failure;
    std::optional<std::string> body;
    // Calls fetch() directly, since no page action lets the test choose the size limit. The body
    // is set on failure too, so its having a value is the sign that the transfer has ended.
    s->fetch("v1/seen", std::nullopt, std::nullopt, c.limit, [&](std::exception_ptr f, std::string b) {
        failure = f;
        body = std::move(b);
    });
    // Waits for up to 60 seconds, because the cases with the app's limits need about 15 seconds
    // each.
    ASSERT_TRUE(loop->runUntil([&] { return body.has_value(); }, std::chrono::seconds(60)));
    if (c.cut) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(kivo::pageText(failure), kGeneric);
    } else {
        EXPECT_FALSE(failure) << kivo::pageText(failure);
        // A pause below the limit must not cost any bytes: the body has to arrive complete.
        EXPECT_EQ(body, response.body);
    }
}

using std::chrono::milliseconds;
// Silences of 14 and 16 seconds enclose the app's limit of 15. In the case with 5 bytes sent
// first, the silence is counted from the last of them. The last argument makes the case names part
// of the test names, in place of plain numbers.
INSTANTIATE_TEST_SUITE_P(
        Servers, SilenceTest,
        ::testing::Values(
                Silence{"AppLimit16sAfterTheHead", true, kLimit, milliseconds(16000), 0, milliseconds(0), true},
                Silence{"AppLimit14sAfterTheHead", true, kLimit, milliseconds(14000), 0, milliseconds(0), false},
                Silence{"AppLimit16sAfterTheFirstBodyBytes", true, kLimit, milliseconds(16000), 5, milliseconds(0),
                        true},
                Silence{"Limit1s2sSilent", false, kLimit, milliseconds(2000), 0, milliseconds(0), true},
                Silence{"Limit1s2sSilentInALargeDownload", false, kLimit + 1, milliseconds(2000), 0, milliseconds(0),
                        false},
                Silence{"Limit1sAByteEvery500msFor4s", false, kLimit, milliseconds(0), 21, milliseconds(500), false}),
        [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, AServerWithACertificateTheAppDoesNotTrustIsNotTalkedTo) {
    TestServer server([](const ReceivedRequest&) { return ScriptedResponse::status(200, R"({"count":1})"); });
    fs::create_directories(keyFolder());
    // A key is needed so that "unread" really tries to connect.
    writeFile(keyFolder() / "client.key", std::string(64, 'd'));
    auto e = environment(server.url());
    e.trustedCa.clear();  // the system's store knows nothing of the test CA
    auto s = service(e);
    EXPECT_EQ(ask(*s, {{"action", "unread"}}).error, kGeneric);
    // The connection fails during the TLS handshake, before any request is sent, so the key in the
    // authorization header does not reach the server either.
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ServiceTest, TheBaseUrlMustBeAnHttpsServerRoot) {
    // Refused in turn: plain HTTP, a missing final slash, a path after the host, an empty host,
    // another scheme and a user name. The final slash is needed because request paths such as
    // "v1/seen" begin without one.
    for (const char* url : {"http://support.ombrel.studio/", "https://support.ombrel.studio",
                            "https://support.ombrel.studio/v1/", "https:///", "ftp://x/", "https://user@host/"})
        EXPECT_THROW(service(url), std::invalid_argument) << url;
    EXPECT_NO_THROW(service("https://support.ombrel.studio/"));
    // An IP address and a port are allowed, which the test server's own address depends on.
    EXPECT_NO_THROW(service("https://127.0.0.1:8443/"));
    EXPECT_EQ(std::string(kivo::kSupportBaseUrl).substr(0, 8), "https://");
}

TEST_F(ServiceTest, ABundleWithoutResourcesCannotHoldTheService) {
    fs::remove_all(bundle() / "Contents" / "Resources");
    // The constructor itself throws, so this shows up at once and not at the first request. A
    // missing release file, by contrast, is reported through the answers.
    EXPECT_THROW(service(), std::invalid_argument);
}

}  // namespace
}  // namespace kivotest
