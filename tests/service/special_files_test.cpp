// Files the service and the update read that are no small regular file: a named pipe, a link
// to /dev/zero, a huge sparse file. In every place such a file gets the usual answer at
// once, the page gets its Korean text, and the file stays as it was.
#include "install_fixture.h"

#include "pipe_unblocker.h"

#include <sys/stat.h>

namespace kivotest {
namespace {

constexpr const char* kGeneric = "서버 연결 또는 저장 위치를 확인해 주세요.";
constexpr const char* kMismatch = "설치할 앱이 일치하지 않아요.";
constexpr const char* kNoConfig = "앱 버전 정보를 찾을 수 없어요.";
constexpr std::uintmax_t kSparseSize = 64 * kivo::kSmallFileLimit;

struct Kind {
    const char* name;
    void (*make)(const fs::path& path);
    bool (*intact)(const fs::path& path);  // the path still holds what `make` put there
};

const Kind kKinds[] = {
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
        {"sparse file",
         [](const fs::path& p) {
             writeFile(p, "");
             fs::resize_file(p, kSparseSize);
         },
         [](const fs::path& p) {
             return fs::is_regular_file(fs::symlink_status(p)) && fs::file_size(p) == kSparseSize;
         }},
};

TEST_F(InstallTest, FilesThatAreNoSmallRegularFileFailAtOnceAndStayAsTheyWere) {
    const json install = {{"action", "install"}, {"build", 11}};
    struct Role {
        const char* name;
        fs::path file;  // where it is read; in the new app: relative to its bundle
        bool inNewApp;  // comes with the update, as a link to the special file
        json request;
        const char* text;  // nullptr: answered, with "developer": true
    } roles[] = {
            {"client.key, unread", keyFolder() / "client.key", false, {{"action", "unread"}}, kGeneric},
            {"client.key, submit", keyFolder() / "client.key", false, {{"action", "submit"}}, kGeneric},
            {"admin.key, inbox", keyFolder() / "admin.key", false, {{"action", "inbox"}}, kGeneric},
            {"admin.key, info", keyFolder() / "admin.key", false, {{"action", "info"}}, nullptr},
            {"release file", kivo::releaseFileOf(bundle()), false, {{"action", "info"}}, kNoConfig},
            {"the app's Info.plist", bundle() / "Contents" / "Info.plist", false, install, kMismatch},
            {"the new app's release file", "Contents/Resources/Kivo/release.json", true, install, kGeneric},
            {"the new app's Info.plist", "Contents/Info.plist", true, install, kMismatch},
    };
    const fs::path outside = dir.path() / "outside";
    for (const auto& role : roles) {
        for (const auto& kind : kKinds) {
            SCOPED_TRACE(std::string(role.name) + ", " + kind.name);
            const fs::path special = role.inNewApp ? outside / "special" : role.file;
            fs::remove_all(outside);
            fs::remove_all(keyFolder());
            fs::remove(special);  // before the bundle is written anew: a pipe would block the writer
            writeBundle(bundle(), kIdentifier, 10);
            fs::create_directories(outside);
            fs::create_directories(keyFolder());
            fs::remove(special);
            kind.make(special);
            if (role.inNewApp) {
                TempDir source;
                auto app = source.path() / "KivoPortable.app";
                writeBundle(app, kIdentifier, 11);
                fs::remove(app / role.file);
                fs::create_symlink(special, app / role.file);
                offerArchive(11, zipFolder(source.path(), "KivoPortable.app"));
            } else {
                offer(11);
            }

            testsupport::PipeUnblocker guard({special});
            auto s = service(server->url());
            auto answer = ask(*s, role.request);
            EXPECT_FALSE(guard.neededIt()) << "waited for a writer";
            EXPECT_EQ(answer.calls, 1);
            if (role.text) {
                EXPECT_EQ(answer.error, role.text);
            } else {
                ASSERT_TRUE(answer.result) << answer.error.value_or("");
                EXPECT_EQ((*answer.result)["developer"], true);
            }
            EXPECT_TRUE(kind.intact(special));
            EXPECT_TRUE(stagingFolders().empty());
            EXPECT_FALSE(s->installing());
        }
    }
}

}  // namespace
}  // namespace kivotest
