/*
 * Builds the tool's error objects, putting together the Korean sentences that the user reads. The
 * factories quote the path and append a cause, which for system failures comes from one errno
 * table. Readers first ask whether an errno means a shortage, and if so throw the matching error
 * instead of skipping the file.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>

namespace corvel {

CommandError staleError() { return CommandError("선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."); }

// Takes finished text, not an errno, so callers with a number must pass it through `cause` first;
// the folder variants do that themselves.
PlatformError PlatformError::fileRead(const std::filesystem::path& file, const std::string& cause) {
    return PlatformError("\"" + file.string() + "\" 파일을 읽지 못했어요: " + cause);
}

PlatformError PlatformError::jsonParse(const std::string& cause, const std::filesystem::path& file) {
    // An empty path means the text came from no file, as with the default argument of `readJson`.
    if (file.empty()) return PlatformError("JSON 텍스트를 해석하지 못했어요: " + cause);
    return PlatformError("\"" + file.string() + "\" 파일의 JSON을 해석하지 못했어요: " + cause);
}

PlatformError PlatformError::folderCreate(const std::filesystem::path& folder, int error) {
    return PlatformError("\"" + folder.string() + "\" 폴더를 만들지 못했어요: " + cause(error));
}

PlatformError PlatformError::folderRead(const std::filesystem::path& folder, int error) {
    return PlatformError("\"" + folder.string() + "\" 폴더를 읽지 못했어요: " + cause(error));
}

PlatformError PlatformError::outOfMemory() { return PlatformError(outOfMemoryText); }

std::string PlatformError::cause(int error) {
    switch (error) {
        case ENOENT: return "파일이나 폴더가 없어요.";
        case EACCES:
        case EPERM: return "권한이 없어요.";
        case EISDIR: return "파일이 아니라 폴더예요.";
        case ENOTDIR: return "경로 중간에 폴더가 아닌 항목이 있어요.";
        case EEXIST: return "같은 이름의 항목이 이미 있어요.";
        case ELOOP: return "심볼릭 링크가 너무 많이 이어져 있어요.";
        case ENAMETOOLONG: return "경로가 너무 길어요.";
        case EIO: return "입출력 오류가 났어요.";
        case ENOSPC:
        case EDQUOT: return "저장 공간이 부족해요.";
        case EROFS: return "읽기 전용 파일 시스템이에요.";
        case EMFILE:
        case ENFILE: return "열린 파일이 너무 많아요.";
        case ENOMEM: return "메모리가 부족해요.";
        case EAGAIN: return "시스템 자원이 부족해요.";
        case EBUSY: return "다른 프로그램이 사용 중이에요.";
        case EFBIG: return "파일이 너무 커요.";
        case ETIMEDOUT: return "시간이 초과됐어요.";
        case EINTR: return "작업이 중단됐어요.";
        case ENOEXEC: return "실행할 수 있는 프로그램이 아니에요.";
        // EOVERFLOW, which the line reader raises for offsets beyond off_t, ends up here and shows
        // its number with the system's text.
        default: return std::string("오류 ") + std::to_string(error) + " (" + std::strerror(error) + ")";
    }
}

// ENOSPC and EAGAIN don't count, so `readWholeFile` returns nullopt for them rather than throwing.
bool PlatformError::isShortage(int error) { return error == ENOMEM || error == EMFILE || error == ENFILE; }

PlatformError PlatformError::shortage(const std::filesystem::path& item, int error, bool folder) {
    if (error == ENOMEM) return outOfMemory();
    // Only descriptor shortages should get here: EMFILE on a file gives the read error ending in
    // "열린 파일이 너무 많아요."
    return folder ? folderRead(item, error) : fileRead(item, cause(error));
}

}  // namespace corvel
