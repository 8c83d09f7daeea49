// The frame codec of the Codex owner connection.
#include "control/kivo_owner_frames.h"

#include "core/errors.h"
#include "core/json_files.h"
#include "common/json_writer.h"
#include "control/kivo_owner.h"

#include <algorithm>
#include <cstdint>

namespace corvel {

namespace {

constexpr std::size_t headerSize = 4;

// A buffer of at most this size is kept for the next frames; a larger one, left by a large
// frame, is given back once it has been taken.
constexpr std::size_t keptCapacity = 64 * 1024;

// The members of a message that the protocol reads (kivo_owner.cpp); the rest of a frame is
// checked and dropped, so that a large frame costs little more memory than its bytes. Built on
// first use, not before main: under a tight memory limit nothing may allocate where a failure
// cannot be answered.
const JsonShape& messageShape() {
    static const JsonShape result{{{"clientId"}, {"ok"}, {"interruptedTurnId"}, {"goalPauseError"}, {"applied"}}};
    static const JsonShape message{{{"type"},
                                    {"requestId"},
                                    {"resultType"},
                                    {"error"},
                                    {"method"},
                                    {"handledByClientId"},
                                    {"result", &result}}};
    return message;
}

KivoOwnerError unavailable() { return KivoOwnerError(KivoOwnerError::Case::notConfirmed); }

}  // namespace

std::string encodeKivoOwnerFrame(const nlohmann::json& object) {
    std::string body = ombrel::writeJson(object);
    if (body.size() > UINT32_MAX) throw unavailable();

    std::string frame;
    frame.reserve(headerSize + body.size());
    auto length = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < headerSize; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    frame += body;
    return frame;
}

void KivoOwnerFrameReader::feed(std::string_view bytes) {
    // What earlier frames took goes first, so that the buffer holds one frame at a time when the
    // socket is read frame by frame.
    if (at_ > 0) {
        bytes_.erase(0, at_);
        at_ = 0;
    }
    if (bytes_.size() < headerSize) {
        std::size_t missing = std::min(headerSize - bytes_.size(), bytes.size());
        bytes_.append(bytes.substr(0, missing));
        bytes.remove_prefix(missing);
        // The limit bounds the allocation: a frame whose length passes it is reserved whole as
        // soon as its header is in, so that its body's pieces are never copied again.
        if (bytes_.size() == headerSize && rawLength() >= 1 && rawLength() <= kivoOwnerMaxFrame)
            bytes_.reserve(headerSize + rawLength());
    }
    bytes_.append(bytes);
}

std::uint32_t KivoOwnerFrameReader::rawLength() const {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < headerSize; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    return length;
}

std::optional<std::size_t> KivoOwnerFrameReader::bodyLength() const {
    if (bytes_.size() - at_ < headerSize) return std::nullopt;
    std::uint32_t length = rawLength();
    if (length < 1 || length > kivoOwnerMaxFrame) throw unavailable();
    return length;
}

std::size_t KivoOwnerFrameReader::wanted() const {
    std::size_t held = bytes_.size() - at_;
    if (held < headerSize) return headerSize - held;
    std::size_t frame = headerSize + *bodyLength();
    return held < frame ? frame - held : 0;
}

std::optional<nlohmann::json> KivoOwnerFrameReader::next(const std::function<void()>& checkpoint) {
    for (;;) {
        auto length = bodyLength();
        if (!length || bytes_.size() - at_ - headerSize < *length) return std::nullopt;
        std::string_view body = std::string_view(bytes_).substr(at_ + headerSize, *length);
        nlohmann::json value = readJson(body, messageShape(), {}, checkpoint);
        at_ += headerSize + *length;
        if (at_ == bytes_.size()) {
            at_ = 0;
            bytes_.clear();
            if (bytes_.capacity() > keptCapacity) std::string().swap(bytes_);
        }
        if (!value.is_object() && !value.is_array())
            throw PlatformError::jsonParse("최상위 값이 객체나 배열이 아니에요.");
        if (value.is_object()) return value;
    }
}

}  // namespace corvel
