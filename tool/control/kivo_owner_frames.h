// The frames of the Codex app's control socket, apart from the socket: a 4-byte little-endian
// length followed by one compact JSON text. Bytes go in as they arrive, messages come out;
// a message goes in, the bytes to send come out.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// Largest frame body accepted from the app.
inline constexpr std::size_t kivoOwnerMaxFrame = 67'108'864;

// One object as one frame. The writer's own error (text that is not UTF-8) passes up unchanged;
// a body too long for its length field throws KivoOwnerError (notConfirmed).
std::string encodeKivoOwnerFrame(const nlohmann::json& object);

// Cuts the bytes read from the socket, in whatever pieces they come, into messages.
class KivoOwnerFrameReader {
public:
    // Appends bytes as they came from the socket.
    void feed(std::string_view bytes);

    // The next message: the object of the next whole frame, with only the members the protocol
    // reads. Frames that hold an array carry nothing for us and are passed over. Nothing while
    // the frame under way still lacks bytes. Throws KivoOwnerError (notConfirmed) for a length of
    // zero or over the limit as soon as its header is in, without waiting for the body, and
    // PlatformError for a body that is not JSON or whose top level is a bare value.
    // `checkpoint` is called while a body is parsed and may throw to end the parse.
    // An error is final: the frame that caused it throws again on the next call.
    std::optional<nlohmann::json> next(const std::function<void()>& checkpoint = {});

    // How many more bytes end the header or the body under way (0 when a whole frame is held):
    // what a reader of the socket may take without reading into the frame after it. A bad
    // length throws as in `next`.
    std::size_t wanted() const;
    // Once `next` gave nothing: whether part of a frame is held, its rest still to come. A peer
    // that ends here cut the frame short.
    bool partial() const { return bytes_.size() > at_; }

private:
    // The length field of the frame under way, whose header must be in.
    std::uint32_t rawLength() const;
    // The body length of the frame under way once its header is in, checked against the limit.
    std::optional<std::size_t> bodyLength() const;

    std::string bytes_;   // received and not yet taken; frames taken are dropped from the front
    std::size_t at_ = 0;  // where the frame under way begins in `bytes_`
};

}  // namespace corvel
