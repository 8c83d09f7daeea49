/*
 * Finds the app's folders from the location of its own executable, so the working directory and
 * the command line play no part. Each call resolves the location again; nothing is cached.
 */
#include "base/bundle.h"

#include <stdexcept>
#include <system_error>

namespace kivo {

namespace {

// The running executable's path (from /proc/self/exe).
std::filesystem::path executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("실행 파일 위치를 찾을 수 없어요: /proc/self/exe (" + error.message() + ")");
    return path;
}

}  // namespace

std::filesystem::path bundleContents() {
    // .../Contents/MacOS/KivoPortable -> .../Contents
    return executablePath().parent_path().parent_path();
}

std::filesystem::path resourcesFolder() {
    auto resources = bundleContents() / "Resources";
    std::error_code error;
    // With `error` passed, a folder that cannot be examined yields false instead of throwing, and
    // ends in the same message as a missing one.
    if (!std::filesystem::is_directory(resources, error))
        throw std::runtime_error("앱의 리소스 폴더가 없어요: " + resources.string());
    return resources;
}

}  // namespace kivo
