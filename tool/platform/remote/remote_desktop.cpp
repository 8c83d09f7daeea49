/*
 * Turns desktop calls into requests to a helper process and blocks until the answer is read. A
 * RemoteDesktop method packs its arguments, and Channel::call starts the helper if need be, sends
 * the frame, checks the status and hands the rest to the method's parser. Elements are
 * RemoteElement objects around the helper's numbers; when one is destroyed, its number waits in
 * Dropped for the next request. One mutex keeps exchanges apart, and a broken exchange closes the
 * channel for good.
 */
#include "platform/remote/remote_desktop.h"
#include "platform/remote/desktop_channel.h"

#include "core/errors.h"
#include "common/spawn_owners.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvel::remote {

namespace {

using clock = std::chrono::steady_clock;

const char* const helperEnded =
        "데스크톱 도우미가 작업 중에 끝났어요. 메모리나 스레드 같은 시스템 자원이 부족했을 수 있어요.";
const char* const helperSilent = "데스크톱 도우미가 제시간에 답하지 않았어요.";
// Used for two cases: an answer that does not read, which breaks the channel, and Status::failed,
// after which further calls may go on.
const char* const helperFailed = "데스크톱 도우미가 작업을 마치지 못했어요.";

PlatformError startFailure(int error) {
    return PlatformError("데스크톱 도우미(corvel-desktop)를 시작하지 못했어요: " + PlatformError::cause(error));
}

// For an errno the helper reported in a proper answer; the channel stays usable.
PlatformError resourceFailure(int error) {
    return PlatformError("데스크톱 작업을 하지 못했어요: " + PlatformError::cause(error));
}

// Numbers of the elements Corvel has let go of, sent along with the next request. Shared with
// every element, which may outlive the desktop.
struct Dropped {
    std::mutex mutex;
    std::vector<std::uint64_t> ids;
};

// The helper gives each element it sends a number of its own, so one RemoteElement stands for one
// number and queues it once, when its last owner lets go.
struct RemoteElement final : ax::ElementRef {
    RemoteElement(std::uint64_t id, std::shared_ptr<Dropped> dropped) : id(id), dropped(std::move(dropped)) {}
    // Takes the list's mutex and not the channel's, since an element may die while an exchange
    // holds that one, for instance when a parser throws halfway through a list.
    ~RemoteElement() override {
        std::lock_guard lock(dropped->mutex);
        // An exception leaving a destructor would end the program, so a failed push_back is
        // swallowed.
        try {
            dropped->ids.push_back(id);
        } catch (...) {
            // Without memory the helper keeps the element until it ends; nothing else is lost.
        }
    }
    std::uint64_t id;
    std::shared_ptr<Dropped> dropped;
};

}  // namespace

// Held by shared_ptr, because the thread of an open may still be using it after the RemoteDesktop
// is gone.
struct RemoteDesktop::Channel {
    explicit Channel(HelperStarter start) : start(std::move(start)) {}
    ~Channel() { close(); }

    HelperStarter start;
    std::mutex mutex;  // one exchange at a time
    Helper helper;
    bool started = false;
    std::optional<std::string> broken;  // why no further request can be made
    std::shared_ptr<Dropped> dropped = std::make_shared<Dropped>();

    // Runs from both fail and the destructor; resetting fd and pid makes a second run do nothing.
    // The pid test matters because kill with -1 would signal every process it may reach. After
    // SIGKILL, waitpid reaps the helper so that no zombie is left.
    void close() {
        if (helper.fd >= 0) ::close(helper.fd);
        helper.fd = -1;
        if (helper.pid > 0) {
            ::kill(helper.pid, SIGKILL);
            ::waitpid(helper.pid, nullptr, 0);
        }
        helper.pid = -1;
    }

    // Called with the mutex held. The reason is kept in `broken`, so later calls throw the same
    // text without touching the closed socket.
    [[noreturn]] void fail(const std::string& why) {
        broken = why;
        close();
        throw PlatformError(why);
    }

    // Gives 0 for null and for an element of another backend, which callers treat as no element.
    std::uint64_t idOf(const ax::Element& element) {
        auto remote = std::dynamic_pointer_cast<const RemoteElement>(element);
        return remote ? remote->id : 0;
    }

    ax::Element elementOf(std::uint64_t id) {
        if (id == 0) return nullptr;
        return std::make_shared<RemoteElement>(id, dropped);
    }

    // One request; `parse` reads the answer after its status. Throws PlatformError.
    template <typename Parse>
    auto call(Op op, const Writer& arguments, double seconds, Parse parse) {
        // Held for the whole exchange, the start included: the wire has no request numbers, so an
        // answer belongs to a request only by order. A long open therefore makes other calls wait
        // here, but that wait does not count against their deadline, which is set further down.
        std::lock_guard lock(mutex);
        if (broken) throw PlatformError(*broken);
        if (!started) {
            // Set before the attempt, so a helper that could not start is not tried again;
            // `broken` answers from then on.
            started = true;
            try {
                helper = start();
            } catch (const PlatformError& e) {
                broken = e.what();
                throw;
            }
        }
        Writer request;
        {
            // With 4 and 7 let go, the request begins 2, 4, 7 and then the op. An element used in
            // the arguments is still held by the caller, so its number is not in the list.
            // Clearing before the send loses nothing: if the send fails, the helper is killed
            // along with its table.
            std::lock_guard droppedLock(dropped->mutex);
            request.u32(static_cast<std::uint32_t>(dropped->ids.size()));
            for (auto id : dropped->ids) request.element(id);
            dropped->ids.clear();
        }
        request.u8(static_cast<std::uint8_t>(op));
        // One deadline covers both directions: with 30 seconds allowed, a write that takes 2
        // leaves 28 for the answer.
        auto deadline =
                clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
        std::string body = request.bytes() + arguments.bytes();
        Wait sent = writeFrameBy(helper.fd, body, deadline);
        if (sent == Wait::timedOut) fail(helperSilent);
        if (sent == Wait::closed) fail(helperEnded);
        Wait got = readFrameBy(helper.fd, body, deadline);
        if (got == Wait::timedOut) fail(helperSilent);
        if (got == Wait::closed) fail(helperEnded);
        Reader answer(std::move(body));
        Status status{};
        int error = 0;
        try {
            status = static_cast<Status>(answer.u8());
            if (status == Status::ok) {
                auto result = parse(answer);
                // Bytes left after the parser count as malformed, which catches two sides that
                // disagree about an answer's shape.
                answer.end();
                return result;
            }
            if (status == Status::outOfResources) error = answer.i32();
        } catch (const Malformed&) {
            fail(helperFailed);  // an answer that does not read: nothing more can be trusted
        }
        // The helper answered in good order here, so these throw without fail and the next call
        // can still use it.
        if (status == Status::outOfResources) throw resourceFailure(error);
        throw PlatformError(helperFailed);
    }
};

Helper startHelperProgram(const std::filesystem::path& program) {
    int pair[2];
    // Close-on-exec keeps the helper from inheriting pair[0]; if it held that end too, it would
    // not see the stream end when Corvel closes its own.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw startFailure(errno);
    ombrel::SpawnFileActions actions;
    // The helper must not hold Corvel's output: whoever reads the reply waits for its end.
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY)
            .open(STDOUT_FILENO, "/dev/null", O_WRONLY)
            .open(STDERR_FILENO, "/dev/null", O_WRONLY)
            .dup2(pair[1], 3);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // The result is an error number, not errno. The helper's end is closed here in any case, so
    // that its exit shows up as a closed stream on pair[0].
    int error = ombrel::spawnProcess(pid, path.c_str(), actions, nullptr, argv, environ);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        throw startFailure(error);
    }
    // The caller now owns the socket and the process; Channel::close releases both.
    return Helper{pair[0], pid};
}

// A program at /opt/c/corvel asked for "corvel-desktop" gives /opt/c/corvel-desktop. If the link
// cannot be read, the bare name comes back.
std::filesystem::path besideThisProgram(const std::string& name) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return name;
    return self.parent_path() / name;
}

RemoteDesktop::RemoteDesktop(HelperStarter start, Limits limits)
    : channel_(std::make_shared<Channel>(std::move(start))), limits_(limits) {}

// Gives up this object's share of the channel; an open still under way keeps the helper alive
// until it finishes.
RemoteDesktop::~RemoteDesktop() = default;

namespace {
// The range check takes noValue as the highest code, so an error added after it would be refused
// until this line changes.
ax::Error errorOf(Reader& in) {
    auto v = in.u8();
    if (v > static_cast<std::uint8_t>(ax::Error::noValue)) throw Malformed();
    return static_cast<ax::Error>(v);
}
}  // namespace

bool RemoteDesktop::isProcessTrusted() {
    return channel_->call(Op::trusted, Writer{}, limits_.callSeconds, [](Reader& in) { return in.boolean(); });
}

ax::Element RemoteDesktop::application(int pid) {
    Writer out;
    out.i32(pid);
    return channel_->call(Op::application, out, limits_.callSeconds,
                          [this](Reader& in) { return channel_->elementOf(in.element()); });
}

namespace {
// A request on one element that answers with an error code; no element of this desktop is an
// illegal argument, asked of no helper.
ax::Error onElement(RemoteDesktop::Channel& channel, double seconds, const ax::Element& element, Op op,
                    const std::function<void(Writer&)>& arguments) {
    auto id = channel.idOf(element);
    if (!id) return ax::Error::illegalArgument;
    Writer out;
    out.element(id);
    arguments(out);
    return channel.call(op, out, seconds, errorOf);
}
}  // namespace

ax::Error RemoteDesktop::setMessagingTimeout(const ax::Element& element, double seconds) {
    return onElement(*channel_, limits_.callSeconds, element, Op::messagingTimeout,
                     [seconds](Writer& out) { out.f64(seconds); });
}

ax::Copied RemoteDesktop::copyAttributeValue(const ax::Element& element, const std::string& attribute) {
    auto id = channel_->idOf(element);
    if (!id) return {ax::Error::illegalArgument, {}};
    Writer out;
    out.element(id);
    out.text(attribute);
    return channel_->call(Op::copyAttribute, out, limits_.callSeconds, [this](Reader& in) {
        ax::Copied copied;
        copied.error = errorOf(in);
        copied.value = readValue(in, [this](std::uint64_t id) { return channel_->elementOf(id); });
        return copied;
    });
}

ax::Error RemoteDesktop::setAttributeValue(const ax::Element& element, const std::string& attribute,
                                           const ax::Value& value) {
    return onElement(*channel_, limits_.callSeconds, element, Op::setAttribute, [&](Writer& out) {
        out.text(attribute);
        // An element of another backend crosses as 0 and arrives in the helper as null.
        writeValue(out, value, [this](const ax::Element& e) { return channel_->idOf(e); });
    });
}

ax::Error RemoteDesktop::performAction(const ax::Element& element, const std::string& action) {
    return onElement(*channel_, limits_.callSeconds, element, Op::performAction,
                     [&action](Writer& out) { out.text(action); });
}

std::optional<int> RemoteDesktop::pid(const ax::Element& element) {
    auto id = channel_->idOf(element);
    if (!id) return std::nullopt;
    Writer out;
    out.element(id);
    return channel_->call(Op::pid, out, limits_.callSeconds, [](Reader& in) {
        bool has = in.boolean();
        // Read even when there is no pid, since the helper sends it regardless and answer.end()
        // demands every byte.
        int pid = in.i32();
        return has ? std::optional<int>(pid) : std::nullopt;
    });
}

bool RemoteDesktop::equal(const ax::Element& a, const ax::Element& b) {
    auto left = channel_->idOf(a), right = channel_->idOf(b);
    if (!left || !right) return false;
    // Equal numbers name the same table entry, so the helper need not be asked. Different ones
    // settle nothing: one button read twice may be 5 and 9.
    if (left == right) return true;
    Writer out;
    out.element(left);
    out.element(right);
    return channel_->call(Op::equal, out, limits_.callSeconds, [](Reader& in) { return in.boolean(); });
}

std::optional<std::filesystem::path> RemoteDesktop::applicationLocation(const std::string& bundleIdentifier) {
    Writer out;
    out.text(bundleIdentifier);
    return channel_->call(Op::location, out, limits_.callSeconds, [](Reader& in) {
        if (!in.boolean()) return std::optional<std::filesystem::path>{};
        return std::optional<std::filesystem::path>(in.text());
    });
}

void RemoteDesktop::open(const std::string& url, const std::filesystem::path& application, bool activates,
                         std::function<void(std::optional<RunningApp>)> completion) {
    Writer out;
    out.text(url);
    out.text(application.string());
    out.boolean(activates);
    // Holds copies and a share of the channel instead of `this`, as it may outlive both the
    // caller's arguments and this object. Running past openSeconds kills the helper like any other
    // timeout, so the helper's own wait for an app has to be shorter.
    auto exchange = [channel = channel_, out, completion, seconds = limits_.openSeconds] {
        std::optional<RunningApp> app;
        try {
            app = channel->call(Op::open, out, seconds, [](Reader& in) { return in.app(); });
        } catch (const std::exception&) {
            // A helper that failed meanwhile opened nothing that can be relied on.
        }
        // Runs after success and failure alike, so whoever waits for the completion hears of a
        // broken helper as no app.
        completion(app);
    };
    try {
        std::thread(exchange).detach();
    } catch (const std::system_error&) {
        // No thread can start: the answer comes on this one, before the caller waits.
        exchange();
    }
}

std::vector<RunningApp> RemoteDesktop::runningApplications(const std::string& bundleIdentifier) {
    Writer out;
    out.text(bundleIdentifier);
    return channel_->call(Op::running, out, limits_.callSeconds, [](Reader& in) {
        std::vector<RunningApp> apps;
        for (std::uint32_t count = in.u32(); count > 0; --count)
            if (auto app = in.app()) apps.push_back(*app);
        return apps;
    });
}

}  // namespace corvel::remote
