/*
 * Gives the tests a task loop, a TLS server on loopback with scripted replies, signing keys, and
 * app bundles and archives on disk. The server thread reads each request, stores it and asks the
 * current handler for a reply, which it can cut, stall or drip out. Handler and stored requests
 * are shared with the test thread under one mutex. Background work hands its results to the loop
 * as tasks, and these run on whichever thread calls runUntil. Certificates and keys are made on
 * first use and then shared by the whole process.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivotest {

// Joins without holding mutex_, because a worker that is finishing still needs it in post. Tasks
// that are still queued after that are dropped unrun.
TestLoop::~TestLoop() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void TestLoop::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_all();
}

// `work` runs on a new thread, while `done` is queued and so runs on the thread that drives the
// loop. The lock guards threads_; the new thread does not need it until post, so a long `work`
// does not hold up other callers.
void TestLoop::background(std::function<void()> work, std::function<void()> done) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        post(std::move(done));
    });
}

// Returns true as soon as `until` holds, tested before each task, so tasks behind the one that
// fulfilled it stay queued. The deadline is looked at only when the queue is empty: a task that is
// slow, or that keeps posting others, can carry the call past `limit`.
bool TestLoop::runUntil(const std::function<bool()>& until, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until()) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wake now and then: the condition may depend on other threads, not only on tasks.
            auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            if (!wake_.wait_until(lock, next, [&] { return !queue_.empty(); })) {
                // A last look at the condition, since another thread may have fulfilled it during
                // the final wait.
                if (std::chrono::steady_clock::now() >= deadline) return until();
                continue;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run with the mutex released, so a task may itself call post or background.
        task();
    }
    return true;
}

// ---- certificates --------------------------------------------------------------------

int runShell(const std::string& command) {
    // The raw status packs exit code and signal together. A shell ended by a signal, or one that
    // could not be started, yields -1, which callers that compare with 0 treat as failure.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const TestCertificates& TestCertificates::get() {
    // Static like the certificates, because the returned paths point into this folder and must
    // outlive the call.
    static TempDir folder;
    static TestCertificates certificates = [] {
        TestCertificates c;
        fs::path d = folder.path();
        c.ca = d / "ca.pem";
        c.serverCert = d / "server.pem";
        c.serverKey = d / "server.key";
        writeFile(d / "server.ext",
                  "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        std::string q = "'" + d.string() + "'";
        // Makes a CA, then a server key with a request, then the certificate the CA signs. Each
        // step reads files of the one before, and && stops at the first failure.
        std::string script =
                "cd " + q +
                " && "
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
                "-days 2 -subj '/CN=Kivo Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
                "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null && "
                "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
                "server.csr "
                "-subj '/CN=127.0.0.1' 2>/dev/null && "
                "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                "-extfile server.ext 2>/dev/null";
        if (runShell(script) != 0) throw std::runtime_error("could not make the test certificates");
        return c;
    }();
    return certificates;
}

// ---- server --------------------------------------------------------------------------

ScriptedResponse ScriptedResponse::status(int code, std::string body, bool closeDelimited,
                                          const std::string& extraHeaders) {
    // The head is left without its closing blank line, which handle adds, so every line in
    // `extraHeaders` must end in \r\n. With `closeDelimited` there is no Content-Length, and the
    // end of the connection marks the end of the body.
    ScriptedResponse r;
    r.head = "HTTP/1.1 " + std::to_string(code) + " Test\r\nConnection: close\r\n" + extraHeaders;
    if (!closeDelimited) r.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.body = std::move(body);
    return r;
}

namespace {

// Lets handle return early at any point without leaking the connection's SSL object.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
    const auto& certs = TestCertificates::get();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.serverKey.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server: certificate not usable");
    context_ = ctx;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so servers can run side by side; getsockname below
    // reads back the one chosen.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the listener and context it uses are released. It sees stop_
// within about 50 ms when idle and 10 ms in a scripted pause, but a silent client can hold it
// until the 5 second read timeout.
TestServer::~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TestServer::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<ReceivedRequest> TestServer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Takes effect from the next request answered. The handler runs with this mutex held, so it must
// not call setHandler or received itself, or it would deadlock.
void TestServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

// Sleeps in steps of 10 ms so that a long scripted stall does not delay the destructor. False
// means the server is stopping and the reply should be abandoned.
bool TestServer::sleepUnlessStopped(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
}

// Serves one connection at a time: a stalled or dripping reply keeps later clients waiting in the
// backlog. The 50 ms poll limit is what lets the loop notice stop_.
void TestServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        handle(client);
        ::close(client);
    }
}

void TestServer::handle(int client) {
    // Bounds the handshake as well as each later read, so a client that connects and says nothing
    // cannot block the thread for good.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(context_)));
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) return;

    std::string data;
    char buffer[65536];
    std::size_t headEnd;
    // A read may end anywhere, even inside the blank line, so the whole text gathered so far is
    // searched each time.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    while (std::getline(head, line)) {
        // Lines are split at \n, which leaves the \r on all but the last one, whose line end was
        // cut off with the blank line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names are stored in lower case, so lookups must use lower case too. When a header is
        // repeated, the last value wins.
        request.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    // The 4 skips \r\n\r\n. The reads above may already have fetched part of the body, so only the
    // remainder is read below.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }

    ScriptedResponse response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply goes out, so a request counts as received even if its reply is
        // cut or abandoned. One that broke off midway returned earlier and is not listed.
        received_.push_back(request);
        response = handler_(request);
    }
    auto send = [&](const char* bytes, std::size_t size) {
        while (size > 0) {
            int n = SSL_write(ssl.get(), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    // The head keeps its full Content-Length. With a 100-byte body, cutAfter 40 and
    // bodyBeforeStall 10, the client is promised 100 bytes, gets 10 along with the head, then 30
    // after the stall, and no more.
    std::size_t total = std::min(response.body.size(), response.cutAfter);
    std::size_t early = std::min(response.bodyBeforeStall, total);
    std::string headText = response.head + "\r\n" + response.body.substr(0, early);
    if (!send(headText.data(), headText.size())) return;
    if (response.stallAfterHead.count() > 0 && !sleepUnlessStopped(response.stallAfterHead)) return;
    if (response.dripEvery.count() > 0) {
        for (std::size_t i = early; i < total; ++i) {
            if (!send(response.body.data() + i, 1) || !sleepUnlessStopped(response.dripEvery)) return;
        }
    } else if (!send(response.body.data() + early, total - early)) {
        return;
    }
    // Tells the client that the TLS stream ended in order, which matters when closing delimits the
    // body. The early returns above skip it.
    SSL_shutdown(ssl.get());
}

// ---- update key ----------------------------------------------------------------------

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends. For 4 bytes that is 4 * 2 + 1 = 9, and resizing to the returned 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

UpdateKey makeKey() {
    UpdateKey k;
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    if (!pkey) throw std::runtime_error("RSA key generation failed");
    k.key = pkey;
    // For RSA, "type-specific" gives the bare PKCS#1 public key, not the SubjectPublicKeyInfo
    // wrapping, so a reader must expect that form.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx, &data, &length) != 1) throw std::runtime_error("key encoding failed");
    k.publicDer.assign(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    k.publicBase64 = base64(k.publicDer);
    return k;
}

}  // namespace

const UpdateKey& UpdateKey::get() {
    static UpdateKey key = makeKey();
    return key;
}

// A second pair, independent of get(): what it signs does not verify against the public key of
// get().
const UpdateKey& UpdateKey::other() {
    static UpdateKey key = makeKey();
    return key;
}

std::string UpdateKey::sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::string signature;
    // The first EVP_DigestSign call, with no buffer, asks for the size, 256 bytes for a 2048-bit
    // key; the second fills the buffer. If setup or the size query fails, the signature stays
    // empty and the function throws.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key)) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ==
                1) {
        signature.resize(length);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (signature.empty()) throw std::runtime_error("signing failed");
    return signature;
}

std::string manifest(const std::string& description, const UpdateKey& key) {
    // The signature covers the raw description, not its base64 text, so a verifier has to decode
    // "signed" first.
    return json{{"signed", base64(description)}, {"signature", base64(key.sign(description))}}.dump();
}

json releaseDescription(std::int64_t build, const std::string& platform, const std::string& sha256, std::int64_t size,
                        const std::string& version, const std::string& notes) {
    return json{{"build", build}, {"version", version}, {"platform", platform},
                {"notes", notes}, {"sha256", sha256},   {"size", size}};
}

// ---- bundles and files ---------------------------------------------------------------

void writeBundle(const fs::path& bundle, const std::string& identifier, std::int64_t build,
                 const std::string& executableBody, const std::string& rsa) {
    std::string plist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleExecutable</key>\n\t<string>KivoPortable</string>\n";
    // An empty identifier leaves the key out altogether, giving a bundle without one. The text is
    // inserted unescaped, so it must hold no XML special characters.
    if (!identifier.empty()) plist += "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n";
    plist += "</dict>\n</plist>\n";
    writeFile(bundle / "Contents" / "Info.plist", plist);
    writeFile(bundle / "Contents" / "Resources" / "Kivo" / "release.json",
              json{{"build", build}, {"version", "1.0.0"}, {"rsa", rsa}}.dump());
    auto executable = bundle / "Contents" / "MacOS" / "KivoPortable";
    writeFile(executable, "#!/bin/sh\n" + executableBody);
    // A newly written file has no execute bit, and without it the script could not be started as a
    // program.
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string zipFolder(const fs::path& folder, const std::string& entry) {
    TempDir out;
    auto zip = out.path() / "out.zip";
    // The cd keeps entry names relative to `folder`, and -y stores symbolic links as links instead
    // of the files they point to. Paths are single-quoted, so they must not contain a single
    // quote.
    if (runShell("cd '" + folder.string() + "' && /usr/bin/zip -qry '" + zip.string() + "' '" + entry + "'") != 0)
        throw std::runtime_error("zip failed");
    return readFile(zip);
}

std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. The order of the names is unspecified.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        auto name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    return names;
}

PageAnswer call(kivo::KivoService& service, TestLoop& loop, const json& body, kivo::MessageFrame frame) {
    // Shared with the callback, which may still fire after this function has given up waiting and
    // returned. In that case the caller sees `calls` at 0.
    auto answer = std::make_shared<PageAnswer>();
    service.receive(frame, body, [answer](std::optional<json> result, std::optional<std::string> error) {
        answer->result = std::move(result);
        answer->error = std::move(error);
        ++answer->calls;
    });
    loop.runUntil([&] { return answer->calls > 0; });
    // Anything still queued runs too, so a second answer would show.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
    return *answer;
}

}  // namespace kivotest
