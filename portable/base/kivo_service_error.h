// The support service's own failure: a Korean text the page receives as it is.  The update
// steps throw it as well, so it lives below both, in the display-free base.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kivo {

class KivoServiceError : public std::runtime_error {
public:
    explicit KivoServiceError(std::string text) : std::runtime_error(std::move(text)) {}
    std::string text() const { return what(); }
};

// What the page sees for every failure that is not a KivoServiceError.
inline constexpr const char* kGenericFailureText = "서버 연결 또는 저장 위치를 확인해 주세요.";

// The text the page receives for a failure.
std::string pageText(std::exception_ptr failure);

}  // namespace kivo
