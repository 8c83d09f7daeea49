// The signed release description: strict base64, the signature, the platform and size
// rules, the archive's length and hash, and the bundle identifier of an app.
#include "test_support.h"

#include "update/bundle_info.h"
#include "update/kivo_release.h"

#include <gtest/gtest.h>

namespace kivotest {
namespace {

// Checks the steps that decide whether an update may be used, without a service or a server.
// Manifests are built and signed in memory, and KivoRelease::verify() judges them in order: JSON
// form, signature, then the platform and size in the signed description. validate() later compares
// the downloaded bytes with that description. Failures are exceptions, which failureText() turns
// into the text the page would show, so one table can hold both good and bad cases.
constexpr const char* kSignature = "업데이트 서명을 확인하지 못했어요.";
constexpr const char* kPlatform = "이 앱에 맞는 버전이 아니에요.";
constexpr const char* kArchive = "업데이트 파일이 일치하지 않아요.";
constexpr const char* kGeneric = "서버 연결 또는 저장 위치를 확인해 주세요.";

// Runs the step and returns the page text of whatever it throws, or "" when it throws nothing.
// Tests compare with "" to say that a step must succeed.
std::string failureText(const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        return kivo::pageText(std::current_exception());
    }
    return "";
}

TEST(Base64, DecodesOnlyStrictStandardBase64) {
    struct Case {
        const char* text;
        // nullopt means refused. That is not the same as an empty result: the empty text is valid
        // and decodes to zero bytes.
        std::optional<std::string> bytes;
    } cases[] = {
            {"", std::string()},
            {"YQ==", std::string("a")},
            {"YWI=", std::string("ab")},
            {"YWJj", std::string("abc")},
            {"+/+/", std::string("\xfb\xff\xbf", 3)},
            {"YWJj\n", std::nullopt},
            {"YW\nJj", std::nullopt},
            {"YWJ", std::nullopt},
            {"YQ", std::nullopt},
            {"Y===", std::nullopt},
            {"YQ=a", std::nullopt},
            {"Y=Jj", std::nullopt},
            {"-_-_", std::nullopt},
            {"YWJj YWJj", std::nullopt},
    };
    // The text is printed as JSON so that a line break in a failing case shows up as \n.
    for (const auto& c : cases) EXPECT_EQ(kivo::decodeBase64Strict(c.text), c.bytes) << json(c.text).dump();
}

TEST(ReleaseVerify, AcceptsOnlyAValidSignatureOverTheSignedBytesForThisPlatform) {
    const auto& key = UpdateKey::get();
    // Has the form of a SHA-256 but belongs to no archive. verify() accepts it, because comparing
    // it with real bytes is the work of validate().
    const std::string hash(64, 'a');
    std::string good = releaseDescription(7, "mac", hash, 1000).dump();
    // Signs whatever description it is given, so a case with a wrong platform or size still has a
    // valid signature and reaches the later rules.
    auto signedManifest = [&](const std::string& description) { return manifest(description, key); };
    // Changes a field of the finished manifest without signing again, for faults in the outer
    // wrapping.
    auto withField = [&](const std::string& field, const json& value) {
        auto m = json::parse(signedManifest(good));
        m[field] = value;
        return m.dump();
    };
    // The texts show how far a case got. A signature that is a string but not base64 gives the
    // signature text, while a number in its place is a wrong JSON type and gives the generic one.
    // The size limit is 125,829,120 bytes, or 120 times 1,048,576: that value passes and one more
    // is refused. A key must be the whole key data, so a single byte after it is enough to fail.
    struct Case {
        const char* name;
        std::string manifest;
        std::string key;
        const char* text;  // "" when it verifies
    } cases[] = {
            {"valid", signedManifest(good), key.publicDer, ""},
            {"largest size", signedManifest(releaseDescription(7, "mac", hash, 125'829'120).dump()), key.publicDer, ""},
            {"extra keys ignored",
             [&] {
                 // The added key lies outside the signed bytes, so it neither breaks the signature
                 // nor matters to the reader.
                 auto m = json::parse(signedManifest(good));
                 m["note"] = "x";
                 return m.dump();
             }(),
             key.publicDer, ""},
            {"signature over other bytes",
             json{{"signed", base64(good)}, {"signature", base64(key.sign(good + " "))}}.dump(), key.publicDer,
             kSignature},
            {"signed by another key", manifest(good, UpdateKey::other()), key.publicDer, kSignature},
            {"signed missing",
             [&] {
                 auto m = json::parse(signedManifest(good));
                 m.erase("signed");
                 return m.dump();
             }(),
             key.publicDer, kSignature},
            {"signed with a line break", withField("signed", base64(good).insert(8, "\n")), key.publicDer, kSignature},
            {"signature not base64", withField("signature", "!!!!"), key.publicDer, kSignature},
            {"signature a number", withField("signature", 5), key.publicDer, kGeneric},
            {"manifest a list", "[]", key.publicDer, kGeneric},
            {"manifest not JSON", "<html>", key.publicDer, kGeneric},
            {"no key data", signedManifest(good), "", kSignature},
            {"key data not a key", signedManifest(good), "not a key", kSignature},
            {"key with bytes after it", signedManifest(good), key.publicDer + "x", kSignature},
            {"other platform", signedManifest(releaseDescription(7, "native", hash, 1000).dump()), key.publicDer,
             kPlatform},
            {"platform in capitals", signedManifest(releaseDescription(7, "Mac", hash, 1000).dump()), key.publicDer,
             kPlatform},
            {"size 0", signedManifest(releaseDescription(7, "mac", hash, 0).dump()), key.publicDer, kPlatform},
            {"size negative", signedManifest(releaseDescription(7, "mac", hash, -1).dump()), key.publicDer, kPlatform},
            {"size 125,829,121", signedManifest(releaseDescription(7, "mac", hash, 125'829'121).dump()), key.publicDer,
             kPlatform},
            {"description without notes",
             [&] {
                 // The field is removed before signing. The signature holds, and the failure comes
                 // from reading the description.
                 auto d = releaseDescription(7, "mac", hash, 1000);
                 d.erase("notes");
                 return signedManifest(d.dump());
             }(),
             key.publicDer, kGeneric},
            {"description with a text build",
             [&] {
                 // Signed after the change as well: a build given as text is not converted to a
                 // number.
                 auto d = releaseDescription(7, "mac", hash, 1000);
                 d["build"] = "7";
                 return signedManifest(d.dump());
             }(),
             key.publicDer, kGeneric},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureText([&] { kivo::KivoRelease::verify(c.manifest, c.key, "mac"); }), c.text) << c.name;
    }
    // The same manifest as the "valid" case, this time for the values that verify() hands back.
    auto release = kivo::KivoRelease::verify(signedManifest(good), key.publicDer, "mac");
    EXPECT_EQ(release.build, 7);
    EXPECT_EQ(release.version, "2.0.0");
    EXPECT_EQ(release.notes, "고친 것들");
    EXPECT_EQ(release.size, 1000);
}

TEST(ReleaseValidate, TheArchiveMustHaveTheAnnouncedLengthAndLowerCaseHash) {
    // The space after \x04 matters: a hexadecimal escape takes all the hexadecimal digits that
    // follow it.
    std::string archive = "PK\x03\x04 some archive bytes";
    std::string hash = kivo::sha256Hex(archive);
    std::string upper = hash;
    // toupper() is undefined for negative values, and char may be signed, hence the cast to
    // unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Fills in just the two fields that validate() is tested on, without any manifest or
    // signature.
    auto release = [&](std::string sha, std::int64_t size) {
        kivo::KivoRelease r;
        r.sha256 = std::move(sha);
        r.size = size;
        return r;
    };
    auto size = static_cast<std::int64_t>(archive.size());
    EXPECT_EQ(failureText([&] { release(hash, size).validate(archive); }), "");
    // A shortened archive is wrong in both length and hash, so this case does not show which of
    // the two was compared first.
    EXPECT_EQ(failureText([&] { release(hash, size).validate(archive.substr(0, archive.size() - 1)); }), kArchive);
    EXPECT_EQ(failureText([&] { release(upper, size).validate(archive); }), kArchive);
    EXPECT_EQ(failureText([&] { release(std::string(64, '0'), size).validate(archive); }), kArchive);
    // The well-known SHA-256 of empty input. The other expectations use sha256Hex() on both sides
    // and would not notice if it computed something else.
    EXPECT_EQ(kivo::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BundleInfo, ReadsTheIdentifierOfTheOutermostDictionary) {
    // Puts the given entries into the outermost dictionary of a property list. Cases that need
    // broken or unusual markup write the whole text themselves.
    auto plist = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><dict>" + inner + "</dict></plist>";
    };
    // A key counts only in the outermost dictionary and outside comments, and its value must be
    // the string right after it: with an integer there, the string of the next key is not taken.
    // Entities are decoded, so &#x41; becomes "A". A stray "</>" does not stop the reading, and an
    // empty <string/> gives an empty identifier, not a missing one.
    struct Case {
        std::string text;
        std::optional<std::string> identifier;
    } cases[] = {
            {plist("<key>CFBundleIdentifier</key>\n\t<string>studio.ombrel.kivoportable</string>"),
             "studio.ombrel.kivoportable"},
            {plist("<key>A</key><true/><key>CFBundleIdentifier</key><string>a&amp;b&#x41;</string>"), "a&bA"},
            {plist("<key>Nested</key><dict><key>CFBundleIdentifier</key><string>inner</string></dict>"), std::nullopt},
            {plist("<key>Nested</key><dict><key>CFBundleIdentifier</key><string>inner</string></dict>"
                   "<key>CFBundleIdentifier</key><string>outer</string>"),
             "outer"},
            {plist("<!-- <key>CFBundleIdentifier</key><string>comment</string> -->"), std::nullopt},
            {plist("<key>CFBundleIdentifier</key><integer>3</integer><key>X</key><string>y</string>"), std::nullopt},
            {plist("<key>CFBundleName</key><string>KivoPortable</string>"), std::nullopt},
            {"not a plist", std::nullopt},
            {"<plist><dict></><key>CFBundleIdentifier</key></><string>x</string></dict></plist>", "x"},
            {"<plist><dict><key>CFBundleIdentifier</key><string/></dict></plist>", ""},
            {"<", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::plistBundleIdentifier(c.text), c.identifier) << c.text;
    TempDir dir;
    writeBundle(dir.path() / "A.app", "studio.ombrel.test", 1);
    EXPECT_EQ(kivo::bundleIdentifier(dir.path() / "A.app"), "studio.ombrel.test");
    // An app that is not there gives no identifier instead of an exception.
    EXPECT_EQ(kivo::bundleIdentifier(dir.path() / "Missing.app"), std::nullopt);
}

}  // namespace
}  // namespace kivotest
