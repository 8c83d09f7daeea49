#include "core/lines.h"

#include "core/errors.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvel {

namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t pageMask = page - 1;

// The buffer's usual size: four chunks, so that an unfinished line is moved to the front at
// most once every few chunks. It grows only for a line longer than that.
constexpr std::size_t baseCapacity = 4 * Lines::chunkSize + page;

[[noreturn]] void fail(const std::filesystem::path& file, int error) {
    throw PlatformError::fileRead(file, PlatformError::cause(error));
}

bool contains(std::string_view bytes, std::string_view marker) {
    return ::memmem(bytes.data(), bytes.size(), marker.data(), marker.size()) != nullptr;
}

bool within(std::string_view line, const char* base, std::size_t capacity) {
    if (base == nullptr) return false;
    auto start = reinterpret_cast<std::uintptr_t>(line.data());
    auto first = reinterpret_cast<std::uintptr_t>(base);
    return start >= first && start - first <= capacity && line.size() <= capacity - (start - first);
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::size_t readAt(int fd, const std::filesystem::path& file, char* to, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(file, EOVERFLOW);
        ssize_t got = ::pread(fd, to + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(file, errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// A threaded read gives up: no thread could be started, or the file ended before the size
// taken at the start of the call. The read then runs on the calling thread, which stops where
// the file ends.
struct GiveUp {};

}  // namespace

Lines::Buffer::Buffer(std::size_t capacity, bool populate) {
    std::size_t bytes = (capacity + padding + pageMask) & ~pageMask;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(memory);
    capacity_ = capacity;
    mapped_ = bytes;
}

Lines::Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Lines::Buffer& Lines::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

Lines::Buffer::~Buffer() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

// Cuts the bytes of one stretch of the file into lines, as they are read one block after
// another into a buffer, behind the unfinished line they continue.
class Lines::Cutter {
public:
    // `origin` is the offset where the call started reading: chunks follow one another from
    // there, which decides the bytes the image marker test sees. `position` is the file offset
    // of the next byte to read. The reader's own cutter gives a grown buffer back after a long
    // line; a worker's (`worker`) keeps it for the rest of the read.
    Cutter(Buffer& buffer, Cut& cut, std::uint64_t origin, std::uint64_t position, bool worker = false)
        : buffer_(buffer), cut_(cut), origin_(origin), position_(position), worker_(worker) {}

    std::uint64_t position() const { return position_; }
    // Moves on to `to` without reading, while the current line is over its limit.
    void skipTo(std::uint64_t to) { position_ = to; }
    // An LF went by: the cutting is now at a line start it knows.
    bool sawLineFeed() const { return sawLineFeed_; }

    // Where `count` bytes at `position()` are to be read to: directly behind the pending bytes,
    // at an index congruent to the file offset.
    char* room(std::size_t count) {
        if (cut_.oversized) cut_.pending = 0;
        if (cut_.pending == 0) cut_.start = position_ & pageMask;
        // After an image line or a line over its limit, a grown buffer is given back as soon as
        // the unfinished line fits the usual size.
        if (cut_.release && !worker_ && buffer_.capacity() > baseCapacity &&
            cut_.pending + count + page <= baseCapacity) {
            Buffer smaller(baseCapacity, true);
            std::size_t front = (position_ - cut_.pending) & pageMask;
            if (cut_.pending > 0) std::memcpy(smaller.data() + front, buffer_.data() + cut_.start, cut_.pending);
            buffer_ = std::move(smaller);
            cut_.start = front;
        }
        if (buffer_.capacity() <= baseCapacity) cut_.release = false;
        // The reader's own buffer of the usual size is filled chunk after chunk right away: its
        // pages are made in one go, which costs far less than a fault for each (a millisecond
        // for a fresh reader's first MiB on a virtual machine).
        if (!buffer_)
            buffer_ =
                    Buffer(std::max(baseCapacity, cut_.start + count), !worker_ && cut_.start + count <= baseCapacity);
        if (cut_.start + cut_.pending + count > buffer_.capacity()) {
            std::size_t front = (position_ - cut_.pending) & pageMask;
            std::size_t needed = front + cut_.pending + count;
            if (needed > buffer_.capacity()) {
                Buffer larger(std::max(std::min(buffer_.capacity() * 2, imageLineLimit + count + page), needed));
                if (cut_.pending > 0) std::memcpy(larger.data() + front, buffer_.data() + cut_.start, cut_.pending);
                buffer_ = std::move(larger);
            } else if (cut_.pending > 0) {
                std::memmove(buffer_.data() + front, buffer_.data() + cut_.start, cut_.pending);
            }
            cut_.start = front;
        }
        return buffer_.data() + cut_.start + cut_.pending;
    }

    // Takes `bytes` as the pending bytes of the current line, which ends (so far) at `position()`.
    void hold(std::string_view bytes) {
        cut_.pending = 0;
        cut_.start = (position_ - bytes.size()) & pageMask;
        position_ -= bytes.size();
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        position_ += bytes.size();
        cut_.pending = bytes.size();
    }

    // Cuts the `count` bytes just read to `room()`: complete lines go to `sink`, the rest stays
    // pending. With `currentOnly`, stops at the end of the current line. Returns whether the
    // current line ended.
    bool cut(std::size_t count, Sink& sink, bool currentOnly) {
        char* base = buffer_.data();
        char* begin = base + cut_.start + cut_.pending;
        char* end = begin + count;
        std::memset(end, ' ', padding);  // what a parser reading ahead of a line sees
        std::uint64_t lineOffset = position_ - cut_.pending;
        position_ += count;

        // The current line goes on up to the first LF.
        char* line = base + cut_.start;
        auto* lf = static_cast<char*>(std::memchr(begin, '\n', count));
        if (!cut_.oversized) collect(line, lineOffset, static_cast<std::size_t>((lf ? lf : end) - begin));
        if (lf == nullptr) return false;
        sawLineFeed_ = true;
        if (!cut_.oversized && cut_.pending > 0) sink.lines({line, cut_.pending + 1});
        if (cut_.image) cut_.release = true;
        cut_.oversized = false;
        cut_.image = false;
        cut_.pending = 0;
        if (currentOnly) return true;

        // Whole lines, shorter than a block and so within their limit, then the start of the next.
        char* next = lf + 1;
        auto* last = static_cast<char*>(::memrchr(next, '\n', static_cast<std::size_t>(end - next)));
        if (last != nullptr) {
            sink.lines({next, static_cast<std::size_t>(last + 1 - next)});
            next = last + 1;
        }
        cut_.start = static_cast<std::size_t>(next - base);
        cut_.pending = static_cast<std::size_t>(end - next);
        return true;
    }

private:
    // Adds `piece` bytes to the current line, which began at file offset `lineOffset`.
    void collect(const char* line, std::uint64_t lineOffset, std::size_t piece) {
        std::size_t total = cut_.pending + piece;
        if (total > lineLimit && !cut_.image) {
            // The marker test sees the bytes collected before the chunk in which the line went
            // over the limit.
            std::uint64_t over = lineOffset + lineLimit;
            std::uint64_t chunk = origin_ + (over - origin_) / chunkSize * chunkSize;
            cut_.image = carriesImage({line, static_cast<std::size_t>(chunk - lineOffset)});
        }
        std::size_t limit = cut_.image ? imageLineLimit : lineLimit;
        if (total > limit) {
            cut_.oversized = true;  // the line is dropped; its storage goes back
            cut_.pending = 0;
            cut_.release = true;
        } else {
            cut_.pending = total;
        }
    }

    Buffer& buffer_;
    Cut& cut_;
    std::uint64_t origin_;
    std::uint64_t position_;
    bool worker_;
    bool sawLineFeed_ = false;
};

namespace {

// Hands every nonempty line of each run to `accept`, without its LF.
class EachLine final : public Lines::Consumer {
public:
    EachLine(const Lines::Reset& reset, const Lines::Accept& accept) : reset_(reset), accept_(accept) {}
    void reset() override { reset_(); }
    void lines(std::string_view run) override {
        while (!run.empty()) {
            std::size_t lf = run.find('\n');
            if (lf > 0) accept_(run.substr(0, lf));
            run.remove_prefix(lf + 1);
        }
    }
    void begin(unsigned) override {}
    std::unique_ptr<Lines::Sink> stretch(unsigned) override { return nullptr; }
    void merge(Lines::Sink&) override {}
    void end(bool) noexcept override {}

private:
    const Lines::Reset& reset_;
    const Lines::Accept& accept_;
};

}  // namespace

Lines::Split Lines::defaultSplit() {
    Split split;
    cpu_set_t set;
    CPU_ZERO(&set);
    int available = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    split.threads = static_cast<unsigned>(std::clamp(available, 1, 8));
    return split;
}

bool Lines::carriesImage(std::string_view bytes) {
    if (contains(bytes, "\"base64\"") && contains(bytes, "\"image\"")) return true;
    return contains(bytes, "data:image") && (contains(bytes, "\"user_message\"") || contains(bytes, "\"UserMessage\""));
}

bool Lines::padded(std::string_view line) const { return within(line, buffer_.data(), buffer_.capacity()); }

namespace {

FileTime attributes(const std::filesystem::path& file, struct stat& out) {
    if (::stat(file.c_str(), &out) != 0) fail(file, errno);
    // Nanoseconds since the epoch; dates beyond the 64-bit range (about 292 years) saturate.
    constexpr std::int64_t perSecond = 1'000'000'000;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / perSecond - 1;
    std::int64_t seconds = std::clamp<std::int64_t>(out.st_mtim.tv_sec, -most, most);
    return seconds * perSecond + out.st_mtim.tv_nsec;
}

std::uint64_t sizeOf(const struct stat& attributes) {
    return attributes.st_size > 0 ? static_cast<std::uint64_t>(attributes.st_size) : 0;
}

}  // namespace

FileTime Lines::read(const std::filesystem::path& file, const Reset& reset, const Accept& accept) {
    struct stat st {};
    FileTime modified = attributes(file, st);
    read(file, sizeOf(st), modified, static_cast<std::uint64_t>(st.st_ino), reset, accept);
    return modified;
}

void Lines::read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
                 std::optional<std::uint64_t> inode, const Reset& reset, const Accept& accept) {
    EachLine each(reset, accept);
    readWith(file, size, modified, inode, each, false);
}

FileTime Lines::read(const std::filesystem::path& file, Consumer& consumer) {
    struct stat st {};
    FileTime modified = attributes(file, st);
    read(file, sizeOf(st), modified, static_cast<std::uint64_t>(st.st_ino), consumer);
    return modified;
}

void Lines::read(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
                 std::optional<std::uint64_t> inode, Consumer& consumer) {
    readWith(file, size, modified, inode, consumer, true);
}

void Lines::readWith(const std::filesystem::path& file, std::uint64_t size, FileTime modified,
                     std::optional<std::uint64_t> inode, Consumer& consumer, bool threads) {
    // Another file, a shorter one, or the same length rewritten: the lines read so far are void.
    if (void_ || inode_ != inode || size < offset_ || (size == offset_ && modified != modified_)) startOver(consumer);
    inode_ = inode;
    modified_ = modified;
    if (offset_ >= size) return;

    ombrel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(file, errno);
    try {
        if (threads && size - offset_ >= split.least && readThreaded(fd.get(), file, size, consumer, offset_)) return;
        readHere(fd.get(), file, size, consumer, threads ? &consumer : nullptr);
    } catch (const PlatformError&) {
        throw;  // a file error: what was read so far stands, and the next call goes on from there
    } catch (...) {
        // The consumer could not take a line (out of memory): the next call starts over.
        void_ = true;
        throw;
    }
}

void Lines::startOver(Consumer& consumer) {
    offset_ = 0;
    buffer_ = Buffer();
    cut_ = Cut();
    void_ = false;
    consumer.reset();
}

void Lines::readHere(int fd, const std::filesystem::path& file, std::uint64_t size, Sink& sink, Consumer* threads) {
    if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail(file, EOVERFLOW);
    if (::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) fail(file, errno);
    const std::uint64_t origin = offset_;
    Cutter cutter(buffer_, cut_, origin, offset_);
    // Whether the rest would pay for threads, judged by what this thread's latest chunks cost,
    // the first one left out (it also pays for what a fresh reader sets up once). Their median
    // cost counts, not their sum, so that one dear chunk (a long line parsed, a parser grown)
    // does not send cheap lines to threads: lines that cost much cost much in every chunk.
    using Clock = std::chrono::steady_clock;
    bool judging = threads != nullptr && split.threads > 1;
    std::optional<Clock::time_point> last;  // when the chunk before ended
    std::array<double, 7> costs{};          // seconds per byte of the latest chunks, in a ring
    std::size_t timed = 0;                  // chunks timed so far, the first one not counted
    // Bytes appended after the size was taken are left for the next call.
    while (offset_ < size) {
        // A line over its limit is skipped to its LF. A hole of a sparse file holds none, so its
        // zeros are passed over unread: a file of terabytes of holes takes no longer than its data.
        if (cut_.oversized) {
            off_t data = ::lseek(fd, static_cast<off_t>(offset_), SEEK_DATA);
            std::uint64_t to = data >= 0 ? static_cast<std::uint64_t>(data) : errno == ENXIO ? size : offset_;
            if (to > offset_) {
                offset_ = std::min(to, size);
                if (::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) fail(file, errno);
                cutter.skipTo(offset_);
                continue;
            }
        }
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, size - offset_));
        char* chunk = cutter.room(wanted);
        ssize_t got = ::read(fd, chunk, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(file, errno);
        }
        if (got == 0) break;
        offset_ += static_cast<std::uint64_t>(got);
        cutter.cut(static_cast<std::size_t>(got), sink, false);

        if (!judging || offset_ >= size) continue;
        auto now = Clock::now();
        if (last) {
            costs[timed++ % costs.size()] =
                    std::chrono::duration<double>(now - *last).count() / static_cast<double>(got);
            if (timed >= std::max(split.probe, 1u)) {
                std::array<double, costs.size()> sorted = costs;
                auto known = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(timed, costs.size()));
                auto middle = sorted.begin() + (known - sorted.begin()) / 2;
                std::nth_element(sorted.begin(), middle, known);
                double rest = *middle * static_cast<double>(size - offset_);
                if (rest > std::chrono::duration<double>(split.budget).count()) {
                    // The threaded read goes on from the state this one left, and leaves it
                    // alone when it gives up: then this thread reads on.
                    judging = false;
                    if (readThreaded(fd, file, size, *threads, origin)) return;
                    if (::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) fail(file, errno);
                }
            }
        }
        last = now;
    }
}

// The new bytes are cut into stretches of `split.stretch` bytes. Each stretch takes the lines
// that begin in it: it starts after the first LF at or after its first byte's predecessor
// (the first stretch continues the pending line instead) and reads past its end to finish its
// last line. Workers take stretches in file order, a bounded number ahead of the merging, so
// the memory stays at a buffer per worker and small summaries. The calling thread merges them
// in file order and scans stretches itself while the next one to merge is not done. Only when
// every stretch is merged does the reader's state move on; a failure for want of memory or
// threads gives up the stretches, and the caller reads the same bytes on its own thread.
bool Lines::readThreaded(int fd, const std::filesystem::path& file, std::uint64_t size, Consumer& consumer,
                         std::uint64_t origin) {
    const std::uint64_t from = offset_;
    const std::uint64_t bytes = size - from;
    std::uint64_t width = std::clamp<std::uint64_t>(split.stretch, 1, lineLimit);
    // A read that comes here part-way is one too short to start on threads: its stretches are
    // made shorter (down to a chunk), so that every worker gets a few.
    if (origin < from)
        width = std::clamp<std::uint64_t>(bytes / (4 * split.threads), std::min<std::uint64_t>(chunkSize, width),
                                          width);
    const std::uint64_t count = (bytes + width - 1) / width;
    const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(split.threads, count));
    if (workers < 2) return false;
    // Holes in the new bytes: the calling thread passes over them without reading them.
    if (off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
        hole >= 0 && static_cast<std::uint64_t>(hole) < size)
        return false;

    // The line still open at the end of a stretch: its bytes, or oversized.
    struct Open {
        std::string bytes;
        bool image = false;
        bool oversized = false;
    };
    struct Done {
        std::unique_ptr<Sink> sink;
        bool ready = false;
        bool started = false;  // a line began in the stretch: its open line replaces the one before
        std::optional<Open> open;
    };
    const std::size_t ahead = 64 * workers;
    std::vector<Done> ring(ahead);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0, merged = 0;
    bool going = false;  // every worker was started: thread starts go faster while none works
    bool stop = false;
    std::exception_ptr failure;
    const std::string_view carried(buffer_ ? buffer_.data() + cut_.start : nullptr, cut_.oversized ? 0 : cut_.pending);
    const Cut first = cut_;

    // The workers' buffers are made here, before any worker runs: making mappings while other
    // threads of the process fault pages in holds them all up.
    std::vector<Buffer> buffers;
    // Reads and cuts stretch `k` for worker `worker`, and hands it to the merging.
    auto scan = [&](unsigned worker, std::uint64_t k) {
        Buffer& buffer = buffers[worker];
        Done done;
        done.sink = consumer.stretch(worker);
        const std::uint64_t start = from + k * width, end = std::min(start + width, size);
        Cut cut;
        // A stretch after the first one does not know whether its first byte begins a line: it
        // reads the byte before and skips to the first LF.
        std::uint64_t at = start - 1;
        if (k == 0) {
            cut = first;
            cut.release = false;
            at = start;
        } else {
            cut.oversized = true;
        }
        Cutter cutter(buffer, cut, origin, at, true);
        if (!carried.empty() && k == 0) cutter.hold(carried);
        // A chunk at a time, so that what was just read is still in the cache as it is cut.
        std::size_t wanted = 0;
        for (; at < end; at += wanted) {
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, end - at));
            if (readAt(fd, file, cutter.room(wanted), wanted, at) != wanted) throw GiveUp();
            cutter.cut(wanted, *done.sink, false);
        }
        done.started = k == 0 || cutter.sawLineFeed();
        // The last line goes on past the stretch: read on until its LF, or until it is over its
        // limit (the stretches after it skip to that LF themselves). Most lines end soon, so the
        // reads start small; the next stretch reads these bytes too.
        for (std::size_t step = page; cut.pending > 0 && !cut.oversized && cutter.position() < size;
             step = std::min(step * 2, chunkSize)) {
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - cutter.position()));
            at = cutter.position();
            if (readAt(fd, file, cutter.room(wanted), wanted, at) != wanted) throw GiveUp();
            if (cutter.cut(wanted, *done.sink, true)) break;
        }
        if (cut.oversized) {
            done.open = Open{{}, false, true};
        } else if (cut.pending > 0) {
            done.open = Open{std::string(buffer.data() + cut.start, cut.pending), cut.image, false};
        }
        {
            std::lock_guard lock(mutex);
            done.ready = true;
            ring[k % ahead] = std::move(done);
        }
        changed.notify_all();
    };
    // The next stretch to scan, if one may be taken now; called with `mutex` held.
    auto claim = [&]() -> std::optional<std::uint64_t> {
        if (next >= count || next >= merged + ahead) return std::nullopt;
        return next++;
    };
    // The threads' work; the calling thread is the last worker and merges besides.
    auto work = [&](unsigned worker) {
        try {
            for (;;) {
                std::optional<std::uint64_t> k;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || (going && (next >= count || next < merged + ahead)); });
                    if (stop || !(k = claim())) return;
                }
                scan(worker, *k);
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    auto joinAll = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (auto& thread : threads) thread.join();
        threads.clear();
    };

    std::optional<Open> open;
    Buffer buffer;
    Cut cut;
    try {
        consumer.begin(workers);
        for (unsigned i = 0; i < workers; ++i)
            buffers.emplace_back(std::min<std::size_t>(2 * chunkSize, 2 * width) + 2 * page);
        threads.reserve(workers - 1);
        for (unsigned i = 0; i + 1 < workers; ++i) {
            try {
                threads.emplace_back(work, i);
            } catch (const std::system_error&) {
                break;  // the stretches go to the workers that did start
            }
        }
        if (threads.empty()) throw GiveUp();
        {
            std::lock_guard lock(mutex);
            going = true;
        }
        changed.notify_all();
        // Merges the stretches in file order; while the next one is not done, scans one itself.
        for (std::uint64_t k = 0; k < count;) {
            Done done;
            std::optional<std::uint64_t> mine;
            {
                std::unique_lock lock(mutex);
                if (failure) std::rethrow_exception(failure);
                if (ring[k % ahead].ready) {
                    done = std::move(ring[k % ahead]);
                    ring[k % ahead] = Done();
                    merged = ++k;
                } else if (!(mine = claim())) {
                    changed.wait(lock, [&] { return failure || ring[k % ahead].ready; });
                    continue;
                }
            }
            if (mine) {
                scan(workers - 1, *mine);
                continue;
            }
            changed.notify_all();
            if (done.started) open = std::move(done.open);
            consumer.merge(*done.sink);
        }
        joinAll();
        // The open line becomes the reader's pending line, at an index congruent to its offset.
        if (open && open->oversized) {
            cut.oversized = true;
            buffer = std::move(buffer_);
        } else if (open) {
            Cutter(buffer, cut, origin, size).hold(open->bytes);
            cut.image = open->image;
        } else {
            buffer = std::move(buffer_);
        }
        cut.release = buffer.capacity() > baseCapacity;  // a buffer grown for a long line goes back
    } catch (...) {
        joinAll();
        consumer.end(false);
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const GiveUp&) {
            return false;
        }
    }
    consumer.end(true);
    buffer_ = std::move(buffer);
    cut_ = cut;
    offset_ = size;
    return true;
}

}  // namespace corvel
