// Placeholder until the socket client lands: every connection fails plainly.
#include "kivo_owner.h"

#include "errors.h"

namespace corvel {

std::string KivoOwnerError::errorDescription() const {
    switch (case_) {
        case Case::notFound: return "채팅은 찾았어요. Codex에서 선택한 설정을 확인할 수 없어 명령을 입력란에 남겼어요.";
        case Case::notConfirmed: return "Codex에서 설정 적용을 확인하지 못해 명령을 보류했어요.";
        case Case::declined: return "원래 앱에서 설정 변경을 받아들이지 않아 명령을 보류했어요.";
    }
    return {};
}

const char* KivoOwnerError::what() const noexcept {
    switch (case_) {
        case Case::notFound: return "notFound";
        case Case::notConfirmed: return "notConfirmed";
        case Case::declined: return "declined";
    }
    return "";
}

KivoOwnerConnection::KivoOwnerConnection(const ombrel::Uuid&, const std::filesystem::path&) {
    throw CommandError("Codex 연결은 아직 이 빌드에 없어요.");
}

KivoOwnerConnection::~KivoOwnerConnection() = default;

nlohmann::json KivoOwnerConnection::interrupt(const std::string&) {
    throw CommandError("Codex 연결은 아직 이 빌드에 없어요.");
}

void KivoOwnerSettings::apply(const nlohmann::json&, KivoOwnerConnection&) {
    throw CommandError("Codex 연결은 아직 이 빌드에 없어요.");
}

}  // namespace corvel
