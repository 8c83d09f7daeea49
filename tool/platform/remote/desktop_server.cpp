/*
 * Runs the helper's end of the wire as one loop: serveDesktop reads a frame, drops the element
 * numbers listed at its front, lets answer carry out the operation, and writes one frame back
 * before it reads the next. Elements stay on this side in a Table that lives as long as the loop.
 * Failures inside the desktop become a status in the answer, while a frame that does not read ends
 * the loop. waitingOpen turns the workspace's open, which reports through a completion, into the
 * blocking call the loop needs.
 */
#include "platform/remote/desktop_server.h"
#include "platform/remote/desktop_channel.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <system_error>
#include <unordered_map>

namespace corvel::remote {

namespace {

// The elements handed out, by number; Corvel tells which numbers it dropped.
class Table {
public:
    // Gives a new number on each call, even for an element already in the table, so two numbers
    // may stand for one element and Op::equal has to compare the elements themselves.
    std::uint64_t add(const ax::Element& element) {
        if (!element) return 0;
        std::uint64_t id = next_++;
        elements_.emplace(id, element);
        return id;
    }
    // An unknown or dropped number reads as null, and so does 0, which add never stores.
    ax::Element get(std::uint64_t id) const {
        auto it = elements_.find(id);
        return it == elements_.end() ? nullptr : it->second;
    }
    void drop(std::uint64_t id) { elements_.erase(id); }

private:
    std::unordered_map<std::uint64_t, ax::Element> elements_;
    // Counts up from 1 and is not wound back by drop, so a dropped number does not come to mean
    // another element.
    std::uint64_t next_ = 1;
};

// Each case reads its arguments in the order the client wrote them and calls in.end() before it
// touches the desktop, so a request with bytes left over throws with nothing done. An op byte that
// matches no case leaves the switch and throws too.
void answer(Op op, Reader& in, Writer& out, Table& table, ax::Ax& ax, Workspace& workspace, const OpenAndWait& open) {
    auto idOf = [&table](const ax::Element& e) { return table.add(e); };
    auto elementOf = [&table](std::uint64_t id) { return table.get(id); };
    auto error = [&out](ax::Error e) { out.u8(static_cast<std::uint8_t>(e)); };
    switch (op) {
        case Op::trusted:
            in.end();
            out.boolean(ax.isProcessTrusted());
            return;
        case Op::application: {
            int pid = in.i32();
            in.end();
            out.element(table.add(ax.application(pid)));
            return;
        }
        case Op::messagingTimeout: {
            auto element = table.get(in.element());
            double seconds = in.f64();
            in.end();
            error(ax.setMessagingTimeout(element, seconds));
            return;
        }
        case Op::copyAttribute: {
            auto element = table.get(in.element());
            std::string name = in.text();
            in.end();
            ax::Copied copied = ax.copyAttributeValue(element, name);
            // The error goes first and the value follows even after a failure, because the client
            // reads both.
            error(copied.error);
            writeValue(out, copied.value, idOf);
            return;
        }
        case Op::setAttribute: {
            auto element = table.get(in.element());
            std::string name = in.text();
            ax::Value value = readValue(in, elementOf);
            in.end();
            error(ax.setAttributeValue(element, name, value));
            return;
        }
        case Op::performAction: {
            auto element = table.get(in.element());
            std::string action = in.text();
            in.end();
            error(ax.performAction(element, action));
            return;
        }
        case Op::pid: {
            auto element = table.get(in.element());
            in.end();
            auto pid = ax.pid(element);
            out.boolean(pid.has_value());
            out.i32(pid.value_or(0));
            return;
        }
        case Op::equal: {
            auto a = table.get(in.element());
            auto b = table.get(in.element());
            in.end();
            out.boolean(ax.equal(a, b));
            return;
        }
        case Op::location: {
            std::string bundle = in.text();
            in.end();
            auto location = workspace.applicationLocation(bundle);
            out.boolean(location.has_value());
            if (location) out.text(location->string());
            return;
        }
        case Op::open: {
            std::string url = in.text();
            std::string app = in.text();
            bool activates = in.boolean();
            in.end();
            out.app(open(url, app, activates));
            return;
        }
        case Op::running: {
            std::string bundle = in.text();
            in.end();
            auto apps = workspace.runningApplications(bundle);
            out.u32(static_cast<std::uint32_t>(apps.size()));
            for (const auto& app : apps) out.app(app);
            return;
        }
    }
    throw Malformed();
}

}  // namespace

// The returned function keeps a reference to `workspace`, which must outlive it.
OpenAndWait waitingOpen(Workspace& workspace, double seconds) {
    return [&workspace, seconds](const std::string& url, const std::filesystem::path& app, bool activates) {
        struct Cell {
            std::binary_semaphore done{0};
            std::mutex mutex;
            std::optional<RunningApp> app;
        };
        // The completion shares ownership of the cell: when the wait below runs out, this call
        // returns, and a late completion still has a live cell to write to.
        auto cell = std::make_shared<Cell>();
        workspace.open(url, app, activates, [cell](std::optional<RunningApp> opened) {
            {
                std::lock_guard lock(cell->mutex);
                cell->app = std::move(opened);
            }
            cell->done.release();
        });
        if (!cell->done.try_acquire_for(std::chrono::duration<double>(seconds))) return std::optional<RunningApp>{};
        std::lock_guard lock(cell->mutex);
        return cell->app;
    };
}

void serveDesktop(int fd, ax::Ax& ax, Workspace& workspace, const OpenAndWait& open) {
    Table table;
    std::string body;
    while (readFrame(fd, body)) {
        Writer out;
        try {
            Reader in(std::move(body));
            // Numbers Corvel no longer holds come first.
            for (std::uint32_t dropped = in.u32(); dropped > 0; --dropped) table.drop(in.element());
            auto op = static_cast<Op>(in.u8());
            // The result is built apart from the status, so whatever a case wrote before it threw
            // is left out of the answer.
            Writer result;
            try {
                answer(op, in, result, table, ax, workspace, open);
                out.u8(static_cast<std::uint8_t>(Status::ok));
                body = out.bytes() + result.bytes();
            } catch (const std::system_error& e) {
                // No thread could start (or another resource ran out) inside the desktop.
                out.u8(static_cast<std::uint8_t>(Status::outOfResources));
                out.i32(e.code().value());
                body = out.bytes();
            } catch (const std::bad_alloc&) {
                out.u8(static_cast<std::uint8_t>(Status::outOfResources));
                // A bad_alloc carries no errno, so the one for lack of memory is sent in its
                // place.
                out.i32(ENOMEM);
                body = out.bytes();
            } catch (const Malformed&) {
                // Malformed is a std::exception as well, so it needs a clause ahead of the general
                // one to reach the outer handler; otherwise a bad frame would be answered as
                // failed and the loop would go on.
                throw;
            } catch (const std::exception&) {
                out.u8(static_cast<std::uint8_t>(Status::failed));
                body = out.bytes();
            }
        } catch (const Malformed&) {
            return;
        }
        if (!writeFrame(fd, body)) return;
    }
}

}  // namespace corvel::remote
