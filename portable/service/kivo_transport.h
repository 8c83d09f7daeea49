// HTTPS requests to the support server: a blocking interface that a worker thread calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo {

struct HttpRequest {
    std::string url;
    // With a body the request is a POST carrying it; without one, a GET.
    std::optional<std::string> body;
    std::vector<std::string> headers;         // "Name: value"
    std::uint64_t limit = 0;                  // largest body accepted, in bytes
    std::chrono::milliseconds idle{15000};    // longest silence between packets
    std::chrono::milliseconds total{150000};  // longest the whole request may take
};

struct HttpResponse {
    bool http = true;  // false when the answer was not HTTP at all
    long status = 0;
    bool overLimit = false;  // the body was larger than the limit; `body` is then empty
    std::string body;
};

// A transfer that did not complete: no connection, a time-out, a certificate, a cut-off body.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Blocking. Throws TransportError, or std::system_error for the temporary file.
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// libcurl: HTTPS only, certificate checks on, redirects never followed, no cookies, the body
// written to an unnamed temporary file while the limit is enforced.
class CurlTransport : public HttpTransport {
public:
    // `trustedCa`: a CA file to trust instead of the system's store (tests only; empty in the app).
    CurlTransport(std::filesystem::path temporaryFolder, std::filesystem::path trustedCa = {});
    HttpResponse perform(const HttpRequest& request) override;

private:
    std::filesystem::path temporaryFolder_;
    std::filesystem::path trustedCa_;
};

}  // namespace kivo
