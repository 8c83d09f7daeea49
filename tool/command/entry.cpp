#include "command/entry.h"

#include "command/dispatcher.h"
#include "core/errors.h"
#include "common/json_writer.h"
#include "control/kivo_owner.h"
#include "common/utf8.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace corvel {

namespace {

constexpr const char* unknownErrorText = "알 수 없는 오류가 생겼어요.";

// What the worker thread runs on.
struct Run {
    std::vector<std::string> arguments;
    Desktop& desktop;
};

// The reply of a run: the dispatcher's object, or {"error": text} for whatever it threw.
nlohmann::json reply(const Run& run) {
    try {
        return Corvel::run(run.arguments, run.desktop);
    } catch (const std::bad_alloc&) {
        // Running out of memory ends the run with an error, never with another verdict.
        return {{"error", PlatformError::outOfMemory().what()}};
    } catch (const KivoOwnerError&) {
        // Only "codex" lets the owner's errors through; they all mean the same to the user.
        return {{"error", "Codex에서 중단을 확인하지 못했어요. 원래 대화를 열어 확인해 주세요."}};
    } catch (const std::exception& e) {
        // CommandError and PlatformError describe themselves through what() as well. A
        // description that names a path whose bytes are not UTF-8 (possible on Linux) gets
        // U+FFFD in their place, so the run still answers with its error instead of with nothing.
        return {{"error", ombrel::decodeUtf8Lossy(e.what())}};
    } catch (...) {
        return {{"error", unknownErrorText}};
    }
}

// Memory held back for the end of a run that runs out: the first allocation that fails gives it
// up and tries again. Unwinding after the failure still needs a little memory (nlohmann/json
// allocates to destroy an array or object, inside a destructor, where a failure would abort the
// process), and so does the error reply.
void* reserve = nullptr;

void giveUpReserve() {
    if (!reserve) throw std::bad_alloc();
    std::free(reserve);
    reserve = nullptr;
}

// Writes the whole text to standard output, normally in one write.
void writeOut(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void work(const Run& run) {
    std::string bytes;
    bool serialised = false;
    try {
        bytes = ombrel::writeJson(reply(run));
        serialised = true;
    } catch (...) {
        // A reply that cannot be written as JSON is not written at all.
    }
    if (serialised) writeOut(bytes);
    std::_Exit(0);
}

}  // namespace

void answerEvenOnTerminate() {
    std::set_terminate([] {
        // Nothing here may allocate. Without an exception in flight the runtime gave up making
        // one, which happens only when memory ran out; with one, it escaped where none may.
        // Only the exception's type is asked for: taking the exception itself may allocate.
        const std::type_info* escaped = abi::__cxa_current_exception_type();
        const char* text =
                escaped == nullptr || *escaped == typeid(std::bad_alloc) ? outOfMemoryText : unknownErrorText;
        writeOut(R"({"error":")");
        writeOut(text);
        writeOut(R"("})");
        std::_Exit(0);
    });
}

void mainEntry(int argc, char** argv, Desktop& desktop) {
    // A closed standard output must not end the run with a signal: the status stays 0.
    ::signal(SIGPIPE, SIG_IGN);
    reserve = std::malloc(256 * 1024);
    std::set_new_handler(giveUpReserve);
    Run run{std::vector<std::string>(argv, argv + argc), desktop};
    // The work runs on one thread of its own; the main thread only waits for it, and the
    // work ends the process. Where no thread can be started (a thread or memory limit) the
    // work runs here instead. pthread_create says so with a code: std::thread would throw,
    // and with memory that short even the exception may not be made.
    pthread_t worker;
    auto start = [](void* values) -> void* { work(*static_cast<const Run*>(values)); };
    if (::pthread_create(&worker, nullptr, start, &run) == 0)
        ::pthread_join(worker, nullptr);
    else
        work(run);
    std::_Exit(0);
}

}  // namespace corvel
