/*
 * Answers the page's support messages: app information, update check and install, and feedback
 * calls to a server. receive() checks the message and posts the work, perform() picks the path by
 * action, and network steps go through fetch(), which transfers in a background task and passes
 * the outcome to a completion. Failures travel as exception pointers through the completions until
 * receive() turns them into page text. An install holds installing_ and staged_ from its
 * acceptance until cancelRestart() clears them or finishRestart() starts the swap. Callbacks that
 * use members first test a weak reference to alive_, so a late result does not touch a destroyed
 * service.
 */
#include "service/kivo_service.h"

#include "common/json_writer.h"
#include "common/app_support.h"
#include "base/bundle.h"
#include "base/page_address.h"
#include "common/regular_file.h"
#include "update/kivo_release.h"
#include "common/utf8.h"
#include "common/uuid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef KIVO_SUPPORT_URL
#error "KIVO_SUPPORT_URL must be set by the build"
#endif

namespace kivo {

const char* const kSupportBaseUrl = KIVO_SUPPORT_URL;

namespace {

using nlohmann::json;

// The largest answers accepted, in bytes: 2 MiB for feedback, 16 KiB for a manifest. fetch() also
// compares with kFeedbackLimit to choose the idle time-out, so changing it moves that boundary
// too.
constexpr std::uint64_t kFeedbackLimit = 2'097'152;
constexpr std::uint64_t kManifestLimit = 16'384;

constexpr const char* kBadRequestText = "요청을 확인하세요.";
constexpr const char* kInstallBusyText = "진행 중인 작업을 마친 뒤 업데이트해 주세요.";
constexpr const char* kInstallDroppedText = "작업을 마친 뒤 다시 시도해 주세요.";
constexpr const char* kNoConfigText = "앱 버전 정보를 찾을 수 없어요.";
constexpr const char* kUnknownActionText = "알 수 없는 요청입니다.";
constexpr const char* kNoAdminKeyText = "개발자 연결이 필요해요.";
constexpr const char* kBadKeyText = "피드백 연결 키를 확인하세요.";
constexpr const char* kQaText = "QA에서는 원격 전송을 사용하지 않아요.";
constexpr const char* kBusyServerText = "요청이 많아요. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kServerText = "서버가 요청을 처리하지 못했어요. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kNotNewerText = "새 버전을 다시 확인해 주세요.";

// Must directly follow the failed system call, since another call in between may change errno.
[[noreturn]] void throwErrno(const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), file.string());
}

// An https URL whose path is the root "/", with nothing after it.
bool isServerRoot(const std::string& url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    auto slash = url.find('/', scheme.size());
    if (slash == std::string::npos || slash != url.size() - 1) return false;
    auto authority = url.substr(scheme.size(), slash - scheme.size());
    // "host:8443" is accepted as authority; ":8443" and "user@host" are refused.
    return !authority.empty() && authority.find_first_of("?#@ ") == std::string::npos && authority[0] != ':';
}

std::filesystem::path defaultTemporaryFolder() {
    // Only an absolute TMPDIR counts, as a relative one would depend on the working directory.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
    return "/tmp";
}

// Creates `folder` and its missing parents; only the folders made now get mode 0700.
void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path path;
    // Grows the path one part at a time: "/a/b" is tried as "/", "/a" and "/a/b".
    for (const auto& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may take bits away from the mode given to mkdir; chmod sets exactly 0700.
            if (::chmod(path.c_str(), 0700) != 0) throwErrno(path);
        } else if (errno != EEXIST) {
            throwErrno(path);
        }
    }
    // mkdir reports EEXIST for a plain file as well, so the end result is checked once more.
    if (!std::filesystem::is_directory(folder))
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
}

// White space and line breaks as Unicode counts them: the space separators (Zs), the line
// and paragraph separators, tab, LF to CR and NEL. A key copied from a web page may carry a
// no-break space or an ideographic space at its ends.
bool isSpaceOrLineBreak(char32_t c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space and line breaks at both ends of valid UTF-8 text.
std::string trim(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ombrel::Utf8Char first = ombrel::readUtf8(rest);
        if (!isSpaceOrLineBreak(first.point)) break;
        rest.remove_prefix(first.length);
    }
    while (!rest.empty()) {
        // The last character starts at the last byte that is no continuation byte.
        std::size_t lead = rest.size() - 1;
        while (lead > 0 && (static_cast<unsigned char>(rest[lead]) & 0xC0) == 0x80) --lead;
        // Example: 64 key characters followed by U+3000 (three bytes) make 67 bytes. lead steps
        // back from 66 to 64, and 67 - 64 = 3 bytes are removed.
        if (!isSpaceOrLineBreak(ombrel::readUtf8(rest.substr(lead)).point)) break;
        rest.remove_suffix(rest.size() - lead);
    }
    return std::string(rest);
}

// Exactly 64 lowercase hex digits, the form token() generates. Uppercase digits are refused, not
// converted.
bool isKeyText(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A server answer as JSON: an object or a list at the top, as the platform's parser wants.
json parseAnswer(const std::string& body) {
    // Malformed text throws here, so it takes the same failure path as a bare number or string,
    // which parses but is refused below.
    json value = json::parse(body);
    if (!value.is_object() && !value.is_array()) throw std::runtime_error("answer is neither an object nor a list");
    return value;
}

}  // namespace

KivoService::Environment KivoService::Environment::current(bool qaMode) {
    Environment environment;
    environment.bundle = bundleContents().parent_path();
    environment.qaMode = qaMode;
    return environment;
}

// Throws invalid_argument for a bad base URL or a missing resources folder. No support folder is
// made here; token() does that when the first client key is needed.
KivoService::KivoService(bool portable, Environment environment, std::shared_ptr<KivoTasks> tasks)
    : environment_(std::move(environment)), tasks_(std::move(tasks)), alive_(std::make_shared<bool>(true)) {
    // The base URL: a build setting, checked once.
    if (!isServerRoot(environment_.endpoint))
        throw std::invalid_argument("the support server's base URL is not an https URL of a server's root");
    endpoint_ = environment_.endpoint;
    // This word becomes part of the request paths, as in "v1/release/mac", is passed to
    // KivoRelease::verify() and is reported by "info".
    platform_ = portable ? "mac" : "native";
    qa_ = environment_.qaMode;

    auto resources = environment_.bundle / "Contents" / "Resources";
    if (!std::filesystem::is_directory(resources))
        throw std::invalid_argument("the app bundle has no resources folder: " + resources.string());
    // A release file that cannot be read leaves the service without a version; every
    // request then says so.
    try {
        config_ = Config::read(releaseFileOf(environment_.bundle));
    } catch (const std::exception&) {
        config_.reset();
    }

    // Filled in first, because both the QA folder and the transport below are built from it.
    if (environment_.temporaryFolder.empty()) environment_.temporaryFolder = defaultTemporaryFolder();
    std::filesystem::path base;
    if (qa_) {
        // A throw-away folder, new on every launch and not created yet.
        base = environment_.temporaryFolder / ombrel::Uuid::random().upper();
    } else {
        base = environment_.applicationSupport ? *environment_.applicationSupport : ombrel::applicationSupportFolder();
    }
    // In QA this lies below the random folder, so the key files of a normal run are neither read
    // nor changed.
    support_ = base / ombrel::productFolderName / "Support";
    session_ = std::make_shared<CurlTransport>(environment_.temporaryFolder, environment_.trustedCa);
}

KivoService::~KivoService() { *alive_ = false; }

// The checks and the claim on an install are made before this returns. The rest is posted with
// copies of the action and parameters, since frame and body belong to the caller.
void KivoService::receive(const MessageFrame& frame, const json& body, PageReply reply) {
    // Every message is answered exactly once, whatever happens after this point.
    auto pending = std::make_shared<PageReply>(std::move(reply));
    auto answer = [pending](std::optional<json> result, std::optional<std::string> error) {
        if (!*pending) return;
        // Copies of answer share one slot. It is emptied before the reply runs, so a second call,
        // even one made from inside the reply, finds nothing to do.
        PageReply once = std::move(*pending);
        *pending = nullptr;
        once(std::move(result), std::move(error));
    };

    // Only the main frame showing the index page is served. The type of "action" is tested here
    // because get<std::string>() below would throw for anything but a string.
    if (!frame.mainFrame || frame.uri != indexPage || !body.is_object() || !body.contains("action") ||
        !body["action"].is_string()) {
        answer(std::nullopt, kBadRequestText);
        return;
    }
    json parameters = body;
    std::string action = parameters["action"].get<std::string>();
    // feedback() puts the action into the URL and sends the remaining parameters as the request
    // body.
    parameters.erase("action");

    if (action == "install") {
        // The flag is claimed here rather than in the posted task, so a second install message
        // that arrives before the task runs is refused. Without a ready hook no install starts.
        if (installing_ || !ready || !ready()) {
            answer(std::nullopt, kInstallBusyText);
            return;
        }
        installing_ = true;
    }

    std::weak_ptr<bool> alive = alive_;
    tasks_->post([this, alive, action, parameters = std::move(parameters), answer]() mutable {
        if (alive.expired()) return;
        perform(action, std::move(parameters), [this, alive, action, answer](std::exception_ptr failure, json result) {
            if (alive.expired()) return;
            if (failure) {
                // A failed install gives its claim back; otherwise later installs would be refused
                // as busy.
                if (action == "install") cancelRestart();
                answer(std::nullopt, pageText(failure));
                return;
            }
            if (action != "install") {
                answer(std::move(result), std::nullopt);
                return;
            }
            // The window may have begun to close while the update was prepared.
            if (ready && ready()) {
                // The page is answered before the restart is requested, as the restart leads to
                // the app's end. installing_ stays set meanwhile.
                answer(std::move(result), std::nullopt);
                if (restart) restart();
            } else {
                cancelRestart();
                answer(std::nullopt, kInstallDroppedText);
            }
        });
    });
}

// Throws nothing it catches on the way: a failure before any work is handed over, such as an
// unknown action, reaches done just like a late one. Actions not handled here go to feedback().
void KivoService::perform(const std::string& action, json parameters, Done done) {
    std::exception_ptr failure;
    json answer;
    try {
        if (!config_) throw KivoServiceError(kNoConfigText);
        if (action == "info") {
            bool developer = false;
            {
                // The same lock token() holds while it works on the key files. Only the presence
                // of admin.key is tested, and a failed lookup counts as absent; its content is
                // first checked by token() when an admin action is sent.
                std::lock_guard<std::mutex> token(tokenQueue_);
                std::error_code ignored;
                developer = std::filesystem::exists(support_ / "admin.key", ignored);
            }
            answer = json::object();
            answer["version"] = config_->version;
            answer["build"] = config_->build;
            answer["platform"] = platform_;
            answer["qa"] = qa_;
            answer["developer"] = developer;
        } else if (action == "check" || action == "install") {
            bool install = action == "install";
            std::weak_ptr<bool> alive = alive_;
            // Check and install share this request. done is copied into the completion, not moved,
            // because the end of this method still needs it if fetch() throws.
            fetch("v1/release/" + platform_, std::nullopt, std::nullopt, kManifestLimit,
                  [this, alive, install, parameters = std::move(parameters), done](std::exception_ptr failure,
                                                                                   std::string manifest) mutable {
                      if (alive.expired()) return;
                      if (failure) return done(failure, json());
                      afterManifest(install, std::move(parameters), std::move(manifest), std::move(done));
                  });
            return;
        } else {
            feedback(action, std::move(parameters), done);
            return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    done(failure, std::move(answer));
}

void KivoService::feedback(const std::string& action, json parameters, Done done) {
    bool admin = action == "inbox" || action == "pending" || action == "comment";
    // The action becomes part of the request path, so only these seven names get through.
    if (!admin && action != "unread" && action != "submit" && action != "mine" && action != "seen")
        throw KivoServiceError(kUnknownActionText);
    // Only "submit" may create the client key. Before the first one, "mine" is answered with an
    // empty list and "unread" or "seen" with a count of 0, without a request.
    auto key = token(admin, action == "submit");
    if (!key) {
        if (admin) throw KivoServiceError(kNoAdminKeyText);
        // Nothing sent yet means nothing to read.
        json empty = action == "mine" ? json{{"items", json::array()}, {"more", false}} : json{{"count", 0}};
        // Posted and not called here, because this method runs inside perform()'s try block: an
        // exception out of done would be caught there and done called again.
        tasks_->post([done, empty] { done(nullptr, empty); });
        return;
    }
    std::string body = ombrel::writeJson(parameters);
    fetch("v1/" + action, key, std::move(body), kFeedbackLimit, [done](std::exception_ptr failure, std::string bytes) {
        json answer;
        try {
            if (failure) std::rethrow_exception(failure);
            json value = parseAnswer(bytes);
            // A top-level list is accepted as an answer, but the page receives an empty object in
            // its place.
            answer = value.is_object() ? std::move(value) : json::object();
        } catch (...) {
            return done(std::current_exception(), json());
        }
        // Kept outside the try block, so an exception thrown by done itself cannot lead to a
        // second call.
        done(nullptr, std::move(answer));
    });
}

// Verifies the manifest text, then ends a check with its details or carries an install on to the
// download. It reports failures through done, since its caller is a completion that catches
// nothing.
void KivoService::afterManifest(bool install, json parameters, std::string manifest, Done done) {
    json answer;
    std::shared_ptr<KivoRelease> release;
    try {
        // A key that is not base64 becomes empty data, which no signature verifies with.
        std::string key = decodeBase64Strict(config_->rsa).value_or(std::string());
        // Verification comes before any field is used, as build and size decide the download path
        // and byte limit below. The shared pointer keeps the release alive until the archive has
        // arrived.
        release = std::make_shared<KivoRelease>(KivoRelease::verify(manifest, key, platform_));
        answer = json{{"build", release->build},
                      {"version", release->version},
                      {"size", release->size},
                      {"notes", release->notes}};
        if (install) {
            std::optional<std::int64_t> wanted;
            if (auto it = parameters.find("build"); it != parameters.end() && it->is_number()) wanted = jsonInt64(*it);
            // The page must name the build it wants. With build 41 installed and 42 in the
            // manifest, 42 is accepted while 41 or no number is refused. If the manifest has moved
            // on to 43, a request for 42 is refused too, so no build other than the requested one
            // is installed.
            if (config_->build >= release->build || !wanted || *wanted != release->build)
                throw KivoServiceError(kNotNewerText);
        }
    } catch (...) {
        return done(std::current_exception(), json());
    }
    if (!install) return done(nullptr, std::move(answer));

    std::weak_ptr<bool> alive = alive_;
    // This runs from the manifest's completion, where nothing would catch a failure to
    // start the download (no thread to be had): it ends the install like any other.
    try {
        // The manifest's size is the transfer's limit: an archive longer than that is marked
        // overLimit and refused in fetch().
        fetch("download/" + std::to_string(release->build) + "/" + platform_ + ".zip", std::nullopt, std::nullopt,
              static_cast<std::uint64_t>(release->size),
              [this, alive, release, answer = std::move(answer), done](std::exception_ptr failure,
                                                                       std::string archive) {
                  if (alive.expired()) return;
                  if (failure) return done(failure, json());
                  std::filesystem::path staging;
                  try {
                      // Unzipping blocks the main thread until the tool is done.
                      staging = unpackRelease(*release, archive, environment_.bundle, environment_.tools);
                  } catch (...) {
                      return done(std::current_exception(), json());
                  }
                  // The install state may have been dropped while this download ran (a quit
                  // refused meanwhile), and another install may have staged since. Only one
                  // update is ever staged, and while it is, no other install starts.
                  if (staged_ && *staged_ != staging) {
                      std::error_code ignored;
                      std::filesystem::remove_all(*staged_, ignored);
                  }
                  staged_ = staging;
                  installing_ = true;
                  // receive() asks ready once more after this and either restarts or has
                  // cancelRestart() delete the folder just staged.
                  done(nullptr, answer);
              });
    } catch (...) {
        done(std::current_exception(), json());
    }
}

// Starts one request and gives done either the body of a 200 answer or a failure. Data is sent
// only together with a key.
void KivoService::fetch(const std::string& path, std::optional<std::string> key, std::optional<std::string> data,
                        std::uint64_t limit, Fetched done) {
    if (qa_) {
        // Posted, so that in QA too the result comes through tasks_ and not from inside this call.
        tasks_->post([done] { done(std::make_exception_ptr(KivoServiceError(kQaText)), std::string()); });
        return;
    }
    HttpRequest request;
    request.url = endpoint_ + path;
    request.limit = limit;
    // Manifest and feedback limits get the short idle time-out, and so does an archive of up to
    // 2,097,152 bytes; a larger one gets the long time-out.
    request.idle = limit <= kFeedbackLimit ? environment_.smallIdle : environment_.largeIdle;
    request.total = environment_.total;
    if (key) {
        request.headers = {"Authorization: Bearer " + *key, "Content-Type: application/json"};
        // A body that is set, even an empty one, makes CurlTransport send a POST. Without a key it
        // stays unset and the request is a GET.
        request.body = data.value_or(std::string());
    }

    struct Outcome {
        std::exception_ptr failure;
        HttpResponse response;
    };
    // Filled by the background function and read by the completion after it. The background
    // function holds the transport and request itself and does not use the service, so a transfer
    // may outlive the service.
    auto outcome = std::make_shared<Outcome>();
    std::weak_ptr<bool> alive = alive_;
    tasks_->background(
            [transport = session_, request = std::move(request), outcome] {
                try {
                    outcome->response = transport->perform(request);
                } catch (...) {
                    // Stored rather than thrown, so that the completion can pass it to done.
                    outcome->failure = std::current_exception();
                }
            },
            [alive, outcome, done] {
                if (alive.expired()) return;
                if (outcome->failure) return done(outcome->failure, std::string());
                const HttpResponse& response = outcome->response;
                // The status is judged before the size, so a 429 with an oversized body still
                // gives the busy text. The overLimit test is needed because such a response comes
                // back with its body left empty, which would otherwise pass for an empty answer.
                const char* refusal = nullptr;
                if (!response.http)
                    refusal = kServerText;
                else if (response.status == 429)
                    refusal = kBusyServerText;
                else if (response.status != 200)
                    refusal = kServerText;  // redirects included
                else if (response.overLimit)
                    refusal = kServerText;
                if (refusal) return done(std::make_exception_ptr(KivoServiceError(refusal)), std::string());
                done(nullptr, std::move(outcome->response.body));
            });
}

// Gives the key, or nothing when its file is absent and may not be created; admin.key is not
// created here at all. A file whose content is no key throws instead of being replaced.
std::optional<std::string> KivoService::token(bool admin, bool create) {
    // Held from the existence test to the read, so two threads of this process cannot both find
    // the file missing and create it.
    std::lock_guard<std::mutex> queue(tokenQueue_);
    auto file = support_ / (admin ? "admin.key" : "client.key");
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) {
        if (!create || admin) return std::nullopt;
        makeFolders(support_);
        std::string key = ombrel::Uuid::random().lower() + ombrel::Uuid::random().lower();
        // Each UUID has 36 characters, 4 of them hyphens: 2 × 32 = 64 digits, the length
        // isKeyText() asks for.
        key.erase(std::remove(key.begin(), key.end(), '-'), key.end());
        ombrel::writeNewFile(file, key);  // when another writer came first, its file is the key
        if (::chmod(file.c_str(), 0600) != 0) throwErrno(file);
    }
    // Read back even when just created, which is how the key of a writer that came first is picked
    // up.
    std::string text = readSmallFile(file);
    // trim() walks whole characters and needs valid UTF-8.
    if (!ombrel::isValidUtf8(text)) throw std::runtime_error(file.string() + ": not UTF-8 text");
    text = trim(text);
    if (!isKeyText(text)) throw KivoServiceError(kBadKeyText);
    return text;
}

// Drops the staged update and lets a new install begin. It may be called with nothing staged, as
// after a failed download. A folder that cannot be removed is left behind, and the state is
// cleared even so.
void KivoService::cancelRestart() {
    if (staged_) {
        std::error_code ignored;
        std::filesystem::remove_all(*staged_, ignored);
    }
    staged_.reset();
    installing_ = false;
}

// Does nothing on an exit without a staged update. staged_ and its folder are left in place,
// because the swap or the reveal hook still needs them after this call.
void KivoService::finishRestart() {
    if (!staged_) return;
    try {
        startSwap(::getpid(), environment_.bundle, *staged_, environment_.tools);
    } catch (const std::exception&) {
        // The old app stays; the user gets the staged update shown instead.
        if (reveal) reveal(*staged_);
    }
}

}  // namespace kivo
