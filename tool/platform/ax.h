// The accessibility layer the desktop actions drive other apps through: elements of another
// process's user interface, their attributes and their actions. A backend implements `Ax`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvel::ax {

// What a call of the layer reports; anything but `success` means the call did not do its job.
enum class Error {
    success,
    failure,
    illegalArgument,
    invalidUIElement,
    cannotComplete,
    attributeUnsupported,
    actionUnsupported,
    notImplemented,
    apiDisabled,
    noValue,
};

// One element of an app's interface, or the app itself. Backends derive their handle from
// ElementRef; an empty Element is no element. Compare elements with Ax::equal.
class ElementRef {
public:
    virtual ~ElementRef() = default;
};
using Element = std::shared_ptr<const ElementRef>;

struct Url {
    std::string text;  // an absolute URL as the app reports it
};
struct Other {};  // a value of a type the actions never read (numbers, points, ...)

// An attribute's value, typed as the actions read it.
using Value = std::variant<Other, std::string, Url, bool, Element, std::vector<Element>>;

// The answer of copyAttributeValue: the value, or in its place the error.
struct Copied {
    Error error = Error::noValue;
    Value value;
    bool ok() const { return error == Error::success; }
};

class Ax {
public:
    virtual ~Ax() = default;

    // Whether this process may use the accessibility interface at all.
    virtual bool isProcessTrusted() = 0;
    // The application element of process `pid`; never fails itself (calls on it may).
    virtual Element application(int pid) = 0;
    // How long calls on `element` wait for the app to answer.
    virtual Error setMessagingTimeout(const Element& element, double seconds) = 0;
    virtual Copied copyAttributeValue(const Element& element, const std::string& attribute) = 0;
    virtual Error setAttributeValue(const Element& element, const std::string& attribute, const Value& value) = 0;
    virtual Error performAction(const Element& element, const std::string& action) = 0;
    // The process id of the app that shows `element`; none when the call fails.
    virtual std::optional<int> pid(const Element& element) = 0;
    // Whether two handles name the same element.
    virtual bool equal(const Element& a, const Element& b) = 0;
};

}  // namespace corvel::ax
