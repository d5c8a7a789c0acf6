// Errors are values: an `error` is empty on success, or holds a message, an optional
// cause and an optional payload (such as a failed command's details). Copies are cheap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace base {

class [[nodiscard]] error {
 public:
  error() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& message() const;
  // The error this one wraps, or an empty error.
  error cause() const;
  // Whether the message holds text from outside (a server's words), which the log then
  // shows escaped on one line: see fromOutside and the formatter below.
  bool holdsOutsideText() const;

  // The payload of this very error when it is a T, else nullptr (see findPayload).
  template <class T>
  const T* payload() const {
    if (!impl_ || !impl_->payload || *impl_->payloadType != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->payload.get());
  }

  // Identity, not text: two errors are equal only when they are the same value.
  friend bool operator==(const error& a, const error& b) { return a.impl_ == b.impl_; }

 private:
  struct impl {
    std::string message;
    std::shared_ptr<const impl> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
    bool outsideText = false;
    // Where the message holds a command's own output, which the log keeps as
    // continuation lines: [outputAt, outputAt + outputBytes).
    size_t outputAt = 0;
    size_t outputBytes = 0;
  };
  explicit error(std::shared_ptr<const impl> i) : impl_(std::move(i)) {}

  friend error newError(std::string message);
  friend error wrap(const error& cause, std::string_view context);
  friend error errorWithCause(std::string message, const error& cause);
  friend error fromOutside(const error& e);
  friend error withCommandOutput(const error& e, size_t at, size_t bytes);
  friend std::string logText(const error& e);
  template <class T>
  friend error errorWithPayload(std::string message, T payload);

  std::shared_ptr<const impl> impl_;
};

// A new error from a text only (no cause).
error newError(std::string message);

// "context: " + the cause's message, keeping the cause so it can be found again.
error wrap(const error& cause, std::string_view context);
// A message of its own over a cause that it does not repeat, but that stays on the chain
// for whoever looks further (the log, the advice).
error errorWithCause(std::string message, const error& cause);

// `e`, marked as holding text from outside: a server's error, a redirect's Location.
// A newline or an escape sequence in such text must not make lines of its own in the
// log. Errors that wrap a marked one are marked too.
error fromOutside(const error& e);
// `e`, whose message holds a command's own output at [at, at + bytes): there the log
// keeps its line breaks. Errors that wrap it keep the mark.
error withCommandOutput(const error& e, size_t at, size_t bytes);
// The text for one line of the log: the message with every control character escaped
// (base::escapeControls), whoever wrote it, so a path, a name or a server's words in it
// can never start a line; only a command's output keeps its lines, as continuation lines.
std::string logText(const error& e);

template <class T>
error errorWithPayload(std::string message, T payload) {
  auto i = std::make_shared<error::impl>();
  i->message = std::move(message);
  i->payload = std::make_shared<const T>(std::move(payload));
  i->payloadType = &typeid(T);
  return error(std::move(i));
}

// Walks the cause chain from `err` and returns the first payload of type T.
template <class T>
const T* findPayload(const error& err) {
  for (error e = err; e; e = e.cause()) {
    if (const T* p = e.payload<T>()) return p;
  }
  return nullptr;
}

// An operating-system failure as an error value: "context: " + the system's text for
// `errnum` (only the system's text when the context is empty). The one place errno
// becomes an error, so every such message reads the same.
error systemError(std::string_view context, int errnum);
// The system's own text for `errnum`, for a message that names it beside another.
std::string systemErrorText(int errnum);

// The user chose to stop; recognised by identity, its message is empty.
extern const error errAborted;

}  // namespace base

template <>
struct fmt::formatter<base::error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::error& e, Ctx& ctx) const {
    // Formatting is for the log; a dialog shows message().
    return fmt::formatter<std::string_view>::format(base::logText(e), ctx);
  }
};
