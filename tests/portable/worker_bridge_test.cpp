/*
 * Drives WorkerBridge with a fake host and service in place of the window and the worker process.
 * A test hands in page messages through request(), looks at the lines the host recorded, and plays
 * the worker by calling receive(). Answers find their request by the id before the first tab,
 * while id 0 carries the quit handshake. Pending replies and the closing, finished and failed
 * states carry over from call to call, so the order of steps within a test matters. The last test
 * covers copyCode, which applies the same frame rule without a bridge.
 */
#include "base/worker_bridge.h"

#include "base/code_clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kivo;

namespace {

// Records each call and carries none of it out, so quitNow() returns and a test can go on looking
// at the bridge afterwards.
struct FakeHost : BridgeHost {
    std::vector<std::string> written;
    bool running = true;
    std::vector<std::string> folders;  // "id action prompt"
    int refusals = 0;
    int failures = 0;
    // Empty until showFailure() has run, and calling it before then would throw. Holding it lets a
    // test decide when the alert is dismissed.
    std::function<void()> dismiss;
    bool inputClosed = false;
    int quits = 0;

    void writeLine(std::string line) override { written.push_back(std::move(line)); }
    bool workerRunning() override { return running; }
    void chooseFolder(const std::string& id, const std::string& action, const std::string& prompt) override {
        folders.push_back(id + " " + action + " " + prompt);
    }
    void showQuitRefused() override { ++refusals; }
    void showFailure(std::function<void()> dismissed) override {
        ++failures;
        dismiss = std::move(dismissed);
    }
    void closeWorkerInput() override { inputClosed = true; }
    void quitNow() override { ++quits; }
};

// Counts how a quit ended for the service: cancelRestart() is expected after a refused quit or a
// failure, finishRestart() after an allowed quit.
struct FakeService : KivoServiceHooks {
    int cancels = 0, finishes = 0;
    void receive(const MessageFrame&, const nlohmann::json&, PageReply) override {}
    void cancelRestart() override { ++cancels; }
    void finishRestart() override { ++finishes; }
};

// What the page got for one message.
struct Answer {
    // Counted apart from the contents, so that a second answer with the same text would still show
    // up.
    int calls = 0;
    std::optional<nlohmann::json> result;
    std::optional<std::string> error;
    // The callback keeps a pointer to this Answer, which must therefore stay in place, neither
    // moved nor destroyed, while the bridge may still call it.
    PageReply reply() {
        return [this](std::optional<nlohmann::json> r, std::optional<std::string> e) {
            ++calls;
            result = std::move(r);
            error = std::move(e);
        };
    }
};

// The address has to match exactly: the same one with "#x" or "?a" added is refused, as is a frame
// whose flag is false.
const MessageFrame indexFrame{true, "ombrel://atelier/index.html"};

struct Bridge : ::testing::Test {
    FakeHost host;
    FakeService service;
    // Built from the two fakes, so it must be declared after them: members are initialised in the
    // order of their declaration.
    WorkerBridge bridge{host, service};
};

}  // namespace

// Two texts tell the causes apart. A wrong frame, a missing body, or a CR or LF in the body gets
// refusedText; a body travels to the worker as one line, which an LF would end early. A body with
// fewer than three pieces or an id that is not canonical gets badRequestText: "1\tping\t" splits
// into two pieces only.
TEST_F(Bridge, MalformedMessagesAreRefusedWithTheirTextAndWriteNothing) {
    struct Case {
        MessageFrame frame;
        std::optional<std::string> body;
        const char* error;
    } cases[] = {
            {{false, "ombrel://atelier/index.html"}, "1\tping\t{}", refusedText},
            {{true, std::nullopt}, "1\tping\t{}", refusedText},
            {{true, "ombrel://atelier/other.html"}, "1\tping\t{}", refusedText},
            {{true, "ombrel://atelier/index.html#x"}, "1\tping\t{}", refusedText},
            {{true, "ombrel://atelier/index.html?a"}, "1\tping\t{}", refusedText},
            {indexFrame, std::nullopt, refusedText},
            {indexFrame, "1\tping\t{\n}", refusedText},
            {indexFrame, "1\tping\t{\r}", refusedText},
            {indexFrame, "1\tping\t", badRequestText},
            {indexFrame, "1\tping", badRequestText},
            {indexFrame, "", badRequestText},
            {indexFrame, "0\tping\t{}", badRequestText},
            {indexFrame, "00\tping\t{}", badRequestText},
            {indexFrame, "07\tping\t{}", badRequestText},
            {indexFrame, "+7\tping\t{}", badRequestText},
            {indexFrame, "-7\tping\t{}", badRequestText},
            {indexFrame, "7a\tping\t{}", badRequestText},
            {indexFrame, "12345678901234567\tping\t{}", badRequestText},
    };
    for (const auto& c : cases) {
        Answer answer;
        bridge.request(c.frame, c.body, answer.reply());
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.error, std::string(c.error)) << c.body.value_or("(not text)");
        EXPECT_FALSE(answer.result);
    }
    // The same bridge took every row, so one check here shows that none of them wrote a line or
    // left a reply waiting.
    EXPECT_TRUE(host.written.empty());
    EXPECT_EQ(bridge.pending(), 0u);
}

// The body is split only to check it and find its id; what goes out is the original text, so the
// double tab after 7 survives.
TEST_F(Bridge, RequestIsForwardedUnchangedAndAnsweredByItsId) {
    Answer a, b;
    bridge.request(indexFrame, std::string("7\t\tping\t{}"), a.reply());
    bridge.request(indexFrame, std::string("9999999999999999\tping\tx\ty"), b.reply());
    EXPECT_EQ(host.written, (std::vector<std::string>{"7\t\tping\t{}", "9999999999999999\tping\tx\ty"}));
    EXPECT_EQ(a.calls + b.calls, 0);

    // Cut at the first tab only: 7 picks the reply, and "done\twith tab" is the result, its own
    // tab included.
    bridge.receive("7\tdone\twith tab");
    bridge.receive("7\tagain");       // no longer pending
    bridge.receive("8\tnobody");      // never pending
    bridge.receive("no tab at all");  // ignored
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.result, nlohmann::json("done\twith tab"));
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(bridge.pending(), 1u);
}

// The second request must not replace the first one's reply. An id is taken only while its request
// is pending, so 5 can be used again once "5\tok" has arrived.
TEST_F(Bridge, DuplicatePendingIdIsRefusedAndTheFirstStillAnswered) {
    Answer first, second, third;
    bridge.request(indexFrame, std::string("5\tping\t{}"), first.reply());
    bridge.request(indexFrame, std::string("5\tping\t{}"), second.reply());
    EXPECT_EQ(second.error, std::string(badRequestText));
    EXPECT_EQ(host.written.size(), 1u);
    bridge.receive("5\tok");
    EXPECT_EQ(first.result, nlohmann::json("ok"));
    bridge.request(indexFrame, std::string("5\tping\t{}"), third.reply());  // free again
    EXPECT_EQ(third.calls, 0);
    EXPECT_EQ(host.written.size(), 2u);
}

// These two actions are not forwarded at first. The panel opens, folderChosen() then writes the
// line with the chosen path, and the page's reply stays pending until the worker answers that
// line.
TEST_F(Bridge, FolderActionsOpenThePanelAndAnswerWithEscapedJson) {
    Answer project, draft;
    bridge.request(indexFrame, std::string("12\tchoose-project\tignored"), project.reply());
    bridge.request(indexFrame, std::string("13\tchoose-draft-folder\t{}"), draft.reply());
    EXPECT_EQ(host.folders,
              (std::vector<std::string>{"12 choose-project 작업 폴더 열기", "13 choose-draft-folder 이 폴더 사용"}));
    EXPECT_TRUE(host.written.empty());
    bridge.folderChosen("12", "choose-project", std::string("/Users/a/My Work"));
    bridge.folderChosen("13", "choose-draft-folder", std::nullopt);
    // A byte of 0xff cannot occur in UTF-8, so the path is sent empty, just as for a cancelled
    // panel. Id 14 was not requested, which shows that folderChosen() writes its line without
    // looking for a pending reply.
    bridge.folderChosen("14", "choose-project", std::string("/tmp/bad\xff"));
    EXPECT_EQ(host.written, (std::vector<std::string>{"12\tchoose-project\t{\"path\":\"\\/Users\\/a\\/My Work\"}",
                                                      "13\tchoose-draft-folder\t{\"path\":\"\"}",
                                                      "14\tchoose-project\t{\"path\":\"\"}"}));
    EXPECT_EQ(project.calls + draft.calls, 0);  // the worker answers them
    bridge.receive("12\tthanks");
    EXPECT_EQ(project.result, nlohmann::json("thanks"));
}

// shouldTerminate() returns false while the worker is being asked. Only the exact payload "close"
// allows the quit; another payload on id 0 refuses it and reopens the bridge, so that the next
// attempt has to ask again.
TEST_F(Bridge, QuitHandshakeRefusedThenAllowed) {
    EXPECT_FALSE(bridge.shouldTerminate());
    EXPECT_FALSE(bridge.shouldTerminate());  // asked once only
    EXPECT_EQ(host.written, (std::vector<std::string>{quitRequestLine}));
    EXPECT_TRUE(bridge.closing());

    Answer refused;
    bridge.request(indexFrame, std::string("3\tping\t{}"), refused.reply());
    EXPECT_EQ(refused.error, std::string(refusedText));

    bridge.receive("0\tclose\r");  // CR stays in the payload: a refusal
    EXPECT_FALSE(bridge.closing());
    EXPECT_EQ(host.refusals, 1);
    EXPECT_EQ(service.cancels, 1);
    EXPECT_EQ(host.quits, 0);

    bridge.receive("0\tclose");  // no quit pending: nothing happens
    EXPECT_EQ(host.quits, 0);
    EXPECT_FALSE(bridge.finished());

    bridge.requestTerminate();
    EXPECT_EQ(host.written.size(), 2u);  // asked again
    bridge.receive("0\tclose");
    EXPECT_TRUE(bridge.finished());
    EXPECT_EQ(host.quits, 1);
    EXPECT_TRUE(host.inputClosed);
    EXPECT_EQ(service.finishes, 1);

    bridge.fail();  // the output ends after the allowed quit: nothing more
    EXPECT_EQ(host.failures, 0);
}

// With no worker running there is nobody to ask, so the quit skips the handshake and nothing is
// written.
TEST_F(Bridge, NoWorkerMeansTerminateAtOnce) {
    host.running = false;
    bridge.requestTerminate();
    EXPECT_TRUE(host.written.empty());
    EXPECT_EQ(host.quits, 1);
}

// Failure is final: waiting replies get disconnectedText once, a second fail() shows no second
// alert, and requests made later get refusedText.
TEST_F(Bridge, FailureAnswersEveryPendingRequestOnceAndEndsAfterTheAlert) {
    Answer a, b;
    bridge.request(indexFrame, std::string("1\tping\t{}"), a.reply());
    bridge.request(indexFrame, std::string("2\tping\t{}"), b.reply());
    bridge.fail();
    bridge.fail();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(a.error, std::string(disconnectedText));
    EXPECT_EQ(host.failures, 1);
    EXPECT_EQ(service.cancels, 1);

    bridge.receive("1\tlate");  // dropped
    EXPECT_EQ(a.calls, 1);
    Answer c;
    bridge.request(indexFrame, std::string("3\tping\t{}"), c.reply());
    EXPECT_EQ(c.error, std::string(refusedText));

    bridge.requestTerminate();  // waits for the alert
    EXPECT_EQ(host.quits, 0);
    // The dismissal does the quitting, and only once, although requestTerminate() was called
    // before it.
    host.dismiss();
    EXPECT_EQ(host.quits, 1);
    EXPECT_TRUE(host.inputClosed);
}

// Under QA the copy succeeds without an error, yet the board passed in stays empty. A wrong frame
// or an empty or missing body gets one text, a failed write the other.
TEST(CopyCode, ChecksFrameAndBodyAndUsesThePrivatePasteboardUnderQa) {
    struct Board : Pasteboard {
        std::optional<std::string> text;
        bool fails = false;
        bool writeText(const std::string& t) override {
            if (fails) return false;
            text = t;
            return true;
        }
        std::optional<std::string> readText() override { return text; }
    };
    const std::string check = "복사할 코드를 확인해 주세요.", failed = "코드를 복사하지 못했어요.";
    struct Case {
        MessageFrame frame;
        std::optional<std::string> body;
        bool qa, fails;
        std::optional<std::string> error;
        std::optional<std::string> general;  // what the display clipboard then holds
    } cases[] = {
            {indexFrame, std::string("print(1)"), false, false, std::nullopt, std::string("print(1)")},
            {indexFrame, std::string("print(1)"), true, false, std::nullopt, std::nullopt},
            {indexFrame, std::string(""), false, false, check, std::nullopt},
            {indexFrame, std::nullopt, false, false, check, std::nullopt},
            {{false, "ombrel://atelier/index.html"}, std::string("x"), false, false, check, std::nullopt},
            {{true, "ombrel://atelier/index.html?x"}, std::string("x"), false, false, check, std::nullopt},
            {{true, std::nullopt}, std::string("x"), false, false, check, std::nullopt},
            {indexFrame, std::string("x"), false, true, failed, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new board for each row, so text copied by an earlier row cannot hide a missing write.
        Board general;
        general.fails = c.fails;
        EXPECT_EQ(copyCode(c.frame, c.body, c.qa, general), c.error);
        EXPECT_EQ(general.text, c.general);
    }
}
