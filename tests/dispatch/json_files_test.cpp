#include "json_files.h"

#include "errors.h"
#include "fixture.h"

#include <sys/stat.h>

namespace {

using namespace testfix;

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
    struct Case { std::string text; std::string error; };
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

TEST(JsonFiles, ParseErrorNamesTheFile) {
    EXPECT_EQ(parseError("[", "/tmp/a.json"),
              "\"/tmp/a.json\" 파일의 JSON을 해석하지 못했어요: 2번째 바이트 근처에서 JSON 문법이 맞지 않아요.");
}

TEST(JsonFiles, LenientObjectParse) {
    EXPECT_TRUE(corvel::parseJsonObject("{\"a\":[1]}"));
    for (const char* text : {"[1]", "1", "", "{", "{\"a\":1e999}", "{\"a\":\"\xc0\xaf\"}"})
        EXPECT_FALSE(corvel::parseJsonObject(text)) << text;
}

TEST(JsonFiles, ReadsWholeFilesOnly) {
    TempDir dir;
    std::string big(300000, 'x');
    write(dir.path() / "f", big);
    EXPECT_EQ(corvel::readWholeFile(dir.path() / "f"), big);
    write(dir.path() / "empty", "");
    EXPECT_EQ(corvel::readWholeFile(dir.path() / "empty"), "");
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "missing"));
    EXPECT_FALSE(corvel::readWholeFile(dir.path()));
    // Neither a pipe without a writer nor an endless device holds up the reader.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(corvel::readWholeFile(dir.path() / "pipe"));
    EXPECT_FALSE(corvel::readWholeFile("/dev/zero"));
}

}  // namespace
