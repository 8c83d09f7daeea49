#include "errors.h"

namespace corvel {

CommandError staleError() { return CommandError("선택한 실행이 끝났거나 다른 작업으로 바뀌었어요."); }

PlatformError PlatformError::fileRead(const std::filesystem::path& file, const std::string& cause) {
    return PlatformError("\"" + file.string() + "\" 파일을 읽지 못했어요: " + cause);
}

PlatformError PlatformError::jsonParse(const std::string& cause, const std::filesystem::path& file) {
    if (file.empty()) return PlatformError("JSON 텍스트를 해석하지 못했어요: " + cause);
    return PlatformError("\"" + file.string() + "\" 파일의 JSON을 해석하지 못했어요: " + cause);
}

}  // namespace corvel
