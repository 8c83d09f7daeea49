// The wire between Corvel and its desktop helper: one request, one answer, each a frame of a
// 4-byte little-endian length and a body. Elements cross it as numbers that the helper keeps
// in a table; the helper drops the numbers Corvel says it no longer holds.
#pragma once

#include "platform/ax.h"
#include "platform/workspace.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvel::remote {

enum class Op : std::uint8_t {
    trusted = 1,
    application,
    messagingTimeout,
    copyAttribute,
    setAttribute,
    performAction,
    pid,
    equal,
    location,
    open,
    running,
};

// How a request came back.
enum class Status : std::uint8_t {
    ok = 0,
    outOfResources = 1,  // the helper could not get a thread or memory; an errno follows
    failed = 2,          // another failure inside the helper
};

// A body that does not read as the wire says.
class Malformed : public std::runtime_error {
public:
    Malformed() : std::runtime_error("malformed desktop frame") {}
};

// The largest body either side accepts: far above the longest list of children.
inline constexpr std::uint32_t mostFrameBytes = 16u << 20;

class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void f64(double v);
    void text(const std::string& v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    // An element's number: 0 for no element.
    void element(std::uint64_t id) { u64(id); }
    void app(const std::optional<RunningApp>& app);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    double f64();
    std::string text();
    bool boolean();
    std::uint64_t element() { return u64(); }
    std::optional<RunningApp> app();
    // Throws Malformed unless every byte was read.
    void end() const;

private:
    void need(std::size_t count) const;
    std::string bytes_;
    std::size_t at_ = 0;
};

// Values travel with a tag; elements as numbers the two sides map on their own.
enum class ValueTag : std::uint8_t { other = 0, text, url, boolean, element, elements };

// A value on the wire; each side maps elements to numbers its own way.
void writeValue(Writer& out, const ax::Value& value, const std::function<std::uint64_t(const ax::Element&)>& idOf);
ax::Value readValue(Reader& in, const std::function<ax::Element(std::uint64_t)>& elementOf);

// Blocking frame I/O for the helper's loop: false at the end of the stream.
bool readFrame(int fd, std::string& body);
bool writeFrame(int fd, const std::string& body);

// The same with a deadline, for Corvel's side; what stopped an exchange.
enum class Wait { done, closed, timedOut };
Wait writeFrameBy(int fd, const std::string& body, std::chrono::steady_clock::time_point deadline);
Wait readFrameBy(int fd, std::string& body, std::chrono::steady_clock::time_point deadline);

}  // namespace corvel::remote
