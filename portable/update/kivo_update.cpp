#include "update/kivo_update.h"

#include "base/kivo_service_error.h"
#include "update/bundle_info.h"
#include "update/kivo_config.h"
#include "update/swap_script.h"

#include "common/regular_file.h"
#include "common/spawn_owners.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace kivo {

namespace {

constexpr const char* kToolFailedText = "설치 파일을 검증하지 못했어요.";
constexpr const char* kMismatchText = "설치할 앱이 일치하지 않아요.";

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The tools start with every signal unblocked and SIGPIPE back at its default, whatever the
// app itself has set.
ombrel::SpawnAttributes& startClean(ombrel::SpawnAttributes& attributes) {
    return attributes.unblockAllSignals().defaultSignal(SIGPIPE);
}

pid_t spawn(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
            const ombrel::SpawnFileActions& actions, const ombrel::SpawnAttributes& attributes) {
    std::vector<char*> argv;
    std::string zero = tool.string();
    argv.push_back(zero.data());
    std::vector<std::string> copies(arguments);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ombrel::spawnProcess(pid, tool.c_str(), actions, &attributes, argv.data(), environ); rc != 0)
        throw std::system_error(rc, std::generic_category(), tool.string());
    return pid;
}

// Starts a tool with the app's own output and error and waits for it; an exit status other
// than 0 fails with the service's text. A tool that cannot be started throws std::system_error.
void runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
    // The tool writes to the app's own output and error; it never reads input (an archive
    // that asks for a password fails instead of waiting on the terminal).
    ombrel::SpawnFileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    ombrel::SpawnAttributes attributes;
    pid_t pid = spawn(tool, arguments, actions, startClean(attributes));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid " + tool.string());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw KivoServiceError(kToolFailedText);
}

}  // namespace

std::filesystem::path unpackRelease(const KivoRelease& release, std::string_view archive,
                                    const std::filesystem::path& current, const KivoUpdateTools& tools) {
    // Length and hash first: nothing touches the disk for an archive that does not match.
    release.validate(archive);

    std::filesystem::path bundle = current.has_filename() ? current : current.parent_path();
    std::filesystem::path staging = bundle.parent_path() / (".kivo-update-" + ombrel::Uuid::random().upper());
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno(staging.string());
    try {
        if (::chmod(staging.c_str(), 0700) != 0) throwErrno(staging.string());

        auto zip = staging / "release.zip";
        // The staging folder is new and ours: anything at the archive's name is someone else's.
        if (!ombrel::writeNewFile(zip, archive)) throw std::system_error(EEXIST, std::generic_category(), zip.string());
        runTool(tools.unzip, {"-q", "-o", zip.string(), "-d", staging.string()});
        std::filesystem::remove(zip);

        auto app = staging / (release.platform == "native" ? "옴브렐 키보데스크.app" : "KivoPortable.app");
        // The archive must hold the app at its top level; without it there is nothing to verify.
        if (!std::filesystem::is_directory(app)) throw KivoServiceError(kToolFailedText);

        auto config = KivoConfig::read(releaseFileOf(app));
        if (config.build != release.build || bundleIdentifier(app) != bundleIdentifier(bundle))
            throw KivoServiceError(kMismatchText);

        std::filesystem::rename(app, staging / "New.app");
        return staging;
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        throw;
    }
}

const std::string& swapScript() {
    // Made at build time from update/swap.sh.
    static const std::string script = kSwapScript;
    return script;
}

void startSwap(pid_t app, const std::filesystem::path& bundle, const std::filesystem::path& staging,
               const KivoUpdateTools& tools) {
    ombrel::SpawnFileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY)
            .open(STDOUT_FILENO, "/dev/null", O_WRONLY)
            .open(STDERR_FILENO, "/dev/null", O_WRONLY);
    // A session of its own, so the script outlives the app and its terminal.
    ombrel::SpawnAttributes attributes;
    startClean(attributes).newSession();
    spawn(tools.shell, {"-c", swapScript(), "kivo-update", std::to_string(app), bundle.string(), staging.string()},
          actions, attributes);
}

}  // namespace kivo
