/*
 * Checks the two decisions about URLs from the page: which file KivoFiles serves for an ombrel
 * URL, and what decideNavigation does with a navigation. The file tests build a real folder tree
 * with links in and out of it, since the answers depend on where a path ends up on disk. The
 * navigation test needs no files and compares only the returned decision. Both work through
 * tables, and each check prints its URL on failure.
 */
#include "base/kivo_files.h"
#include "base/navigation.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kivo;
namespace fs = std::filesystem;

namespace {

using testsupport::writeFile;

// The members are built in the order they are declared: base needs folder, and kivo needs base.
// Each test gets a fresh tree, so links that one test adds do not reach another.
struct Files : ::testing::Test {
    testsupport::TempFolder folder{"kivo-files"};
    fs::path base = folder.path();
    fs::path kivo = base / "Resources" / "Kivo";

    void SetUp() override {
        writeFile(kivo / "index.html", "<p>index</p>");
        writeFile(kivo / "css/app.css", "body{}");
        writeFile(kivo / "img/logo.png", "PNG");
        writeFile(kivo / "page.HTML", "upper");
        writeFile(kivo / "data.json", "{}");
        writeFile(kivo / "model.glb", "glb");
        writeFile(kivo / "mesh.gmesh", "gmesh");
        writeFile(kivo / "notes.txt", "notes");
        writeFile(kivo / "app.js", "js");
        writeFile(kivo / "README", "none");
        writeFile(kivo / "empty.txt", "");
        // Lies beside the served folder, one level up, as the target for the attempts to leave it.
        writeFile(base / "Resources" / "secret.txt", "secret");
        // Three kinds of link: out.txt leads to a file outside the folder, alias.txt to a file
        // inside it, and up to the parent folder. Through up, a path can leave and come back, as
        // in up/Kivo/index.html.
        fs::create_symlink(base / "Resources" / "secret.txt", kivo / "out.txt");
        fs::create_symlink("index.html", kivo / "alias.txt");
        fs::create_symlink(base / "Resources", kivo / "up");
    }
};

}  // namespace

TEST_F(Files, ServesInsideTheFolderAndRefusesEverythingElse) {
    // The extra "." checks that the folder may be given in a form that is not normalized.
    KivoFiles files(base / "Resources" / "." / "Kivo");
    // A string in expected means that the file is served with that MIME type; a FileError means a
    // refusal, and body is then not looked at. Escapes are decoded before the path is judged:
    // %69ndex.html is index.html, and ..%2Fsecret.txt climbs out like ../secret.txt. What counts
    // is where the path ends, so css/../index.html and up/Kivo/index.html are served. A wrong
    // scheme or host gives badURL, while a good URL without a servable file gives
    // fileDoesNotExist, also for a file that exists but has an unlisted ending, such as data.json
    // or page.HTML.
    struct Case {
        std::string url;
        std::variant<std::string, FileError> expected;  // MIME type or the error
        std::string body = "";
    } cases[] = {
            {"ombrel://atelier/", "text/html", "<p>index</p>"},
            {"ombrel://atelier/index.html", "text/html", "<p>index</p>"},
            {"ombrel://atelier/index.html?x=1#frag", "text/html", "<p>index</p>"},
            {"ombrel://atelier/css/app.css", "text/css", "body{}"},
            {"ombrel://atelier/img/logo.png", "image/png", "PNG"},
            {"ombrel://atelier/model.glb", "model/gltf-binary", "glb"},
            {"ombrel://atelier/mesh.gmesh", "application/octet-stream", "gmesh"},
            {"ombrel://atelier/notes.txt", "text/plain", "notes"},
            {"ombrel://atelier/app.js", "text/javascript", "js"},
            {"ombrel://atelier/empty.txt", "text/plain", ""},
            {"ombrel://atelier/alias.txt", "text/html", "<p>index</p>"},  // the target's type
            {"ombrel://atelier/css/../index.html", "text/html", "<p>index</p>"},
            {"ombrel://atelier/%69ndex.html", "text/html", "<p>index</p>"},
            {"ombrel://atelier//index.html", "text/html", "<p>index</p>"},
            {"ombrel://atelier", FileError::fileDoesNotExist},
            {"ombrel://atelier/../secret.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/css/../../secret.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/%2E%2E/secret.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/..%2Fsecret.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/%2e%2e%2f%2e%2e%2fetc%2fhostname", FileError::fileDoesNotExist},
            {"ombrel://atelier/out.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/up/secret.txt", FileError::fileDoesNotExist},
            {"ombrel://atelier/up/Kivo/index.html", "text/html", "<p>index</p>"},
            {"ombrel://atelier/page.HTML", FileError::fileDoesNotExist},
            {"ombrel://atelier/data.json", FileError::fileDoesNotExist},
            {"ombrel://atelier/README", FileError::fileDoesNotExist},
            {"ombrel://atelier/missing.html", FileError::fileDoesNotExist},
            {"ombrel://atelier/css", FileError::fileDoesNotExist},
            {"ombrel://atelier/index.html%00.png", FileError::fileDoesNotExist},
            {"ombrel://ATELIER/index.html", FileError::badURL},
            {"ombrel://other/index.html", FileError::badURL},
            {"ombrel:index.html", FileError::badURL},
            {"not a url", FileError::badURL},
    };
    for (const auto& c : cases) {
        auto got = files.serve(c.url);
        if (auto* error = std::get_if<FileError>(&c.expected)) {
            // Has to stop the test here, as std::get on the other alternative would throw.
            ASSERT_TRUE(std::holds_alternative<FileError>(got)) << c.url;
            EXPECT_EQ(std::get<FileError>(got), *error) << c.url;
        } else {
            ASSERT_TRUE(std::holds_alternative<ServedFile>(got)) << c.url;
            const auto& served = std::get<ServedFile>(got);
            EXPECT_EQ(served.mime, std::get<std::string>(c.expected)) << c.url;
            // The flag has to be set for text types and clear for the others, such as image/png.
            EXPECT_EQ(served.utf8, served.mime.starts_with("text/")) << c.url;
            // Built from pointer and size, because the served bytes need not end in a NUL and may
            // be empty.
            EXPECT_EQ(std::string(served.data->data(), served.data->size()), c.body) << c.url;
        }
    }
}

// The real path of index.html lies under Resources, not under linked. A check that compared it
// with the folder as given would refuse every file, so the folder has to be resolved too. The link
// out of the folder stays refused.
TEST_F(Files, FolderBehindASymbolicLinkStillServes) {
    fs::create_symlink(base / "Resources", base / "linked");
    KivoFiles files(base / "linked" / "Kivo");
    EXPECT_TRUE(std::holds_alternative<ServedFile>(files.serve("ombrel://atelier/index.html")));
    EXPECT_TRUE(std::holds_alternative<FileError>(files.serve("ombrel://atelier/out.txt")));
}

// The serving test above covers seven types: HTML, CSS, PNG, glb, gmesh, plain text and
// JavaScript. A new entry in the table breaks this count and should bring a case there.
TEST(MimeTable, HasExactlyTheSevenTypes) { EXPECT_EQ(KivoFiles::mimeTable().size(), 7u); }

TEST(Navigation, DecisionsAndLinkEffects) {
    const std::string index = "ombrel://atelier/index.html";
    using T = NavigationType;
    // An action is a type, an optional URL and two flags. Only one row is allowed: type other,
    // exactly the index URL, both flags true; even an added "#x" or "?a=1" is refused. Link clicks
    // are never allowed themselves but may have an effect. HTTP and HTTPS links go to the browser
    // unchanged, whatever the flags and the case of the scheme. A reveal link yields its first
    // path value, decoded, if that is absolute: path=/a%20b&path=/c gives "/a b", while Users%2Fa
    // gives nothing.
    struct Case {
        NavigationAction action;
        bool allow;
        std::optional<std::string> browser, reveal;
    } cases[] = {
            {{T::other, index, true, true}, true, {}, {}},
            {{T::reload, index, true, true}, false, {}, {}},
            {{T::backForward, index, true, true}, false, {}, {}},
            {{T::formSubmitted, index, true, true}, false, {}, {}},
            {{T::other, index, true, false}, false, {}, {}},
            {{T::other, index, false, false}, false, {}, {}},
            {{T::other, index + "#x", true, true}, false, {}, {}},
            {{T::other, index + "?a=1", true, true}, false, {}, {}},
            {{T::other, std::nullopt, true, true}, false, {}, {}},
            {{T::other, "ombrel://atelier/other.html", true, true}, false, {}, {}},
            {{T::linkActivated, "https://example.com/a", true, true}, false, "https://example.com/a", {}},
            {{T::linkActivated, "HTTPS://example.com/", true, true}, false, "HTTPS://example.com/", {}},
            {{T::linkActivated, "http://example.com/", false, false}, false, "http://example.com/", {}},
            {{T::other, "https://example.com/", true, true}, false, {}, {}},
            {{T::linkActivated, "mailto:a@example.com", true, true}, false, {}, {}},
            {{T::linkActivated, "file:///etc/passwd", true, true}, false, {}, {}},
            {{T::linkActivated, index, true, true}, false, {}, {}},
            {{T::linkActivated, "ombrel://atelier/reveal?path=%2FUsers%2Fa%2Fb.txt", true, true},
             false,
             {},
             "/Users/a/b.txt"},
            {{T::linkActivated, "ombrel://atelier/reveal?x=1&path=/a%20b&path=/c", true, true}, false, {}, "/a b"},
            {{T::linkActivated, "ombrel://atelier/reveal?path=Users%2Fa", true, true}, false, {}, {}},
            {{T::linkActivated, "ombrel://atelier/reveal?path", true, true}, false, {}, {}},
            {{T::linkActivated, "ombrel://atelier/reveal", true, true}, false, {}, {}},
            {{T::linkActivated, "OMBREL://atelier/reveal?path=%2Fa", true, true}, false, {}, {}},
            {{T::linkActivated, "ombrel://other/reveal?path=%2Fa", true, true}, false, {}, {}},
            {{T::linkActivated, "ombrel://atelier/reveal/x?path=%2Fa", true, true}, false, {}, {}},
    };
    for (const auto& c : cases) {
        auto d = decideNavigation(c.action, index);
        // One case has no URL at all, so the failure text needs the fallback.
        EXPECT_EQ(d.allow, c.allow) << c.action.url.value_or("(none)");
        // Compared for each row, so an empty optional also proves that a refused navigation has no
        // side effect, as with the mailto and file links.
        EXPECT_EQ(d.openInBrowser, c.browser) << c.action.url.value_or("(none)");
        EXPECT_EQ(d.reveal, c.reveal) << c.action.url.value_or("(none)");
    }
}
