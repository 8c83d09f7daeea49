// The rules between the page, the worker and the app's end: the pending page
// requests, the quit handshake and the one failure path.  The shell supplies
// the platform pieces through BridgeHost; everything here runs on the main thread.
#pragma once

#include "base/kivo_service_hooks.h"
#include "base/page_address.h"

#include <map>
#include <optional>
#include <string>

namespace kivo {

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual void writeLine(std::string line) = 0;  // queue one line (no LF) for the worker
    virtual bool workerRunning() = 0;
    // Shows the folder panel; its completion calls WorkerBridge::folderChosen.
    virtual void chooseFolder(const std::string& id, const std::string& action, const std::string& prompt) = 0;
    virtual void showQuitRefused() = 0;  // the refusal alert, as a sheet on the window
    // The failure alert, application-modal; `dismissed` runs when the user closes it.
    virtual void showFailure(std::function<void()> dismissed) = 0;
    virtual void closeWorkerInput() = 0;
    virtual void quitNow() = 0;  // the process ends after this returns to the loop
};

inline constexpr const char* refusedText = "요청을 받을 수 없어요.";
inline constexpr const char* badRequestText = "잘못된 요청입니다.";
inline constexpr const char* disconnectedText = "작업 연결이 끊어졌어요.";
inline constexpr const char* quitRequestLine = "0\tclose\t{}";

class WorkerBridge {
public:
    WorkerBridge(BridgeHost& host, KivoServiceHooks& service, std::string index = indexPage)
        : host_(host), service_(service), index_(std::move(index)) {}

    // A "portableKivo" message; `body` is absent when it is not text.
    void request(const MessageFrame& frame, const std::optional<std::string>& body, PageReply reply);
    // The folder panel closed: `path` is the chosen folder, absent when cancelled.
    void folderChosen(const std::string& id, const std::string& action, const std::optional<std::string>& path);
    // One line from the worker.
    void receive(const std::string& line);
    // The failure path; runs at most once.
    void fail();
    // Every way out asks here: true to terminate now, false to wait for the worker.
    bool shouldTerminate();
    // Asks to terminate and, when allowed, ends the app.
    void requestTerminate();
    // The last step before the process ends.
    void willTerminate();

    bool closing() const { return closing_; }
    bool finished() const { return finished_; }
    std::size_t pending() const { return responses_.size(); }

private:
    BridgeHost& host_;
    KivoServiceHooks& service_;
    std::string index_;
    std::map<std::string, PageReply> responses_;
    bool closing_ = false;
    bool finished_ = false;
    bool failureShown_ = false;  // the failure alert is open; quitting waits for it
    bool ended_ = false;
};

}  // namespace kivo
