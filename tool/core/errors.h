// Errors of the command tool.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvel {

// An error the tool reports in its own words: a Korean text shown to the user.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(std::string text) : std::runtime_error(std::move(text)) {}
    std::string errorDescription() const { return what(); }
};

// The answer to every failed command-line check and every "no" of the running-turn check.
CommandError staleError();

// The text of a run that could not get the memory it needed.
inline constexpr const char* outOfMemoryText = "메모리가 부족해 작업을 마치지 못했어요.";

// A failure of a file or JSON facility (a file that cannot be read, text that does not
// parse). Its description names the file, where there is one, and the cause.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(std::string description) : std::runtime_error(std::move(description)) {}
    std::string errorDescription() const { return what(); }

    // "<file> 파일을 읽지 못했어요: <cause>"
    static PlatformError fileRead(const std::filesystem::path& file, const std::string& cause);
    // "<file> 파일의 JSON을 해석하지 못했어요: <cause>", or without a file name.
    static PlatformError jsonParse(const std::string& cause, const std::filesystem::path& file = {});
    // "\"<folder>\" 폴더를 만들지 못했어요: <cause>"
    static PlatformError folderCreate(const std::filesystem::path& folder, int error);
    // "\"<folder>\" 폴더를 읽지 못했어요: <cause>"
    static PlatformError folderRead(const std::filesystem::path& folder, int error);
    // The run could not get the memory (or another resource) it needed to finish.
    static PlatformError outOfMemory();

    // The cause of a failed system call in the words the user reads: Korean for the values a
    // user's machine can produce, the system's own text with the number for any other.
    static std::string cause(int error);

    // Whether a failed system call says that the machine ran short of memory or of file
    // descriptors. Such a failure tells nothing about the file or folder, so a reader that
    // passes over what it cannot read must end the run with it instead (see `shortage`).
    static bool isShortage(int error);
    // The error for such a failure: outOfMemory() for ENOMEM, else a read error naming `item`.
    static PlatformError shortage(const std::filesystem::path& item, int error, bool folder = false);
};

}  // namespace corvel
