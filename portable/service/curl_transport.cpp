#include "service/kivo_transport.h"

#include "common/unique_fd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace kivo {

namespace {

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A temporary file without a name: nothing is left behind, whatever ends the request.
ombrel::UniqueFd anonymousFile(const std::filesystem::path& folder) {
    ombrel::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw std::system_error(errno, std::generic_category(), folder.string());
    // File systems without O_TMPFILE: create a file and take its name away at once.
    std::string pattern = (folder / "kivo-fetch-XXXXXX").string();
    fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), folder.string());
    ::unlink(pattern.c_str());
    return fd;
}

using Clock = std::chrono::steady_clock;

// When a byte last went either way. libcurl's own low-speed limit is an average over several
// seconds, so a burst of bytes followed by silence would be waited out well past the time-out;
// the silence is counted here instead, from the last byte.
struct Activity {
    Clock::time_point last = Clock::now();
    curl_off_t sent = 0;
};

struct Sink {
    int fd;
    std::uint64_t limit;
    Activity* activity;
    std::uint64_t written = 0;
    bool overLimit = false;
    int error = 0;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    std::size_t length = size * count;
    sink->activity->last = Clock::now();
    if (sink->written + length > sink->limit) {
        sink->overLimit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(sink->fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->error = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<std::size_t>(n);
    }
    sink->written += length;
    return length;
}

// Header lines are received bytes too.
std::size_t headerLine(char*, std::size_t size, std::size_t count, void* context) {
    static_cast<Activity*>(context)->last = Clock::now();
    return size * count;
}

// A request body leaving: the server is reading.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* activity = static_cast<Activity*>(context);
    if (sent != activity->sent) {
        activity->sent = sent;
        activity->last = Clock::now();
    }
    return 0;
}

struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs one transfer to its end and returns libcurl's result of it; throws TransportError once
// `idle` has passed without a byte.
CURLcode runTransfer(CURL* easy, const Activity& activity, std::chrono::milliseconds idle) {
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) throw TransportError("libcurl could not start a request");
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) throw TransportError("libcurl could not start a request");
    // The transfer leaves the multi handle before either is freed, whatever happens here.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};

    for (;;) {
        int running = 0;
        if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK)
            throw TransportError(std::string("libcurl: ") + curl_multi_strerror(rc));
        if (running == 0) break;
        auto silent = Clock::now() - activity.last;
        if (silent >= idle) throw TransportError("no byte for " + std::to_string(idle.count()) + " ms");
        // Wake for the socket, for libcurl's own timers, or when the silence would reach the limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(idle - silent);
        int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1000));
        if (CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr); rc != CURLM_OK)
            throw TransportError(std::string("libcurl: ") + curl_multi_strerror(rc));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    throw TransportError("libcurl ended the transfer without its result");
}

std::string readAll(int fd, std::uint64_t size) {
    std::string out(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "temporary file");
        }
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "temporary file");
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw TransportError("libcurl refused an option");
}

}  // namespace

CurlTransport::CurlTransport(std::filesystem::path temporaryFolder, std::filesystem::path trustedCa)
    : temporaryFolder_(std::move(temporaryFolder)), trustedCa_(std::move(trustedCa)) {
    globalInit();
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) throw TransportError("libcurl could not start a request");
    ombrel::UniqueFd file = anonymousFile(temporaryFolder_);
    Activity activity;
    Sink sink{file.get(), request.limit, &activity};
    char errors[CURL_ERROR_SIZE] = {};

    CURL* e = easy.get();
    set(e, CURLOPT_URL, request.url.c_str());
    set(e, CURLOPT_ERRORBUFFER, errors);
    set(e, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, for the request and for any redirect, which is never followed anyway.
    set(e, CURLOPT_PROTOCOLS_STR, "https");
    set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(e, CURLOPT_FOLLOWLOCATION, 0L);
    set(e, CURLOPT_SSL_VERIFYPEER, 1L);
    set(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trustedCa_.empty()) set(e, CURLOPT_CAINFO, trustedCa_.c_str());
    // Time-outs: the whole request here; the silence between packets (from the start until
    // the first byte of the answer, then from each byte to the next) in runTransfer.
    set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.count()));
    set(e, CURLOPT_HEADERFUNCTION, &headerLine);
    set(e, CURLOPT_HEADERDATA, &activity);
    set(e, CURLOPT_XFERINFOFUNCTION, &progress);
    set(e, CURLOPT_XFERINFODATA, &activity);
    set(e, CURLOPT_NOPROGRESS, 0L);
    // The limit: refused early when the server announces a larger body, and enforced as it arrives.
    set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
    set(e, CURLOPT_WRITEFUNCTION, &writeBody);
    set(e, CURLOPT_WRITEDATA, &sink);

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("libcurl could not add a header");
        static_cast<void>(headers.release());
        headers.reset(next);
    };
    for (const auto& line : request.headers) addHeader(line);
    if (request.body) {
        set(e, CURLOPT_POST, 1L);
        set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(e, CURLOPT_POSTFIELDS, request.body->data());
        addHeader("Expect:");  // send the body at once, without waiting for "100 Continue"
    }
    if (headers) set(e, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = runTransfer(e, activity, request.idle);
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && sink.overLimit)) {
        response.overLimit = true;
        return response;
    }
    if (code == CURLE_WRITE_ERROR && sink.error != 0)
        throw std::system_error(sink.error, std::generic_category(), "temporary file");
    if (code != CURLE_OK)
        throw TransportError(std::string(curl_easy_strerror(code)) + (errors[0] ? std::string(": ") + errors : ""));

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "temporary file");
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > request.limit) {
        response.overLimit = true;
        return response;
    }
    response.body = readAll(file.get(), static_cast<std::uint64_t>(info.st_size));
    return response;
}

}  // namespace kivo
