/*
 * Checks how the corvel JSON readers treat text and files: which input they take, the exact
 * message for what they refuse, and when they stop early. Text goes straight into the parse
 * functions, while the file tests write into a TempDir of their own and read back through
 * readWholeFile. parseError turns a thrown PlatformError into a string, so one table column can
 * hold both success and failure. readWholeFile and parseJsonObject report failure through an empty
 * result instead.
 */
#include "core/json_files.h"

#include "core/errors.h"
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace testfix;

// Keeps a new, empty file open for writing and closes it at the end of the scope, also when the
// test returns early. A failed open leaves -1 in fd, which makes the later ftruncate fail.
struct UniqueFile {
    explicit UniqueFile(const fs::path& path)
        : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~UniqueFile() { ::close(fd); }
    int fd;
};

// Gives the error text, or "parsed" when nothing was thrown. Only PlatformError is caught, so an
// exception of another type escapes and fails the calling test.
std::string parseError(std::string_view text, const fs::path& file = {}) {
    try {
        corvel::parseJson(text, file);
        return "parsed";
    } catch (const corvel::PlatformError& e) {
        return e.errorDescription();
    }
}

TEST(JsonFiles, TopLevelMustBeObjectOrArray) {
    EXPECT_TRUE(corvel::parseJson("{\"a\":1}").is_object());
    EXPECT_TRUE(corvel::parseJson(" [1,2] \n").is_array());
    struct Case {
        std::string text;
        std::string error;
    };
    // Byte positions count from 1 and name the byte that cannot continue the text: in {"a":} the
    // closing brace is the 6th, in {} x the x is the 4th. Spaces alone count as empty, and bare
    // scalars are refused although they are valid JSON.
    const Case cases[] = {
            {"\"x\"", "JSON 텍스트를 해석하지 못했어요: 맨 위 값이 객체나 배열이 아니에요."},
            {"12", "JSON 텍스트를 해석하지 못했어요: 맨 위 값이 객체나 배열이 아니에요."},
            {"null", "JSON 텍스트를 해석하지 못했어요: 맨 위 값이 객체나 배열이 아니에요."},
            {"", "JSON 텍스트를 해석하지 못했어요: 내용이 비어 있어요."},
            {"  ", "JSON 텍스트를 해석하지 못했어요: 내용이 비어 있어요."},
            {"{\"a\":}", "JSON 텍스트를 해석하지 못했어요: 6번째 바이트 근처에서 JSON 문법이 맞지 않아요."},
            {"{} x", "JSON 텍스트를 해석하지 못했어요: 4번째 바이트 근처에서 JSON 문법이 맞지 않아요."},
            {"{\"a\":\"\xff\"}", "JSON 텍스트를 해석하지 못했어요: 올바른 UTF-8 텍스트가 아니에요."},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

// The text ends after its only byte, so the reported position is one past the end: 2.
TEST(JsonFiles, ParseErrorNamesTheFile) {
    EXPECT_EQ(parseError("[", "/tmp/a.json"),
              "\"/tmp/a.json\" 파일의 JSON을 해석하지 못했어요: 2번째 바이트 근처에서 JSON 문법이 맞지 않아요.");
}

TEST(JsonFiles, LenientObjectParse) {
    EXPECT_TRUE(corvel::parseJsonObject("{\"a\":[1]}"));
    // The array is refused here although parseJson takes it. 1e999 is too large for a double, and
    // \xc0\xaf is an overlong UTF-8 sequence.
    for (const char* text : {"[1]", "1", "", "{", "{\"a\":1e999}", "{\"a\":\"\xc0\xaf\"}"})
        EXPECT_FALSE(corvel::parseJsonObject(text)) << text;
}

TEST(JsonFiles, ReadsWholeFilesOnly) {
    TempDir dir;
    std::string big(300000, 'x');
    writeFile(dir.path() / "f", big);
    EXPECT_EQ(corvel::readWholeFile(dir.path() / "f", corvel::maxRecordSize), big);
    writeFile(dir.path() / "empty", "");
    // An empty file gives an empty string, which callers can tell from the empty result for a
    // missing file or a folder.
    EXPECT_EQ(corvel::readWholeFile(dir.path() / "empty", corvel::maxRecordSize), "");
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "missing", corvel::maxRecordSize));
    EXPECT_FALSE(corvel::readWholeFile(dir.path(), corvel::maxRecordSize));
    // Neither a pipe without a writer nor an endless device holds up the reader, also behind a link.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "pipe", corvel::maxRecordSize));
    EXPECT_FALSE(corvel::readWholeFile("/dev/zero", corvel::maxRecordSize));
    fs::create_symlink("/dev/zero", dir.path() / "zero.json");
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "zero.json", corvel::maxRecordSize));
}

TEST(JsonFiles, ReadStopsAtTheLimit) {
    TempDir dir;
    // One byte decides: exactly maxRecordSize bytes are read, one more is refused rather than cut
    // off.
    writeFile(dir.path() / "limit", std::string(corvel::maxRecordSize, ' '));
    writeFile(dir.path() / "over", std::string(corvel::maxRecordSize + 1, ' '));
    EXPECT_EQ(corvel::readWholeFile(dir.path() / "limit", corvel::maxRecordSize)->size(), corvel::maxRecordSize);
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "over", corvel::maxRecordSize));

    // The size the file system reports is no promise: a process status file reports 0 bytes
    // and holds more, like a file that grows while it is read.
    ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
    EXPECT_GT(corvel::readWholeFile("/proc/self/status", corvel::maxRecordSize)->size(), 100u);
    // The reported size of 0 is below the limit of 100, so this refusal has to come from counting
    // the bytes actually read.
    EXPECT_FALSE(corvel::readWholeFile("/proc/self/status", 100));

    // A sparse file that claims 15 TiB is refused without reading or reserving it.
    {
        UniqueFile sparse(dir.path() / "sparse");
        // The cast comes before the shift because 15 << 40 does not fit an int. Where the file
        // system cannot hold such a file, only the last check is skipped.
        if (::ftruncate(sparse.fd, off_t{15} << 40) != 0) GTEST_SKIP() << "no sparse file of 15 TiB here";
    }
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "sparse", corvel::maxRecordSize));
}

// The reader's own limits: nesting, NUL bytes, a byte order mark, numbers beyond 64 bits.
TEST(JsonFiles, ReaderTakesWhatThePlatformReaderTakes) {
    // nested(2) is [[]]. An object around it adds a level, so 511 arrays inside an object just
    // reach the limit of 512 and 512 arrays pass it.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        const char* name;
        std::string text;
        std::string result;
    };
    // The NUL cases give their length explicitly, since a string built from the bare literal would
    // end at the NUL. "bad" asks for some error without fixing its text.
    const Case cases[] = {
            {"512 arrays", nested(512), "parsed"},
            {"513 arrays", nested(513), "JSON 텍스트를 해석하지 못했어요: 배열과 객체가 512단계보다 깊이 겹쳐 있어요."},
            {"an object and 511 arrays", "{\"a\":" + nested(511) + "}", "parsed"},
            {"an object and 512 arrays", "{\"a\":" + nested(512) + "}",
             "JSON 텍스트를 해석하지 못했어요: 배열과 객체가 512단계보다 깊이 겹쳐 있어요."},
            {"far too deep", nested(100000),
             "JSON 텍스트를 해석하지 못했어요: 배열과 객체가 512단계보다 깊이 겹쳐 있어요."},
            {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", "parsed"},
            {"integer beyond 64 bits", "{\"a\":123456789012345678901234}", "parsed"},
            {"NUL after the object", std::string("{}\0x", 4),
             "JSON 텍스트를 해석하지 못했어요: 3번째 바이트 근처에서 JSON 문법이 맞지 않아요."},
            {"NUL alone", std::string("\0", 1),
             "JSON 텍스트를 해석하지 못했어요: 1번째 바이트 근처에서 JSON 문법이 맞지 않아요."},
            {"lone surrogate", "{\"a\":\"\\ud800\"}", "bad"},
            {"number overflow", "[1e999]", "JSON 텍스트를 해석하지 못했어요: 숫자가 너무 커요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result = parseError(c.text);
        if (c.result == "bad")
            EXPECT_NE(result, "parsed");
        else
            EXPECT_EQ(result, c.result);
    }
    // The integer is not refused but becomes a double, so its last digits are lost.
    EXPECT_EQ(corvel::parseJson("{\"a\":123456789012345678901234}")["a"], 1.2345678901234568e23);
}

TEST(JsonFiles, ShapeKeepsOnlyWhatItNames) {
    using corvel::JsonShape;
    // The outer shape holds a pointer to this one, so it has to be declared first and outlive it.
    const JsonShape inner{{{"ok"}}};
    const JsonShape shape{{{"type"}, {"result", &inner}, {"list"}, {"empty"}}};
    const std::string text = R"({"type":"response","skip":[{"type":1},{}],"result":{"ok":true,"other":{"ok":2}},)"
                             R"("list":[1,2,{"type":3}],"empty":{"a":1},"type2":"x","result2":{"ok":false}})";
    // "list" and "empty" have no inner shape, so the containers stay but lose their contents:
    // [1,2,{"type":3}] becomes []. Names match whole, which drops "type2" and "result2". The dump
    // sorts its keys, whatever their order in the text.
    EXPECT_EQ(corvel::readJson(text, shape).dump(), R"({"empty":{},"list":[],"result":{"ok":true},"type":"response"})");
    // A member named twice keeps its last value, as with a whole read.
    EXPECT_EQ(corvel::readJson(R"({"type":1,"type":{"x":1},"type":"last"})", shape).dump(), R"({"type":"last"})");
    // A top-level array under an object's shape is kept, empty.
    EXPECT_EQ(corvel::readJson(R"([{"type":"x"},1])", shape).dump(), "[]");
    EXPECT_EQ(corvel::readJson(text, JsonShape::everything()), nlohmann::json::parse(text));
    // What is dropped is still checked.
    EXPECT_THROW(corvel::readJson(R"({"type":"x","skip":[1,]})", shape), corvel::PlatformError);
    // The bad byte sits in an ordinary literal between two raw ones, because a raw literal would
    // keep \xff as four characters.
    EXPECT_THROW(corvel::readJson(R"({"type":"x","skip":")"
                                  "\xff"
                                  R"("})",
                                  shape),
                 corvel::PlatformError);
}

TEST(JsonFiles, CheckpointCanEndALongRead) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) text += "{},";
    text += "{}]";
    int calls = 0;
    corvel::readJson(text, corvel::JsonShape{}, {}, [&] { ++calls; });
    EXPECT_GT(calls, 10);  // every few thousand values, and once at the end
    calls = 0;
    struct Stop {};
    // The exception passes through readJson unchanged, and a count that stays at 2 shows that
    // reading ended there.
    EXPECT_THROW(corvel::readJson(text, corvel::JsonShape{}, {},
                                  [&] {
                                      if (++calls == 2) throw Stop{};
                                  }),
                 Stop);
    EXPECT_EQ(calls, 2);
}

}  // namespace
