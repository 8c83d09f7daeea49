/*
 * Encodes values as little-endian bytes and moves them over a socket as frames: a 4-byte body
 * length, then the body. Writer appends fields to a buffer and Reader takes them back in the same
 * order, throwing Malformed when bytes run short or hold an impossible value. Apart from the tag
 * byte of an ax::Value, nothing in the bytes says which field comes next, so both ends must agree
 * on the order. The frame functions all rest on transfer, which loops until every byte has passed,
 * the deadline is over or the connection fails.
 */
#include "platform/remote/desktop_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel::remote {

// Lowest byte first whatever the machine's own order: 258 goes out as 2, 1, 0, 0.
void Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::f64(double v) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::text(const std::string& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    bytes_ += v;
}

// An absent app is a single false flag; a present one has a second flag for its location, so
// Reader::app must branch the same way.
void Writer::app(const std::optional<RunningApp>& app) {
    boolean(app.has_value());
    if (!app) return;
    boolean(app->bundleLocation.has_value());
    if (app->bundleLocation) text(app->bundleLocation->string());
    i32(app->pid);
}

// Subtracting keeps a huge count from wrapping round, which at_ + count could; it relies on at_
// never passing the end.
void Reader::need(std::size_t count) const {
    if (bytes_.size() - at_ < count) throw Malformed();
}

std::uint8_t Reader::u8() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[at_++]);
}

std::uint32_t Reader::u32() {
    need(4);
    std::uint32_t v = 0;
    // Without the step through unsigned char, a signed char 0xFF would widen to 0xFFFFFFFF and
    // overwrite the higher bytes.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
    return v;
}

std::uint64_t Reader::u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
    return v;
}

double Reader::f64() {
    std::uint64_t bits = u64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string Reader::text() {
    std::uint32_t size = u32();
    need(size);
    std::string v = bytes_.substr(at_, size);
    at_ += size;
    return v;
}

bool Reader::boolean() {
    std::uint8_t v = u8();
    if (v > 1) throw Malformed();
    return v == 1;
}

std::optional<RunningApp> Reader::app() {
    if (!boolean()) return std::nullopt;
    RunningApp app;
    if (boolean()) app.bundleLocation = std::filesystem::path(text());
    app.pid = i32();
    return app;
}

// Leftover bytes mean that the two ends disagree on the layout, so they are refused too.
void Reader::end() const {
    if (at_ != bytes_.size()) throw Malformed();
}

void writeValue(Writer& out, const ax::Value& value, const std::function<std::uint64_t(const ax::Element&)>& idOf) {
    if (auto text = std::get_if<std::string>(&value)) {
        out.u8(static_cast<std::uint8_t>(ValueTag::text));
        out.text(*text);
    } else if (auto url = std::get_if<ax::Url>(&value)) {
        out.u8(static_cast<std::uint8_t>(ValueTag::url));
        out.text(url->text);
    } else if (auto flag = std::get_if<bool>(&value)) {
        out.u8(static_cast<std::uint8_t>(ValueTag::boolean));
        out.boolean(*flag);
    } else if (auto element = std::get_if<ax::Element>(&value)) {
        out.u8(static_cast<std::uint8_t>(ValueTag::element));
        out.element(idOf(*element));
    } else if (auto list = std::get_if<std::vector<ax::Element>>(&value)) {
        out.u8(static_cast<std::uint8_t>(ValueTag::elements));
        out.u32(static_cast<std::uint32_t>(list->size()));
        for (const auto& e : *list) out.element(idOf(e));
    } else {
        out.u8(static_cast<std::uint8_t>(ValueTag::other));
    }
}

ax::Value readValue(Reader& in, const std::function<ax::Element(std::uint64_t)>& elementOf) {
    switch (static_cast<ValueTag>(in.u8())) {
        case ValueTag::other: return ax::Other{};
        case ValueTag::text: return in.text();
        case ValueTag::url: return ax::Url{in.text()};
        case ValueTag::boolean: return in.boolean();
        case ValueTag::element: return elementOf(in.element());
        case ValueTag::elements: {
            std::uint32_t count = in.u32();
            // An id has 8 bytes, so no frame holds more than this many; checking before reserve
            // keeps a bad count from claiming huge memory.
            if (count > mostFrameBytes / 8) throw Malformed();
            std::vector<ax::Element> list;
            list.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) list.push_back(elementOf(in.element()));
            return list;
        }
    }
    // Reached when the tag byte matches none of the cases.
    throw Malformed();
}

namespace {

std::string header(std::size_t size) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return bytes;
}

std::uint32_t lengthOf(const char* bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return v;
}

// Reads or writes exactly `count` bytes; a deadline in the past waits not at all, the zero
// time point forever.
Wait transfer(int fd, char* data, std::size_t count, bool reading, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    std::size_t done = 0;
    while (done < count) {
        if (deadline != clock::time_point{}) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // poll takes a negative timeout as endless, so a passed deadline becomes 0 and bytes
            // already waiting are still read.
            if (left < 0) left = 0;
            pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
            // The timeout is an int, so long waits go in slices: 90 seconds left means one poll of
            // 60 seconds, then one of 30.
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Wait::closed;
            if (ready == 0) {
                if (clock::now() >= deadline) return Wait::timedOut;
                continue;
            }
        }
        ssize_t n = reading ? ::recv(fd, data + done, count - done, 0)
                            : ::send(fd, data + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // recv gives 0 once the peer has closed; other errors are reported the same way.
        if (n <= 0) return Wait::closed;
        done += static_cast<std::size_t>(n);
    }
    return Wait::done;
}

}  // namespace

Wait writeFrameBy(int fd, const std::string& body, std::chrono::steady_clock::time_point deadline) {
    std::string frame = header(body.size()) + body;
    return transfer(fd, frame.data(), frame.size(), false, deadline);
}

// Header and body share one deadline. After any result but done the stream may stand mid-frame,
// where a further read would take body bytes for a length.
Wait readFrameBy(int fd, std::string& body, std::chrono::steady_clock::time_point deadline) {
    char head[4];
    if (Wait w = transfer(fd, head, sizeof head, true, deadline); w != Wait::done) return w;
    std::uint32_t size = lengthOf(head);
    // Checked before the body is allocated; the oversized body stays unread, so the channel counts
    // as closed.
    if (size > mostFrameBytes) return Wait::closed;
    body.assign(size, '\0');
    return transfer(fd, body.data(), size, true, deadline);
}

// The empty deadline is the zero time point, so this waits without limit.
bool readFrame(int fd, std::string& body) { return readFrameBy(fd, body, {}) == Wait::done; }

bool writeFrame(int fd, const std::string& body) { return writeFrameBy(fd, body, {}) == Wait::done; }

}  // namespace corvel::remote
